// The members of the string type and the three string tags without a self. Positions given by
// scripts are 1-based and counted in UTF-16 units; searches and comparisons ignore case unless a
// member takes the keyword -case.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_String {
public:
    static void AddMembers(var_hash_map_t_& table);
};

// Measuring, reading, searching and editing (Ops_StringEdit.cpp).
int string_length(void* token, int action);
int string_get(void* token, int action);
int string_append(void* token, int action);
int string_endswith(void* token, int action);
int string_beginswith(void* token, int action);
int string_contains(void* token, int action);
int string_substring(void* token, int action);
int string_find(void* token, int action);
int string_split(void* token, int action);
int string_removeleading(void* token, int action);
int string_removetrailing(void* token, int action);
int string_trim(void* token, int action);
int string_remove(void* token, int action);
int string_merge(void* token, int action);
int string_replace(void* token, int action);
int string_upperCase(void* token, int action);
int string_lowerCase(void* token, int action);
int string_wasKeyword(void* token, int action);
int string_unescape(void* token, int action);
int string_padLeading(void* token, int action);
int string_padTrailing(void* token, int action);
int string_reverse(void* token, int action);

// Character classes, case and normal form (Ops_StringChars.cpp).
int string_isUAlphabetic(void* token, int action);
int string_isULowercase(void* token, int action);
int string_isUUpperCase(void* token, int action);
int string_isUWhiteSpace(void* token, int action);
int string_getNumericValue(void* token, int action);
int string_isLower(void* token, int action);
int string_isUpper(void* token, int action);
int string_isTitle(void* token, int action);
int string_isDigit(void* token, int action);
int string_isAlnum(void* token, int action);
int string_isAlpha(void* token, int action);
int string_isSpace(void* token, int action);
int string_isWhitespace(void* token, int action);
int string_isCntrl(void* token, int action);
int string_isPrint(void* token, int action);
int string_isBase(void* token, int action);
int string_charType(void* token, int action);
int string_charDigitValue(void* token, int action);
int string_charName(void* token, int action);
int string_getISOComment(void* token, int action);
int string_toLower(void* token, int action);
int string_toUpper(void* token, int action);
int string_toTitle(void* token, int action);
int string_foldCase(void* token, int action);
int string_digit(void* token, int action);
int string_integer(void* token, int action);
int string_titleCase(void* token, int action);
int string_normalize(void* token, int action);
// Tags of the group "string", without a self.
int string_charfromname(void* token, int action);
int string_fordigit(void* token, int action);
int string_getunicodeversion(void* token, int action);

// Comparison (Ops_StringCompare.cpp): -1, 0 or 1 as self's range sorts before, with or after the
// other's; by folding, exactly with -case, or in code point order.
int string_equals(void* token, int action);
int string_compare(void* token, int action);
int string_compareCodePointOrder(void* token, int action);
int string_compare_imp(void* token, int action, bool codePointOrder);

// The general category names of u_charType's numbers 0 to 30.
char const* CharTypeName(int category);

}  // namespace orvik
