/*
 * Builds the text of a FileMaker request piece by piece in buffers the caller owns. Column fields
 * and scripts become key-value pieces, the record id and command word close them, and the head is
 * finished last because it states the length of the complete body. Nothing is sent from here, and
 * no state is kept between calls.
 */
#include "modules/filemaker/FMRequest.h"

#include <cstdio>

namespace filemaker {

// The value is appended by its size and not encoded, so a caller with free text passes it through
// Encoded first.
void AddPiece(orvik::CharBuffer& body, char const* key, std::string const& value) {
    body.Append(key);
    body.Append(value.data(), static_cast<unsigned>(value.size()));
}

std::string Field(void* token, int (*get)(void*, int, orvik::orvik_value_t*), int index, std::string* value,
                  std::uint32_t* code, bool* hasValue) {
    orvik::orvik_value_t record{};
    // On failure the caller's value, code and hasValue stay as they were, so they need starting
    // values of their own.
    if (get(token, index, &record) != 0) return std::string();
    if (value) *value = DataOf(record);
    if (code) *code = record.type;
    // Tells a column with an empty value from one with no value; both give an empty string in
    // value.
    if (hasValue) *hasValue = record.data != nullptr;
    return NameOf(record);
}

void AddScripts(orvik::CharBuffer& body, char const* key, orvik::ScriptList const& scripts) {
    for (auto const& script : scripts)
        AddPiece(body, key,
                 Encoded(std::string(script.first.Data() ? script.first.Data() : "",
                                     static_cast<std::size_t>(script.first.Length()))));
}

void AddRecordAndCommand(orvik::CharBuffer& body, orvik::WebInputParams const& input, std::int32_t code,
                         char const* idKey, char const* imageWord) {
    // A random search carries its marker in the record id field, and that marker must not go out
    // as a real id.
    if (input.fRecordID > 0 && input.fRecordID != orvik::kRandomRecordID) {
        char id[16];
        std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(input.fRecordID));
        AddPiece(body, idKey, id);
    }
    switch (code) {
        case orvik::kActionSearch:
            // The same marker picks the command: a search with it sends "&-findany" and no id
            // piece, a search with id 7 sends the id piece and then "&-find".
            body.Append(input.fRecordID == orvik::kRandomRecordID ? "&-findany" : "&-find");
            break;
        case orvik::kActionFindAll:
            body.Append("&-findall");
            break;
        case orvik::kActionAdd:
            body.Append("&-new");
            break;
        case orvik::kActionUpdate:
            body.Append("&-edit");
            break;
        case orvik::kActionDelete:
            body.Append("&-delete");
            break;
        case orvik::kActionShow:
            body.Append("&-view");
            break;
        case orvik::kActionDuplicate:
            body.Append("&-dup");
            break;
        case orvik::kActionImage:
            body.Append(imageWord);
            break;
        // Codes without a command of their own still close the request with a command word.
        default:
            body.Append("&-nothing");
            break;
    }
}

void AddHeadTail(orvik::CharBuffer& request, orvik::CharBuffer const& credentials,
                 orvik::CharBuffer const& body) {
    // The credentials line must bring its own line end, as AddUserNamePassword writes it; the
    // length line follows directly.
    if (credentials.Length() > 0) request.Append(credentials.Data());
    char length[48];
    // The second line end is the empty line that closes the head, so no header may be appended
    // after this.
    std::snprintf(length, sizeof length, "Content-length: %u\r\n\r\n", static_cast<unsigned>(body.Length()));
    request.Append(length);
}

// Takes the data-source action codes (kDSAction...), not the kAction... codes that
// AddRecordAndCommand switches on. The texts are literals, so the caller never frees them.
char const* ActionMessage(int action) {
    switch (action) {
        case orvik::kDSActionSearch:
            return "Error while performing FileMaker database -search action.";
        case orvik::kDSActionAdd:
            return "Error while performing FileMaker database -add action.";
        case orvik::kDSActionUpdate:
            return "Error while performing FileMaker database -update action.";
        case orvik::kDSActionDelete:
            return "Error while performing FileMaker database -delete action.";
        case orvik::kDSActionShow:
            return "Error while performing FileMaker database -show action.";
        case orvik::kDSActionRandom:
            return "Error while performing FileMaker database -random action.";
        case orvik::kDSActionDuplicate:
            return "Error while performing FileMaker database -duplicate action.";
        case orvik::kDSActionScript:
            return "Error while performing FileMaker database script action.";
        case orvik::kDSActionImage:
            return "Error while performing FileMaker database -image action.";
        case orvik::kDSActionFindAll:
            return "Error while performing FileMaker database -findall action.";
        default:
            return "Error while performing FileMaker database action.";
    }
}

}  // namespace filemaker
