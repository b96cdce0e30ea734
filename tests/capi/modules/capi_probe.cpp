// The probe module of the module-interface tests: tags that call the interface's functions on
// their own call and write what they were answered, so that pages show the answers. It includes
// only the interface's header and links nothing of the server.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik_internal.h"

using namespace orvik;

namespace {

// Turns raw bytes into printable text for the transcript. Bytes below 0x20 and the backslash
// become \xNN, so a value cannot break a line or imitate an escape; 0x7F and above pass through
// unchanged. The size decides where it ends, not a zero byte: "a\0b" with size 3 gives a\x00b.
// With size 0 the pointer is not read, so null is allowed then.
std::string Escaped(char const* text, std::uint32_t size) {
    std::string out;
    for (std::uint32_t i = 0; i < size; ++i) {
        // Without the cast, where char is signed, 0xE9 would be negative, count as below 0x20, and
        // print as FFFFFFE9 instead of passing through.
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '\\') {
            // An escape takes four characters and the terminating zero, so it fits in the eight
            // bytes.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// UTF-16 to UTF-8 for the transcript (pairs joined, lone halves as U+FFFD).
std::string Utf8(unsigned short const* text, std::uint32_t units) {
    std::string out;
    for (std::uint32_t i = 0; i < units; ++i) {
        // Held in 32 bits because a joined pair goes beyond what one 16-bit unit can carry.
        std::uint32_t c = text[i];
        // The bound is tested before text[i + 1] is read, so a high half at the very end falls
        // through to U+FFFD. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // and the ++i inside it uses up the low half, which would otherwise be written again as a
        // lone one.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        // The ranges follow the length of the UTF-8 form, one to four bytes. U+00E9 takes the
        // second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Writes a type code as its four bytes, the highest first, so 0x4D507468 becomes "MPth". Zero is
// handled apart because it would otherwise put four zero bytes into the line, and Line passes its
// text on without a length.
std::string Code(std::uint32_t type) {
    if (type == 0) return "0";
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((type >> shift) & 0xFF);
    return out;
}

// Keeps null and empty apart: null gives "null", an empty text gives "<>/0". The number is the
// byte count before escaping. It also reads text[size], one byte past the counted ones, so a
// non-null text needs a readable byte there; if that byte is not zero the field is marked
// "!unterminated".
std::string Field(char const* text, std::uint32_t size) {
    if (!text) return "null";
    return "<" + Escaped(text, size) + ">/" + std::to_string(size) + (text[size] == 0 ? "" : "!unterminated");
}

// The size is in 16-bit units and is printed as such, although the text between the brackets is
// UTF-8. The three units '-', U+00E9, '-' print /3 while their UTF-8 form has four bytes, and a
// surrogate pair counts as 2. Unlike Field it does not look at the unit behind the text.
std::string FieldW(unsigned short const* text, std::uint32_t size) {
    if (!text) return "null";
    return "<" + Escaped(Utf8(text, size).c_str(), static_cast<std::uint32_t>(Utf8(text, size).size())) +
           ">/" + std::to_string(size);
}

// Callers write Record(call(..., &r), r). That works because r is taken by reference: the fields
// are read in here, after the call has run, whatever order the arguments are evaluated in. Taking
// r by value could copy the record before it is filled. A nonzero rc ends the text at once, so
// fields of a failed call are not shown. "=name" means both pointers are identical, not merely
// that the texts are equal.
std::string Record(int rc, orvik_value_t const& r) {
    std::string out = "rc=" + std::to_string(rc);
    if (rc != 0) return out;
    out += " name=" + Field(r.name, r.nameSize) +
           " data=" + (r.data && r.data == r.name ? "=name" : Field(r.data, r.dataSize));
    return out + " type=" + Code(r.type);
}

// The wide twin of Record, with the same reliance on the reference parameter. Sizes count units
// here, so the two lines for one non-ASCII value can show different numbers.
std::string RecordW(int rc, orvik_value_w_t const& r) {
    std::string out = "rc=" + std::to_string(rc);
    if (rc != 0) return out;
    out += " name=" + FieldW(r.name, r.nameSize) +
           " data=" + (r.data && r.data == r.name ? "=name" : FieldW(r.data, r.dataSize));
    return out + " type=" + Code(r.type);
}

// The output call takes no length, so a zero byte inside the text would cut the line short. That
// is why values go through Escaped, mostly by way of Field, before they get here.
void Line(void* token, std::string const& text) {
    orvik_outputTagData(token, (text + "\n").c_str());
}

// A record of nulls and zeros. Code that looks at r.name or r.data after a call relies on this
// start: a field the call left alone then reads as null instead of as leftover memory.
orvik_value_t Empty() {
    return orvik_value_t{nullptr, 0, nullptr, 0, 0};
}
orvik_value_w_t EmptyW() {
    return orvik_value_w_t{nullptr, 0, nullptr, 0, 0};
}

// The text of parameter `index`, or "" (what the probes take as their arguments).
std::string Text(void* token, unsigned index) {
    orvik_value_t r = Empty();
    // A failed look-up and an empty parameter both give "", so a probe cannot tell an omitted
    // argument from an empty one. Probes use this for optional trailing arguments.
    if (orvik_getTagParam(token, index, &r) != 0 || !r.name) return "";
    return std::string(r.name, r.nameSize);
}

// Every positional record and every keyword look-up of the call.
int ProbeParams(void* token, int) {
    // Stays -1 if the count is refused, and the loop below then does not run at all.
    int count = -1;
    int const counted = orvik_getTagParamCount(token, &count);
    Line(token, "count rc=" + std::to_string(counted) + " " + std::to_string(count));
    // Goes one past the last parameter on purpose: with a count of 2 it asks for 0, 1 and 2, and
    // the last line shows the answer for an index out of range.
    for (int i = 0; i <= count; ++i) {
        orvik_value_t r = Empty();
        orvik_value_w_t w = EmptyW();
        Line(token, "[" + std::to_string(i) + "] " + Record(orvik_getTagParam(token, unsigned(i), &r), r));
        Line(token, "[" + std::to_string(i) + "]W " + RecordW(orvik_getTagParamW(token, unsigned(i), &w), w));
    }
    orvik_value_t r = Empty();
    // The index parameter is unsigned, so -1 arrives as the largest unsigned value. The param3
    // call below takes a signed index and receives a real -1.
    Line(token, "[-1] " + Record(orvik_getTagParam(token, unsigned(-1), &r), r));
    Variant* handle = nullptr;
    Line(token, "param3(-1) rc=" + std::to_string(orvik_getTagParam3(token, -1, &handle)));
    // Called in a statement of its own because the next line also reads handle. The operands of +
    // have no fixed order, so inside one expression handle could be read before the call has
    // filled it.
    int const at0 = orvik_getTagParam3(token, 0, &handle);
    Line(token, "param3(0) rc=" + std::to_string(at0) + (at0 == 0 && handle ? " handle" : ""));
    for (char const* keyword : {"-width", "-WIDTH", "-info", "-none", "x", "-ss"}) {
        orvik_value_t f = Empty();
        orvik_value_w_t fw = EmptyW();
        // Zero-filled, so the copied keyword is already terminated. The longest keyword here has
        // six characters and must stay below sixteen.
        unsigned short wide[16] = {};
        // Widening byte by byte gives correct UTF-16 only for ASCII keywords, which these are.
        for (std::size_t k = 0; keyword[k]; ++k) wide[k] = static_cast<unsigned char>(keyword[k]);
        std::string line =
            std::string(keyword) + ": defined=" + std::to_string(orvik_tagParamIsDefined(token, keyword));
        line += " definedW=" + std::to_string(orvik_tagParamIsDefinedW(token, wide));
        Line(token, line);
        Line(token, "  find " + Record(orvik_findTagParam(token, keyword, &f), f));
        Line(token, "  findW " + RecordW(orvik_findTagParamW(token, wide, &fw), fw));
    }
    return 0;
}

// Shows the tag's own name through the narrow and the wide function; the two sizes count bytes and
// units.
int ProbeName(void* token, int) {
    orvik_value_t r = Empty();
    orvik_value_w_t w = EmptyW();
    Line(token, "name " + Record(orvik_getTagName(token, &r), r));
    Line(token, "nameW " + RecordW(orvik_getTagNameW(token, &w), w));
    return 0;
}

// Output: the texts of the parameters in turn, then one formatted line of the first parameter's
// length in "x" characters when the parameter -repeat=N is given.
int ProbeOutput(void* token, int) {
    orvik_value_t repeat = Empty();
    // Needs a value, so a bare -repeat falls through to the ordinary output. -repeat=5 writes
    // "xxxxx" and nothing else. Text that is no number gives 0 and so an empty string.
    if (orvik_findTagParam(token, "-repeat", &repeat) == 0 && repeat.data) {
        std::string const many(std::strtoul(repeat.data, nullptr, 10), 'x');
        return orvik_outputTagDataF(token, "%s", many.c_str());
    }
    int count = 0;
    orvik_getTagParamCount(token, &count);
    // The texts follow each other with no separator, so parameters "a" and "b" begin the output
    // with "ab".
    for (int i = 0; i < count; ++i) orvik_outputTagData(token, Text(token, unsigned(i)).c_str());
    // Has no terminating zero; the length 3 in the call alone marks its end.
    unsigned short const wide[] = {'-', 0x00E9, '-'};
    orvik_outputTagData2W(token, wide, 3);
    return orvik_outputTagDataF(token, "%d|%s", count, "end");
}

// -code=N and -message=TEXT set the request's result; -return=N is answered as the tag's own result.
int ProbeResult(void* token, int) {
    orvik_value_t r = Empty();
    // One record serves the three look-ups. Each tests the return code before r.data, so what an
    // earlier look-up left behind is not mistaken for its own answer.
    if (orvik_findTagParam(token, "-message", &r) == 0 && r.data) orvik_setResultMessage(token, r.data);
    if (orvik_findTagParam(token, "-code", &r) == 0 && r.data) orvik_setResultCode(token, std::atoi(r.data));
    // An option without a value is passed over and the tag answers 0. A value that is no number
    // also gives 0, through atoi.
    if (orvik_findTagParam(token, "-return", &r) == 0 && r.data) return std::atoi(r.data);
    return 0;
}

int ProbeFormat(void* token, int) {
    orvik_value_t r = Empty();
    // The string made by Text lives until the end of this full statement, so its pointer is valid
    // during the call but not after it.
    int const rc = orvik_formatBuffer(token, Text(token, 0).c_str(), &r);
    // Record stops at a nonzero rc, so the name field is appended separately in that case to show
    // what the call left in the record.
    Line(token, "format " + Record(rc, r) + (rc != 0 ? " name=" + Field(r.name, r.nameSize) : ""));
    return 0;
}

// Stores the second parameter's bytes under the first as key, then reads them back.
int ProbeStore(void* token, int) {
    std::string const key = Text(token, 0);
    orvik_value_t data = Empty();
    // If there is no second parameter the record stays null with size 0, and that is what the put
    // call below receives.
    orvik_getTagParam(token, 1, &data);
    unsigned size = 99;
    Line(token, "has before rc=" + std::to_string(orvik_storeHasData(nullptr, key.c_str(), &size)));
    // The length goes along with the pointer, so zero bytes in the value are part of what is
    // handed over.
    Line(token,
         "put rc=" + std::to_string(orvik_storePutData(nullptr, key.c_str(), data.name, data.nameSize)));
    // The answer is taken before the line is built, because size is read in that line and must
    // already hold what this call wrote.
    int const has = orvik_storeHasData(nullptr, key.c_str(), &size);
    Line(token, "has rc=" + std::to_string(has) + " size=" + std::to_string(size));
    orvik_value_t got = Empty();
    size = 0;
    // The size printed and used for the data comes from the separate size argument, not from
    // got.dataSize. Field also looks at the byte behind that many bytes.
    int const rc = orvik_storeGetData(token, key.c_str(), &got, &size);
    Line(token,
         "get rc=" + std::to_string(rc) + " size=" + std::to_string(size) + " data=" + Field(got.data, size));
    size = 7;
    Line(token, "get missing rc=" + std::to_string(orvik_storeGetData(token, "no such key", &got, &size)));
    return 0;
}

int ProbeUser(void* token, int) {
    Line(token, "administrator=" + std::to_string(orvik_isAdministrator(token)) +
                    " anonymous=" + std::to_string(orvik_isAnonymous(token)));
    return 0;
}

// Never returns normally: the exception leaves through whoever called the tag function, and that
// is outside this module.
int ProbeThrow(void*, int) {
    throw std::runtime_error("thrown by a module");
}

// The request's answer for the keyword given as the first parameter, and the module folder.
int ProbeAsk(void* token, int) {
    std::string const keyword = Text(token, 0);
    std::uint32_t code = 0;
    // Packs at most four bytes, the first one ending up highest, which is the reverse of Code:
    // "MPth" gives 0x4D507468. A shorter keyword fills only the low bytes, "ab" giving 0x6162, and
    // an empty one gives 0. The cast keeps a byte above 0x7F from being sign-extended over the
    // bytes already packed.
    for (char c : keyword.substr(0, 4)) code = code << 8 | static_cast<unsigned char>(c);
    orvik_value_t r = Empty();
    Line(token, "request " + Record(orvik_getRequestParam(token, code, &r), r));
    // Cleared so that the second record cannot show fields left from the request's answer.
    r = Empty();
    Line(token, "modules " + Record(orvik_getOrvikParam(token, 0x4D507468 /* MPth */, &r), r));
    return 0;
}

// The refusals every function gives without a token or record.
int ProbeRefusals(void* token, int) {
    orvik_value_t r = Empty();
    int count = 0;
    // Elements of a braced list are evaluated from left to right, so the answers print in the
    // order written. They print as bare numbers without names, so a call added in the middle
    // shifts the position of those after it.
    int const answers[] = {
        orvik_getTagParamCount(nullptr, &count), orvik_getTagParamCount(token, nullptr),
        orvik_getTagParam(token, 0, nullptr),    orvik_getTagName(nullptr, &r),
        orvik_outputTagData(token, nullptr),     orvik_outputTagDataF(nullptr, "x"),
        orvik_setResultCode(nullptr, 1),         orvik_setResultMessage(token, nullptr),
        orvik_formatBuffer(token, nullptr, &r),  orvik_storeGetData(token, "k", &r, nullptr),
        orvik_isAdministrator(nullptr),          orvik_isAnonymous(nullptr),
        orvik_getRequestParam(nullptr, 0, &r),   orvik_getTagEncoding(token, nullptr),
    };
    std::string line;
    for (int a : answers) line += std::to_string(a) + " ";
    Line(token, line);
    return 0;
}

// ---- Variables, cookies, typed values, handles and running code.

std::string Describe(void* token, Variant* value) {
    // Handles start as null in the probes, so a call that made nothing can still be described. The
    // result has the form type/code 'text'/units. The text is escaped, the type name is not.
    if (!value) return "null-handle";
    orvik_value_t name = Empty();
    orvik_typeGetName(token, value, &name);
    orvik_value_w_t text = EmptyW();
    orvik_typeGetStringW(token, value, &text);
    // A null text comes with size 0 from EmptyW, and Utf8 reads nothing for zero units.
    std::string const rendered = Utf8(text.name ? text.name : nullptr, text.nameSize);
    return std::string(name.name ? name.name : "?") + "/" + Code(text.type) + " '" +
           Escaped(rendered.data(), static_cast<std::uint32_t>(rendered.size())) + "'/" +
           std::to_string(text.nameSize);
}

// A missing parameter and text that is no number both give 0, so an index left out by the page
// means 0.
int Number(void* token, unsigned index) {
    return std::atoi(Text(token, index).c_str());
}

// Each byte becomes one unit, which is right for ASCII names and keywords but does not decode
// UTF-8. The zero is added because the wide functions these go to take no length.
std::vector<unsigned short> Wide(std::string const& text) {
    std::vector<unsigned short> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// [probe_var: OPERATION, NAME, ...]: one variable or cookie function, its answer written.
int ProbeVar(void* token, int) {
    std::string const op = Text(token, 0), name = Text(token, 1);
    auto const wide = Wide(name);
    orvik_value_t r = Empty();
    orvik_value_w_t w = EmptyW();
    // An answer of -1 on the page means the call did not write a count; nw does the same for the
    // wide form.
    int n = -1;
    // An operation that matches none of the branches leaves just this label as the answer, and the
    // tag still returns 0.
    std::string line = op + " " + name + ": ";
    if (op == "count") {
        int const rc = orvik_getVariableCount(token, name.c_str(), &n);
        int nw = -1;
        int const rcw = orvik_getVariableCountW(token, wide.data(), &nw);
        line += "rc=" + std::to_string(rc) + " " + std::to_string(n) + " W rc=" + std::to_string(rcw) + " " +
                std::to_string(nw);
    } else if (op == "get") {
        line += Record(orvik_getVariable(token, name.c_str(), Number(token, 2), &r), r);
        line += " W " + RecordW(orvik_getVariableW(token, wide.data(), Number(token, 2), &w), w);
    } else if (op == "set") {
        line += "rc=" + std::to_string(
                            orvik_setVariable(token, name.c_str(), Text(token, 2).c_str(), Number(token, 3)));
    } else if (op == "setW") {
        // The value is taken from the wide parameter and not through Wide, so text outside ASCII
        // arrives as real UTF-16 units.
        orvik_value_w_t text = EmptyW();
        orvik_getTagParamW(token, 2, &text);
        // Copied into a buffer of its own so that a terminating zero can be added. A failed
        // look-up leaves null and 0, which is an empty range, and an empty text is set.
        std::vector<unsigned short> copy(text.name, text.name + text.nameSize);
        copy.push_back(0);
        line += "rc=" + std::to_string(orvik_setVariableW(token, wide.data(), copy.data(), Number(token, 3)));
    } else if (op == "remove") {
        line += "rc=" + std::to_string(orvik_removeVariable(token, name.c_str(), Number(token, 2)));
    } else if (op == "get2") {
        Variant* v = nullptr;
        int const rc = orvik_getVariable2(token, name.c_str(), &v);
        line += "rc=" + std::to_string(rc) + (rc == 0 ? " " + Describe(token, v) : "");
        Variant* vw = nullptr;
        int const rcw = orvik_getVariable2W(token, wide.data(), &vw);
        // "W same" asks for the same return code and the same handle, not just an equal value.
        // When the narrow call fails, the wide one must also have left its handle null.
        line +=
            rcw == rc && vw == (rc == 0 ? v : nullptr) ? " W same" : " W differs: rc=" + std::to_string(rcw);
    } else if (op == "cookie") {
        line += Record(orvik_getCookieValue(token, name.c_str(), &r), r);
        line += " W " + RecordW(orvik_getCookieValueW(token, wide.data(), &w), w);
    }
    Line(token, line);
    return 0;
}

// [probe_make: NAME, KIND, OTHER]: a variable made through handles (orvik_setVariable2; an OTHER of
// 'wide' for KIND int42: orvik_setVariable2W, from units the probe overwrites right after the call).
int ProbeMake(void* token, int) {
    std::string const name = Text(token, 0), kind = Text(token, 1);
    // Stays null for an unknown KIND or when nothing was made, and the last line then answers
    // ORVIK_ERR_INVALID_PARAM instead of setting a variable.
    Variant* v = nullptr;
    if (kind == "array3") {
        Variant* e[3] = {};
        orvik_typeAllocString(token, &e[0], "a", 1);
        orvik_typeAllocString(token, &e[1], "b", 1);
        orvik_typeAllocString(token, &e[2], "c", 1);
        orvik_typeAllocArray(token, &v, 3, e);
    } else if (kind == "empty") {
        orvik_typeAllocArray(token, &v, 0, nullptr);
    } else if (kind == "int42") {
        orvik_typeAllocInteger(token, &v, 42);
    } else if (kind == "refto") {
        Variant* target = nullptr;
        // A reference needs an existing variable to point at, so an unknown OTHER ends the tag
        // here.
        if (orvik_getVariable2(token, Text(token, 2).c_str(), &target) != 0) return ORVIK_ERR_INVALID_PARAM;
        orvik_typeAllocReference(token, &v, target);
    }
    if (v && kind == "int42" && Text(token, 2) == "wide") {
        std::vector<unsigned short> units(name.begin(), name.end());
        units.push_back(0);
        int const rc = orvik_setVariable2W(token, units.data(), v);
        // Overwrites the name but keeps the terminating zero: "ab" becomes "xx". If the server had
        // kept the pointer instead of copying the name, the variable would no longer be found
        // under NAME.
        std::fill(units.begin(), units.end() - 1, static_cast<unsigned short>('x'));
        return rc;
    }
    return v ? orvik_setVariable2(token, name.c_str(), v) : ORVIK_ERR_INVALID_PARAM;
}

// The tag function behind the tag values made in ProbeAlloc, ProbeRun and ProbeMembers. It writes
// what a run tells it: the name it runs under, the parameter count and its target, with "none" if
// there is no target. The text from Describe lasts until the end of the return statement, so its
// pointer holds during the output call.
int NativeRan(void* token, int) {
    orvik_value_t name = Empty();
    orvik_getTagName(token, &name);
    int count = -1;
    orvik_getTagParamCount(token, &count);
    Variant* self = nullptr;
    int const hasSelf = orvik_getTagSelf(token, &self);
    return orvik_outputTagDataF(token, "ran %s with %d, self %s", name.name, count,
                                hasSelf == 0 ? Describe(token, self).c_str() : "none");
}

// Fails on purpose, with a message set before the nonzero return. It serves both as a tag value in
// ProbeRunFailing and as the initializer of probe_failing_type.
int NativeFails(void* token, int) {
    orvik_setResultMessage(token, "the run tag fails");
    return -1728;
}

// Acts as the onCreate member of the prototype in ProbeAlloc. It marks its target with a member
// "created", and looking that member up on the new instance tells whether onCreate ran with the
// instance as target.
int MarkCreated(void* token, int) {
    Variant* self = nullptr;
    if (orvik_getTagSelf(token, &self) != 0) return ORVIK_ERR_INVALID_PARAM;
    Variant* mark = nullptr;
    orvik_typeAllocString(token, &mark, "yes", 3);
    return orvik_typeAddMember(token, self, "created", mark);
}

// Every way of making a value, with its refusals.
int ProbeAlloc(void* token, int) {
    Variant* v = nullptr;
    // The call that fills v is an argument of show, so it has finished before the body reads v
    // through the captured reference. v is cleared afterwards, so a later line cannot describe the
    // handle of an earlier one. At a nonzero rc the handle is not described.
    auto show = [&](char const* what, int rc) {
        Line(token,
             std::string(what) + ": rc=" + std::to_string(rc) + (rc == 0 ? " " + Describe(token, v) : ""));
        v = nullptr;
    };
    show("null", orvik_typeAllocNull(token, &v));
    show("boolean 2", orvik_typeAllocBoolean(token, &v, 2));
    show("integer", orvik_typeAllocInteger(token, &v, -5));
    show("decimal", orvik_typeAllocDecimal(token, &v, 2.5));
    show("decimal precision 3", orvik_typeAllocDecimal2(token, &v, 2.5, 3));
    // The length decides, not the terminator: "ignored" is passed with length 0.
    show("string length 0", orvik_typeAllocString(token, &v, "ignored", 0));
    show("string null", orvik_typeAllocString(token, &v, nullptr, 0));
    show("string negative", orvik_typeAllocString(token, &v, "x", -1));
    // An e and a combining acute, three bytes. Kept as given this is two UTF-16 units; composed to
    // U+00E9 it would be one, so the unit count at the end of the line tells which happened.
    show("string decomposed kept", orvik_typeAllocString(token, &v, "e\xCC\x81", 3));
    // The same word as in the next line, here four bytes with 0xE9 for the last letter and there
    // five bytes of UTF-8. Equal descriptions mean both were decoded alike.
    show("latin-1", orvik_typeAllocStringConv(token, &v, "caf\xE9", 4, "ISO-8859-1"));
    show("charset null is UTF-8", orvik_typeAllocStringConv(token, &v, "caf\xC3\xA9", 5, nullptr));
    unsigned short const wide[] = {'w', 0x00FC};
    show("wide", orvik_typeAllocStringW(token, &v, wide, 2));
    show("wide null", orvik_typeAllocStringW(token, &v, nullptr, 3));
    Variant* first = nullptr;
    Variant* second = nullptr;
    orvik_typeAllocString(token, &first, "one", 3);
    orvik_typeAllocInteger(token, &second, 2);
    Variant* pair = nullptr;
    int rc = orvik_typeAllocPair(token, &pair, first, second);
    // Changed after the pair was made: the pair's text shows "changed" if it holds this very value
    // and "one" if it took a copy. The pair's rc was saved before, because this call comes between
    // it and the output.
    orvik_typeSetString(token, first, "changed", 7);
    v = pair;
    show("pair shares its parts", rc);
    rc = orvik_typeAllocReference(token, &v, second);
    show("reference", rc);
    show("reference to null", orvik_typeAllocReference(token, &v, nullptr));
    Variant* elements[3] = {first, nullptr, second};
    show("array with a null handle", orvik_typeAllocArray(token, &v, 3, elements));
    show("array negative", orvik_typeAllocArray(token, &v, -1, elements));
    Variant* keyA = nullptr;
    Variant* keyB = nullptr;
    orvik_typeAllocString(token, &keyA, "Key", 3);
    orvik_typeAllocString(token, &keyB, "KEY", 3);
    // A flat list of key, value, key, value, and the count is of handles, not of entries. So 4
    // passes two entries whose keys differ only in case, and 3 leaves the last key without a
    // value.
    Variant* pairs[4] = {keyA, first, keyB, second};
    show("map keys without case", orvik_typeAllocMap(token, &v, 4, pairs));
    show("map odd", orvik_typeAllocMap(token, &v, 3, pairs));
    show("tag", orvik_typeAllocTag(token, &v, &NativeRan));
    show("tag null", orvik_typeAllocTag(token, &v, nullptr));
    show("tag from source", orvik_typeAllocTagFromSource(token, &v, "[1 + 2]", 7));
    // The source breaks off inside the expression. show is not used because it mentions a handle
    // only at rc 0, and here the question is whether one is left after a failure.
    rc = orvik_typeAllocTagFromSource(token, &v, "[1 +", 4);
    Line(token, "tag from bad source: rc=" + std::to_string(rc) + (v ? " handle kept" : " no handle"));
    v = nullptr;
    show("custom", orvik_typeAllocCustom(token, &v, "Widget"));
    show("custom without token", orvik_typeAllocCustom(nullptr, &v, "Widget"));
    show("one-off", orvik_typeAllocOneOff(token, "Solo", nullptr, &v));
    show("one-off parent NULL", orvik_typeAllocOneOff(token, "Solo", "NULL", &v));
    show("one-off parent empty", orvik_typeAllocOneOff(token, "Solo", "", &v));
    show("one-off unknown parent", orvik_typeAllocOneOff(token, "Solo", "no_such_type", &v));
    rc = orvik_typeAllocOneOff(token, "Solo", "probe_type", &v);
    Variant* parent = nullptr;
    // The parent has to be fetched before show, which clears v. If the call failed, parent stays
    // null and is described as "null-handle".
    if (rc == 0) orvik_typeGetParent(token, v, &parent);
    show("one-off with a parent type", rc);
    Line(token, "  its parent: " + Describe(token, parent));
    Variant* argument = nullptr;
    orvik_typeAllocInteger(token, &argument, 7);
    // Runs ProbeTypeInit with one parameter, so the new value's "count" member is made from 1.
    // probe_params, used next, is registered without the initializer flag.
    show("initializer", orvik_typeAlloc(token, "probe_type", 1, &argument, &v));
    show("not an initializer", orvik_typeAlloc(token, "probe_params", 0, nullptr, &v));
    show("unknown initializer", orvik_typeAlloc(token, "no_such_type", 0, nullptr, &v));

    Variant* proto = nullptr;
    orvik_typeAllocCustom(token, &proto, "Proto");
    Variant* onCreate = nullptr;
    orvik_typeAllocTag(token, &onCreate, &MarkCreated);
    orvik_typeAddMember(token, proto, "onCreate", onCreate);
    Variant* data = nullptr;
    orvik_typeAllocInteger(token, &data, 1);
    orvik_typeAddMember(token, proto, "protoData", data);
    Variant* instance = nullptr;
    // Both members have to be on the prototype before this call, or the instance could show
    // neither onCreate's effect nor protoData. In the line below a look-up answer of 0 means the
    // member was found.
    rc = orvik_typeAllocFromProto(token, proto, &instance);
    Variant* member = nullptr;
    Line(token,
         "from prototype: rc=" + std::to_string(rc) + " " + Describe(token, instance) +
             " created=" + std::to_string(orvik_typeGetMember(token, instance, "created", &member)) +
             " protoData=" + std::to_string(orvik_typeGetMember(token, instance, "protoData", &member)) +
             " onCreate shared=" + std::to_string(orvik_typeGetMember(token, instance, "onCreate", &member)));
    Variant* reference = nullptr;
    orvik_typeAllocReference(token, &reference, proto);
    show("from a reference to a prototype", orvik_typeAllocFromProto(token, reference, &v));

    Variant* toString = nullptr;
    orvik_typeAllocReference(token, &toString, first);
    // toString is a reference to a string, so the first two answers tell whether the type test
    // looks through a reference. The last two differ only in the case of the type name.
    Line(token, "isA: " + std::to_string(orvik_typeIsA(nullptr, toString, ORVIK_TYPE_STRING)) + " " +
                    std::to_string(orvik_typeIsA(nullptr, toString, ORVIK_TYPE_INTEGER)) +
                    " isA2 null: " + std::to_string(orvik_typeIsA2(nullptr, second, "null")) +
                    " isA2 Proto: " + std::to_string(orvik_typeIsA2(nullptr, instance, "Proto")) +
                    " isA2 proto: " + std::to_string(orvik_typeIsA2(nullptr, instance, "proto")));
    Variant* props = nullptr;
    Variant* fresh = nullptr;
    orvik_typeAllocCustom(token, &fresh, "Fresh");
    orvik_typeGetProperties(token, fresh, &props);
    // Keeps -1 if the size call is refused, so a value without a property list cannot pass for one
    // with an empty list.
    int size = -1;
    orvik_arrayGetSize(token, props, &size);
    Line(token, "properties of a custom value without parent: " + std::to_string(size));
    orvik_typeGetProperties(token, first, &props);
    orvik_arrayGetSize(token, props, &size);
    Line(token, "properties of a string: " + std::to_string(size));
    orvik_typeGetProperties(token, nullptr, &props);
    Line(token, "properties without a value: " + std::to_string(orvik_arrayGetSize(token, props, &size)) +
                    " " + (size > 1 ? "several maps" : "one map"));
    Variant* kept = nullptr;
    orvik_typeAllocInteger(token, &kept, 1);
    int const notOwn = orvik_typeFree(token, kept);
    // The detach stands between the two frees, and both answers are saved in statements of their
    // own. Inside one output expression the order of the three calls would not be fixed.
    orvik_typeDetach(token, kept);
    int const own = orvik_typeFree(token, kept);
    Line(token, "free of a value the module holds no reference to: " + std::to_string(notOwn) +
                    ", of its own reference: " + std::to_string(own) +
                    ", again: " + std::to_string(orvik_typeFree(token, kept)));
    Variant* loose = nullptr;
    orvik_typeAllocInteger(nullptr, &loose, 2);
    Line(token, "free of a value made without a token: " + std::to_string(orvik_typeFree(nullptr, loose)));
    return 0;
}

// The initializer of the type probe_type: a custom value holding its parameter count.
int ProbeTypeInit(void* token, int) {
    // The new value is handed back with orvik_returnTagValue, whose result becomes the tag's own;
    // nothing is written as output. If the custom value cannot be made, that error is returned
    // before anything is added.
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "probe_type"); rc != 0) return rc;
    int count = 0;
    orvik_getTagParamCount(token, &count);
    Variant* n = nullptr;
    orvik_typeAllocInteger(token, &n, count);
    orvik_typeAddMember(token, value, "count", n);
    return orvik_returnTagValue(token, value);
}

// [probe_body]...[/probe_body]: the body run for the module, its answer and output.
int ProbeFailingInit(void* token, int) {
    Variant* v = nullptr;
    std::string const line = "failing initializer: rc=" +
                             std::to_string(orvik_typeAlloc(token, "probe_failing_type", 0, nullptr, &v));
    // The answer is put in the page variable init_said and not written as output, so the page can
    // still read it if the initializer's failure ends this call.
    orvik_setVariable(token, "init_said", line.c_str(), 0);
    return 0;
}

// Registered twice, as the container probe_body and as probe_nobody without the container flag, so
// the same code also shows the answer for a tag that has no body. If no output comes back, out
// stays null and the text is shown as empty.
int ProbeBody(void* token, int) {
    Variant* out = nullptr;
    int const rc = orvik_childrenRun(token, &out);
    orvik_value_w_t text = EmptyW();
    if (out) orvik_typeGetStringW(token, out, &text);
    std::string const line =
        "body rc=" + std::to_string(rc) + " output=<" + Utf8(text.name, text.nameSize) + ">";
    // Kept in a page variable too: a body that fails, aborts or leaves a loop ends the call, whose
    // own output then goes nowhere.
    if (rc == ORVIK_ERR_FAILED) orvik_setResultMessage(token, line.c_str());  // the request shows it
    // Removed before it is set, so a second use on the same page leaves its own report as the
    // value, however setting treats a variable that already exists.
    orvik_removeVariable(token, "body_said", 0);
    orvik_setVariable(token, "body_said", line.c_str(), 0);
    Line(token, line);
    return 0;
}

// Running tag values: by name, unnamed, with parameters and a target, failing, from source.
int ProbeRun(void* token, int) {
    Variant* tag = nullptr;
    orvik_typeAllocTag(token, &tag, &NativeRan);
    Variant* out = nullptr;
    // Unlike the helper in ProbeAlloc this one reads the output whatever rc says, so output that
    // comes along with a failure is visible. out is cleared for the next run; a null out prints as
    // <>.
    auto show = [&](char const* what, int rc) {
        orvik_value_w_t text = EmptyW();
        if (out) orvik_typeGetStringW(token, out, &text);
        Line(token,
             std::string(what) + ": rc=" + std::to_string(rc) + " <" + Utf8(text.name, text.nameSize) + ">");
        out = nullptr;
    };
    show("named", orvik_typeRunTag(token, "given_name", tag, 0, nullptr, &out, nullptr));
    show("unnamed", orvik_typeRunTag(token, nullptr, tag, 0, nullptr, &out, nullptr));
    // Only the first handle is filled. The second stays null and still counts, so the run is given
    // two parameters, one of them null.
    Variant* args[2] = {nullptr, nullptr};
    orvik_typeAllocInteger(token, &args[0], 1);
    Variant* self = nullptr;
    orvik_typeAllocCustom(token, &self, "Target");
    show("two parameters and a target", orvik_typeRunTag(token, "m", tag, 2, args, &out, self));
    show("no out pointer", orvik_typeRunTag(token, "m", tag, 0, nullptr, nullptr, nullptr));
    show("negative count", orvik_typeRunTag(token, "m", tag, -1, nullptr, &out, nullptr));
    Variant* notTag = nullptr;
    // An integer takes the place of the tag value, to show the answer for a value that cannot be
    // run.
    orvik_typeAllocInteger(token, &notTag, 3);
    show("not a tag", orvik_typeRunTag(token, "m", notTag, 0, nullptr, &out, nullptr));
    Variant* compiled = nullptr;
    // 15 is the length of the source in bytes and has to be changed along with the text. The code
    // returns 42 when run.
    orvik_typeAllocTagFromSource(token, &compiled, "[return: 6 * 7]", 15);
    show("compiled", orvik_typeRunTag(token, "c", compiled, 0, nullptr, &out, nullptr));
    return 0;
}

// A tag value that fails: the run answers 0, and the failure goes on into the calling code.
int ProbeRunFailing(void* token, int) {
    Variant* failing = nullptr;
    orvik_typeAllocTag(token, &failing, &NativeFails);
    Variant* out = nullptr;
    std::string const line =
        "failing run: rc=" + std::to_string(orvik_typeRunTag(token, "f", failing, 0, nullptr, &out, nullptr));
    // Kept in run_said instead of being written, because the failure carries on into this call
    // after the run has answered. The 0 returned below means that a failure seen by the page comes
    // from NativeFails.
    orvik_setVariable(token, "run_said", line.c_str(), 0);
    return 0;
}

// A member tag of a parent part finds the derived instance as its target.
int SelfName(void* token, int) {
    // Writes the type name of the target it was run with. ProbeSelf uses that name to tell the
    // parent part from the derived instance.
    Variant* self = nullptr;
    if (orvik_getTagSelf(token, &self) != 0) return ORVIK_ERR_INVALID_PARAM;
    orvik_value_t name = Empty();
    orvik_typeGetName(token, self, &name);
    return orvik_outputTagDataF(token, "self is %s", name.name);
}

int ProbeSelf(void* token, int) {
    Variant* base = nullptr;
    orvik_typeAllocCustom(token, &base, "BasePart");
    Variant* member = nullptr;
    orvik_typeAllocTag(token, &member, &SelfName);
    orvik_typeAddMember(token, base, "who", member);
    Variant* derived = nullptr;
    orvik_typeAllocCustom(token, &derived, "DerivedPart");
    orvik_typeInheritFrom(token, derived, base);
    Variant* found = nullptr;
    orvik_typeGetMember(token, derived, "who", &found);
    Variant* out = nullptr;
    // The member is found through the derived value but run with base as the target. The output
    // therefore names DerivedPart only if the target was changed to the instance that base belongs
    // to.
    orvik_typeRunTag(token, "who", found, 0, nullptr, &out, base);
    orvik_value_w_t text = EmptyW();
    orvik_typeGetStringW(token, out, &text);
    // A non-null start that is not a real handle and is only compared with null. " null" in the
    // line then proves that the call cleared it.
    Variant* none = reinterpret_cast<Variant*>(1);
    int const noSelf = orvik_getTagSelf(token, &none);
    Line(token, "a parent's member run on the parent part: " + Utf8(text.name, text.nameSize) +
                    "; this call's own target: " + std::to_string(noSelf) + (none ? " a value" : " null"));
    return 0;
}

// Members: data before tags, the unknown-tag fallback, and what decides data or tag on adding.
int ProbeMembers(void* token, int) {
    Variant* value = nullptr;
    orvik_typeAllocCustom(token, &value, "Holder");
    Variant* data = nullptr;
    orvik_typeAllocString(token, &data, "data", 4);
    Variant* tag = nullptr;
    orvik_typeAllocTag(token, &tag, &NativeRan);
    Line(token, "add data: " + std::to_string(orvik_typeAddMember(token, value, "Field", data)) +
                    " add tag: " + std::to_string(orvik_typeAddMember(token, value, "act", tag)));
    Variant* found = nullptr;
    // These look-ups come before _unknowntag is added; afterwards "missing" could be answered by
    // that fallback. "field" and "ACT" differ in case from the names used when adding.
    for (char const* name : {"field", "ACT", "missing"}) {
        int const rc = orvik_typeGetMember(token, value, name, &found);
        Line(token, std::string("member ") + name + ": rc=" + std::to_string(rc) +
                        (rc == 0 ? " " + Describe(token, found) : ""));
    }
    Variant* unknown = nullptr;
    orvik_typeAllocTag(token, &unknown, &NativeRan);
    orvik_typeAddMember(token, value, "_unknowntag", unknown);
    int const rc = orvik_typeGetMember(token, value, "anything", &found);
    Line(token, "with _unknowntag, member anything: rc=" + std::to_string(rc) +
                    (found == unknown ? " the unknown tag" : " something else"));
    Variant* reference = nullptr;
    orvik_typeAllocReference(token, &reference, tag);
    orvik_typeAddMember(token, value, "viaReference", reference);
    Variant* members = nullptr;
    orvik_typeGetProperties(token, value, &members);
    Variant* entry = nullptr;
    // The properties form an array, and the second part of its first entry is used here as the map
    // of tag members. Looking in that map shows which kind the member was filed as;
    // orvik_typeGetMember would find it among data as well.
    orvik_arrayGetElement(token, members, 0, &entry);
    Variant* tags = nullptr;
    orvik_pairGetSecond(token, entry, &tags);
    Variant* key = nullptr;
    orvik_typeAllocString(token, &key, "viaReference", 12);
    Line(token, "a reference to a tag is added as a tag member: " +
                    std::to_string(orvik_mapFindElement(token, tags, key, &found)) +
                    (found == reference ? " (the reference itself)" : ""));
    return 0;
}

// [probe_map_set: MAP, KEY, TEXT, FORM]: MAP's entry KEY made a new string TEXT through
// orvik_mapSetElement (a FORM of 'wide': orvik_mapSetElementW), replacing the value it held.
int ProbeMapSet(void* token, int) {
    Variant* map = nullptr;
    // The handle is that of the page's own parameter, so the change is made to the map passed in.
    // A missing parameter answers -1.
    if (orvik_getTagParam2(token, 0, &map) != 0 || !map) return -1;
    std::string const key = Text(token, 1), text = Text(token, 2);
    Variant* value = nullptr;
    orvik_typeAllocString(token, &value, text.c_str(), static_cast<int>(text.size()));
    // The wide function takes the key as units and the other takes it as a value, so a key value
    // is made only for the second. The units are widened byte by byte, which suits ASCII keys.
    if (Text(token, 3) == "wide") {
        std::vector<unsigned short> units(key.begin(), key.end());
        units.push_back(0);
        return orvik_mapSetElementW(token, map, units.data(), value);
    }
    Variant* name = nullptr;
    orvik_typeAllocString(token, &name, key.c_str(), static_cast<int>(key.size()));
    return orvik_mapSetElement(token, map, name, value);
}

// A map the page hands over (globals, say): a value stored, found, changed after storing, listed
// and removed through the map functions.
int ProbeMapParam(void* token, int) {
    Variant* map = nullptr;
    if (orvik_getTagParam2(token, 0, &map) != 0 || !map) return -1;
    Variant* key = nullptr;
    orvik_typeAllocString(token, &key, "cm_key", 6);
    Variant* value = nullptr;
    orvik_typeAllocString(token, &value, "stored", 6);
    int const set = orvik_mapSetElement(token, map, key, value);
    // Appended after storing: the entry found reads "stored+changed" if the map holds this very
    // value, and "stored" if it took a copy.
    orvik_typeAppendString(token, value, "+changed", 8);
    Variant* found = nullptr;
    int const find = orvik_mapFindElement(token, map, key, &found);
    std::string line = "set " + std::to_string(set) + ", find " + std::to_string(find) + " " +
                       (find == 0 ? Describe(token, found) : std::string());
    int size = 0;
    orvik_mapGetSize(token, map, &size);
    int pairs = 0;
    for (int k = 0; k < size; ++k) {
        Variant* pair = nullptr;
        if (orvik_mapGetNthElement(token, map, k, &pair) == 0 && pair) ++pairs;
    }
    // "yes" needs at least one entry, so an empty map or a refused size call does not count as
    // success. The entry cm_key is still in the page's map when the tag returns.
    line += ", every entry a pair " + std::string(pairs == size && size > 0 ? "yes" : "no");
    Line(token, line);
    return 0;
}

// Parameter handles: by index and by keyword.
int ProbeHandles(void* token, int) {
    Variant* v = nullptr;
    // The last index is the largest unsigned value and prints as -1 through the cast to int.
    for (unsigned index : {0u, 1u, 2u, 3u, unsigned(-1)}) {
        int const rc = orvik_getTagParam2(token, index, &v);
        Line(token, "param2 " + std::to_string(int(index)) + ": rc=" + std::to_string(rc) +
                        (rc == 0 ? " " + Describe(token, v) : ""));
    }
    for (char const* keyword : {"-name", "-NAME", "-alone", "-missing"}) {
        // Not a real handle. It is described or compared only after rc 0, so the fake start value
        // is never followed, and "same" cannot come from two untouched handles.
        v = reinterpret_cast<Variant*>(1);
        int const rc = orvik_findTagParam2(token, keyword, &v);
        auto const wide = Wide(keyword);
        Variant* w = reinterpret_cast<Variant*>(1);
        int const rcw = orvik_findTagParam2W(token, wide.data(), &w);
        Line(token, std::string("find2 ") + keyword + ": rc=" + std::to_string(rc) +
                        (rc == 0 ? " " + Describe(token, v) : "") + " W rc=" + std::to_string(rcw) +
                        (rcw == 0 && w == v ? " same" : ""));
    }
    return 0;
}

// ---- Scalars, containers, pointer members and running code from a thread.

int gDestroyed = 0;
// Collects the order in which the destroy member and the C callback run. Like gDestroyed it
// belongs to the loaded module and not to one request. ProbeScalars clears this text, but the
// counter goes on rising, so "again:" in its output is larger each time the callback has run.
std::string gDestroyOrder;

// Runs while the value is being destroyed and checks whether its custom pointer can still be read
// then. The address of gDestroyed serves as the pointer, while its value counts the calls.
void OnDestroyCallback(Variant* value) {
    void* pointer = nullptr;
    orvik_typeGetCustomPtr(value, &pointer);
    ++gDestroyed;
    gDestroyOrder += pointer == &gDestroyed ? "callback(pointer readable)" : "callback(pointer lost)";
}

// The comma separates it from the callback's entry, so the finished text reads as an order:
// "ondestroy,callback(...)" if the member ran first.
int OnDestroyMember(void*, int) {
    gDestroyOrder += "ondestroy,";
    return 0;
}

int ProbeScalars(void* token, int) {
    Variant* v = nullptr;
    orvik_value_t r = Empty();
    orvik_typeAllocInteger(token, &v, 42);
    Line(token, "string of 42: " + Record(orvik_typeGetString(token, v, &r), r));
    Variant* ab = nullptr;
    orvik_typeAllocString(token, &ab, "AB", 2);
    r = Empty();
    int rc = orvik_typeGetStringConv(token, ab, &r, "binary");
    // One byte more than the size is shown, so a terminating zero behind the two bytes appears as
    // \x00.
    Line(token, "BINARY of AB: rc=" + std::to_string(rc) + " " + std::to_string(r.nameSize) + " bytes " +
                    Escaped(r.name, r.nameSize + 1));
    Variant* cafe = nullptr;
    orvik_typeAllocString(token, &cafe, "caf\xC3\xA9", 5);
    r = Empty();
    Line(token, "latin-1: " + Record(orvik_typeGetStringConv(token, cafe, &r, "ISO-8859-1"), r));
    r = Empty();
    Line(token,
         "unknown character set: " + Record(orvik_typeGetStringConv(token, cafe, &r, "no-such-set"), r));
    Variant* ref = nullptr;
    orvik_typeAllocReference(token, &ref, cafe);
    r = Empty();
    Line(token, "a reference keeps its own code: " + Record(orvik_typeGetString(token, ref, &r), r));
    orvik_value_w_t w = EmptyW();
    orvik_typeGetStringW(token, cafe, &w);
    // Copied to a string before the value is changed, so the old text does not depend on the
    // record's pointer staying valid.
    std::string const before = Utf8(w.name, w.nameSize);
    // The same bytes go into an existing value here and into a newly allocated one just below. The
    // two unit counts, 1 if composed and 2 if kept, show whether setting and allocating treat them
    // differently.
    orvik_typeSetString(token, cafe, "e\xCC\x81", 3);
    w = EmptyW();
    orvik_typeGetStringW(token, cafe, &w);
    Line(token, "W before: " + before + "; set decomposed, now " + std::to_string(w.nameSize) + " unit(s)");
    Variant* kept = nullptr;
    orvik_typeAllocString(token, &kept, "e\xCC\x81", 3);
    w = EmptyW();
    orvik_typeGetStringW(token, kept, &w);
    Line(token, "allocated decomposed keeps " + std::to_string(w.nameSize) + " units");
    orvik_typeSetStringConv(token, kept, "\xE9t\xE9", 3, "ISO-8859-1");
    Line(token, "set from latin-1: " + Describe(token, kept));
    Variant* n = nullptr;
    orvik_typeAllocInteger(token, &n, 5);
    rc = orvik_typeAppendString(token, n, "x", 1);
    Line(token, "append to an integer: " + std::to_string(rc) + " " + Describe(token, n));
    // 0xFF and 0xFE occur in no valid UTF-8 text. The value is described afterwards to show
    // whether the attempt altered it.
    rc = orvik_typeAppendString(token, n, "\xFF\xFE", 2);
    Line(token, "append no UTF-8: " + std::to_string(rc) + " " + Describe(token, n));
    unsigned short const more[] = {'!', '?'};
    // The append goes to the reference, but cafe is what gets described, so the new characters
    // show up only if the call followed the reference.
    orvik_typeAppendStringW(token, ref, more, 2);
    Line(token, "append through a reference: " + Describe(token, cafe));
    int64_t i = 0;
    double d = 0;
    // Neither 0 nor 1, so a boolean the call never wrote shows as 9.
    unsigned char b = 9;
    Variant* text = nullptr;
    orvik_typeAllocString(token, &text, "12.75", 5);
    orvik_typeGetInteger(token, text, &i);
    orvik_typeGetDecimal(token, text, &d);
    orvik_typeGetBoolean(token, text, &b);
    Line(token, "12.75 as integer " + std::to_string(i) + ", decimal " + std::to_string(d) + ", boolean " +
                    std::to_string(b));
    orvik_typeSetDecimal2(token, text, 1.5, 2);
    Line(token, "decimal with precision: " + Describe(token, text));
    orvik_typeSetBoolean(token, text, 7);
    Line(token, "boolean: " + Describe(token, text));
    orvik_typeSetInteger(token, text, -3);
    Line(token, "integer: " + Describe(token, text));
    Variant* copy = nullptr;
    orvik_typeAllocNull(token, &copy);
    orvik_typeAssign(token, copy, text);
    // Changed after the assignment: the copy still reads -3 if it has a value of its own and 4 if
    // it shares this one.
    orvik_typeSetInteger(token, text, 4);
    Line(token, "assigned by value: " + Describe(token, copy));
    void* pointer = &gDestroyed;
    // By now text holds the integer 4, so these three calls ask about a value that is not custom.
    // They take no token.
    int const setPtr = orvik_typeSetCustomPtr(text, pointer);
    int const setDtor = orvik_typeSetCustomDtor(text, &OnDestroyCallback);
    int const getPtr = orvik_typeGetCustomPtr(text, &pointer);
    Line(token, "custom pointer on a string: " + std::to_string(setPtr) +
                    " dtor: " + std::to_string(setDtor) + " get: " + std::to_string(getPtr));
    Variant* custom = nullptr;
    orvik_typeAllocCustom(token, &custom, "Native");
    Variant* onDestroy = nullptr;
    orvik_typeAllocTag(token, &onDestroy, &OnDestroyMember);
    orvik_typeAddMember(token, custom, "ondestroy", onDestroy);
    orvik_typeSetCustomPtr(custom, &gDestroyed);
    orvik_typeSetCustomDtor(custom, &OnDestroyCallback);
    // Cleared first, so "same" can only come from the read that follows. That read has to come
    // before the reset, which destroys the custom value.
    pointer = nullptr;
    orvik_typeGetCustomPtr(custom, &pointer);
    gDestroyOrder.clear();
    orvik_typeSetInteger(token, custom, 1);  // resets the custom value
    Line(token, std::string("custom pointer read back: ") + (pointer == &gDestroyed ? "same" : "other") +
                    "; reset: " + gDestroyOrder + "; again: " + std::to_string(gDestroyed));
    orvik_value_t module = Empty();
    Line(token,
         "data source outside an action: " + Record(orvik_getDataSourceModuleName(token, &module), module));
    return 0;
}

int ProbeContainers(void* token, int) {
    Variant* e[3] = {};
    for (int k = 0; k < 3; ++k) orvik_typeAllocInteger(token, &e[k], k);
    Variant* array = nullptr;
    orvik_typeAllocArray(token, &array, 3, e);
    Variant* ref = nullptr;
    orvik_typeAllocReference(token, &ref, array);
    int size = -1;
    orvik_arrayGetSize(token, ref, &size);
    Variant* shared = nullptr;
    orvik_typeAllocString(token, &shared, "shared", 6);
    // Sets index 10 in an array of three, through the reference. The "!" appended afterwards
    // appears in the described array only if the element is the stored value itself.
    int const set10 = orvik_arraySetElement(token, ref, 10, shared);
    orvik_typeAppendString(token, shared, "!", 1);
    Line(token, "through a reference: size " + std::to_string(size) +
                    ", set at 10: " + std::to_string(set10) + " -> " + Describe(token, array));
    // Each removal changes what the next one finds, so the three answers are taken in statements
    // of their own and in this order.
    int const past = orvik_arrayRemoveElement(token, array, 9);
    int const atZero = orvik_arrayRemoveElement(token, array, 0);
    int const negative = orvik_arrayRemoveElement(token, array, -1);
    Line(token, "remove past the end: " + std::to_string(past) + ", at 0: " + std::to_string(atZero) +
                    ", negative: " + std::to_string(negative) + " -> " + Describe(token, array));
    Variant* got = nullptr;
    int const five = orvik_arrayGetElement(token, array, 5, &got);
    Line(token, "element 5: " + std::to_string(five) +
                    ", of an integer: " + std::to_string(orvik_arrayGetSize(token, e[0], &size)));
    Variant* map = nullptr;
    orvik_typeAllocMap(token, &map, 0, nullptr);
    Variant* key = nullptr;
    orvik_typeAllocString(token, &key, "key", 3);
    // The map gets three entries under different kinds of key: the string "key", the integer 7 and
    // the wide string W. The look-ups below then ask for "KEY" and for the string "7", which shows
    // whether case and key type matter.
    orvik_mapSetElement(token, map, key, e[1]);
    Variant* seven = nullptr;
    orvik_typeAllocInteger(token, &seven, 7);
    orvik_mapSetElement(token, map, seven, e[2]);
    unsigned short const wide[] = {'W', 0};
    orvik_mapSetElementW(token, map, wide, shared);
    Variant* upper = nullptr;
    orvik_typeAllocString(token, &upper, "KEY", 3);
    Variant* sevenText = nullptr;
    orvik_typeAllocString(token, &sevenText, "7", 1);
    int const findKEY = orvik_mapFindElement(token, map, upper, &got);
    std::string line = "map: KEY " + std::to_string(findKEY) + " " + Describe(token, got);
    line += ", '7' " + std::to_string(orvik_mapFindElement(token, map, sevenText, &got));
    orvik_mapGetSize(token, map, &size);
    line += ", size " + std::to_string(size);
    // Runs one past the last entry, so the final item is the answer for an index out of range.
    for (int k = 0; k <= size; ++k) {
        got = nullptr;
        int const nth = orvik_mapGetNthElement(token, map, k, &got);
        line += nth == 0 ? ", [" + std::to_string(k) + "] pair"
                         : ", [" + std::to_string(k) + "] " + std::to_string(nth);
    }
    // Uses a value that is no key of the map. The two removals stand in separate statements so
    // that this one runs against the unchanged map.
    line += ", remove missing " + std::to_string(orvik_mapRemoveElement(token, map, shared));
    line += ", remove KEY " + std::to_string(orvik_mapRemoveElement(token, map, upper));
    orvik_mapGetSize(token, map, &size);
    Line(token, line + ", size " + std::to_string(size));
    Variant* child = nullptr;
    orvik_typeAllocCustom(token, &child, "MapChild");
    // The custom value holds no entries itself, so the size shown next tells whether map functions
    // reach the map through the parent link.
    orvik_typeInheritFrom(token, child, map);
    orvik_mapGetSize(token, child, &size);
    Line(token, "a custom value whose parent is the map: size " + std::to_string(size));
    Variant* first = nullptr;
    Variant* second = nullptr;
    orvik_typeAllocString(token, &first, "one", 3);
    orvik_typeAllocString(token, &second, "two", 3);
    Variant* pair = nullptr;
    orvik_typeAllocPair(token, &pair, first, second);
    Variant* given = nullptr;
    orvik_typeAllocString(token, &given, "given", 5);
    orvik_pairSetFirst(token, pair, given);
    // The opposite check to the one in ProbeMapParam: "given" in the output means the pair took a
    // copy, "given+changed" that it shares the value.
    orvik_typeAppendString(token, given, "+changed", 8);
    Variant* part = nullptr;
    orvik_pairGetFirst(token, pair, &part);
    // Described at once because part is reused for the second half.
    std::string const firstPart = Describe(token, part);
    int const second2 = orvik_pairGetSecond(token, pair, &part);
    std::string const secondPart = Describe(token, part);
    Line(token, "pair setter copies: " + firstPart + "; second " + std::to_string(second2) + " " +
                    secondPart + "; of an array: " + std::to_string(orvik_pairGetFirst(token, array, &part)));
    return 0;
}

// Pointer members: [probe_ptr: 'set', VAR] keeps a pointer with the top bit set in the value of the
// variable; [probe_ptr: 'get', VAR] reads it back.
int ProbePtr(void* token, int) {
    // Static, so its address is the same on later calls. That lets 'get' in a separate tag call
    // rebuild the pointer that 'set' stored and compare with it.
    static int marker;
    // The top bit makes the number negative when seen as a signed 64-bit integer. The result is
    // compared and never followed, and the constant needs pointers of 64 bits.
    void* const pointer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x8000000000000000ull) |
                                                  reinterpret_cast<std::uintptr_t>(&marker));
    std::string const op = Text(token, 0);
    Variant* holder = nullptr;
    if (orvik_getVariable2(token, Text(token, 1).c_str(), &holder) != 0) return ORVIK_ERR_INVALID_PARAM;
    if (op == "set") return orvik_setPtrMember(token, holder, "_native", pointer);
    // Any operation other than 'set' and 'frozen' falls through to reading the pointer back.
    if (op == "frozen") {
        Variant* member = nullptr;
        orvik_typeGetMember(token, holder, "_native", &member);
        int const value = orvik_typeHasFlag(token, member, 1), type = orvik_typeHasFlag(token, member, 0);
        Line(token,
             "the member's value frozen " + std::to_string(value) + ", type frozen " + std::to_string(type));
        return 0;
    }
    // A non-null start, so "null" is printed only if the call wrote null. A call that wrote
    // nothing is reported as "another".
    void* got = reinterpret_cast<void*>(1);
    orvik_getPtrMember(token, holder, "_native", &got);
    void* gotW = reinterpret_cast<void*>(1);
    // The member's name in capitals, so the wide read also shows whether case matters.
    unsigned short const wide[] = {'_', 'N', 'A', 'T', 'I', 'V', 'E', 0};
    orvik_getPtrMemberW(token, holder, wide, &gotW);
    Line(token, std::string("pointer: ") +
                    (got == pointer ? "the one kept"
                     : got          ? "another"
                                    : "null") +
                    (gotW == got ? "" : " (W differs)"));
    return 0;
}

int ProbePointers(void* token, int) {
    static int a, b;
    Variant* parent = nullptr;
    orvik_typeAllocCustom(token, &parent, "Base");
    orvik_setPtrMember(token, parent, "p", &a);
    Variant* child = nullptr;
    orvik_typeAllocCustom(token, &child, "Derived");
    orvik_typeInheritFrom(token, child, parent);
    // Set on the child and under a capital P, then read from the parent. Getting &b back means the
    // inherited member was updated; &a would mean the child was given a member of its own.
    orvik_setPtrMember(token, child, "P", &b);
    void* got = nullptr;
    orvik_getPtrMember(token, parent, "p", &got);
    Line(token, std::string("set on the child updates the parent's member: ") + (got == &b ? "yes" : "no"));
    // got still holds the pointer from the read before, so "null" here means the call cleared it.
    orvik_getPtrMember(token, child, "missing", &got);
    Line(token, std::string("missing: ") + (got ? "a pointer" : "null") + " rc " +
                    std::to_string(orvik_getPtrMember(token, nullptr, "p", &got)));
    Variant* member = nullptr;
    orvik_typeGetMember(token, parent, "p", &member);
    int64_t id = 0;
    // Reads the pointer member as a plain integer and stores that number in another value's member
    // of the same name. The read further down then shows whether the number alone is enough to get
    // the pointer back.
    orvik_typeGetInteger(token, member, &id);
    Variant* forged = nullptr;
    orvik_typeAllocInteger(token, &forged, id);
    Variant* other = nullptr;
    orvik_typeAllocCustom(token, &other, "Forger");
    orvik_typeAddMember(token, other, "p", forged);
    orvik_getPtrMember(token, other, "p", &got);
    Line(token, std::string("the same integer in another member: ") + (got ? "a pointer" : "null"));
    Variant* copy = nullptr;
    orvik_typeAllocNull(token, &copy);
    orvik_typeAssign(token, copy, parent);
    orvik_getPtrMember(token, copy, "p", &got);
    Line(token, std::string("an assigned copy: ") + (got ? "a pointer" : "null"));

    int const itself = orvik_typeInheritFrom(token, child, child);
    // parent is already the child's parent, so this would close a circle. The links are read again
    // below to see whether they still stand after the refused attempts.
    int const fromChild = orvik_typeInheritFrom(token, parent, child);
    int const noToken = orvik_typeInheritFrom(nullptr, child, parent);
    Line(token, "inherit from itself: " + std::to_string(itself) + ", from its child: " +
                    std::to_string(fromChild) + ", without token: " + std::to_string(noToken));
    Variant* up = nullptr;
    orvik_typeGetParent(token, child, &up);
    Variant* down = nullptr;
    orvik_typeGetChild(token, parent, &down);
    // A non-null start, as in ProbeSelf, so " null" proves that the call wrote it.
    Variant* none = reinterpret_cast<Variant*>(1);
    int const noChild = orvik_typeGetChild(token, child, &none);
    Line(token, std::string("parent: ") + (up == parent ? "linked" : "other") +
                    ", child: " + (down == child ? "linked" : "other") +
                    ", child of the child: " + std::to_string(noChild) + (none ? " a value" : " null"));
    Variant* source = nullptr;
    orvik_typeAllocString(token, &source, "moved", 5);
    Variant* target = nullptr;
    orvik_typeAllocInteger(token, &target, 1);
    Variant* toSource = nullptr;
    orvik_typeAllocReference(token, &toSource, source);
    // The first handle receives and the second gives. The three calls work on the same values, so
    // their order matters: first a reference into the value it points at, then source into target,
    // then target into itself.
    int const intoRef = orvik_typeStealValue(token, source, toSource);
    int const steal = orvik_typeStealValue(token, target, source);
    int const itselfSteal = orvik_typeStealValue(token, target, target);
    Line(token, "steal: a reference into its target " + std::to_string(intoRef) + ", " +
                    std::to_string(steal) + " target " + Describe(token, target) + ", source " +
                    Describe(token, source) + ", into itself " + std::to_string(itselfSteal));
    Variant* flags = nullptr;
    orvik_typeAllocInteger(token, &flags, 0);
    // Flags are given by bit number, not as a mask. Setting 8 and asking for 3 again shows that
    // one set leaves the other alone, and 32 lies just outside a 32-bit word. Every change is a
    // separate statement because the next question depends on it.
    orvik_typeSetFlag(token, flags, 3);
    std::string line = "flags: bit 3 " + std::to_string(orvik_typeHasFlag(token, flags, 3));
    orvik_typeSetFlag(token, flags, 8);
    line += ", bit 8 " + std::to_string(orvik_typeHasFlag(token, flags, 8));
    line += " (3 still " + std::to_string(orvik_typeHasFlag(token, flags, 3)) + ")";
    orvik_typeClearFlag(token, flags, 3);
    line += ", cleared 3 " + std::to_string(orvik_typeHasFlag(token, flags, 3));
    line += ", bit 32 " + std::to_string(orvik_typeHasFlag(token, flags, 32));
    line += " set 32 " + std::to_string(orvik_typeSetFlag(token, flags, 32));
    Line(token, line);
    Variant* tag = nullptr;
    orvik_typeAllocTagFromSource(token, &tag, "[1]", 3);
    line = "tag flags: bit 2 " + std::to_string(orvik_tagHasFlag(token, tag, 2));
    orvik_tagSetFlag(token, tag, 2);
    line += " after set " + std::to_string(orvik_tagHasFlag(token, tag, 2));
    orvik_tagClearFlag(token, tag, 2);
    line += " after clear " + std::to_string(orvik_tagHasFlag(token, tag, 2));
    line += ", of a string " + std::to_string(orvik_tagHasFlag(token, source, 2));
    line += ", bit 40 " + std::to_string(orvik_tagHasFlag(token, tag, 40));
    Line(token, line);
    orvik_tagSetReturnType(token, tag, "integer");
    orvik_value_t r = Empty();
    orvik_value_w_t w = EmptyW();
    int const rt = orvik_tagGetReturnType(token, tag, &r);
    int const rtw = orvik_tagGetReturnTypeW(token, tag, &w);
    Line(token, "return type " + Record(rt, r) + " W " + RecordW(rtw, w));
    return 0;
}

// Declared parameters of a compiled tag of the site (its name as the first parameter).
int ProbeDescription(void* token, int) {
    Variant* tag = nullptr;
    std::string const name = Text(token, 0);
    if (orvik_getVariable2(token, name.c_str(), &tag) != 0) return ORVIK_ERR_INVALID_PARAM;
    // A refused count leaves -1, and the loop below then prints nothing.
    int count = -1;
    int const counted = orvik_tagGetExpectedParamCount(token, tag, &count);
    Line(token, "expected rc=" + std::to_string(counted) + " " + std::to_string(count));
    // Includes the index just past the last declared parameter, to show the answer there. The
    // flags start at 9, so one the call did not write is easy to tell from 0 and 1.
    for (int i = 0; i <= count; ++i) {
        orvik_value_t r = Empty();
        orvik_value_w_t w = EmptyW();
        unsigned char required = 9, requiredW = 9;
        int const rc = orvik_tagGetExpectedParam(token, tag, i, &r, &required);
        int const rcw = orvik_tagGetExpectedParamW(token, tag, i, &w, &requiredW);
        Line(token, "[" + std::to_string(i) + "] " + Record(rc, r) + " required " + std::to_string(required) +
                        " W " + RecordW(rcw, w) + " required " + std::to_string(requiredW));
    }
    return 0;
}

// Carries the report from SeenFromThread back to ProbeThreads, and each run overwrites it. The
// thread is joined before the text is read.
std::string gSeen;

// The callback of both runs. It returns its argument, so ProbeThreads can see the run's result
// come back as 3 or 4. It also leaves a variable behind, and whether the caller finds that
// afterwards tells if the run worked on the page's own request.
int SeenFromThread(void* token, int argument) {
    orvik_value_t r = Empty();
    int const found = orvik_getVariable(token, "thread_var", 0, &r);
    std::string seen = "argument " + std::to_string(argument) + ", thread_var " +
                       (found == 0 ? std::string(r.data, r.dataSize) : std::string("missing")) +
                       ", anonymous " + std::to_string(orvik_isAnonymous(token));
    orvik_setVariable(token, "made_in_run", "made", 0);
    Variant* v = nullptr;
    orvik_typeAllocInteger(token, &v, argument);  // kept on the run's token and released with it
    gSeen = seen;
    return argument;
}

// orvik_runRequest inside the request, and from a thread of the module's own.
int ProbeThreads(void* token, int) {
    int const inside = orvik_runRequest(&SeenFromThread, 3);
    orvik_value_t r = Empty();
    int const made = orvik_getVariable(token, "made_in_run", 0, &r);
    Line(token, "in the request: " + std::to_string(inside) + " (" + gSeen + "), made_in_run here " +
                    std::to_string(made));
    // Removed before the second run. Otherwise the check after the thread would find the variable
    // left by the first run.
    orvik_removeVariable(token, "made_in_run", 0);
    int fromThread = 0;
    std::thread thread([&] { fromThread = orvik_runRequest(&SeenFromThread, 4); });
    // fromThread is a local captured by reference and gSeen is written by the other thread, so
    // both may be read only after the join.
    thread.join();
    int const madeThere = orvik_getVariable(token, "made_in_run", 0, &r);
    Line(token, "from a thread: " + std::to_string(fromThread) + " (" + gSeen + "), made_in_run here " +
                    std::to_string(madeThere) + ", null callback " +
                    std::to_string(orvik_runRequest(nullptr, 0)));
    return 0;
}

// ---- Byte strings.

int OutputBytes(void* token, int) {
    // Both calls pass a length, so the zero byte in the middle is part of the output. With 0xFF,
    // which is never valid in UTF-8, the tag hands over four bytes in two pieces.
    orvik_outputTagBytes(token, "a\0b", 3);
    return orvik_outputTagData2(token, "\xFF", 1);
}

int ProbeBytes(void* token, int) {
    Variant* bytes = nullptr;
    // Four bytes that plain text handling could damage: a zero in the middle would end a C string,
    // and 0xFF is not UTF-8.
    int rc = orvik_typeAllocStringConv(token, &bytes, "x\0y\xFF", 4, "binary");
    orvik_value_t r = Empty();
    Line(token, "made from \"binary\": rc=" + std::to_string(rc) + " " + Describe(token, bytes));
    Line(token, "  string: " + Record(orvik_typeGetString(token, bytes, &r), r));
    r = Empty();
    Line(token, "  in UTF-8 still raw: " + Record(orvik_typeGetStringConv(token, bytes, &r, "UTF-8"), r));
    // The lead byte of a two-byte UTF-8 sequence with nothing behind it, so the append shows
    // whether incomplete text is accepted by a value made from bytes.
    Line(token, "  append raw: " + std::to_string(orvik_typeAppendString(token, bytes, "\xC3", 1)));
    r = Empty();
    Line(token, "  now: " + Record(orvik_typeGetString(token, bytes, &r), r));
    Variant* text = nullptr;
    orvik_typeAllocString(token, &text, "text", 4);
    rc = orvik_typeSetStringConv(token, text, "\x01\x02", 2, "BINARY");
    r = Empty();
    Line(token, "a string set with BINARY: rc=" + std::to_string(rc) + " " +
                    Record(orvik_typeGetString(token, text, &r), r));
    Variant* empty = nullptr;
    rc = orvik_typeAllocStringConv(token, &empty, "ignored", 0, "BINARY");
    Line(token, "BINARY of no bytes: rc=" + std::to_string(rc) + " " + Describe(token, empty));
    Variant* copy = nullptr;
    orvik_typeAllocNull(token, &copy);
    orvik_typeAssign(token, copy, bytes);
    // Only the copy is extended. Two separate records hold both texts at once, and a "+" in just
    // one of them shows that the bytes are not shared.
    orvik_typeAppendString(token, copy, "+", 1);
    orvik_value_t a = Empty(), b = Empty();
    orvik_typeGetString(token, bytes, &a);
    orvik_typeGetString(token, copy, &b);
    Line(token, "an assigned copy has its own bytes: " + Field(a.name, a.nameSize) + " " +
                    Field(b.name, b.nameSize));
    Variant* out = nullptr;
    Variant* tag = nullptr;
    orvik_typeAllocTag(token, &tag, &OutputBytes);
    orvik_typeRunTag(token, "out", tag, 0, nullptr, &out, nullptr);
    r = Empty();
    Line(token, "output bytes twice: " + Describe(token, out) + " " +
                    Record(orvik_typeGetString(token, out, &r), r));
    return 0;
}

// ---- Response headers.

std::string Header(void* token) {
    // The narrow text is read from the name field and the wide one from the data field. "(W
    // differs)" appears if the texts are unequal or if one of the two calls also filled the field
    // it is not expected to use. Escaping shows a line end as \x0D\x0A.
    orvik_value_t r = Empty();
    orvik_getResultHeader(token, &r);
    orvik_value_w_t w = EmptyW();
    orvik_getResultHeaderW(token, &w);
    std::string const text = r.name ? std::string(r.name, r.nameSize) : std::string("null");
    std::string const wide = w.data ? Utf8(w.data, w.dataSize) : std::string("null");
    return "<" + Escaped(text.data(), static_cast<std::uint32_t>(text.size())) + ">" +
           (wide == text && !w.name && !r.data ? "" : " (W differs)");
}

int ProbeHeaders(void* token, int) {
    struct Step {
        char const* what;
        bool add;
        char const* text;
    } const steps[] = {
        {"set a text ending in an empty line", false, "A: 1\r\n\r\n"},
        {"set a text without line end", false, "A: 1"},
        {"add a line without its end", true, "X-A: 1"},
        {"add a line with its end", true, "X-B: 2\r\n"},
        {"add nothing to a text ending in CR LF", true, ""},
        {"set a short text", false, "\r\n\r"},
        {"add nothing to a text without line end", true, ""},
        {"set nothing", false, ""},
    };
    // The steps build on each other: an add works on the text left by the step before, so
    // reordering them changes the output from there on.
    for (Step const& step : steps) {
        int const rc =
            step.add ? orvik_addResultHeader(token, step.text) : orvik_setResultHeader(token, step.text);
        Line(token, std::string(step.what) + ": " + std::to_string(rc) + " " + Header(token));
    }
    unsigned short const wide[] = {'W', ':', ' ', 0x00E9, 0};
    orvik_setResultHeaderW(token, wide);
    orvik_addResultHeaderW(token, wide);
    Line(token, "wide: " + Header(token));
    Line(token, "refused: " + std::to_string(orvik_setResultHeader(token, nullptr)) + " " +
                    std::to_string(orvik_addResultHeader(nullptr, "x")) + " " +
                    std::to_string(orvik_getResultHeader(token, nullptr)));
    return 0;
}

}  // namespace

// The C linkage gives the function an unmangled name, so it can be looked up by name in the loaded
// library. The tag functions need no such linkage because they are handed over by address.
extern "C" void registerOrvikModule() {
    struct Entry {
        char const* name;
        orvik_tag_func_t function;
    };
    // This list is only for tags without flags. A container or a type initializer needs its flag
    // in the call and is registered separately below.
    for (Entry const& e : {Entry{"probe_params", &ProbeParams},
                           Entry{"probe_name", &ProbeName},
                           Entry{"probe_output", &ProbeOutput},
                           Entry{"probe_result", &ProbeResult},
                           Entry{"probe_format", &ProbeFormat},
                           Entry{"probe_store", &ProbeStore},
                           Entry{"probe_user", &ProbeUser},
                           Entry{"probe_throw", &ProbeThrow},
                           Entry{"probe_ask", &ProbeAsk},
                           Entry{"probe_refusals", &ProbeRefusals},
                           Entry{"probe_var", &ProbeVar},
                           Entry{"probe_make", &ProbeMake},
                           Entry{"probe_alloc", &ProbeAlloc},
                           Entry{"probe_run", &ProbeRun},
                           Entry{"probe_members", &ProbeMembers},
                           Entry{"probe_handles", &ProbeHandles},
                           Entry{"probe_map_param", &ProbeMapParam},
                           Entry{"probe_map_set", &ProbeMapSet},
                           Entry{"probe_failing_init", &ProbeFailingInit},
                           Entry{"probe_run_failing", &ProbeRunFailing},
                           Entry{"probe_scalars", &ProbeScalars},
                           Entry{"probe_containers", &ProbeContainers},
                           Entry{"probe_ptr", &ProbePtr},
                           Entry{"probe_pointers", &ProbePointers},
                           Entry{"probe_description", &ProbeDescription},
                           Entry{"probe_threads", &ProbeThreads},
                           Entry{"probe_self", &ProbeSelf},
                           Entry{"probe_bytes", &ProbeBytes},
                           Entry{"probe_headers", &ProbeHeaders}})
        orvik_registerTagModule("capi_probe", e.name, e.function, 0, "a probe of the module interface");
    orvik_registerTagModule("capi_probe", "probe_body", &ProbeBody, ORVIK_TAG_CONTAINER, "runs its body");
    orvik_registerTagModule("capi_probe", "probe_nobody", &ProbeBody, 0, "no container");
    // Has to be registered under the name ProbeAlloc uses, both as the parent type of a one-off
    // and as an initializer to run.
    orvik_registerTagModule("capi_probe", "probe_type", &ProbeTypeInit, ORVIK_TAG_TYPE_INITIALIZER, "a type");
    orvik_registerTagModule("capi_probe", "probe_failing_type", &NativeFails, ORVIK_TAG_TYPE_INITIALIZER,
                            "a type whose initializer fails");
}
