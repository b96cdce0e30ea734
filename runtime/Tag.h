// The node of a parsed tag and expression tree: the call node that native substitution tags receive,
// and the trees of the previous compiled format. A node owns its parameter nodes, its operands and
// its children value; its own value is counted.
//
// Threads: a node belongs to the thread that built it.
#pragma once

#include <unicode/umachine.h>

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "value/var_ref_t_.h"

namespace orvik {

class CharBuffer;
class OPExecState;
class SessionInfo;
class Variant;
struct MD5_CTX;

// Process-wide switch of literal handling, read and set by the version tag from any thread.
extern std::atomic<bool> gStrictLiterals;

class Tag {
public:
    // (name, value) parameter nodes; the value node may be null (a keyword without value).
    using ParamList = std::vector<std::pair<Tag*, Tag*>>;

    // Operator codes of operator nodes run from 1 to kLastOperator.
    static constexpr int kLastOperator = 31;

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

    // Appends one resolved pair per parameter, in order: the first part refers to the name node's
    // value, the second to the value node's value or, for a keyword without value, holds a new null
    // value flagged as given without a value. The pairs refer to the nodes' values without counting
    // them: the deque must not outlive the node. The session is not used.
    void Resolve(std::deque<var_pair_t_>* out, SessionInfo* session) const;
    // The value of the first resolved pair whose name equals `name` (without case; a `name` that
    // starts with '-' also matches the name without it) and whose value is not null; `fallback`
    // when none is.
    Variant* FindParamValue(UChar const* name, std::deque<var_pair_t_>* params, Variant* fallback) const;
    Variant* FindParamValue(char const* name, std::deque<var_pair_t_>* params, Variant* fallback) const;
    // Whether some pair whose name is text (after references, or up its parents) matches `name` as
    // above; the value is not looked at, so a keyword given without a value counts.
    bool ParamIsDefined(UChar const* name, std::deque<var_pair_t_> const* params) const;
    bool ParamIsDefined(char const* name, std::deque<var_pair_t_> const* params) const;

    // `out` becomes the MD5 digest of the tree as 32 upper-case hexadecimal digits.
    void CreateCheckSum(CharBuffer& out) const;
    // Feeds the tree into the digest: parameters, then the operator code and operands or the leaf's
    // text, then the children.
    void UpdateMD5(MD5_CTX* context) const;

    // Appends the node as source text.
    void PrintTo(CharBuffer& out) const;
    // Appends each node of [first, last) as a statement line indented by `depth` tabs, with its
    // children one level deeper and a closing line.
    static void PrintChildren(CharBuffer& out, int depth, std::vector<Tag*>::const_iterator first,
                              std::vector<Tag*>::const_iterator last);
    // In place: backslashes and apostrophes get a backslash before them.
    static void EscStuff(CharBuffer& text);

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
    // The children's node list, or null when there is none.
    std::vector<Tag*> const* ChildList() const;
};

}  // namespace orvik
