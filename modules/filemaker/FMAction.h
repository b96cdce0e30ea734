// What a FileMaker connector reads of the request for one action: the host record's address, port and
// credentials, the database's name, credentials and always-use-defaults flag, the layout, and the
// action's parameter and result sets. Texts are copies, valid while the object lives (within the
// data-source call).
#pragma once

#include <cstdint>
#include <string>

#include "capi/orvik.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"

namespace filemaker {

struct FMAction {
    std::string host;
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;     // network byte order
    std::string hostUser;
    std::string hostPassword;
    std::string database;  // ISO-8859-1
    std::string dbUser;
    std::string dbPassword;
    bool useHost = false;
    std::string layout;  // ISO-8859-1
    orvik::SessionInfo* session = nullptr;
    orvik::WebInputParams* input = nullptr;
    orvik::WebOutputParams* output = nullptr;

    // Reads everything through the module interface; false when the token has no action.
    bool Read(void* token);
    // The credentials header line of the action (possibly empty).
    orvik::CharBuffer Credentials() const;
    std::int32_t Code() const { return input ? input->fAction : 0; }
};

// The name of a record as a text (empty for none).
std::string NameOf(orvik::orvik_value_t const& record);
std::string DataOf(orvik::orvik_value_t const& record);
// ISO-8859-1 bytes to UTF-8.
std::string Latin1ToUTF8(std::string const& text);
// URL-encodes bytes the way every request of the interfaces does.
std::string Encoded(std::string const& text);
// The operator word of a search field's operator code.
char const* OperatorWord(std::uint32_t op);
// The sort word of an order code.
char const* SortWord(std::uint32_t order);

}  // namespace filemaker
