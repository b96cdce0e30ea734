// Free functions of the request road: decoding URL-encoded text into page parameters and the
// request's action, and the built-in reply page.
//
// Any request thread; the session and the parameter list belong to the calling thread.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class SessionInfo;
class var_list_t_;

// Parses `length` bytes of "name=value&name=value" text. Each item becomes one element of `params`
// (a pair of strings when it holds "=", its name as a string otherwise) and goes to the command tag
// its name names ("-name" or "-name.part") or, otherwise, to one default handler for the whole text,
// so search operators and required marks carry over to the items after them. Only the first "="
// separates name and value. "%XX" and "+" are decoded; texts are converted from `charset` (or from
// the character set that a "-contenttype" item names, for the next item only) and brought to NFC.
//
// Items named "-upload.*" describe files the connector saved: only its re-encoding of a multipart
// body may carry them (`uploads`); anywhere else they are dropped whole, or any visitor could name a
// file of the machine as an upload.
void HandleURLEncoded(var_list_t_* params, SessionInfo* session, char const* text, int length,
                      char const* charset, bool uploads = false);

// Replaces `page` by the built-in HTML page for `code` with the heading "An error occurred: code
// title" and the paragraph `text`.
void DoDefaultResponse(icu::UnicodeString& page, int code, UChar const* title, UChar const* text);

}  // namespace orvik
