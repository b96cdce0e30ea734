// The array members. Positions given by scripts are 1-based; members that hand back an element hand
// back a reference to it, so that assigning through the result changes the element in the array.
#include "types/Ops_Array.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "types/MemberCall.h"
#include "value/Prototypes.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// A hint larger than this reserves no more: room is only a speed-up, never worth a huge allocation.
constexpr unsigned int kLargestReserve = 1u << 20;

OPExecState* State(void* token) {
    return static_cast<OPExecState*>(token);
}

// The elements of an array for reading (none for an array without storage).
var_list_t_ const* ReadList(Variant const* array) {
    return array->type == kArrayType ? static_cast<var_list_t_ const*>(array->value.payload) : nullptr;
}

unsigned int SizeOf(Variant const* array) {
    var_list_t_ const* list = ReadList(array);
    return list ? list->size() : 0;
}

// The elements for changing; null when the array is frozen (the value model has reported it) or is
// no longer an array.
var_list_t_* WriteList(Variant* array) {
    return array->type == kArrayType ? array->GetArray() : nullptr;
}

// The element slot at the index made a value (an empty slot becomes null).
Variant* Element(OPExecState* s, var_list_t_ const* list, unsigned int index) {
    return const_cast<var_ref_t_&>((*list)[index]).AssureVar(s);
}

// Merge sort of a snapshot of the elements: the comparison is the value model's order, which may run
// script code ("oncompare"), so it need not be a strict weak order and may change the array meanwhile;
// the loops are bounded by the snapshot's own indexes, so any answers give a permutation of it. False
// when a comparison failed (the order is then of no use).
bool MergeSort(OPExecState* s, std::vector<Variant*>& items, bool ascending) {
    std::size_t const n = items.size();
    std::vector<Variant*> buffer(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            std::size_t const mid = std::min(low + width, n);
            std::size_t const high = std::min(low + 2 * width, n);
            std::size_t i = low, j = mid, k = low;
            while (i < mid && j < high) {
                // Stable: the right element goes first only when it sorts strictly before the left.
                bool const rightFirst =
                    ascending ? items[j]->OpLT(s, *items[i]) : items[j]->OpGT(s, *items[i]);
                if (s->flags.load() & (kExecFailed | kExecAborted)) return false;
                buffer[k++] = rightFirst ? items[j++] : items[i++];
            }
            while (i < mid) buffer[k++] = items[i++];
            while (j < high) buffer[k++] = items[j++];
        }
        items.swap(buffer);
    }
    return true;
}

// Calls `found` with the index and element of each element equal to the first parameter (into the
// call's result array; nothing without a parameter or a result). The comparison may run script code
// that changes the array, so every step looks at the array again.
template <typename Found>
void EachEqual(OPExecState* s, Variant* self, Found found) {
    Variant* param = MemberParam(s, 0);
    if (!param || !MemberResult(s)) return;
    var_ref_t_ wanted(param);
    for (unsigned int i = 0;; ++i) {
        var_list_t_ const* list = ReadList(self);
        if (!list || i >= list->size()) break;
        var_ref_t_ element(Element(s, list, i));
        if (wanted->OpEquals(s, *element)) found(i, element);
        element.Remove(s);
        if (s->flags.load() & (kExecFailed | kExecAborted)) break;
    }
    wanted.Remove(s);
}

// The text of a plain string value, read without rendering anything.
icu::UnicodeString const* PlainText(Variant const* v) {
    static icu::UnicodeString const kEmpty;
    return v->text ? v->text : &kEmpty;
}

// A sort key: an integer, or a text to sort by (the element's text with ASCII capitals made small
// when every element is ASCII, else its case folding; keys compare by code units, the order of the
// value model's case-insensitive string comparison). A text's first units are packed into `prefix`,
// most significant first and zero-padded, so most comparisons take one integer compare.
struct SortItem {
    std::uint64_t prefix;
    long long number;
    void const* units;  // char (ASCII keys) or char16_t
    std::uint32_t length;
    std::uint32_t index;
};

template <typename Unit>
constexpr std::uint32_t kPrefixUnits = 8 / sizeof(Unit);

template <typename Unit>
std::uint64_t PackPrefix(Unit const* units, std::uint32_t length) {
    std::uint64_t prefix = 0;
    for (std::uint32_t k = 0; k < kPrefixUnits<Unit>; ++k)
        prefix = (prefix << (8 * sizeof(Unit))) | (k < length ? static_cast<std::uint64_t>(units[k]) : 0);
    return prefix;
}

// -1, 0 or 1 as key a sorts before, with or after key b. Zero padding sorts below every unit, so a
// differing prefix decides as the whole keys would.
template <typename Unit>
int CompareKeys(SortItem const& a, SortItem const& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    std::uint32_t const common = std::min(a.length, b.length);
    constexpr std::uint32_t kSkip = kPrefixUnits<Unit>;
    if (common > kSkip) {
        auto const* x = static_cast<Unit const*>(a.units);
        auto const* y = static_cast<Unit const*>(b.units);
        for (std::uint32_t k = kSkip; k < common; ++k)
            if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    }
    return a.length == b.length ? 0 : a.length < b.length ? -1 : 1;
}

// Sorts stably by `compare`, in the direction asked. Items already in order stay as they are and
// items in strictly opposite order are turned around: no key is equal to another there, so the
// result is the one the full sort gives.
template <typename Compare>
void SortItems(std::vector<SortItem>& items, bool ascending, Compare compare) {
    auto order = [&](SortItem const& a, SortItem const& b) {
        int const c = compare(a, b);
        return ascending ? c : -c;
    };
    std::size_t const n = items.size();
    std::size_t i = 1;
    while (i < n && order(items[i - 1], items[i]) <= 0) ++i;
    if (i == n) return;
    if (i == 1) {
        while (i < n && order(items[i - 1], items[i]) > 0) ++i;
        if (i == n) {
            std::reverse(items.begin(), items.end());
            return;
        }
    }
    std::sort(items.begin(), items.end(), [&](SortItem const& a, SortItem const& b) {
        int const c = order(a, b);
        return c != 0 ? c < 0 : a.index < b.index;
    });
}

// Arrays of plain strings or of integers only: their order runs no script code, so the slots are
// sorted in place by keys made once. False, changing nothing, for any other array.
bool SortPlain(var_list_t_* list, bool ascending) {
    unsigned int const n = list->size();
    Variant const* head = (*list)[0].Get();
    unsigned int const type = head ? head->GetReferenceDeep()->type : kNullType;
    if (type != kStringType && type != kIntegerType) return false;
    std::vector<SortItem> items(n);
    std::vector<Variant*> values(n);
    std::size_t total = 0;
    for (unsigned int i = 0; i < n; ++i) {
        Variant* slot = (*list)[i].Get();
        Variant const* v = slot ? slot->GetReferenceDeep() : nullptr;
        if (!v || v->type != type) return false;
        items[i].index = i;
        values[i] = slot;
        if (type == kIntegerType) {
            items[i].number = v->value.integer;
            continue;
        }
        std::int32_t const length = v->text ? v->text->length() : 0;
        items[i].units = v->text ? v->text->getBuffer() : u"";
        items[i].length = static_cast<std::uint32_t>(length);
        total += static_cast<std::size_t>(length);
    }
    if (type == kIntegerType) {
        SortItems(items, ascending, [](SortItem const& a, SortItem const& b) {
            return a.number == b.number ? 0 : a.number < b.number ? -1 : 1;
        });
    } else {
        // The keys with ASCII capitals made small, one after another: the keys when every text is ASCII.
        std::string lowered(total, '\0');
        char* to = lowered.data();
        char16_t seen = 0;
        for (SortItem& item : items) {
            char* const start = to;
            auto const* from = static_cast<char16_t const*>(item.units);
            for (std::uint32_t k = 0; k < item.length; ++k) {
                char16_t const c = from[k];
                seen |= c;
                *to++ = static_cast<char>(c + (static_cast<unsigned>(c - u'A') < 26u ? 0x20 : 0));
            }
            item.units = start;
        }
        if (seen < 0x80) {
            for (SortItem& item : items) {
                std::uint64_t word = 0;
                std::memcpy(&word, item.units, std::min<std::uint32_t>(item.length, 8));
                item.prefix = __builtin_bswap64(word);
            }
            SortItems(items, ascending, CompareKeys<char>);
        } else {
            std::vector<icu::UnicodeString> folded;  // the keys of non-ASCII texts
            folded.reserve(n);
            for (unsigned int i = 0; i < n; ++i) {
                SortItem& item = items[i];
                folded.emplace_back(*PlainText(values[i]->GetReferenceDeep()));
                folded.back().foldCase(U_FOLD_CASE_DEFAULT);
                item.units = folded.back().getBuffer();
                item.length = static_cast<std::uint32_t>(folded.back().length());
                item.prefix = PackPrefix(folded.back().getBuffer(), item.length);
            }
            SortItems(items, ascending, CompareKeys<char16_t>);
        }
    }
    // The handles move without their counts changing.
    for (unsigned int i = 0; i < n; ++i) (*list)[i].Take();
    for (unsigned int i = 0; i < n; ++i) (*list)[i].Adopt(values[items[i].index]);
    return true;
}

}  // namespace

int array_size(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    if (Variant* result = MemberResult(s)) result->SetInt64(SizeOf(self));
    return 0;
}

int array_get(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag array->get requires one parameter");
    long long const p = param->GetInt64();
    if (p < 1) {
        icu::UnicodeString message(u"Invalid parameter was passed to array->get. Could not convert '");
        message.append(param->GetString(s)).append(u"' to an integer greater than zero");
        return MemberFail(s, message);
    }
    if (p > static_cast<long long>(SizeOf(self))) {
        icu::UnicodeString message(u"Invalid parameter was passed to array->get. The specified index '");
        message.append(param->GetString(s)).append(u"' was greater than the array size");
        return MemberFail(s, message);
    }
    Variant* element = Element(s, ReadList(self), static_cast<unsigned int>(p - 1));
    if (Variant* result = MemberResult(s)) result->SetReference(element);
    return 0;
}

int array_insert(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    unsigned int const count = MemberParamCount(s);
    if (count == 0) return 0;
    if (count > 2) return MemberFail(s, u"array->insert requires at least one parameter");
    // The array shares the parameter value itself.
    var_ref_t_ value(MemberParam(s, 0));
    var_list_t_* list = WriteList(self);
    if (!list) return kErrFrozen;
    unsigned int position = list->size();
    if (count == 2) {
        auto const index =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(MemberParam(s, 1)->GetInt64()) - 1u);
        if (index >= 0 && static_cast<unsigned int>(index) < list->size())
            position = static_cast<unsigned int>(index);
    }
    list->insert(s, position, value);
    value.Remove(s);
    return 0;
}

int array_remove(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    if (SizeOf(self) == 0) return 0;
    Variant* param = MemberParam(s, 0);
    // Read before the array is touched: reading the parameter may run script code.
    long long const p = param ? param->GetInt64() : 0;
    var_list_t_* list = WriteList(self);
    if (!list) return kErrFrozen;
    if (list->empty()) return 0;
    if (!param) {
        list->pop_back(s);
        return 0;
    }
    auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(p) - 1u);
    if (index < 0) index = 0;
    if (static_cast<unsigned int>(index) >= list->size()) index = static_cast<std::int32_t>(list->size() - 1);
    list->erase(s, static_cast<unsigned int>(index));
    return 0;
}

int array_sort(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* param = MemberParam(s, 0);
    bool const ascending = !param || param->GetBool();
    var_list_t_* list = WriteList(self);
    if (!list) return kErrFrozen;
    if (list->size() < 2) return 0;
    if (SortPlain(list, ascending)) return 0;
    // The snapshot holds every element, so the comparisons cannot free one under the sort.
    var_list_t_ snapshot;
    snapshot.reserve(s, list->size());
    std::vector<Variant*> items;
    items.reserve(list->size());
    for (unsigned int i = 0; i < list->size(); ++i) {
        items.push_back(Element(s, list, i));
        snapshot.push_back(s, (*list)[i]);
    }
    bool const sorted = MergeSort(s, items, ascending);
    // The comparisons may have replaced the array or frozen it; the sorted order goes only into an
    // array that is still there.
    list = sorted ? WriteList(self) : nullptr;
    if (list) {
        list->clear(s);
        for (Variant* item : items) list->push_back(s, var_ref_t_(item));
    }
    snapshot.clear(s);
    if (!sorted) return 0;  // the failed comparison fails the call
    return list ? 0 : kErrFrozen;
}

int array_removeall(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* param = MemberParam(s, 0);
    var_list_t_* list = WriteList(self);
    if (!list) return kErrFrozen;
    if (!param) {
        list->clear(s);
        return 0;
    }
    var_ref_t_ wanted(param);
    for (unsigned int i = 0;;) {
        // The comparison may run script code that changes the array: every step looks again.
        list = WriteList(self);
        if (!list || i >= list->size()) break;
        var_ref_t_ element(Element(s, list, i));
        bool const equal = wanted->OpEquals(s, *element);
        if (s->flags.load() & (kExecFailed | kExecAborted)) break;
        list = WriteList(self);
        if (!list || i >= list->size()) break;
        if (equal && (*list)[i].Get() == element.Get())
            list->erase(s, i);
        else
            ++i;
        element.Remove(s);
    }
    wanted.Remove(s);
    return 0;
}

int array_merge(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    unsigned int const count = MemberParamCount(s);
    if (count == 0) return MemberFail(s, u"The tag array->merge requires at least one parameter.");
    Variant* source = MemberParam(s, 0)->GetReferenceDeep();
    if (source->type != kArrayType)
        return MemberFail(s, u"The tag array->merge requires the first parameter to be an array.");
    // Read every number before the arrays are touched.
    auto const number = [&](unsigned int i) {
        return static_cast<std::uint32_t>(MemberParam(s, i)->GetInt64());
    };
    std::uint32_t const position = count > 1 ? number(1) - 1u : 0;
    std::uint32_t const start = count > 2 ? number(2) - 1u : 0;
    std::uint32_t const asked = count > 3 ? number(3) : 0;
    var_ref_t_ held(source);
    var_list_t_* list = WriteList(self);
    var_list_t_ const* from = ReadList(source);
    if (!list) {
        held.Remove(s);
        return kErrFrozen;
    }
    if (!from) {
        held.Remove(s);
        return 0;
    }
    if (count == 1) {
        list->merge(s, *from);
    } else {
        std::uint32_t const at = position >= list->size() ? list->size() : position;
        if (start < from->size()) {
            std::uint32_t const rest = from->size() - start;
            std::uint32_t const n = count > 3 && asked < rest ? asked : rest;
            list->merge(s, *from, at, start, n);
        }
    }
    held.Remove(s);
    return 0;
}

int array_find(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    var_list_t_* found = MemberResultArray(s);
    if (found) found->reserve(s, SizeOf(self));
    EachEqual(s, self, [&](unsigned int, var_ref_t_& element) { found->push_back(s, element); });
    return 0;
}

int array_last(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* result = MemberResult(s);
    unsigned int const n = SizeOf(self);
    if (result && n > 0) result->SetReference(Element(s, ReadList(self), n - 1));
    return 0;
}

int array_join(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* result = MemberResult(s);
    if (!result) return 0;
    var_ref_t_ separator;
    if (Variant* param = MemberParam(s, 0))
        separator.Set(param, s);
    else
        separator.Set(NewVariant(s), s);
    for (unsigned int i = 0;; ++i) {
        var_list_t_ const* list = ReadList(self);
        if (!list || i >= list->size()) break;
        var_ref_t_ element(Element(s, list, i));
        if (i > 0) result->OpPlusEq(s, *separator);
        result->OpPlusEq(s, *element);
        element.Remove(s);
        if (s->flags.load() & (kExecFailed | kExecAborted)) break;
    }
    separator.Remove(s);
    return 0;
}

int array_findindex(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    var_list_t_* found = MemberResultArray(s);
    EachEqual(s, self, [&](unsigned int i, var_ref_t_&) { AppendNew(s, found)->SetInt64(i + 1LL); });
    return 0;
}

int array_reserve(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag array->reserve requires at least one parameter.");
    long long const asked = param->GetInt64();
    var_list_t_* list = WriteList(self);
    if (!list) return kErrFrozen;
    if (asked > 0)
        list->reserve(s, asked > kLargestReserve ? kLargestReserve : static_cast<unsigned int>(asked));
    return 0;
}

int array_foreach(void* token, int) {
    OPExecState* s = State(token);
    Variant* self = MemberSelf(s, kArrayType);
    Variant* param = MemberParam(s, 0);
    if (!param) return 0;
    var_ref_t_ callee(param);
    var_ref_t_ slotArray;
    slotArray.Set(NewParamArray(s), s);
    var_list_t_* slots = slotArray->GetArray();
    slots->push_back(s, var_ref_t_());
    var_ref_t_ result;
    result.Set(NewVariant(s), s);
    int code = 0;
    for (unsigned int i = 0;; ++i) {
        var_list_t_ const* list = ReadList(self);
        if (!list || i >= list->size()) break;
        // The slot shares the element, so the called tag can change it.
        (*slots)[0].Set(Element(s, list, i), s);
        bool failed = false;
        {
            TExecState child(s);
            child.name = u"array->foreach";
            child.params = slotArray.Get();
            child.returnValue = result.Get();
            OPInvokeInstance(&child, callee.Get(), true, 0);
            failed = (child.flags.load() & kExecFailed) != 0;
        }
        if (failed) {
            code = s->session ? s->session->GetResultCode() : kErrFailed;
            break;
        }
        if (s->WasHalted() || !result->GetBool()) break;
        result->Init();
    }
    result.Remove(s);
    slotArray.Remove(s);
    callee.Remove(s);
    return code;
}

void Ops_Array::AddMembers(var_hash_map_t_& table) {
    static constexpr struct {
        UChar const* name;
        int (*function)(void*, int);
    } kMembers[] = {
        {u"size", array_size},           {u"get", array_get},
        {u"insert", array_insert},       {u"remove", array_remove},
        {u"sort", array_sort},           {u"removeall", array_removeall},
        {u"merge", array_merge},         {u"find", array_find},
        {u"last", array_last},           {u"join", array_join},
        {u"findindex", array_findindex}, {u"reserve", array_reserve},
        {u"foreach", array_foreach},
    };
    for (auto const& m : kMembers) AddNativeMember(table, icu::UnicodeString(m.name), m.function);
}

}  // namespace orvik
