// The action keywords through the two roads that reach them, the request's form text
// (HandleURLEncoded) and an action tag's parameters (ProcessKeywordParams), with the command map the
// master list fills: what each name and value word does to the action's parameter set.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compiler/support/PageSite.h"
#include "records/WebInputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/OrvikRequest.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

// Each case feeds form text or tag parameters to a new request and compares one line of text built
// from the request's database input parameters. Small helpers turn texts, codes, script lists and
// field lists into strings, and Describe joins the parts that differ from the defaults in a fixed
// order, so an expected string also asserts that nothing else it looks at has changed. The fixture
// provides the site and the page path that relative response pages are resolved against. The last
// test drives the same path from two threads sharing one site. Null fields and fields without data
// read as empty text.
std::string Text(CharBuffer const* field) {
    return field && field->Data() ? std::string(field->Data(), static_cast<std::size_t>(field->Length()))
                                  : "";
}

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Unpacks the code into four characters, high byte first: shift 24 gives the first one and shift 0
// the last. Padding is kept, which is why the logical operator is expected as "OR" followed by two
// blanks.
std::string Code(std::uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((code >> shift) & 0xFF);
    return out;
}

// Keeps the list's order and puts "!" after a script whose flag is set. In the cases below those
// are the ones named with .back, so "pre=A,B,C!" says that C alone carries the flag.
std::string Scripts(ScriptList const& list) {
    std::string out;
    for (auto const& script : list) {
        if (!out.empty()) out += ',';
        out += Text(&script.first);
        if (script.second) out += '!';
    }
    return out;
}

// Writes each pair as name=value/operator. An empty name leaves nothing before the equals sign, so
// the key field that -recid=7 adds reads "=7/bgwt", and with its word in front "keys==7/bgwt". A
// pair without a value keeps the equals sign and the slash.
std::string Fields(FieldPairList const& list) {
    std::string out;
    for (name_value_pair const& field : list) {
        if (!out.empty()) out += ',';
        out += Utf8(field.name) + "=";
        if (Variant const* value = field.value.Get()) out += Utf8(*value->GetStringT(nullptr));
        out += "/" + Code(field.op);
    }
    return out;
}

// The fields of the set that differ from a new set's, as "name=value" words (texts: when not empty).
std::string Describe(WebInputParams const& p) {
    std::vector<std::string> words;
    auto add = [&](char const* name, std::string const& value) {
        words.push_back(std::string(name) + "=" + value);
    };
    // The constants compared against here and below must match what a new set holds: no action,
    // kLogicalAnd, record -1, skip 0 and a maximum of 50. Should a default change, the untouched
    // set would gain a word and every expected string would be off.
    if (p.fAction != kActionNothing) add("action", std::to_string(p.fAction));
    if (p.fLogicalOp != kLogicalAnd) add("op", Code(p.fLogicalOp));
    // Null and empty fields are both left out, so a field that was emptied looks like one never
    // set. That is how "-DataSource=a" followed by "-database=" comes to show no db word.
    auto text = [&](char const* name, CharBuffer const* field) {
        if (!Text(field).empty()) add(name, Text(field));
    };
    text("db", p.fDBName);
    text("table", p.fTableName);
    text("schema", p.fSchemaName);
    // User and password are tested for presence, not for text, because an empty password that was
    // given has to stay visible: "-clientusername=c&-password=" is expected as "user=c pass=".
    if (p.HasLocalUserName()) add("user", Text(p.fUserName));
    if (p.fPassword) add("pass", Text(p.fPassword));
    text("token", p.fToken);
    std::string tokens;
    // Token names that differ only in case share one entry, which keeps the first spelling and
    // takes the last value: color=red and then COLOR=blue is expected as color:blue.
    for (auto const& token : p.fTokens)
        tokens += (tokens.empty() ? "" : ",") + Text(&token.first) + ":" + Text(&token.second);
    if (!tokens.empty()) add("tokens", tokens);
    // The random marker is a value of the same field, so it has to be tested first, or it would be
    // printed as a plain record number.
    if (p.fRecordID == kRandomRecordID)
        add("recid", "any");
    else if (p.fRecordID != -1)
        add("recid", std::to_string(p.fRecordID));
    if (p.fSkipRecords != 0) add("skip", std::to_string(p.fSkipRecords));
    // A maximum of -1, which ALL gives, and one of 0, which a word that is no number gives, both
    // differ from 50 and are shown.
    if (p.fMaxRecords != 50) add("max", std::to_string(p.fMaxRecords));
    if (!p.fKeyFields.empty()) add("keys", Fields(p.fKeyFields));
    if (p.fSQLStatement.Length() > 0) add("sql", Text(&p.fSQLStatement));
    if (!p.fSearchFields.empty()) add("search", Fields(p.fSearchFields));
    std::string returned;
    for (auto const& field : p.fReturnFields) returned += (returned.empty() ? "" : ",") + Utf8(field);
    // The list is tested and not the joined text, so a list holding only an empty name would still
    // show up, as "return=".
    if (!p.fReturnFields.empty()) add("return", returned);
    std::string sorted;
    // The order is printed as its number. The cases expect 0 for ascending, 1 for descending and 4
    // for custom, and a sort column called "unsorted" leaves an empty name, hence "a:1,:4".
    for (auto const& field : p.fSortFields)
        sorted += (sorted.empty() ? "" : ",") + Utf8(field.first) + ":" + std::to_string(field.second);
    if (!p.fSortFields.empty()) add("sort", sorted);
    if (!p.fPreScripts.empty()) add("pre", Scripts(p.fPreScripts));
    if (!p.fPostScripts.empty()) add("post", Scripts(p.fPostScripts));
    if (!p.fPreSortScripts.empty()) add("presort", Scripts(p.fPreSortScripts));
    struct Page {
        char const* name;
        CharBuffer* WebInputParams::*field;
    };
    // Pointers to members let one loop read all the page fields. The order of the rows is the
    // order of the words in the expected strings, so moving a row breaks the cases that set
    // several pages.
    static constexpr Page kPages[] = {
        {"response", &WebInputParams::fResponseFile},
        {"delete", &WebInputParams::fDeleteResponseFile},
        {"duplicate", &WebInputParams::fDuplicateResponseFile},
        {"addpage", &WebInputParams::fAddResponseFile},
        {"updatepage", &WebInputParams::fUpdateResponseFile},
        {"noresults", &WebInputParams::fNoResultsErrorFile},
        {"adderror", &WebInputParams::fAddErrorFile},
        {"updateerror", &WebInputParams::fUpdateErrorFile},
        {"reqfield", &WebInputParams::fReqFieldMissingErrorFile},
        {"security", &WebInputParams::fSecurityErrorFile},
        {"anyerror", &WebInputParams::fAnyErrorFile},
    };
    for (Page const& page : kPages) text(page.name, p.*page.field);
    std::string out;
    for (std::string const& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

class CommandTagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fSite = test::TagSite();
        // The folder of this path is what a relative page is put under: done.orvik becomes
        // /shop/done.orvik, while /n2 stays as given.
        test::PageSiteRoot::SetPagePath("/shop/cart.orvik");
    }
    void TearDown() override {
        // The path is set through a static function and would otherwise still hold in later tests.
        // Classic mode is turned on by one test only, but resetting it here covers whichever test
        // ran.
        test::PageSiteRoot::SetPagePath("");
        GetSiteSettings(nullptr)->Set(SiteSettings::kClassicMode, 0);
    }

    // What the form text does to a new request's action.
    std::string FromForm(std::string const& text) {
        // A request per call keeps the keywords of one case out of the next, and gives Describe a
        // set that starts from the defaults.
        test::PageRequest request(fSite);
        HandleURLEncoded(nullptr, request.Session(), text.data(), static_cast<int>(text.size()), "UTF-8");
        return Describe(*request.Session()->GetInputParams(nullptr)->GetDBInput());
    }

    test::PageSiteRoot fRoot;
    SessionInfo* fSite = nullptr;
};

struct FormCase {
    char const* form;
    char const* expected;
};

TEST_F(CommandTagsTest, FormKeywordsSetTheAction) {
    // Unknown words do not all act alike: -logicaloperator=xor leaves the earlier OR in place,
    // while -sortorder=bogus turns descending back to 0. Numbers are read as far as their digits
    // go, so 12rows gives 12 and 43abc gives record 43, though the key field keeps the whole text
    // "43abc". A sort order applies to the sort field given before it, and without one it leaves
    // no trace.
    FormCase const cases[] = {
        {"-database=people&-layout=staff&-schema=s", "db=people table=staff schema=s"},
        {"-DataSource=a&-TABLE=t&-database=", "table=t"},
        {"-skiprecords=5&-maxrecords=ALL", "skip=5 max=-1"},
        {"-skiprows=x&-maxrows=abc", "max=0"},
        {"-maxrecords=12rows&-skiprecords=-3", "skip=-3 max=12"},
        {"-search", "action=1"},
        {"-findall", "action=2"},
        {"-add", "action=3"},
        {"-update", "action=5"},
        {"-delete", "action=6"},
        {"-show", "action=7"},
        {"-duplicate", "action=9"},
        {"-scripts", "action=10"},
        {"-image", "action=11"},
        {"-moduleadmin", "action=14"},
        {"-add&-nothing", ""},
        {"-random", "action=1 recid=any"},
        {"-random&-recid=7", "action=1 recid=7 keys==7/bgwt"},
        {"-sql=SELECT+1&-sql=", "action=15 sql=SELECT 1"},
        // Through the part before the first ".": no action name matches, so no action.
        {"-add&-search.x", ""},
        {"-logicalop=or", "op=OR  "},
        {"-logicalop=OR&-logicaloperator=xor", "op=OR  "},
        {"-operatorlogical=or&-oplogical=And", ""},
        {"-operatorbegin=or&-field=1&-opend", "search=opbegin=or/bgwt,-field=1/bgwt,opend=/bgwt"},
        {"-token=x&-token.color=red&-token.COLOR=blue&-token.=y&-token.size=2",
         "token=x tokens=color:blue,size:2"},
        {"-returnfield=a&-returncolumn=b", "return=a,b"},
        {"-sortfield=a&-sortorder=descend&-sortcolumn=unsorted&-sortorder=CUSTOM", "sort=a:1,:4"},
        {"-sortorder=descend", ""},
        {"-sortfield=a&-sortorder=descending&-sortorder=bogus&-sortfield=b&-sortorder=ascend",
         "sort=a:0,b:0"},
        {"-username=u&-clientpassword=p", "user=u pass=p"},
        {"-clientusername=c&-password=", "user=c pass="},
        {"-fmscriptpre=A&-doscript.pre=B&-doscript.pre.back=C&-fmscript=D&-fmscriptpost=E&-doscript.post=F"
         "&-doscript=G&-doscript.post.back=H&-doscript.back=I&-fmscriptpresort=J&-doscript.presort=K"
         "&-doscript.presort.back=L&-fmscript.x=M&-doscript.other=N",
         "pre=A,B,C! post=D,E,F,G,H!,I! presort=J,K,L!"},
        {"-recid=42&-recordid=43abc", "recid=43 keys==43abc/bgwt"},
        {"-nosuchkeyword=1", "search=-nosuchkeyword=1/bgwt"},
        {"-upload.realname=x", ""},
    };
    for (FormCase const& c : cases) EXPECT_EQ(FromForm(c.form), c.expected) << c.form;
}

TEST_F(CommandTagsTest, ResponsePagesAreQualifiedAgainstThePagesFolder) {
    // Where several keywords name the same page the last one wins, and this holds for the group
    // keywords too: -responseanyerror=sub/e at the end replaces what the single error keywords set
    // before it. The group -responseany reaches the five reply pages and -anyerror the six error
    // pages. The word [nohtml] is kept as it is and not put under /shop.
    FormCase const cases[] = {
        {"-response=done.orvik", "response=/shop/done.orvik"},
        {"-responsedelete=d.orvik&-deletereply=e.orvik&-deleteresponse=f.orvik", "delete=/shop/f.orvik"},
        {"-responsenoresultserror=n&-noresultserror=/n2", "noresults=/n2"},
        {"-responsereqfieldmissingerror=a&-responsereqcolumnmissingerror=b&-"
         "responserequiredfieldmissingerror=c"
         "&-responserequiredcolumnmissingerror=d&-requiredfieldmissingerror=e&-requiredcolumnmissingerror=f",
         "reqfield=/shop/f"},
        {"-reqfieldmissingerror=/r.orvik", "reqfield=/r.orvik"},
        {"-responseduplicate=a&-duplicateresponse=b", "duplicate=/shop/b"},
        {"-responseadd=a&-addresponse=b", "addpage=/shop/b"},
        {"-responseupdate=a&-updateresponse=b", "updatepage=/shop/b"},
        {"-responsesecurityerror=a&-securityerror=b", "security=/shop/b"},
        {"-responseany=x.orvik",
         "response=/shop/x.orvik delete=/shop/x.orvik duplicate=/shop/x.orvik addpage=/shop/x.orvik "
         "updatepage=/shop/x.orvik"},
        {"-anyresponse=[nohtml]",
         "response=[nohtml] delete=[nohtml] duplicate=[nohtml] addpage=[nohtml] updatepage=[nohtml]"},
        {"-adderror=/e.orvik",
         "noresults=/e.orvik adderror=/e.orvik updateerror=/e.orvik reqfield=/e.orvik security=/e.orvik "
         "anyerror=/e.orvik"},
        {"-responseadderror=a&-updateerror=b&-responseupdateerror=c&-anyerror=d&-responseanyerror=sub/e",
         "noresults=/shop/sub/e adderror=/shop/sub/e updateerror=/shop/sub/e reqfield=/shop/sub/e "
         "security=/shop/sub/e anyerror=/shop/sub/e"},
        // The value is decoded once more by the keyword; a value of blanks names nothing.
        {"-response=my%2520page.orvik", "response=/shop/my page.orvik"},
        {"-responseadd=%2520&-response=", ""},
        {"-response.x=y.orvik",
         "noresults=/shop/y.orvik adderror=/shop/y.orvik updateerror=/shop/y.orvik "
         "reqfield=/shop/y.orvik security=/shop/y.orvik anyerror=/shop/y.orvik"},
    };
    for (FormCase const& c : cases) EXPECT_EQ(FromForm(c.form), c.expected) << c.form;

    // In classic mode the page keywords leave no mark on the set while -table still works, so only
    // the table is expected.
    GetSiteSettings(nullptr)->Set(SiteSettings::kClassicMode, -1);
    EXPECT_EQ(FromForm("-response=a.orvik&-anyerror=b.orvik&-table=t"), "table=t");
}

TEST_F(CommandTagsTest, ActionParametersReachTheSameTags) {
    test::PageRequest request(fSite);
    OPExecState* state = &request.State();
    // A null value makes a pair with no second part, which is how -Search is passed as a keyword
    // without a value.
    auto pair = [&](char16_t const* name, char16_t const* value) {
        Variant* p = NewVariant(state);
        p->SetPair(state, Variant::_NewUChars(name, -1), value ? Variant::_NewUChars(value, -1) : nullptr);
        return p;
    };
    var_ref_t_ params(NewParamArray(state));
    // An array inside the parameters has its own pairs read as keywords. Their order matters,
    // since descending has to follow the field it applies to in order to give b:1.
    var_ref_t_ grouped(NewParamArray(state));
    grouped->GetArray()->push_back(state, var_ref_t_(pair(u"-sortfield", u"b")));
    grouped->GetArray()->push_back(state, var_ref_t_(pair(u"-sortorder", u"descending")));
    for (Variant* p : {pair(u"-Table", u"t"), pair(u"-token.Name", u"v"), pair(u"-doscript.pre.back", u"S"),
                       pair(u"-Search", nullptr), pair(u"field", u"x"), grouped.Get()})
        params->GetArray()->push_back(state, var_ref_t_(p));
    // A plain text naming a keyword is one too.
    params->GetArray()->push_back(state, var_ref_t_(Variant::_NewUChars(u"-maxrecords", -1)));

    ProcessKeywordParams(params->GetArray(), request.Session(), true);
    // The bare text -maxrecords has no value, so the maximum drops from 50 to 0. The name "field"
    // has no leading dash and becomes a search field.
    EXPECT_EQ(Describe(*request.Session()->GetInputParams(nullptr)->GetDBInput()),
              "action=1 table=t tokens=Name:v max=0 search=field=x/bgwt sort=b:1 pre=S!");
    // Both arrays are let go by hand while the request that owns the state passed here still
    // exists.
    params.Remove(state);
    grouped.Remove(state);
}

// The command tags are shared by every request: two requests sorting at once keep their own orders.
TEST_F(CommandTagsTest, ConcurrentSortOrdersStayApart) {
    // Both threads count into this, hence the atomic. They make no assertions themselves, so a
    // failure shows as a number of wrong rounds out of 400.
    std::atomic<int> wrong{0};
    auto run = [&](char const* form, char const* expected) {
        // Each thread has an execution state of its own, pointed at the current round's request
        // before the form is handled.
        TExecState root;
        for (int i = 0; i < 200; ++i) {
            StSessionInfo request(fSite);
            request->SetToRoot();
            root.session = request.Get();
            HandleURLEncoded(nullptr, request.Get(), form, static_cast<int>(std::strlen(form)), "UTF-8");
            if (Describe(*request->GetInputParams(nullptr)->GetDBInput()) != expected) ++wrong;
            // Cleared before the request leaves the root, so the state does not keep pointing at a
            // session whose round is over.
            root.session = nullptr;
            request->RemoveFromRoot();
        }
    };
    // The two forms share no field name, so any mixing shows. The second expects only zeros, one
    // from ascending and one from a field with no order given, so a 1 or 4 there would have come
    // from the first.
    std::thread a(run, "-sortfield=a&-sortorder=descending&-sortfield=b&-sortorder=custom", "sort=a:1,b:4");
    std::thread b(run, "-sortfield=c&-sortorder=ascending&-sortfield=d", "sort=c:0,d:0");
    // Both threads must end before the count is read, and before the locals they use by reference
    // go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik
