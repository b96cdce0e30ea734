#include "runtime/Tag.h"

#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

Tag::Tag(unsigned int kind_) : kind(kind_) {
    value.Set(NewVariant(GetThreadState()), GetThreadState());
}

Tag::Tag(Tag const& other) {
    value.Set(NewVariant(GetThreadState()), GetThreadState());
    CopyParts(other);
}

Tag& Tag::operator=(Tag const& other) {
    if (this == &other) return *this;
    DropParts();
    CopyParts(other);
    return *this;
}

Tag::~Tag() {
    DropParts();
    value.Remove(GetThreadState());
}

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

}  // namespace orvik
