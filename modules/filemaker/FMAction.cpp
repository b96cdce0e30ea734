/*
 * Copies what one action needs from the module interface into the object's own strings and
 * numbers, and turns codes and bytes into the wording of a FileMaker request. Read comes first, as
 * Credentials builds its line from the logins Read stored. The free functions keep no state and
 * work on whatever record, text or code they are given.
 */
#include "modules/filemaker/FMAction.h"

#include "capi/orvik_internal.h"
#include "modules/filemaker/NetSupport.h"
#include "runtime/ActionRecords.h"

namespace filemaker {

using orvik::ActionCode;

std::string NameOf(orvik::orvik_value_t const& record) {
    return record.name ? std::string(record.name, record.nameSize) : std::string();
}

std::string DataOf(orvik::orvik_value_t const& record) {
    return record.data ? std::string(record.data, record.dataSize) : std::string();
}

std::string Latin1ToUTF8(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, since a signed char from 0x80 up would be negative and pass the ASCII
    // test.
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Encoded(std::string const& text) {
    if (text.empty()) return text;
    orvik::CharBuffer buffer(text.data(), static_cast<int>(text.size()));
    buffer.EncodeURL();
    return std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length()));
}

char const* OperatorWord(std::uint32_t op) {
    switch (op) {
        case ActionCode("<   "):
            return "lt";
        case ActionCode("<=  "):
            return "lte";
        case ActionCode("=   "):
            return "eq";
        case ActionCode(">   "):
            return "gt";
        case ActionCode(">=  "):
            return "gte";
        case ActionCode("NOT "):
            return "neq";
        case ActionCode("cont"):
            return "cn";
        case ActionCode("ends"):
            return "ew";
        // Any other code, zero included, searches with "bw".
        default:
            return "bw";
    }
}

char const* SortWord(std::uint32_t order) {
    return order == 0 ? "ascend" : order == 1 ? "descend" : "custom";
}

bool FMAction::Read(void* token) {
    orvik::orvik_value_t record{};
    orvik::orvik_value_t user{};
    if (orvik::orvik_getDataHost(token, &record, &user) == 0) {
        host = NameOf(record);
        port = NetSupport::PortOf(DataOf(record).c_str());
        hostUser = NameOf(user);
        hostPassword = DataOf(user);
    }
    address = NetSupport::AddressToHost(host.c_str());
    // Cleared so that a part the next call leaves unset does not still show the host's name or
    // password.
    record = {};
    user = {};
    char flag = 0;
    if (orvik::orvik_getDataSourceName(token, &record, &flag, &user) == 0) {
        database = NameOf(record);
        dbUser = NameOf(user);
        dbPassword = DataOf(user);
        useHost = flag != 0;
    }
    record = {};
    if (orvik::orvik_getTableName(token, &record) == 0) layout = NameOf(record);
    // A failed lookup above leaves its fields at their defaults; the result depends on the session
    // and its two sets alone.
    if (orvik::orvik_getSessionInfo(token, &session) != 0 || !session) return false;
    input = orvik::SessionInput(session);
    output = orvik::SessionOutput(session);
    return input && output;
}

orvik::CharBuffer FMAction::Credentials() const {
    orvik::CharBuffer header;
    AddUserNamePassword(hostUser.c_str(), hostPassword.c_str(), dbUser.c_str(), dbPassword.c_str(), useHost,
                        header);
    return header;
}

}  // namespace filemaker
