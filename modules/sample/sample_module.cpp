// The worked example of a module: two tags that read their parameters by position and by keyword,
// answer typed values, and add a line to the response header.
//
//   [sample_greet: 'Ada', -greeting='Hello']   gives the string "Hello, Ada!" and the header line
//                                              "X-Sample-Greeted: Ada"
//   [sample_sum: 1, 2, 3]                      gives the integer 6
//   [sample_sum: 1, 2.5]                       gives the decimal 3.5
//
// A module includes only <orvik/orvik.h>, exports registerOrvikModule and registers its tags there.
// What the server hands a tag (records, values) is freed when the tag's call ends.
#include <orvik/orvik.h>

#include <string>

using namespace orvik;

namespace {

// The name (the first parameter) greeted with -greeting, "Hello" when none is given.
int Greet(void* token, int) {
    orvik_value_t name = {};
    // A keyword parameter is a pair, which gives its value in `data`: the name must be plain text.
    if (orvik_getTagParam(token, 0, &name) != 0 || !name.name || name.data) {
        orvik_setResultMessage(token, "sample_greet needs a name as its first parameter.");
        return ORVIK_ERR_INVALID_PARAM;
    }
    std::string const who(name.name, name.nameSize);
    orvik_value_t greeting = {};
    std::string text = orvik_findTagParam(token, "-greeting", &greeting) == 0 && greeting.data
                           ? std::string(greeting.data, greeting.dataSize)
                           : std::string("Hello");
    text += ", " + who + "!";
    orvik_addResultHeader(token, ("X-Sample-Greeted: " + who).c_str());
    return orvik_returnTagValueString(token, text.data(), static_cast<int>(text.size()));
}

// The sum of the parameters: an integer, or a decimal when any parameter is one.
int Sum(void* token, int) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    int64_t whole = 0;
    double total = 0;
    bool decimal = false;
    for (int i = 0; i < count; ++i) {
        Variant* value = nullptr;
        if (orvik_getTagParam2(token, static_cast<unsigned>(i), &value) != 0) return ORVIK_ERR_INVALID_PARAM;
        if (orvik_typeIsA(token, value, ORVIK_TYPE_DECIMAL) == 0) decimal = true;
        int64_t n = 0;
        double d = 0;
        orvik_typeGetInteger(token, value, &n);
        orvik_typeGetDecimal(token, value, &d);
        whole += n;
        total += d;
    }
    return decimal ? orvik_returnTagValueDecimal(token, total) : orvik_returnTagValueInteger(token, whole);
}

}  // namespace

// Called once per site start-up, after the server loaded this file from its module folder.
extern "C" void registerOrvikModule() {
    orvik_registerTagModule("sample", "sample_greet", &Greet, 0, "Greets the name it is given.");
    orvik_registerTagModule("sample", "sample_sum", &Sum, 0, "Adds its parameters.");
}
