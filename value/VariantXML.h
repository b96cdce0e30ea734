// The XML form of values: the element names the writer and both readers share, the stream reader's
// helpers, the "onDeserialize" hook, and the one safe way to turn outside bytes into a value.
//
// Outside input never reaches the network or the file system: readers are made with network access
// off, external entities and DTDs are never loaded or substituted, and libxml2's own limits on depth
// and text size stay on. A value nests at most kXMLMaxValueDepth levels; deeper values are skipped.
#pragma once

#include <cstdint>
#include <string>

#include "value/Variant.h"

namespace orvik {

struct handler_rec_t;

inline constexpr int kXMLMaxValueDepth = 200;

// X(value type, element name): the element that holds a value of each type that has an XML form.
#define ORVIK_XML_VALUE_ELEMENTS(X) \
    X(kNullType, "nullType")        \
    X(kBoolType, "booleanType")     \
    X(kIntegerType, "integerType")  \
    X(kDecimalType, "decimalType")  \
    X(kStringType, "stringType")    \
    X(kArrayType, "arrayType")      \
    X(kMapType, "mapType")          \
    X(kPairType, "pairType")        \
    X(kCustomType, "customType")    \
    X(kCodeType, "customTagType")

struct XMLValueElement {
    unsigned int type;
    char const* name;
};

inline constexpr XMLValueElement kXMLValueElements[] = {
#define ORVIK_XML_VALUE_ELEMENT_ROW(type, name) {type, name},
    ORVIK_XML_VALUE_ELEMENTS(ORVIK_XML_VALUE_ELEMENT_ROW)
#undef ORVIK_XML_VALUE_ELEMENT_ROW
};

// The element of a value type, or null for types without an XML form.
constexpr char const* XMLElementOfType(unsigned int type) {
    for (XMLValueElement const& row : kXMLValueElements)
        if (row.type == type) return row.name;
    return nullptr;
}

// The value type an element name stands for (letter case ignored), or 0 for any other name.
unsigned int XMLTypeOfElement(char const* name);

// Bytes values (a custom type) have an element of their own, which this build does not read or write.
inline constexpr char kXMLBytesElement[] = "bytesType";

// The elements inside a value's element.
namespace xmlpart {
inline constexpr char kElement[] = "element";        // an array's element
inline constexpr char kMapElement[] = "mapElement";  // a map's entry, attribute "key"
inline constexpr char kFirst[] = "first";
inline constexpr char kSecond[] = "second";
inline constexpr char kMember[] = "member";  // a custom value's data member, attribute "key"
inline constexpr char kTypeName[] = "typeName";
inline constexpr char kParent[] = "parent";
inline constexpr char kPrivate[] = "private";
inline constexpr char kDescription[] = "description";  // the parts of a tag's code
inline constexpr char kParams[] = "params";
inline constexpr char kParam[] = "param";
inline constexpr char kReturnType[] = "returnType";
inline constexpr char kCriteria[] = "criteria";
inline constexpr char kConstants[] = "constants";
inline constexpr char kConstant[] = "constant";
inline constexpr char kHandlers[] = "handlers";
inline constexpr char kHandler[] = "handler";
inline constexpr char kCode[] = "code";
}  // namespace xmlpart

// A handler record's fields in the XML form, in the order they are written.
#define ORVIK_XML_HANDLER_FIELDS(X) \
    X(begin, "beginPC")             \
    X(end, "endPC")                 \
    X(start, "handlerPC")           \
    X(length, "handlerLength")

// The field of `rec` an element name stands for (letter case ignored), or null.
std::uint32_t* XMLHandlerField(handler_rec_t& rec, char const* name);

// Reads on to the next element start (true); stops with false at an end tag whose local name equals
// `endName` (ignoring case), at the end of the input or on a reader error.
bool xmlReadTilStart(xmlTextReader* reader, char const* endName);

// Runs the value's own "onDeserialize" member (no "_unknowntag" fallback; none: nothing) in a child of
// `state` with the value as self and, when `privateValue` is given, a parameter array holding it.
void RunOnDeserialize(OPExecState* state, Variant* value, Variant* privateValue);

// Shared by the two readers (internal to value/; the session store sets the values of the forms it
// wrote with SetScalarFromXML, as its reader of them would).
// A string's "keyword" attribute: text beginning with "t", "T" or "1".
bool IsKeywordText(std::string const& text);
// Sets a boolean, integer, decimal or string value from its element's text (other types: nothing).
void SetScalarFromXML(OPExecState* state, Variant* v, unsigned int type, std::string const& text,
                      bool keyword);
// A boolean's text: leading bytes up to 32 skipped, then "true" in any case or "1".
bool IsTrueText(std::string const& text);
// A parameter's "required" attribute: "true" in any case, or text beginning with "1".
bool IsRequiredText(std::string const& text);
// A constant read for a tag's code: frozen and marked constant, then counted by the list.
void AddReadConstant(OPExecState* state, var_list_t_* constants, Variant* constant);
// Puts the list of constants read for a tag in place of the code's current list, which is freed.
void ReplaceConstants(OPExecState* state, var_code_t_* code, var_list_t_* constants);
// Verifies the byte code just read for a tag (its nested code values were verified as they were
// read). Code that fails is emptied, so that nothing of it is installed; answers what was wrong,
// empty when it passed.
std::string CheckReadCode(OPExecState* state, var_code_t_* code);
// Puts a refused tag's problem on the state's request (kErrIllegalInstruction).
void ReportBadCode(OPExecState* state, std::string const& problem);
inline constexpr char16_t kXMLBadCodeMessage[] =
    u"The value's XML text holds a tag whose byte code is not valid: ";
// The last steps of reading a custom value: its type name, the member tags of the session's type of that
// name (an empty table when there is none), then its "onDeserialize" hook with the private value.
void FinishCustomValue(OPExecState* state, Variant* value, icu::UnicodeString& typeName,
                       Variant* privateValue);

// Parses `length` bytes of XML text and reads its first element into a new value, which `*result`
// receives counted once (the caller releases it). Answers 0; kErrSyntax with a message on the
// state's request when the text is not well-formed or holds no element, and kErrInvalidParam when it holds a
// value kind this build cannot read; `*result` is null then and nothing was changed.
// Calls xmlInitParser on first use.
int ReadValueXML(OPExecState* state, char const* bytes, int length, Variant** result);

}  // namespace orvik
