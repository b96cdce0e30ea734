// What both FileMaker connector modules share: one HTTP/1.0 exchange per request over a fresh TCP
// connection, the status of an answer, cutting the web-companion interface's raw answers into elements
// (with the Mac Roman to Windows map), its database and layout name lists, host look-ups and the Basic
// credentials header. Compiled into each module; nothing here keeps state between calls, and every call
// runs on the request thread of the data-source function that made it.
//
// The exchange never logs request text, headers or credentials: its one log line names the step that
// failed and the system error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"

namespace filemaker {

using orvik::CharBuffer;

// "Network error": every transport failure.
inline constexpr int kNetworkError = orvik::kErrNetwork;

// Element separators of raw answers.
inline constexpr char kElementSeparator = 11;
inline constexpr char kValueSeparator = 13;
inline constexpr char kRepeatSeparator = 12;

class NetSupport {
public:
    // Address in network byte order (as AddressToHost answers it), port in network byte order. Sends
    // `request` and then `body` (when not empty) as they are, and appends everything the server sends
    // until it closes to `answer`. 0, or kNetworkError (one critical log line naming the step).
    // Connecting waits at most 5 s; the whole answer must arrive within 60 s of the first receive wait.
    static int FetchResource(std::uint32_t address, std::uint16_t port, CharBuffer const& request,
                             CharBuffer const& body, CharBuffer& answer);
    // The number after the answer's first blank (leading blanks skipped), -1 when there is no blank.
    static int GetResponseCode(CharBuffer const& answer);
    static bool IsSuccess(int status) { return status >= 200 && status <= 299; }
    // The element starting at `position`: 0 with its bytes appended to `out` and `position` on the
    // separator; -1 when no separator follows (the rest appended only when `position` > 0). With
    // `convert`, `out` then goes through the Mac Roman to Windows map.
    static int GetNextFMElement(CharBuffer const& buffer, long& position, CharBuffer& out, bool convert,
                                char separator);
    // The web-companion interface's database and layout names, appended in answer order; the fetch's
    // result (names only after a 2xx answer whose first element is "0").
    static int GetDBNames(std::uint32_t address, std::uint16_t port, std::vector<CharBuffer>& names,
                          bool convert);
    static int GetTableNames(std::uint32_t address, std::uint16_t port, char const* database,
                             std::vector<CharBuffer>& names, bool convert, CharBuffer credentials);
    // The first IPv4 address of the name's look-up; failing that the dotted form of the text (-1, all
    // ones, for neither).
    static std::uint32_t AddressToHost(char const* name);
    // The reverse look-up's name (no trailing dot), else the dotted form; address in host byte order.
    static CharBuffer& AddInetHost(CharBuffer& buffer, std::uint32_t address);
    static int InitializeNetworking();
    static int KillNetworking() { return 0; }
    // The port text of a host record in network byte order.
    static std::uint16_t PortOf(char const* text);
    // Maps bytes 0x80 and above from Mac Roman to Windows code page 1252 ("*" where it has none).
    static void MapMacRoman(char* bytes, long length);
};

// Appends "Authorization: Basic ...\r\n" for the host pair (when `useHost` and the host password is not
// empty) or else the database pair (when its password is not empty); nothing without a password.
void AddUserNamePassword(char const* hostUser, char const* hostPassword, char const* dbUser,
                         char const* dbPassword, bool useHost, CharBuffer& header);

// Base64 with a newline after every 76 characters and at the end, then a NUL. The capacity must be at
// least a + a / 76 + 2 for a = 4 * ceil(length / 3). 0, or -1 (nothing written).
int encode_base64(unsigned char const* data, long length, char* out, long capacity, long* written);
// The same coder on one line, for headers.
std::string Base64Line(unsigned char const* data, std::size_t length);

}  // namespace filemaker
