// The server's own C++ functions beside the module interface: the built-in tags, types and data source
// call them, and so do the FileMaker connectors, whose result sets are the server's own records. They
// take the server's types, are no part of what a module outside the tree may call (capi/orvik.h), and
// the server exports only those the connectors bind to (capi/orvik-exports.list).
#pragma once

#include <cstdarg>

#include "capi/orvik.h"
#include "runtime/PagePaths.h"    // orvik_resolveIncludePath2
#include "text/opEncodingType.h"  // for orvik_getTagEncoding
#include "text/u_caseIndexOf.h"   // u_myStrFindFirst

namespace orvik {

class CharBuffer;
class SessionInfo;
class WebOutputParams;
class var_hash_key_t_;

// orvik_getVariable2W of a name the server keeps as a lasting key (var_hash_key_t_::Lasting): it is
// hashed once, and a look-up that finds nothing is remembered until the map it looked in changes.
int orvik_getVariableKey(void* token, var_hash_key_t_ const& name, Variant** out);
// The handle of parameter `index` itself (not a copy).
int orvik_getTagParam3(void* token, int index, Variant** out);
// Several keywords looked for in one walk over the running tag's parameters, each found as
// orvik_findTagParamW finds it alone: `found` tells whether a parameter matched `name`; the first that
// did gives `hasValue` and its value's text in `data` (UTF-16, pointing into the value: valid while
// it is unchanged) when it is a pair or the tag's only parameter.
struct orvik_keyword_t {
    char const* name;  // NUL-terminated UTF-8
    bool found;
    bool hasValue;
    unsigned short const* data;
    uint32_t dataSize;
};
inline constexpr int kMaxKeywords = 8;
// Parameters before `first` are passed over (a caller that knows they match none of the names).
// 0, or -9956 when the tag has no parameters or more than kMaxKeywords are asked for.
int orvik_findTagParams(void* token, orvik_keyword_t* keywords, int count, unsigned first = 0);
// Not provided by this server: always -9956, nothing written.
int orvik_getTagEncoding(void* token, opEncodingType* encoding);
int orvik_outputTagDataFV(void* token, char const* format, va_list arguments);
// orvik_outputTagData of a text whose length the caller knows (UTF-8; it ends at a NUL within it too).
int orvik_outputTagText(void* token, char const* text, std::size_t length);
// Runs the calling container's body into `output` (made an empty string first).
int orvik_runChildren2(void* token, Variant* output, SessionInfo* session);
int orvik_getSessionInfo(void* token, SessionInfo** out);
// The running tag's result value as it is (references not followed; may be null).
int orvik_getReturnValue(void* token, Variant** out);
// Normalises a path into `out` (at least strlen(path) + 1 bytes); answers `out`.
char* orvik_realPath(char const* path, char* out);
// Values to bytes for a data source: a new block (delete[]) when `owned`, else a bytes value's own
// buffer; null for an unknown character set. And bytes of a data source to a new value (from the
// token's pool, not counted).
char* handleExternalConversion(void* token, Variant* value, char const* charset, unsigned int* length,
                               bool* owned);
Variant* handleInternalConversion(void* token, char const* data, unsigned int length, char const* charset,
                                  unsigned int type);
// UTF-16 text in a character set: a new block (delete[]) with a NUL after it, or null.
char* AllocOne(unsigned short const* text, int length, char const* charset, unsigned int* outLength);
// The path forms of a request context (see orvik_resolvePath, orvik_resolveIncludePath, orvik_includeRaw).
char* orvik_resolvePath2(SessionInfo* session, char const* path, char* out);
int orvik_includeRaw2(SessionInfo* session, char const* path, CharBuffer& out);

// Empties the result of the token's action (its character set kept), as an action finds it.
int orvik_clearResult(void* token);

// Rows added one after another to the result of the token's action, each as orvik_addResultRow adds
// it: what every row needs (the request's result set, its character set, whether the rows are plain
// texts) is found once for all of them. The result's columns and character set must not change
// while it adds.
class ResultRowWriter {
public:
    explicit ResultRowWriter(void* token) noexcept;
    // As orvik_addResultRow answers.
    int Add(char const** data, uint32_t const* lengths, int count) noexcept;

private:
    int AddRow(char const** data, uint32_t const* lengths, int count);
    // Whether rows of `count` columns are plain texts, asked again only when the count changes.
    bool Plain(int count) { return count == fPlainCount ? fPlain : PlainFor(count); }
    bool PlainFor(int count);

    void* fToken;
    SessionInfo* fSession = nullptr;
    WebOutputParams* fOutput = nullptr;  // null without a request or its action's sets
    char const* fCharset = nullptr;
    unsigned char fDecoding = 0;  // the character set's TextDecoding
    bool fPlain = false;          // rows of fPlainCount columns are plain texts
    int fPlainCount = -1;
};

}  // namespace orvik
