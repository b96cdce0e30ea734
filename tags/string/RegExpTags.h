// The regular-expression tags of module "String": String_FindRegExp answers every match with its
// captured groups as an array, String_ReplaceRegExp replaces matches by a text that may name the
// groups (\0 to \9). Patterns are Perl-compatible (PCRE2).
//
// Texts go to the 16-bit library as they lie (UTF-16, `\w` and `\d` ASCII only); a subject holding a
// bytes value goes to the 8-bit library as bytes and gives bytes. Every match is bounded (match,
// depth and heap limits, a JIT stack of fixed size), so a pattern that backtracks without end fails
// the tag instead of holding the request.
//
// Threads: each thread keeps its own compiled patterns and match state; nothing is shared.
#pragma once

namespace orvik {

class TagRegistry;

// Registers String_ReplaceRegExp and String_FindRegExp, in that order, in the site being started.
void RegExpTagCAPI_Register(TagRegistry* registry);

int pcreFindFunc(void* token, int action);
int pcreReplaceFunc(void* token, int action);

}  // namespace orvik
