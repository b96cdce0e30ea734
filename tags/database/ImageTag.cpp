/*
 * Assembles one URL text piece by piece and answers it bare or inside an HTML element, depending
 * on the name the tag was called by. The page path, database, table and key come from the
 * session's input set; the key's value, when the request gives none, and the record id come from
 * its output set at the current loop position. The URL is complete but for its ending before the
 * called name is looked at, so both forms address the same picture. The small encoders in front
 * prepare the names and values for it.
 */
#include "tags/database/ImageTag.h"

#include <memory>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::image_links {

namespace {

constexpr char kNoPagePath[] = "Tried to use NULL auto pointer.";

// The keywords of img, in the order they are tried, with the attribute each adds.
struct Attribute {
    char16_t const* keyword;  // without the dash
    char const* name;         // null: the value itself; "" : the bare word ismap
};
// One keyword adds one attribute, so -imgwidth=40 gives width="40" after a space. The imgoptions
// value goes in without a name or quotes and can therefore carry several attributes at once.
constexpr Attribute kAttributes[] = {
    {u"imgalt", "alt"},       {u"imgwidth", "width"},   {u"imgheight", "height"}, {u"imgborder", "border"},
    {u"imgismap", ""},        {u"imgusemap", "usemap"}, {u"imgalign", "align"},   {u"imgname", "name"},
    {u"imgvspace", "vspace"}, {u"imghspace", "hspace"}, {u"imgoptions", nullptr},
};

// EncodeURL changes the buffer it is called on, hence the parameter by value. A null Data() is
// replaced by "" because a std::string must not be built from a null pointer.
std::string Encoded(CharBuffer text) {
    text.EncodeURL();
    return std::string(text.Data() ? text.Data() : "", static_cast<std::size_t>(text.Length()));
}

// A missing name becomes empty text, so a request without a database still gets "?-database=" with
// nothing after it.
std::string Encoded(CharBuffer const* text) {
    return text ? Encoded(CharBuffer(*text)) : std::string();
}

std::string EncodedUtf8(icu::UnicodeString const& text) {
    std::string const utf8 = dbtags::Utf8(text);
    return Encoded(CharBuffer(utf8.data(), static_cast<int>(utf8.size())));
}

// Key names take this path while key values and the field name take EncodedUtf8. The two are not
// interchangeable: é is the single byte E9 here but the two bytes C3 A9 there.
std::string EncodedLatin1(icu::UnicodeString const& text) {
    return Encoded(CharBuffer(text.getBuffer(), text.length(), "ISO-8859-1"));
}

// The keyword a resolved name stands for ("-imgalt" or "imgalt"), or null: only keyword texts count.
Attribute const* AttributeOf(Variant const* name, OPExecState* state) {
    if (!name || name->type != kStringType || !(name->flags.load() & kVarKeyword)) return nullptr;
    icu::UnicodeString text = dbtags::TextOf(name, state);
    // One leading dash is dropped from the local text, so "-ImgAlt" is compared as "ImgAlt" and
    // matches imgalt without regard to case.
    if (text.startsWith(u"-")) text.remove(0, 1);
    for (Attribute const& attribute : kAttributes)
        if (text.caseCompare(icu::UnicodeString(attribute.keyword), U_FOLD_CASE_DEFAULT) == 0)
            return &attribute;
    return nullptr;
}

}  // namespace

char const* ImageTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void ImageTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    WebInputParams* input = dbtags::InputOf(session);
    WebOutputParams* result = dbtags::OutputOf(session);
    if (params.Empty() || !input || !result) return;
    OPExecState* state = params.state;

    // The returned buffer is owned here, so it is released on every way out, the throw included.
    std::unique_ptr<CharBuffer> page(input->GetNamedParam(kParamPagePath, nullptr));
    // Reported as a failure of the page with its code and message, which a page can handle.
    if (!page) throw OPWhatShouldReallyBeAnOCAPIReturnCode(kNoPagePath, kErrNilPointer);
    // With page /a.page, database db, table t, key id = 7 and field photo the text grows to
    // /a.page?-database=db&-table=t&-keyField=id&-keyValue=7&photo=jpeg, and "&-image" is added at
    // the end.
    std::string url(page->Data() ? page->Data() : "", static_cast<std::size_t>(page->Length()));
    url += "?-database=" + Encoded(input->GetDBName());
    if (CharBuffer const* table = input->GetTableName(); table && table->Length() > 0)
        url += "&-table=" + Encoded(table);

    dbtags::Position const at = dbtags::CurrentPosition(session);
    FieldPairList& keys = input->GetKeys();
    // Only the first key is used. With no keys, or a first key without a name, the record is
    // addressed by its record id instead.
    if (!keys.empty() && !keys[0].name.isEmpty()) {
        name_value_pair const& key = keys[0];
        icu::UnicodeString const value = dbtags::TextOf(key.value.Get(), state);
        url += "&-keyField=" + EncodedLatin1(key.name);
        // A value given with the key wins. Otherwise the key column is read from the current row;
        // if that column or cell has nothing, -keyField stands without a -keyValue.
        if (!value.isEmpty()) {
            url += "&-keyValue=" + EncodedUtf8(value);
        } else if (long column = 0; result->GetFieldNum(key.name, &column) == 0) {
            var_list_t_ const* values = dbtags::CellValues(result, at.row, at.related, column, at.repeat);
            if (values && values->size() > 0 && values->front().Get() && !values->front().Get()->IsEmpty())
                url += "&-keyValue=" + EncodedUtf8(dbtags::TextOf(values->front().Get(), state));
        }
    } else {
        url += "&-recordID=" + std::to_string(result->RecordID(at.row));
    }
    url += "&" + EncodedUtf8(params.FirstText(0)) + "=jpeg";

    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), state);
    if (name.caseCompare(icu::UnicodeString(u"img"), U_FOLD_CASE_DEFAULT) != 0) {
        dbtags::AppendText(output, dbtags::FromUtf8((url + "&-image").c_str()), state);
        return;
    }
    icu::UnicodeString element(u"<img");
    // Pair 0 is the field name, so attributes start at 1 and come out in the order the call gives
    // them. Parameters that are not img keywords are skipped.
    for (std::size_t i = 1; i < params.pairs.size(); ++i) {
        Attribute const* attribute = AttributeOf(params.First(i), state);
        if (!attribute) continue;
        icu::UnicodeString const value = dbtags::TextOf(params.pairs[i].second.Get(), state);
        // An empty attribute name marks the bare word, which is written whatever value came with
        // the keyword; the other attributes are left out when their value is empty.
        if (attribute->name && !*attribute->name) {
            element.append(u" ismap");
        } else if (!value.isEmpty()) {
            element.append(u" ");
            if (attribute->name)
                element.append(icu::UnicodeString(attribute->name, -1, icu::UnicodeString::kInvariant))
                    .append(u"=\"");
            element.append(value);
            if (attribute->name) element.append(u"\"");
        }
    }
    element.append(u" src=\"").append(dbtags::FromUtf8((url + "&-image").c_str())).append(u"\">");
    dbtags::AppendText(output, element, state);
}

SubstitutionTag* ImageTag::NewImageTag() {
    return new ImageTag;
}

void ImageTag::Register(TagRegistry* registry) {
    registry->RegTag("image_url", &NewImageTag, "", 0);
    registry->RegTag("img", &NewImageTag, "", 0);
}

}  // namespace orvik::image_links
