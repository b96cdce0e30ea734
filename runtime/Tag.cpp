/*
 * Manages the ownership of tree nodes, looks up call parameters by name, and turns a tree into an
 * MD5 digest or source text. Copying, freeing, digesting and printing recurse through parameters,
 * operands and children; a nonzero operator code selects the operator path in the last two. For a
 * call, Resolve must fill the deque first, and the two look-ups then search that deque rather than
 * the node. The resolved pairs refer to values held by the parameter nodes, so the nodes have to
 * stay alive and in place while the pairs are used.
 */
#include "runtime/Tag.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/MD5.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

std::atomic<bool> gStrictLiterals{false};

namespace {

// The value's string rendering in UTF-8.
std::string TextOf(Variant const* v) {
    std::string out;
    // A missing value, a value without text and an empty text all give an empty string, so callers
    // cannot tell them apart here.
    if (!v) return out;
    UChar const* text = v->GetString(nullptr);
    if (text) icu::UnicodeString(text).toUTF8String(out);
    return out;
}

void Append(CharBuffer& out, std::string const& text) {
    out.Append(text.data(), static_cast<unsigned int>(text.size()));
}

// A keyword parameter name: '-' followed by a letter.
bool IsKeywordText(std::string const& text) {
    // The cast matters for UTF-8 bytes of 0x80 and above: where char is signed they would be
    // negative, which isalpha does not accept. "-x" passes; "-", "-5" and "x" do not.
    return text.size() > 1 && text[0] == '-' && std::isalpha(static_cast<unsigned char>(text[1]));
}

bool NameMatches(Variant const* pairName, UChar const* name) {
    if (!pairName || !name) return false;
    if (pairName->OpEquals(nullptr, name)) return true;
    // The dash is optional in one direction only: looking for "-Foo" accepts a pair named "Foo",
    // but looking for "Foo" does not accept "-Foo".
    return name[0] == u'-' && pairName->OpEquals(nullptr, name + 1);
}

bool IsTextName(Variant const* v) {
    v = v ? v->GetReferenceDeep() : nullptr;
    for (; v; v = v->ParentLink())
        if (v->type == kStringType) return true;
    return false;
}

char const* OperatorText(int op) {
    // The spacing is part of each text, so PrintTo adds none around an operator. Codes 23 and 24
    // print alike, as do 25 and 26, though their digests differ because UpdateMD5 feeds the code
    // itself.
    switch (op) {
        case 1:
            return " + ";
        case 2:
            return " - ";
        case 3:
            return " / ";
        case 4:
            return " * ";
        case 5:
            return " % ";
        case 6:
            return " == ";
        case 7:
            return " < ";
        case 8:
            return " > ";
        case 9:
            return " <= ";
        case 10:
            return " >= ";
        case 11:
            return " != ";
        case 12:
            return " && ";
        case 13:
            return " || ";
        case 14:
            return " ! ";
        case 15:
            return " >> ";
        case 16:
            return "->";
        case 17:
            return " = ";
        case 18:
            return " += ";
        case 19:
            return " -= ";
        case 20:
            return " *= ";
        case 21:
            return " /= ";
        case 22:
            return " %= ";
        case 23:
        case 24:
            return "++";
        case 25:
        case 26:
            return "--";
        case 27:
            return "$";
        case 28:
            return "#";
        case 29:
            return "+";
        case 30:
            return "-";
        case 31:
            return "@";
        default:
            return "BAD VALUE";
    }
}

// Operands and parameter parts that would read differently without parentheses.
bool NeedsParens(Tag const* node) {
    if (node->op != 0) return true;
    int const count = node->ParamCount();
    // A single name without a value stays bare, as in "Foo: x". "Foo: x = 1" and "Foo: x, y" get
    // parentheses, because their '=' or comma would otherwise be read as part of the enclosing
    // list.
    return count > 1 || (count == 1 && node->GetNthSecond(0));
}

void PrintWrapped(CharBuffer& out, Tag const* node, bool wrap) {
    if (wrap) out += '(';
    node->PrintTo(out);
    if (wrap) out += ')';
}

void Tabs(CharBuffer& out, int depth) {
    for (int i = 0; i < depth; ++i) out += '\t';
}

}  // namespace

Tag::Tag(unsigned int kind_) : kind(kind_) {
    value.Set(NewVariant(GetThreadState()), GetThreadState());
}

Tag::Tag(Tag const& other) {
    // CopyParts assigns into an existing value and overwrites the owning pointers without freeing
    // them, so it needs this fresh value and the null defaults of a new node.
    value.Set(NewVariant(GetThreadState()), GetThreadState());
    CopyParts(other);
}

Tag& Tag::operator=(Tag const& other) {
    // Without this test, self-assignment would delete the parts before they could be copied. For
    // the same reason the source must not be a node inside this node's own tree.
    if (this == &other) return *this;
    DropParts();
    CopyParts(other);
    return *this;
}

Tag::~Tag() {
    DropParts();
    value.Remove(GetThreadState());
}

// Leaves the value and the operator code alone, since Init and assignment go on using the node.
// The pointers are nulled for that reuse: a later AddParam or destructor must not meet a freed
// one.
void Tag::DropParts() {
    if (params) {
        for (auto& p : *params) {
            delete p.first;
            delete p.second;
        }
        delete params;
        params = nullptr;
    }
    children.Remove(GetThreadState());
    delete left;
    left = nullptr;
    delete right;
    right = nullptr;
}

void Tag::CopyParts(Tag const& other) {
    OPExecState* state_ = GetThreadState();
    // Assigns into this node's own value instead of sharing the source's, so the two nodes can
    // change independently afterwards.
    if (other.value.Get()) value.AssureVar(state_)->OpAssign(state_, *other.value.Get());
    if (other.params) {
        params = new ParamList();
        params->reserve(other.params->size());
        for (auto const& p : *other.params)
            params->emplace_back(p.first ? new Tag(*p.first) : nullptr,
                                 p.second ? new Tag(*p.second) : nullptr);
    }
    if (other.children.Get()) {
        children.Set(NewVariant(state_), state_);
        children->OpAssign(state_, *other.children.Get());
    }
    encoding = other.encoding;
    flags = other.flags;
    kind = other.kind;
    op = other.op;
    if (other.left) left = new Tag(*other.left);
    if (other.right) right = new Tag(*other.right);
}

void Tag::Init() {
    if (value.Get()) value->Init();
    DropParts();
    encoding = 7;
    flags = 0;
    kind = 0;
    state = nullptr;
}

void Tag::AddParam(Tag* name, Tag* value_) {
    if (!params) {
        params = new ParamList();
        // Room for five pairs up front spares the usual short parameter list from growing step by
        // step.
        params->reserve(5);
    }
    params->emplace_back(name, value_);
}

Tag* Tag::GetNthFirst(int i) const {
    if (!params || i < 0 || i >= static_cast<int>(params->size())) return nullptr;
    return (*params)[static_cast<std::size_t>(i)].first;
}

Tag* Tag::GetNthSecond(int i) const {
    if (!params || i < 0 || i >= static_cast<int>(params->size())) return nullptr;
    return (*params)[static_cast<std::size_t>(i)].second;
}

std::vector<Tag*> const* Tag::ChildList() const {
    Variant const* c = children.Get();
    // The type is tested before the code is read. No children value and one that is not code both
    // give null, so callers need a single test; the list itself may still be empty or hold null
    // entries.
    if (!c || c->type != kCodeType) return nullptr;
    var_code_t_ const* code = c->GetCode();
    return code ? code->GetTagList() : nullptr;
}

void Tag::Resolve(std::deque<var_pair_t_>* out, SessionInfo*) const {
    if (!out || !params) return;
    OPExecState* state_ = GetThreadState();
    for (auto const& p : *params) {
        var_pair_t_& pair = out->emplace_back();
        Variant* name = pair.first.AssureVar(state_);
        // The pair gets a value of its own that merely refers to the node's value, which is why
        // readers of the pair go through GetReferenceDeep.
        if (p.first && p.first->value.Get()) name->SetReference(p.first->value.Get());
        Variant* given = pair.second.AssureVar(state_);
        if (p.second && p.second->value.Get())
            given->SetReference(p.second->value.Get());
        else
            given->flags |= kVarResolvedParam;
    }
}

Variant* Tag::FindParamValue(UChar const* name, std::deque<var_pair_t_>* pairs, Variant* fallback) const {
    if (!name || !pairs) return fallback;
    for (var_pair_t_& pair : *pairs) {
        if (!NameMatches(pair.first.Get(), name)) continue;
        Variant* v = pair.second.AssureVar(GetThreadState());
        // The test looks at the referred value, because the pair's own value is only a reference.
        // A null does not end the search: with "-Foo" given as null and then "Foo" as 5, looking
        // for "-Foo" returns the second pair's value. The result belongs to the deque.
        if (v->GetReferenceDeep()->type != kNullType) return v;
    }
    return fallback;
}

Variant* Tag::FindParamValue(char const* name, std::deque<var_pair_t_>* pairs, Variant* fallback) const {
    if (!name) return fallback;
    // The narrow name is converted with ICU's default codepage. The buffer passed on belongs to
    // this local string and is valid only during the call.
    icu::UnicodeString wide(name);
    return FindParamValue(wide.getTerminatedBuffer(), pairs, fallback);
}

bool Tag::ParamIsDefined(UChar const* name, std::deque<var_pair_t_> const* pairs) const {
    if (!name || !pairs) return false;
    for (var_pair_t_ const& pair : *pairs)
        if (IsTextName(pair.first.Get()) && NameMatches(pair.first.Get(), name)) return true;
    return false;
}

bool Tag::ParamIsDefined(char const* name, std::deque<var_pair_t_> const* pairs) const {
    if (!name) return false;
    icu::UnicodeString wide(name);
    return ParamIsDefined(wide.getTerminatedBuffer(), pairs);
}

void Tag::CreateCheckSum(CharBuffer& out) const {
    MD5_CTX context;
    MD5Init(&context);
    UpdateMD5(&context);
    MD5Final(&context);
    char hex[33];
    // Each byte takes two digits plus a terminator that the next round overwrites; the last one
    // lands in hex[32], hence 33 characters. A byte of 10 becomes "0A".
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", context.digest[i]);
    out = hex;
}

// The order of the steps is part of the result: changing it changes the digests of existing trees.
// Flags, encoding and kind are not fed, so a quoted and an unquoted leaf with the same text digest
// alike.
void Tag::UpdateMD5(MD5_CTX* context) const {
    if (params) {
        for (auto const& p : *params) {
            if (p.first) p.first->UpdateMD5(context);
            if (p.second) p.second->UpdateMD5(context);
        }
    }
    if (op != 0) {
        // The code goes in as the raw bytes of an int, so the digest depends on the machine's byte
        // order and int size.
        MD5Update(context, reinterpret_cast<unsigned char const*>(&op), sizeof op);
        if (left) left->UpdateMD5(context);
        if (right) right->UpdateMD5(context);
    } else {
        std::string const text = TextOf(value.Get());
        MD5Update(context, reinterpret_cast<unsigned char const*>(text.data()),
                  static_cast<unsigned int>(text.size()));
    }
    if (std::vector<Tag*> const* list = ChildList())
        for (Tag const* child : *list)
            if (child) child->UpdateMD5(context);
}

void Tag::PrintTo(CharBuffer& out) const {
    if (op != 0) {
        // An operand with parameters is wrapped so that its list ends before the operator. Either
        // side may be absent: code 30 with only a right leaf "x" prints "-x", and code 1 over 2
        // and 3 prints "2 + 3".
        if (left) PrintWrapped(out, left, left->ParamCount() > 0);
        out.Append(OperatorText(op));
        if (right) PrintWrapped(out, right, right->ParamCount() > 0);
        return;
    }
    Variant const* v = value.Get();
    if (flags & 0x1) {
        std::string const text = TextOf(v);
        // A keyword name prints bare even when it was a quoted literal. Other text is escaped in a
        // copy, so it's becomes 'it\'s' and the node's value is untouched.
        if (IsKeywordText(text)) {
            Append(out, text);
            return;
        }
        CharBuffer escaped(text.data(), static_cast<int>(text.size()));
        EscStuff(escaped);
        out += '\'';
        out.Append(escaped.Data(), static_cast<unsigned int>(escaped.Length()));
        out += '\'';
        return;
    }
    if (!v || v->type == kNullType) {
        out.Append("NullParent");
    } else if (v->type == kCodeType) {
        out.Append("{\r\n");
        var_code_t_ const* code = v->GetCode();
        // The body starts at depth 1 however deeply this node is nested, because PrintTo is not
        // told its depth.
        if (std::vector<Tag*> const* list = code ? code->GetTagList() : nullptr)
            PrintChildren(out, 1, list->begin(), list->end());
        out += '}';
    } else {
        std::string const text = TextOf(v);
        if (text.empty()) {
            // Empty text needs the quotes to be visible at all. Below, "foo" and "-foo" print
            // bare, while "-5" is quoted because its dash does not begin a keyword.
            out.Append("''");
        } else if (text[0] != '-' || IsKeywordText(text)) {
            Append(out, text);
        } else {
            out += '\'';
            Append(out, text);
            out += '\'';
        }
    }
    // Parameters follow any of the unquoted leaf forms above. Foo with the pairs (-a, 1) and (-b,
    // null) prints "Foo: -a = 1, -b".
    if (!params || params->empty()) return;
    out.Append(": ");
    bool first = true;
    for (auto const& p : *params) {
        if (!first) out.Append(", ");
        first = false;
        if (p.first) PrintWrapped(out, p.first, NeedsParens(p.first));
        if (p.second) {
            out.Append(" = ");
            PrintWrapped(out, p.second, NeedsParens(p.second));
        }
    }
}

void Tag::PrintChildren(CharBuffer& out, int depth, std::vector<Tag*>::const_iterator first,
                        std::vector<Tag*>::const_iterator last) {
    for (; first != last; ++first) {
        Tag const* node = *first;
        if (!node) continue;
        std::string const name = TextOf(node->value.Get());
        // A leaf without text is left out together with its children. Operator nodes are exempt,
        // since their own value may well be empty.
        if (node->op == 0 && name.empty()) continue;
        Tabs(out, depth);
        node->PrintTo(out);
        out.Append(";\r\n");
        std::vector<Tag*> const* list = node->ChildList();
        bool const hasChildren = list && !list->empty();
        if (hasChildren) PrintChildren(out, depth + 1, list->begin(), list->end());
        // Flag 0x8 forces the closing line even for an empty body. At depth 0, Foo with one child
        // Bar gives "Foo;", then "Bar;" behind one tab, then "/Foo;".
        if (hasChildren || (node->flags & 0x8)) {
            Tabs(out, depth);
            out += '/';
            Append(out, name);
            out.Append(";\r\n");
        }
    }
}

void Tag::EscStuff(CharBuffer& text) {
    int const length = text.Length();
    char const* data = text.Data();
    int extra = 0;
    // Counting first lets the copy be sized once, and text with nothing to escape returns
    // unchanged. Working bytewise suits UTF-8, where neither character's byte occurs inside a
    // multibyte sequence.
    for (int i = 0; i < length; ++i)
        if (data[i] == '\\' || data[i] == '\'') ++extra;
    if (extra == 0) return;
    CharBuffer out(length + extra);
    for (int i = 0; i < length; ++i) {
        if (data[i] == '\\' || data[i] == '\'') out += '\\';
        out += data[i];
    }
    text.StealBuffer(out);
}

}  // namespace orvik
