// The member tags of a module type in one table that every value of the type shares, as the built-in
// types' tables are shared: made through the module interface by the first value that asks (one thread
// makes it, the others wait for it), frozen, published complete and kept for the life of the process.
// A value that is given a member tag of its own gets its own copy of the table first
// (Variant::AddTagMember), so the other values and the shared table never see it.
#pragma once

#include <unicode/uversion.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "capi/orvik.h"

U_NAMESPACE_BEGIN
class UnicodeString;
U_NAMESPACE_END

namespace orvik {

class Variant;

class SharedMemberTable {
public:
    struct Member {  // a member tag named in UTF-8
        char const* name;
        orvik_tag_func_t function;
    };
    struct MemberW {  // a member tag named in UTF-16
        char16_t const* name;
        orvik_tag_func_t function;
    };

    template <std::size_t N>
    constexpr SharedMemberTable(char const* typeName, Member const (&members)[N])
        : fTypeName(typeName), fMembers(members), fCount(N) {
        WidenName();
    }
    template <std::size_t N>
    constexpr SharedMemberTable(char const* typeName, MemberW const (&members)[N])
        : fTypeName(typeName), fMembersW(members), fCount(N) {
        WidenName();
    }
    SharedMemberTable(SharedMemberTable const&) = delete;
    SharedMemberTable& operator=(SharedMemberTable const&) = delete;

    // Makes the table when there is none yet; false when it cannot be made (out of memory).
    bool Ready(void* token);
    // Gives `value`, a new custom value of the type, the shared table in place of its own; when the table
    // cannot be made, the value gets the members one by one instead.
    void AddTo(void* token, Variant* value);
    // A new custom value of the type, kept by the token, with empty data members and the members as
    // AddTo gives them: what orvik_typeAllocCustom and AddTo make, without a tag map made only to be
    // replaced. Without `dataTable` the data-member table is left to be made on demand (a type whose
    // state is a record makes its members from it then); the value may still get one when the shared
    // table cannot be made. 0 or an interface code.
    int NewValue(void* token, Variant** out, bool dataTable = true);
    // Whether `value`'s own member tags are this shared table (so its hooks are the type's own).
    bool Shares(Variant const* value) const;
    // The type's initializer: a new value as NewValue makes it, made the running tag's result. 0, or
    // kErrInvalidParam when the table cannot be made.
    int ReturnNewValue(void* token);

private:
    constexpr void WidenName() {
        std::size_t i = 0;
        for (; fTypeName[i] != 0; ++i) {
            if (i + 1 >= sizeof fTypeNameW / sizeof fTypeNameW[0] ||
                static_cast<unsigned char>(fTypeName[i]) >= 0x80)
                return;  // made through the interface instead
            fTypeNameW[i] = static_cast<char16_t>(fTypeName[i]);
        }
        fWide = true;
    }
    Variant* Table(void* token);
    int AddMember(void* token, Variant* value, std::size_t index) const;

    char const* const fTypeName;
    Member const* const fMembers = nullptr;
    MemberW const* const fMembersW = nullptr;
    std::size_t const fCount;
    char16_t fTypeNameW[32] = {};  // the type name as UTF-16, when it is ASCII and fits
    bool fWide = false;
    // The type name the values share, made with the table (null: each value gets its own copy).
    icu::UnicodeString const* fName = nullptr;
    std::mutex fLock;                       // guards the first making
    std::atomic<Variant*> fTable{nullptr};  // published once, complete
};

}  // namespace orvik
