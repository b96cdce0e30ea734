/*
 * Compiles page text into a code value, interprets it under a child of the runner's root state,
 * and copies output, result code, message and any thrown error into a PageResult. The session and
 * root state live as long as the runner, so registered tags and page variables carry over from one
 * run to the next. Tags therefore have to be added before the page that calls them is run. The
 * table runner avoids any carry-over by making a new runner for each case.
 */
#include "runtime/support/RunPage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "runtime/OPExecute.h"
#include "runtime/OPRuntimeException.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::test {

PageRunner::PageRunner() {
    OrvikPage::Initialize();
    fSession->SetToRoot();
    fRoot.session = fSession.Get();
}

PageRunner::~PageRunner() {
    // The root state is destroyed before the session, being declared after it; with the pointer
    // cleared it goes without referring to one.
    fRoot.session = nullptr;
}

PageResult PageRunner::Run(std::string const& text, char const* name) {
    PageResult r;
    var_ref_t_ page;
    page.Set(NewVariant(&fRoot), &fRoot);
    page->SetType(kCodeType, &fRoot);
    var_code_t_* code = page->GetCode();
    // The compiler writes into these buffers and lists through the pointers passed below, so they
    // must be in place before it is called.
    code->SetCode(new CharBuffer());
    code->constants = new var_list_t_();
    code->debugOffsets = new CharBuffer();
    code->SetHandlers(new std::list<handler_rec_t>());
    {
        OrvikPage compiler;
        // Borrows the caller's text, from offset 0 over its full size, without copying it.
        PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
        // The answer is recorded but does not stop the run: whatever bytes were built are still
        // executed. A test that expects a clean compile has to check it.
        r.compile =
            compiler.BuildByteStream(code->GetByteCode(), code->debugOffsets, code->constants, code->handlers,
                                     name, source, fSession.Get(), OrvikPage::kFlagDebug);
        // Copied out here because the compiler is gone at the end of this block.
        r.errors = compiler.GetErrorText();
    }
    var_ref_t_ output;
    output.Set(NewVariant(&fRoot), &fRoot);
    output->SetType(kStringType, &fRoot);
    OPDocumentRec* doc = nullptr;
    icu::UnicodeString pageName = icu::UnicodeString::fromUTF8(name);
    if (fWithDocument) {
        doc = new OPDocumentRec();
        doc->SetName(name);
        doc->SetSource(new CharBuffer(text.c_str(), static_cast<int>(text.size())));
    }
    {
        TExecState state(&fRoot);
        state.session = fSession.Get();
        // Points into pageName's own buffer, which is why that string is declared outside this
        // block and outlives the state.
        state.name = pageName.getTerminatedBuffer();
        state.document = doc;
        state.errorLevel = fErrorLevel;
        state.code = reinterpret_cast<unsigned char const*>(code->GetByteCode()->Data());
        state.end = static_cast<unsigned int>(code->GetByteCode()->Length());
        state.constants = code->constants;
        state.handlers = code->handlers;
        state.output = output.Get();
        state.codeValue = page.Get();
        try {
            OPExecuteBytes(&state);
        } catch (osException const& e) {
            // A runtime error is turned into data, so a test can examine it and the output written
            // before it is still collected.
            r.threw = true;
            r.thrown = e.Message();
            r.thrownCode = e.Code();
        }
        // Read inside the block, after a normal end and a thrown error alike, since the state does
        // not survive it.
        r.flags = state.flags.load();
    }
    // Dropped only once the state that pointed to the document is gone.
    if (doc) doc->RemoveRef();
    r.output = Utf8(icu::UnicodeString(output->GetString(&fRoot)));
    r.code = fSession->GetResultCode();
    r.message = Utf8(icu::UnicodeString(fSession->GetResultMessage()));
    return r;
}

Variant* PageRunner::AddNative(char16_t const* name, var_code_t_::TagFunction fn, unsigned int flags) {
    // Creates the entry if it is missing, so adding a name again reuses the same value and sets
    // its code anew.
    Variant* tag = (*fSession->GetTagRegistry()->GetMap())[name].AssureVar(&fRoot);
    tag->SetType(kCodeType, &fRoot);
    tag->GetCode()->SetCode(fn);
    tag->GetCode()->flags = flags | var_code_t_::kCodeNoExecuteCheck;
    return tag;
}

Variant* PageRunner::AddCompiled(char16_t const* name, std::string const& body, unsigned int flags,
                                 std::string const& params) {
    Variant* tag = (*fSession->GetTagRegistry()->GetMap())[name].AssureVar(&fRoot);
    tag->SetType(kCodeType, &fRoot);
    var_code_t_* code = tag->GetCode();
    code->Compile(fSession.Get(), body.c_str(), static_cast<int>(body.size()), "tag");
    code->flags = flags | var_code_t_::kCodeNoExecuteCheck;
    std::size_t at = 0;
    // Splits at commas without trimming, so a space after a comma would become part of the name.
    // "name -required,count" gives "name" cut at offset 4 and required, then "count" from offset
    // 15 and optional.
    while (at < params.size()) {
        std::size_t comma = params.find(',', at);
        std::string item = params.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool required = false;
        if (std::size_t dash = item.find(" -required"); dash != std::string::npos) {
            required = true;
            item.resize(dash);
        }
        icu::UnicodeString wide = icu::UnicodeString::fromUTF8(item);
        code->AddParamName(wide.getTerminatedBuffer(), required, nullptr);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return tag;
}

std::string PageRunner::Var(char16_t const* name) {
    FoundVar const v = fSession->FindVarDeep(icu::UnicodeString(name));
    return v ? Utf8(icu::UnicodeString(v->GetString(&fRoot))) : "<none>";
}

void RunTable(std::vector<PageCase> const& cases) {
    for (PageCase const& c : cases) {
        PageRunner run;
        PageResult r = run.Run(c.page);
        // The checks do not stop the loop, so one failing page still lets the remaining cases run.
        EXPECT_EQ(r.compile, 0) << c.page << r.errors;
        EXPECT_FALSE(r.threw) << c.page << ": " << r.thrown;
        EXPECT_EQ(r.output, c.output) << c.page;
        EXPECT_EQ(r.code, 0) << c.page << ": " << r.message;
    }
}

}  // namespace orvik::test
