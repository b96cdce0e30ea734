// The node of a parsed tag and expression tree: the call node that native substitution tags receive,
// and the trees of the previous compiled format. A node owns its parameter nodes, its operands and
// its children value; its own value is counted.
//
// Threads: a node belongs to the thread that built it.
#pragma once

#include <utility>
#include <vector>

#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class Variant;

class Tag {
public:
    // (name, value) parameter nodes; the value node may be null (a keyword without value).
    using ParamList = std::vector<std::pair<Tag*, Tag*>>;

    // An empty node: a new null value from the thread state's pool, encoding 4 (HTML), no parameters,
    // operands or children.
    explicit Tag(unsigned int kind);
    // Deep copy: the value is assigned by value, parameters, children and operands are copied as new
    // nodes. The state link is not copied.
    Tag(Tag const& other);
    Tag& operator=(Tag const& other);
    ~Tag();

    // Resets the value to null and drops parameters, children and operands; encoding 7, flags, kind
    // and state cleared. The operator code stays.
    void Init();
    // Appends a parameter pair; the node takes ownership of both (value may be null).
    void AddParam(Tag* name, Tag* value);
    // The name or value node of pair i, or null outside 0 .. count - 1.
    Tag* GetNthFirst(int i) const;
    Tag* GetNthSecond(int i) const;
    int ParamCount() const { return params ? static_cast<int>(params->size()) : 0; }

    var_ref_t_ value;             // always present
    ParamList* params = nullptr;  // owned, made on the first AddParam
    var_ref_t_ children;          // 'code' value whose tag list is the container body; optional
    unsigned int encoding = 4;    // output encoding
    unsigned int flags = 0;       // 0x1 quoted literal, 0x2 native call node, 0x8, 0x40 argument node
    unsigned int kind = 0;
    Tag* left = nullptr;           // owned
    Tag* right = nullptr;          // owned
    int op = 0;                    // 0 for a leaf
    OPExecState* state = nullptr;  // not owned

private:
    void DropParts();
    void CopyParts(Tag const& other);
};

}  // namespace orvik
