// Uploads named by form items: each upload.realname starts a map in "_uploads_", and a file name is
// kept only when the file, links followed, lies in the upload folder.
#include "tags/language/FileUploadCommandTag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "compiler/support/PageSite.h"
#include "data/FilePolicy.h"
#include "runtime/SessionInfo.h"
#include "server/OrvikRequest.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Upload items go through HandleURLEncoded, and the "_uploads_" variable is then read back as text
// to see what was kept. Every test gets two real folders, one set as the upload folder and one
// outside it, and each form runs in a new request. A refused file name is just missing from its
// map, while the other keys of that upload stay.
std::string MakeFolder(char const* prefix) {
    char const* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the name it picks over the six X characters, so it needs the string's own
    // buffer and not a copy.
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary base may itself be reached through a link. Resolving it here lets the tests
    // compare against the resolved names they expect in the maps.
    return fs::canonical(tmpl).string();
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fUploads = MakeFolder("orvik-uploads");
        fElsewhere = MakeFolder("orvik-elsewhere");
        SetUploadFolder(fUploads.c_str());
        std::ofstream(fUploads + "/up1") << "one";
        std::ofstream(fUploads + "/up2") << "two";
        // This file does exist, so the cases that point at it cannot be refused merely for naming
        // nothing.
        std::ofstream(fElsewhere + "/secret") << "not an upload";
    }
    void TearDown() override {
        // Unset before the folders are deleted, so the setting never names a folder that is gone.
        SetUploadFolder(nullptr);
        fs::remove_all(fUploads);
        fs::remove_all(fElsewhere);
    }

    // "_uploads_" after the form text, as the page sees it; `connector`: the text is the connector's
    // re-encoded multipart body, whose upload items are its own.
    std::string UploadsAfter(std::string const& form, bool connector = true) {
        test::PageRequest request(test::TagSite());
        HandleURLEncoded(nullptr, request.Session(), form.data(), static_cast<int>(form.size()), "UTF-8",
                         connector);
        FoundVar const uploads = request.Session()->FindVarDeep(icu::UnicodeString(u"_uploads_"));
        var_list_t_ const* list = uploads ? uploads->GetArray() : nullptr;
        // No list gives "none" while an empty list gives an empty string. The tests need the
        // difference: dropped items leave no variable, but connector items without a realname
        // leave an empty list.
        if (!list) return "none";
        // One line per upload, its keys in order.
        std::string out;
        for (var_ref_t_ const& file : *list) {
            // The ordered map sorts the keys, so the text does not depend on the order in which
            // the hash map yields them.
            std::map<std::string, std::string> keys;
            if (var_hash_map_t_ const* map = file.Get() ? file.Get()->GetMap() : nullptr)
                for (auto const& [key, value] : *map) {
                    std::string k, v;
                    key.toUTF8String(k);
                    value.Get()->GetStringT(nullptr)->toUTF8String(v);
                    keys[k] = v;
                }
            for (auto const& [k, v] : keys) out += k + "=" + v + " ";
            out += "|";
        }
        return out;
    }

    test::PageSiteRoot fRoot;
    std::string fUploads;
    std::string fElsewhere;
};

TEST_F(UploadTest, EachUploadBecomesOneMap) {
    // The second path leaves the folder and comes back into it through "..", and is expected in
    // its resolved form. The expected names start with "//" before the full path, and the key
    // written as NAME is stored in lower case.
    std::string const form = "-upload.realname=a.txt&-upload.name=" + fUploads +
                             "/up1&-upload.size=3&-upload.type=text/plain&-upload.fieldname=first"
                             "&-upload.realname=b.bin&-upload.NAME=" +
                             fUploads + "/../" + fs::path(fUploads).filename().string() +
                             "/up2&-upload.size=3";
    std::string const got = UploadsAfter(form);
    EXPECT_EQ(got, "upload.fieldname=first upload.name=//" + fUploads +
                       "/up1 upload.realname=a.txt upload.size=3 upload.type=text/plain |upload.name=//" +
                       fUploads + "/up2 upload.realname=b.bin upload.size=3 |");
}

TEST_F(UploadTest, FilesOutsideTheFolderAreNoUploads) {
    // The link lies in the upload folder but its target does not, so a check of the name alone
    // would let it through.
    fs::create_symlink(fElsewhere + "/secret", fUploads + "/link");
    // Each "/." adds two characters without changing the folder meant. From a shorter folder name
    // the loop stops at 1020 or 1021, and "/up1" makes it 1024 or 1025, so the path still names a
    // real upload and only its length rules it out.
    std::string longName = fUploads;
    while (longName.size() < 1020) longName += "/.";
    longName += "/up1";
    struct Case {
        std::string name;
        char const* why;
    };
    Case const cases[] = {
        {fElsewhere + "/secret", "another folder"},
        {fUploads + "/../" + fs::path(fElsewhere).filename().string() + "/secret", "climbing out"},
        {fUploads + "/link", "a link leading out"},
        {fUploads + "/missing", "no such file"},
        {fUploads, "the folder itself"},
        {fUploads + "x/up1", "a folder that only begins like it"},
        {longName, "a path longer than a path may be"},
        {"up1", "relative to somewhere else"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(UploadsAfter("-upload.realname=r&-upload.name=" + c.name), "upload.realname=r |") << c.why;
    // Items before any upload.realname describe no upload.
    EXPECT_EQ(UploadsAfter("-upload.name=" + fUploads + "/up1&-upload.size=3&-upload"), "") << "no realname";
}

TEST_F(UploadTest, UploadItemsOfAnyOtherTextAreDroppedWhole) {
    // The last item hides its dash and dot as %2D and %2E, so it can only be recognised as an
    // upload item after decoding.
    std::string const forged = "-upload.realname=f.txt&-UPLOAD.name=" + fUploads + "/up1&%2Dupload%2Esize=3";
    EXPECT_EQ(UploadsAfter(forged, false), "none");
    test::PageRequest request(test::TagSite());
    var_ref_t_ params(NewParamArray(nullptr));
    std::string const form = forged + "&kept=1";
    HandleURLEncoded(params->GetArray(), request.Session(), form.data(), static_cast<int>(form.size()),
                     "UTF-8");
    EXPECT_EQ(params->GetArray()->size(), 1u) << "no page parameter either, only the item after them";
    params.Remove(nullptr);
}

}  // namespace
}  // namespace orvik
