// The type initializers: integer, decimal, boolean, array, map, pair, null and tag make a value of
// their type from their parameters; reference makes a reference through which the variable it is
// assigned to refers to the parameter; orvik_datatype converts a value by keyword; string (a function
// tag) makes a string of its parameter's text.
//
// Parameters are read as resolved pairs: part one is the parameter (for name=value the name), part two
// the value after "=", or a flagged null for a parameter written without one. Missing parameters give
// the type's empty or zero value; only reference refuses to run without one.
//
// The objects are shared by every request and keep nothing.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class DataTypeTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
};

// orvik_datatype and reference.
class OrvikDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    // Every initializer of this file, one object each, in their order.
    static void Register(TagRegistry* registry);
};

class OrvikIntegerDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

// A value that is no decimal keeps the precision its text shows (decimal('1.50') renders 1.50).
class OrvikDecimalDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

class OrvikBoolDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

// One element per parameter: the parameter, or for name=value the pair of both.
class OrvikArrayDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

// One entry per parameter, keyed by the parameter's text; a parameter without value holds null.
class OrvikMapDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    bool FormatArguments(var_list_t_* arguments, Variant* output, OPExecState* state) override;
    bool FormatEntries(var_list_t_* entries, Variant* output, OPExecState* state) override;
    bool EntriesMakeMap() const override { return true; }
};

// Only the first parameter counts: pair(a=b) is the pair a, b.
class OrvikPairDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

class OrvikNullDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

// A tag that does nothing when run.
class OrvikCodeDataType : public DataTypeTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
};

}  // namespace orvik
