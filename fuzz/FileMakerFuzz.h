// Feeds arbitrary bytes, as a FileMaker server's answer, to both connectors' readers: the
// web-companion interface's raw answers (as they are and mapped from Mac Roman, for a search and for
// an image) and the XML interface's record answer, its layout answer over the fields read, and its
// name lists. Checks what they promise: a raw answer read with 0 fills a result set whose column
// lists all have one entry per field and whose every row has one column per field and one record id;
// an XML answer read with 0 gives no row more columns than fields. Nothing is read outside the input
// (the sanitizers watch) and no count in it makes a reader allocate for more than the input holds
// (libFuzzer's malloc limit watches). Any violation aborts. Shared by the libFuzzer target and the
// corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "modules/filemaker/RawResponse.h"
#include "modules/filemaker/XMLSupport.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"

namespace orvik::fuzz {

inline void RequireFileMaker(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "FileMaker answer reader invariant violated: %s\n", what);
        std::abort();
    }
}

inline void CheckRawResult(WebOutputParams const& out) {
    std::size_t const fields = out.fFieldNames.size();
    RequireFileMaker(out.fRepeats.size() == fields && out.fNullsOK.size() == fields &&
                         out.fDefaultTypes.size() == fields && out.fValueLists.size() == fields,
                     "one descriptor of each kind per field");
    RequireFileMaker(out.fRecordIDs.size() == out.fRows.size(), "one record id per row");
    RequireFileMaker(out.fRows.empty() || out.fRepeatSizes.size() == fields, "one repeat size per field");
    for (ResultRow const& row : out.fRows)
        RequireFileMaker(static_cast<std::size_t>(row.GetNumColumns()) == fields,
                         "one column per field in every row");
}

inline void CheckXMLResult(WebOutputParams const& out) {
    std::size_t const fields = out.fFieldNames.size();
    RequireFileMaker(out.fRepeats.size() == fields && out.fRepeatSizes.size() == fields &&
                         out.fNullsOK.size() == fields && out.fDefaultTypes.size() == fields,
                     "one descriptor of each kind per field");
    for (ResultRow const& row : out.fRows)
        RequireFileMaker(static_cast<std::size_t>(row.GetNumColumns()) <= fields,
                         "no row has more columns than fields");
    for (std::int32_t size : out.fRepeatSizes) RequireFileMaker(size >= 0, "repeat sizes are counts");
}

inline void CheckFileMakerAnswers(std::uint8_t const* data, std::size_t size) {
    static bool const ready = [] {
        osInitOSError();
        filemaker::XMLSupport::Initialize();
        // The parser's complaints about the inputs would only fill the console.
        for (auto level : {SiteSettings::kLogCritical, SiteSettings::kLogWarning, SiteSettings::kLogDetail})
            GetSiteSettings(nullptr)->Set(level, 0);
        return true;
    }();
    (void)ready;
    TExecState state(nullptr);
    StSessionInfo session(nullptr);
    session->SetToRoot();
    state.session = session.Get();
    CharBuffer const answer(reinterpret_cast<char const*>(data), static_cast<int>(size));

    for (bool convert : {false, true}) {
        WebOutputParams out;
        if (filemaker::ParseIncomingResponse(&state, answer, convert, kActionSearch, out) == 0)
            CheckRawResult(out);
    }
    {
        WebOutputParams out;
        int const code = filemaker::ParseIncomingResponse(&state, answer, false, kActionImage, out);
        RequireFileMaker(code != 0 || out.fPictBufferSize <= static_cast<std::int32_t>(size),
                         "an image holds no more than the answer");
    }
    {
        WebOutputParams out;
        if (filemaker::XMLSupport::ParseFMPXMLRESULT(&state, answer, out) == 0) CheckXMLResult(out);
        std::size_t const lists = out.fValueLists.size();
        filemaker::XMLSupport::GetLayoutInfo(&state, answer, out);
        RequireFileMaker(
            out.fValueLists.size() == lists || out.fValueLists.size() == lists + out.fFieldNames.size(),
            "one value list per field read");
    }
    filemaker::XMLSupport::AddDataSourceResult(&state, answer);
    state.session = nullptr;
}

}  // namespace orvik::fuzz
