// The probe module of the module-interface tests: tags that call the interface's functions on
// their own call and write what they were answered, so that pages show the answers. It includes
// only the interface's header and links nothing of the server.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "capi/orvik.h"

using namespace orvik;

namespace {

std::string Escaped(char const* text, std::uint32_t size) {
    std::string out;
    for (std::uint32_t i = 0; i < size; ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '\\') {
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
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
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

std::string Code(std::uint32_t type) {
    if (type == 0) return "0";
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((type >> shift) & 0xFF);
    return out;
}

std::string Field(char const* text, std::uint32_t size) {
    if (!text) return "null";
    return "<" + Escaped(text, size) + ">/" + std::to_string(size) + (text[size] == 0 ? "" : "!unterminated");
}

std::string FieldW(unsigned short const* text, std::uint32_t size) {
    if (!text) return "null";
    return "<" + Escaped(Utf8(text, size).c_str(), static_cast<std::uint32_t>(Utf8(text, size).size())) +
           ">/" + std::to_string(size);
}

std::string Record(int rc, orvik_value_t const& r) {
    std::string out = "rc=" + std::to_string(rc);
    if (rc != 0) return out;
    out += " name=" + Field(r.name, r.nameSize) +
           " data=" + (r.data && r.data == r.name ? "=name" : Field(r.data, r.dataSize));
    return out + " type=" + Code(r.type);
}

std::string RecordW(int rc, orvik_value_w_t const& r) {
    std::string out = "rc=" + std::to_string(rc);
    if (rc != 0) return out;
    out += " name=" + FieldW(r.name, r.nameSize) +
           " data=" + (r.data && r.data == r.name ? "=name" : FieldW(r.data, r.dataSize));
    return out + " type=" + Code(r.type);
}

void Line(void* token, std::string const& text) {
    orvik_outputTagData(token, (text + "\n").c_str());
}

orvik_value_t Empty() {
    return orvik_value_t{nullptr, 0, nullptr, 0, 0};
}
orvik_value_w_t EmptyW() {
    return orvik_value_w_t{nullptr, 0, nullptr, 0, 0};
}

// The text of parameter `index`, or "" (what the probes take as their arguments).
std::string Text(void* token, unsigned index) {
    orvik_value_t r = Empty();
    if (orvik_getTagParam(token, index, &r) != 0 || !r.name) return "";
    return std::string(r.name, r.nameSize);
}

// Every positional record and every keyword look-up of the call.
int ProbeParams(void* token, int) {
    int count = -1;
    int const counted = orvik_getTagParamCount(token, &count);
    Line(token, "count rc=" + std::to_string(counted) + " " + std::to_string(count));
    for (int i = 0; i <= count; ++i) {
        orvik_value_t r = Empty();
        orvik_value_w_t w = EmptyW();
        Line(token, "[" + std::to_string(i) + "] " + Record(orvik_getTagParam(token, unsigned(i), &r), r));
        Line(token, "[" + std::to_string(i) + "]W " + RecordW(orvik_getTagParamW(token, unsigned(i), &w), w));
    }
    orvik_value_t r = Empty();
    Line(token, "[-1] " + Record(orvik_getTagParam(token, unsigned(-1), &r), r));
    Variant* handle = nullptr;
    Line(token, "param3(-1) rc=" + std::to_string(orvik_getTagParam3(token, -1, &handle)));
    int const at0 = orvik_getTagParam3(token, 0, &handle);
    Line(token, "param3(0) rc=" + std::to_string(at0) + (at0 == 0 && handle ? " handle" : ""));
    for (char const* keyword : {"-width", "-WIDTH", "-info", "-none", "x"}) {
        orvik_value_t f = Empty();
        orvik_value_w_t fw = EmptyW();
        unsigned short wide[16] = {};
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
    if (orvik_findTagParam(token, "-repeat", &repeat) == 0 && repeat.data) {
        std::string const many(std::strtoul(repeat.data, nullptr, 10), 'x');
        return orvik_outputTagDataF(token, "%s", many.c_str());
    }
    int count = 0;
    orvik_getTagParamCount(token, &count);
    for (int i = 0; i < count; ++i) orvik_outputTagData(token, Text(token, unsigned(i)).c_str());
    unsigned short const wide[] = {'-', 0x00E9, '-'};
    orvik_outputTagData2W(token, wide, 3);
    return orvik_outputTagDataF(token, "%d|%s", count, "end");
}

// -code=N and -message=TEXT set the request's result; -return=N is answered as the tag's own result.
int ProbeResult(void* token, int) {
    orvik_value_t r = Empty();
    if (orvik_findTagParam(token, "-message", &r) == 0 && r.data) orvik_setResultMessage(token, r.data);
    if (orvik_findTagParam(token, "-code", &r) == 0 && r.data) orvik_setResultCode(token, std::atoi(r.data));
    if (orvik_findTagParam(token, "-return", &r) == 0 && r.data) return std::atoi(r.data);
    return 0;
}

int ProbeFormat(void* token, int) {
    orvik_value_t r = Empty();
    int const rc = orvik_formatBuffer(token, Text(token, 0).c_str(), &r);
    Line(token, "format " + Record(rc, r) + (rc != 0 ? " name=" + Field(r.name, r.nameSize) : ""));
    return 0;
}

// Stores the second parameter's bytes under the first as key, then reads them back.
int ProbeStore(void* token, int) {
    std::string const key = Text(token, 0);
    orvik_value_t data = Empty();
    orvik_getTagParam(token, 1, &data);
    unsigned size = 99;
    Line(token, "has before rc=" + std::to_string(orvik_storeHasData(nullptr, key.c_str(), &size)));
    Line(token,
         "put rc=" + std::to_string(orvik_storePutData(nullptr, key.c_str(), data.name, data.nameSize)));
    int const has = orvik_storeHasData(nullptr, key.c_str(), &size);
    Line(token, "has rc=" + std::to_string(has) + " size=" + std::to_string(size));
    orvik_value_t got = Empty();
    size = 0;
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

int ProbeThrow(void*, int) {
    throw std::runtime_error("thrown by a module");
}

// The request's answer for the keyword given as the first parameter, and the module folder.
int ProbeAsk(void* token, int) {
    std::string const keyword = Text(token, 0);
    std::uint32_t code = 0;
    for (char c : keyword.substr(0, 4)) code = code << 8 | static_cast<unsigned char>(c);
    orvik_value_t r = Empty();
    Line(token, "request " + Record(orvik_getRequestParam(token, code, &r), r));
    r = Empty();
    Line(token, "modules " + Record(orvik_getOrvikParam(token, 0x4D507468 /* MPth */, &r), r));
    return 0;
}

// The refusals every function gives without a token or record.
int ProbeRefusals(void* token, int) {
    orvik_value_t r = Empty();
    int count = 0;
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

}  // namespace

extern "C" void registerOrvikModule() {
    struct Entry {
        char const* name;
        orvik_tag_func_t function;
    };
    for (Entry const& e : {Entry{"probe_params", &ProbeParams}, Entry{"probe_name", &ProbeName},
                           Entry{"probe_output", &ProbeOutput}, Entry{"probe_result", &ProbeResult},
                           Entry{"probe_format", &ProbeFormat}, Entry{"probe_store", &ProbeStore},
                           Entry{"probe_user", &ProbeUser}, Entry{"probe_throw", &ProbeThrow},
                           Entry{"probe_ask", &ProbeAsk}, Entry{"probe_refusals", &ProbeRefusals}})
        orvik_registerTagModule("capi_probe", e.name, e.function, 0, "a probe of the module interface");
}
