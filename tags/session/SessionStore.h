// The rows of visitor sessions in the site database's `sessions` table, the ids and names that key
// them, and the two stored forms of a session's variables.
//
// A row's key is the cookie name ("_SessionTracker_" and the session name), "_" and the id. Every
// text goes into a statement as a parameter of a prepared statement, never into its text; every
// expiry test is made by the database in the statement itself. Statements go through the storage
// manager.
//
// Stored variables: the XML form (root element "session", one child per variable with the attribute
// "key" and the value's XML form inside), which is what is written; and the older binary form (a
// big-endian count, then per variable a counted name and a value in the older binary value stream),
// which is only read.
//
// The calling request's thread. Kept across requests: the time of the next purge, spare XML parsers
// (each used by one thread at a time), and the form last written per row with its plain values (under
// a lock of their own). With the engine in this process, the statements take turns under one lock
// held only while a statement runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class OPExecState;
class SessionInfo;
class Variant;

namespace session_store {

inline constexpr char kCookiePrefix[] = "_SessionTracker_";
inline constexpr char kNameListSuffix[] = "_Vars";
// A cookie name must fit 255 bytes: the prefix and at most this many bytes of name.
inline constexpr std::size_t kMaxNameBytes = 239;
inline constexpr std::size_t kMaxIdBytes = 255;
inline constexpr int kDefaultExpiryMinutes = 15;

// An id that came from outside is taken only when it is 1 to 255 bytes of ASCII letters, digits, "-",
// "_" and ".": anything else could split a header line or leave a link's quotes.
bool IsValidId(std::string_view id);
// A new id: 16 random bytes from the system as 32 upper-case hexadecimal digits.
std::string NewId();

// The site database's table of the site (the calling thread's copy).
std::string const& TableOf();

// Deletes every expired row.
void PurgeExpired(std::string const& table);
// Whether the caller should purge now: the first asker of the process, then at most one asker a
// minute. The purge is a scan of the whole table; an expired row is never resumed meanwhile, as the
// read of a row makes its own expiry test.
bool PurgeDue();

struct Row {
    bool found = false;
    bool expired = false;
    long long id = 0;
    std::string data;  // the stored bytes
};
// The row of the key; false when the statement failed.
bool FindRow(std::string const& table, std::string const& key, Row* row);
void DeleteRow(std::string const& table, long long id);
void DeleteKey(std::string const& table, std::string const& key);
// A new row holding no variables (four zero bytes), last used now, living `expiryMinutes`.
void InsertRow(std::string const& table, std::string const& key, int expiryMinutes);
// The row's variables replaced and its last use set to now. `id`, when above 0, is the number of
// the row as read for the key in this request; `unchanged`, that the row was read holding `data`, so
// only its last use is set when it is still that row.
void WriteRow(std::string const& table, std::string const& key, std::string const& data, long long id = 0,
              bool unchanged = false);

// One stored variable: its name and its value (null for a variable that does not exist).
struct StoredVariable {
    std::string name;
    Variant const* value = nullptr;
};
// The XML form of the variables.
std::string EncodeVariables(OPExecState* state, std::vector<StoredVariable> const& variables);
// Keeps `data`, the XML form of `variables` written for the row `key`, with the variables when they
// are plain values, so that a read of the row that finds it holding `data` takes them without the
// XML parser; forgets the row's earlier form. The values are copied: none is held.
void RememberWritten(std::string const& key, std::string const& data,
                     std::vector<StoredVariable> const& variables);
// Reads the stored bytes of either form, read from the row `key`: each variable is stored under its
// name in `root`'s page variables and its name set at the next index of `nameList` (an array). Data
// that cannot be read loads nothing (XML) or what was read before the fault (binary form).
void LoadVariables(OPExecState* state, std::string const& key, std::string const& data, SessionInfo* root,
                   Variant* nameList);

}  // namespace session_store
}  // namespace orvik
