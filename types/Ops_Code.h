// The members of the tag type: describing a tag, extending its type names, compiling new code into it
// and running it (normally, in the caller's context, as a type initialiser or asynchronously).
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Code {
public:
    static void AddMembers(var_hash_map_t_& table);
    // "description", "sourceinfo", "addparenttype" by the called name (without case); "run", "eval",
    // "astype", "asasync" and any other name run the tag, with the keyword parameters -name, -params
    // and -owner.
    static int Format(void* token, int action);
    // "compile": replaces the tag's code by the compiled first parameter. When the compiler fails the
    // tag keeps its code and the member fails with the compiler's code and message.
    static int CompileCAPI(void* token, int action);
    // "paraminfo": an array of one "TagParamInfo" value per declared parameter (paramName, paramType,
    // isRequired), in declaration order.
    static int ParamInfo(void* token, int action);
    // "returntype": the declared return type name.
    static int ReturnType(void* token, int action);
};

}  // namespace orvik
