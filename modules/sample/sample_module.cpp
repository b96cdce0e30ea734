// The worked example of a module: two tags that read their parameters by position and by keyword
// and answer with text.
//
//   [sample_greet: 'Ada', -greeting='Hello']   gives   Hello, Ada!
//   [sample_list: 'a', -b=2, -c]               gives   a; -b=2; -c
//
// A module includes only capi/orvik.h, exports registerOrvikModule and registers its tags there.
#include <string>

#include "capi/orvik.h"

using namespace orvik;

namespace {

// The name (the first parameter) greeted with -greeting, "Hello" when none is given.
int Greet(void* token, int) {
    orvik_value_t name = {};
    if (orvik_getTagParam(token, 0, &name) != 0 || !name.name || name.data) {
        orvik_setResultMessage(token, "sample_greet needs a name as its first parameter.");
        return ORVIK_ERR_INVALID_PARAM;
    }
    orvik_value_t greeting = {};
    std::string text = orvik_findTagParam(token, "-greeting", &greeting) == 0 && greeting.data
                           ? std::string(greeting.data, greeting.dataSize)
                           : std::string("Hello");
    text += ", " + std::string(name.name, name.nameSize) + "!";
    return orvik_outputTagData(token, text.c_str());
}

// Every parameter as it was given: a keyword with its value, anything else as its text.
int List(void* token, int) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    for (int i = 0; i < count; ++i) {
        orvik_value_t param = {};
        orvik_getTagParam(token, static_cast<unsigned>(i), &param);
        if (i > 0) orvik_outputTagData(token, "; ");
        orvik_outputTagDataF(token, "%.*s", static_cast<int>(param.nameSize), param.name ? param.name : "");
        if (param.data) orvik_outputTagDataF(token, "=%.*s", static_cast<int>(param.dataSize), param.data);
    }
    return 0;
}

}  // namespace

// Called once per site start-up, after the server loaded this file from its module folder.
extern "C" void registerOrvikModule() {
    orvik_registerTagModule("sample", "sample_greet", &Greet, 0, "Greets the name it is given.");
    orvik_registerTagModule("sample", "sample_list", &List, 0, "Lists its parameters.");
}
