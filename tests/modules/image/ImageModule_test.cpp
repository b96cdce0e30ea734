// The image module loaded into a site, driven by pages: images made from files, bytes and Base64,
// read, transformed, saved and run through command lines, as the administrator and as a visitor
// whose one group has file rights on /files/.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/osFile.h"
#include "foundation/osThread.h"
#include "runtime/SessionInfo.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A binary PPM of the pixels (rgb triples, rows top to bottom).
std::string PPM(int width, int height, std::vector<unsigned char> const& rgb) {
    // The caller must pass width * height * 3 bytes; nothing checks it. For the 2x2 quad the
    // header takes 11 bytes and the pixels 12, which is the length of 23 that a later test
    // expects.
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Appended by length, because the pixels contain zero bytes.
    out.append(reinterpret_cast<char const*>(rgb.data()), rgb.size());
    return out;
}

// 2x2: red, green / blue, white.
std::string const kQuad = PPM(2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
// 4x2, all black.
std::string const kBlack = PPM(4, 2, std::vector<unsigned char>(24, 0));

// A one-bit BMP of one black row, with its resolution in pixels per metre.
std::string BMP(std::uint32_t columns, std::uint32_t across, std::uint32_t down) {
    // Rows of a BMP are padded to four bytes. One column takes 4 bytes, and 20000 columns take 625
    // * 4 = 2500.
    std::uint32_t const row = (columns + 31) / 32 * 4;
    std::string out = "BM";
    // Writes the low bytes of v, lowest first, as the format stores its numbers.
    auto word = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The pixels start at 62: 14 bytes of file header, 40 of information header and 8 of palette.
    // The comma operator runs the calls from left to right, so the fields land in this order.
    word(62 + row, 4), word(0, 4), word(62, 4);                         // file size, reserved, pixel offset
    word(40, 4), word(columns, 4), word(1, 4), word(1, 2), word(1, 2);  // header size, size, plane, bits
    // No compression, the size of the pixel data, the two resolutions, two colours used, and no
    // count of important ones.
    word(0, 4), word(row, 4), word(across, 4), word(down, 4), word(2, 4), word(0, 4);
    // The length is given because the palette begins with zero bytes, which would end a plain C
    // string.
    out.append("\x00\x00\x00\x00\xff\xff\xff\x00", 8);  // the palette: black, white
    // Zero bits select palette entry 0, so the row is black.
    out.append(row, '\0');
    return out;
}

// Two frames of 2x1, red then blue, as a GIF.
unsigned char const kTwoFrames[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x01, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45,
    0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x04, 0x0a, 0x00, 0x21, 0xf9, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x80, 0x00,
    0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x02, 0x04, 0x0a, 0x00, 0x3b};
// 2x1 with alpha: opaque red, then fully transparent green.
std::string const kAlpha = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                           std::string("\xff\x00\x00\xff\x00\xff\x00\x00", 8);

// Loads the image module into the shared tag site on the first call and returns the same session
// afterwards. A static local is initialised once even when threads race to it, so the module is
// never registered twice.
SessionInfo* ImageSite() {
    static SessionInfo* site = [] {
        SessionInfo* s = test::TagSite();
        // Paired with RemoveFromRoot below: the tags are registered while the session is set to
        // the root.
        s->SetToRoot();
        TagRegistry tags(s->GetTagRegistry(), s->GetCommandTagRegistry(), s);
        osFile file((std::string(ORVIK_TEST_FM_MODULE_DIR) + "image_module.so").c_str(), kFileTypeKeep,
                    kOpenExisting);
        // An ASSERT cannot be used in a lambda that returns a value. After a failure here the site
        // is still returned, and the tests then fail on the absent tags.
        EXPECT_TRUE(tags.LoadTagModule(file));
        s->RemoveFromRoot();
        return s;
    }();
    return site;
}

// Gives each test a site root with a few pictures, a directory outside that root, and a request
// that runs as administrator until BecomeVisitor is called. Pages go through Run, or through Quad
// when they need an image in $i.
class ImageModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageSite();
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char templ[] = "/tmp/orvik-outside-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        fOutside = templ;
        std::ofstream(fOutside + "/outside.ppm") << kQuad;
        fRoot.Write("files/quad.ppm", kQuad);
        fRoot.Write("files/black.ppm", kBlack);
        // A list file that names a picture the visitor may read, used by the command lines that
        // try "@".
        fRoot.Write("files/list.txt", Files() + "/quad.ppm\n");
        // A link under /files/ whose target is outside the root: the path looks permitted, but
        // what it resolves to is not.
        ASSERT_EQ(::symlink(fOutside.c_str(), (Files() + "/out").c_str()), 0);
        OXMakeAdminSession(fRequest.Session());
    }
    // googletest calls this even when SetUp stopped at an ASSERT. The error_code form of
    // remove_all reports a failure without throwing.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fOutside, ignored);
    }

    std::string Files() const { return fRoot.Path() + "/files"; }

    // The visitor's one group: read, create and write on /files/.
    void BecomeVisitor() {
        // Filled by Execute with the id of the new group, which the permission row below refers
        // to.
        int group = 0;
        ASSERT_EQ(StorageManager::Instance()->Execute(
                      "INSERT INTO orvik_internal.security_groups "
                      "(id_site,name,created,enabled) VALUES (1,'painters',NOW(),'Y')",
                      nullptr, &group),
                  0);
        // Create, read, write and inspect are granted; move, copy, delete and leaving the root are
        // not.
        std::string const sql =
            "INSERT INTO orvik_internal.security_group_file_perms "
            "(id_group,allow_root,allow_create,allow_read,"
            "allow_write,allow_move,allow_copy,allow_delete,allow_inspect,allow_out_of_root) VALUES (" +
            std::to_string(group) + ",'/files/','Y','Y','Y','N','N','N','Y','N')";
        ASSERT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0);
        OXUser& user = fRequest.Session()->GetOwnUser();
        // Clears the administrator that SetUp installed before the visitor's fields are set. The
        // user exists only in this session, and no user row is written.
        user.Clear();
        user.fID = 9003;
        user.fSiteID = 1;
        user.fEnabled = true;
        user.fGroups = {static_cast<std::uint32_t>(group), 1};
        // Two entries, both false, beside the two groups above.
        user.fAdminFlags.assign(2, false);
    }

    // The page's output, then " => code: message" when it failed.
    std::string Run(std::string const& page) {
        // One request serves all the runs of a test, so the output and error of the previous page
        // are cleared first.
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        // Text written before the failure is kept in front of the error, so an expected value that
        // starts with " => " also states that nothing was output.
        if (r.code != 0) out += " => " + std::to_string(r.code) + ": " + r.message;
        return out;
    }

    // The page with $i an image of the 2x2 quad.
    std::string Quad(std::string const& page) {
        // The file is loaded anew for each page, so a change made to $i in one case does not reach
        // the next. It needs the right to read /files/, which the visitor has.
        return Run("[var: 'i' = (image: '/files/quad.ppm')]" + page);
    }

    test::PageSiteRoot fRoot;
    // Declared after fRoot, so the site root exists before the request is built and is removed
    // after it is gone.
    test::PageRequest fRequest{ImageSite()};
    std::string fOutside;
};

// Pixel values are scaled to the depth asked for: white is 255 by default, 65535 (255 * 257) with
// -depth=16 and 4294967295 with -depth=32. Adding the comment 'null' removes the comments instead
// of adding one.
TEST_F(ImageModuleTest, InformationMembers) {
    struct Case {
        char const* page;
        char const* expected;
    } const cases[] = {
        {"[$i->count] [$i->width]x[$i->height] [$i->depth] [$i->format]", "1 2x2 8 PPM"},
        {"[$i->file]", nullptr},  // the resolved path, checked below
        {"[$i->pixel(0, 0)] [$i->pixel(1, 0)] [$i->pixel(0, 1)]",
         "array: (255), (0), (0) array: (0), (255), (0) "
         "array: (0), (0), (255)"},
        {"[$i->pixel(1, 1, -hex)]", "#FFFFFF"},
        {"[$i->pixel(1, 1, -depth=16)->first]", "65535"},
        {"[$i->pixel(1, 1, -depth=32)->first]", "4294967295"},
        {"[$i->pixel(1)]", " => -1: Pixel member tag takes two integer parameters (left, top)."},
        {"[$i->comments]|[$i->addcomment('made here')][$i->comments]|[$i->addcomment('null')][$i->comments]",
         "|made here|"},
        {"[var: 'c' = (image: -binary=$i->data)][$c->width]x[$c->height] [$c->pixel(0, 1)]",
         "2x2 array: (0), (0), (255)"},
        {"[$i->bytes->size > 12]", "true"},
        {"[$i->describe->exportString('UTF-8') >> 'Geometry: 2x2'] "
         "[$i->describe(-short)->exportString('UTF-8') "
         ">> 'PPM 2x2']",
         "true true"},
    };
    for (Case const& c : cases) {
        std::string const out = Quad(c.page);
        // The path depends on this run's root, so the table cannot hold it and the check after the
        // loop compares it.
        if (c.expected) {
            EXPECT_EQ(out, c.expected) << c.page;
        }
    }
    EXPECT_EQ(Quad("[$i->file]"), Files() + "/quad.ppm");
}

// Covers files, raw bytes and Base64, with and without a data: prefix. Bytes that are not a raster
// picture, such as SVG or a drawing script that names another file, must fail to load and not be
// interpreted.
TEST_F(ImageModuleTest, CreationFromEachSourceAndItsFailures) {
    std::string const base64 = Run("[encode_base64: (bytes: '" + std::string("x") + "')]");  // the tag exists
    // The -base64 cases build their input with this tag, so the test stops here if it does not
    // work.
    ASSERT_EQ(base64, "eA==");
    struct Case {
        char const* page;
        // Null accepts any error: only the " => " that Run adds to a failed page is looked for,
        // not the wording.
        char const* expected;
    } const cases[] = {
        {"[(image: -binary=(file_read: '/files/black.ppm'))->width]", "4"},
        {"[(image: -base64=(encode_base64: (file_read: '/files/black.ppm')))->width]", "4"},
        {"[(image: -base64='data:image/x-portable-pixmap;base64,' + (encode_base64: (file_read: "
         "'/files/black.ppm')))->height]",
         "2"},
        {"[image]",
         " => -9996: Image type initializer requires at least one parameter (filepath, image type, or image "
         "data)"},
        {"[image: '']", " => -9977: Invalid pathname"},
        {"[image: '/files/missing.ppm']",
         " => -1: Could not load image. Make sure the filepathname is correct."},
        {"[image: -binary=(bytes: 'not an image at all')]", nullptr},
        {"[image: -binary=(bytes: '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>')]",
         nullptr},
        {"[image: -binary=(bytes: 'push graphic-context\nviewbox 0 0 4 4\nimage over 0,0 0,0 "
         "\"/etc/passwd\"\npop "
         "graphic-context\n')]",
         nullptr},
        {"[image: -binary=(bytes: '<?xml version=\"1.0\"?><image><read filename=\"/etc/passwd\"/></image>')]",
         nullptr},
    };
    for (Case const& c : cases) {
        std::string const out = Run(c.page);
        if (c.expected)
            EXPECT_EQ(out, c.expected) << c.page;
        else
            EXPECT_NE(out.find(" => "), std::string::npos) << c.page << ": " << out;
    }
    // Copies share frames; either may go first.
    EXPECT_EQ(
        Run("[var: 'a' = (image: '/files/quad.ppm'), 'b' = (image: $a)][var: 'a' = null][$b->pixel(0, 0)]"
            "[var: 'c' = (image: $b)][$b->fliph][var: 'b' = null][$c->pixel(0, 0)]"),
        "array: (255), (0), (0)array: (255), (0), (0)");
    // Plain assignment must also outlive its source: after $a is set to null, $b still has its
    // width of 2 and can be flipped, which brings green to the top left.
    EXPECT_EQ(Run("[var: 'a' = (image: '/files/quad.ppm')][var: 'b' = $a][var: 'a' = null][$b->width]"
                  "[$b->fliph][$b->pixel(0, 0)]"),
              "2array: (0), (255), (0)");
}

TEST_F(ImageModuleTest, AVisitorReadsAndWritesInsideTheRightsOnly) {
    BecomeVisitor();
    EXPECT_EQ(Run("[(image: '/files/quad.ppm')->width]"), "2");
    // fOutside begins with a slash; dropping it leaves exactly three at the start of the path.
    EXPECT_EQ(Run("[image: '///" + fOutside.substr(1) + "/outside.ppm']"),
              " => -9961: Operation not allowed: read file.");
    // The path lies under /files/ but runs through the link, so the decision has to rest on the
    // resolved target.
    EXPECT_EQ(Run("[image: '/files/out/outside.ppm']"), " => -9961: Operation not allowed: read file.");
    EXPECT_EQ(Run("[image: '../outside.ppm']"), " => -9961: Operation not allowed: read file.");

    // Saving: inside the root with mode 0664; out of the root, through the link and to a page
    // extension refused with nothing written.
    // The site's extension list names what may be made; this session adds .png.
    EXPECT_EQ(Quad("[$i->save('/files/saved.png')]"), " => -9961: Operation not allowed: create file.");
    // Without this variable the save above is refused although the group may create files. It is
    // put in front of each page that saves.
    std::string const png = "[var: '__additional_extensions__' = ' .png ']";
    // $i was read from a PPM, so the PNG reported for the saved file shows that the extension
    // chose the format.
    EXPECT_EQ(Quad(png + "[$i->save('/files/saved.png')][(image: '/files/saved.png')->format]"), "PNG");
    struct stat info {};
    ASSERT_EQ(::stat((Files() + "/saved.png").c_str(), &info), 0);
    // The mask drops the file type and keeps all the permission bits, so the mode must be exactly
    // 0664.
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    EXPECT_EQ(Quad(png + "[$i->save('/files/out/saved.png')]"),
              " => -9961: Operation not allowed: create file.");
    EXPECT_EQ(Quad(png + "[$i->save('/files/tool.exe')]"), " => -9961: Operation not allowed: create file.");
    // The error alone would not show that nothing was written, so the places themselves are
    // checked.
    EXPECT_FALSE(fs::exists(fOutside + "/saved.png"));
    EXPECT_FALSE(fs::exists(Files() + "/tool.exe"));
    // Prefixes and frame suffixes in a path are names, not instructions.
    EXPECT_EQ(Quad(png + "[$i->save('/files/x[0].png')][$i->save('/files/ephemeral:y.png')]"), "");
    EXPECT_TRUE(fs::exists(Files() + "/x[0].png"));
    EXPECT_TRUE(fs::exists(Files() + "/ephemeral:y.png"));
    EXPECT_EQ(Run("[(image: '/files/ephemeral:y.png')->width]"), "2");
    EXPECT_TRUE(fs::exists(Files() + "/ephemeral:y.png")) << "reading does not remove it";
}

// Each case starts from a fresh quad: red and green above blue and white. Flips, turns and crops
// are told by which colour arrives at a corner. The filters are checked more loosely, by an
// unchanged width or a darkened channel, so the tests do not depend on exact results.
TEST_F(ImageModuleTest, Transforms) {
    struct Case {
        char const* page;
        // With one side given, scale derives the other from the proportions: -width=100 gives
        // 100x100. With both given they are taken as they are, so 4 and 2 give 4x2. A crop without
        // a height keeps the full height, hence 1x2, and its bottom pixel is the quad's white one.
        char const* expected;
    } const cases[] = {
        {"[$i->fliph][$i->pixel(0, 0)]", "array: (0), (255), (0)"},
        {"[$i->flipv][$i->pixel(0, 0)]", "array: (0), (0), (255)"},
        // A quarter turn counter-clockwise brings the top right corner (green) to the top left.
        {"[$i->rotate(90)][$i->pixel(0, 0)]", "array: (0), (255), (0)"},
        {"[$i->scale(-width='50%')][$i->width]x[$i->height]", "1x1"},
        {"[$i->scale(-width=100)][$i->width]x[$i->height]", "100x100"},
        {"[$i->scale(-height=4, -sample)][$i->width]x[$i->height] [$i->pixel(3, 3)]",
         "4x4 array: (255), (255), (255)"},
        {"[$i->scale(-width=4, -height=2, -thumbnail)][$i->width]x[$i->height]", "4x2"},
        {"[$i->scale][$i->width]", "2"},
        {"[$i->crop(-width=1, -left=1)][$i->width]x[$i->height] [$i->pixel(0, 1)]",
         "1x2 array: (255), (255), (255)"},
        {"[$i->crop]", " => -1: Crop member takes at least one parameter."},
        {"[$i->blur(-radius=1, -angle=30)][$i->width]", "2"},
        {"[$i->sharpen(-radius=1, -amount=1)][$i->width]", "2"},
        {"[$i->blur(-gaussian, -radius=1, -sigma=2)][$i->pixel(0, 0)->first < 255]", "true"},
        {"[$i->convert('PNG', -quality=0)][$i->format]", "PNG"},
        {"[$i->convert('P')]",
         " => -9956: Convert member tag takes at least 1 parameter (image format string)"},
        {"[$i->convert('NOSUCHFORMAT')]", " => -9956: Unsupported ImageMagick format: NOSUCHFORMAT"},
        {"[$i->contrast][$i->contrast('false')][$i->width]", "2"},
        {"[$i->modulate(100, 100)]",
         " => -9956: Modulate tag takes three integer parameters: brightness, saturation and hue (original = "
         "100)."},
        {"[$i->modulate(50, 100, 100)][$i->pixel(1, 1)->first < 255]", "true"},
        {"[$i->annotate('x')]", " => -9956: Annotate tag takes at least two parameters (text and position)."},
        {"[$i->composite]", " => -9996: First tag parameter must be Image type or variable."},
    };
    for (Case const& c : cases) EXPECT_EQ(Quad(c.page), c.expected) << c.page;

    // Composite: black over the quad at (1, 0), by a named, an unknown and a half-opaque operator.
    std::string const over = "[var: 'b' = (image: '/files/black.ppm')]";
    // Shifted by one column, the 4x2 black image covers only the right half of the quad. Red at
    // (0, 0) is left, and the overhang does not widen the result.
    EXPECT_EQ(Quad(over + "[$i->composite($b, -left=1)][$i->pixel(0, 0)] [$i->pixel(1, 0)]"),
              "array: (255), (0), (0) array: (0), (0), (0)");
    // An unknown operator is no error: the black image is simply laid over, as without -op.
    EXPECT_EQ(Quad(over + "[$i->composite($b, -op='nosuchop', -left=1)][$i->pixel(1, 1)]"),
              "array: (0), (0), (0)");
    // Adding black changes nothing, so red stays; laying it over would have given black.
    EXPECT_EQ(Quad(over + "[$i->composite($b, -op='Plus')][$i->pixel(0, 0)]"), "array: (255), (0), (0)");
    // Half opacity leaves white between 0 and 255. $b must not be altered by this: its pixel is
    // still black and still has three values, where an image with alpha would show a fourth.
    EXPECT_EQ(Quad(over + "[$i->composite($b, -opacity=0.5)][$i->pixel(1, 1)->first < 255] "
                          "[$i->pixel(1, 1)->first > 0] [$b->pixel(0, 0)]"),
              "true true array: (0), (0), (0)");

    // Annotate draws; with hasX11 cleared it refuses.
    std::string const draw =
        "[var: 'k' = (image: '/files/black.ppm')][$k->scale(-width=40, -height=20)]"
        "[$k->annotate('Hi', -left=2, -top=15, -size=14, -color='white')]";
    // Counts lit pixels over the whole picture. The column is stored in $x because the inner loop
    // has a loop_count of its own, and 1 is subtracted because loop_count starts at 1 and pixels
    // at 0. More than three is enough, as the glyph shapes depend on the font.
    EXPECT_EQ(
        Run(draw + "[var: 'lit' = 0][loop: 40][var: 'x' = loop_count - 1][loop: 20]"
                   "[if: $k->pixel($x, loop_count - 1)->first > 0][var: 'lit' = $lit + 1][/if][/loop][/loop]"
                   "[$lit > 3]"),
        "true");
    // RTLD_NOLOAD returns a handle only if the module is already loaded, so the flag changed below
    // is the one its tags read and not that of a second copy.
    void* module =
        dlopen((std::string(ORVIK_TEST_FM_MODULE_DIR) + "image_module.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    // The flag is reached as an exported one-byte symbol. It is cleared for one page and then set
    // back to 1, because later tests in this process use the same loaded module.
    auto* hasX11 = static_cast<unsigned char*>(dlsym(module, "hasX11"));
    ASSERT_NE(hasX11, nullptr);
    *hasX11 = 0;
    EXPECT_EQ(Quad("[$i->annotate('Hi', -left=1)]"),
              " => -1: Library not found: /usr/X11R6/lib/libXext.6.dylib");
    *hasX11 = 1;
    // Gives back the reference that dlopen took, which it does with RTLD_NOLOAD too. The site's
    // own reference keeps the module loaded.
    dlclose(module);
}

// Commands work on the image in $i, and their result replaces it. Options are accepted by name,
// and file arguments are held to the visitor's rights: a list file, a frame suffix and a path
// through the link are refused as reads that are not allowed. The width of 2 after composite is
// that of the quad, the last file named, and not the 4 of the black picture.
TEST_F(ImageModuleTest, CommandLines) {
    BecomeVisitor();
    std::string const before = kQuad;
    struct Case {
        char const* line;
        char const* expected;
    } const cases[] = {
        {"mogrify -flop /files/quad.ppm /files/black.ppm", "array: (0), (255), (0)"},
        {"mogrify -resize 4x4 -flip", "4"},
        {"mogrify -write /files/written.png", " => -9956: The command-line option -write is not allowed."},
        {"mogrify -draw point_0,0", " => -9956: The command-line option -draw is not allowed."},
        {"mogrify -font @/files/list.txt",
         " => -9956: The command-line option values may not name a list file (@)."},
        {"mogrify -nosuchoption 1", " => -9956: The command-line option -nosuchoption is not allowed."},
        {"montage @/files/list.txt", " => -9961: Operation not allowed: read file."},
        {"montage /files/quad.ppm[0]", " => -9961: Operation not allowed: read file."},
        {"composite /files/out/outside.ppm /files/quad.ppm", " => -9961: Operation not allowed: read file."},
        {"composite /files/quad.ppm",
         " => -1: Composite command accepts minimum 2 and maximum 3 file arguments."},
        {"convert /files/quad.ppm x.png",
         " => -1: Execute tag supports the following commands: mogrify, montage and composite."},
        {"mogrify", " => -1: Execute tag command-line parameters should contain at least two arguments."},
        {"montage -geometry +0+0 -tile 2x1 /files/quad.ppm /files/black.ppm", "6"},
        {"composite -geometry +1+0 /files/black.ppm /files/quad.ppm", "2"},
    };
    for (Case const& c : cases) {
        // Mirroring leaves the width as it was, so that case looks at a pixel: green at the top
        // left shows that $i itself was changed. The other cases read the width.
        std::string const page =
            std::string("[$i->execute('") + c.line + "')]" +
            (std::string(c.line).rfind("mogrify -flop", 0) == 0 ? "[$i->pixel(0, 0)]" : "[$i->width]");
        std::string out = Quad(page);
        // Keeps only the error part, whatever the page had written before it.
        if (out.find(" => ") != std::string::npos) out = out.substr(out.find(" => "));
        EXPECT_EQ(out, c.expected) << c.line;
    }
    EXPECT_EQ(Quad("[$i->command]"),
              " => -1: Command member tag takes single string parameter (command line arguments).");
    // No file was touched or made.
    std::ifstream in(Files() + "/quad.ppm", std::ios::binary);
    // mogrify on the command line overwrites the files it is given, so the quad named above is
    // compared byte for byte with what SetUp wrote.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), before);
    EXPECT_FALSE(fs::exists(Files() + "/written.png"));
    // Counting every entry also catches files left under names that the test does not foresee.
    EXPECT_EQ(std::distance(fs::directory_iterator(Files()), fs::directory_iterator()), 4)
        << "quad, black, list, out";
}

// Pixels with alpha get a fourth value that counts transparency: opaque red ends in 0 and
// transparent green in 255. The -hex form goes the other way and ends in 00 for the same green
// pixel.
TEST_F(ImageModuleTest, FramesAlphaResolutionInformationOnlyAndLimits) {
    // The size is passed because the GIF holds zero bytes. Its 91 bytes are also what ->length
    // must report.
    fRoot.Write("files/two.gif", std::string(reinterpret_cast<char const*>(kTwoFrames), sizeof kTwoFrames));
    fRoot.Write("files/alpha.pam", kAlpha);
    // The file stores pixels per metre and the members report per centimetre, so 10000 and 5000
    // become 100 and 50.
    fRoot.Write("files/dense.bmp", BMP(1, 10000, 5000));
    // 20000 columns: more than the policy lets one image have.
    fRoot.Write("files/wide.bmp", BMP(20000, 0, 0));
    struct Case {
        char const* page;
        // In "22 2" the first 2 is $g's count after $h went, the second is $k's after $g went, and
        // the last is the count after encoding and reading back. A picture too wide fails with -1
        // while loading, but with ImageMagick's own 465 when scaling makes it so.
        char const* expected;
        // True when only the beginning is compared, because the library may add details after its
        // message.
        bool prefix;
    } const cases[] = {
        {"[var: 'g' = (image: '/files/two.gif')][$g->count] [$g->pixel(0, 0)] [(image: "
         "-binary=$g->data)->count]",
         "2 array: (255), (0), (0) 2", false},
        // Either value of a shared list may go first; the other keeps every frame.
        {"[var: 'g' = (image: '/files/two.gif'), 'h' = (image: $g)][var: 'h' = null][$g->count]"
         "[var: 'k' = $g][var: 'g' = null][$k->count] [(image: -binary=$k->data)->count]",
         "22 2", false},
        {"[var: 'a' = (image: '/files/alpha.pam')][$a->pixel(0, 0)] [$a->pixel(1, 0)] [$a->pixel(1, 0, "
         "-hex)]",
         "array: (255), (0), (0), (0) array: (0), (255), (0), (255) #00FF0000", false},
        // -info reads the attributes only; the members still work on what it read.
        {"[var: 'p' = (image: '/files/quad.ppm', -info)][$p->width]x[$p->height] [$p->format]"
         "[$p->fliph][$p->scale(-width=4)] [$p->width]",
         "2x2 PPM 4", false},
        {"[(image: '/files/quad.ppm')->length] [(image: '/files/two.gif')->length]", "23 91", false},
        {"[var: 'r' = (image: '/files/dense.bmp')][$r->resolutionh] [$r->resolutionv]", "100 50", false},
        {"[image: '/files/wide.bmp']", " => -1: ImageMagick error (465): width or height exceeds limit",
         true},
        {"[var: 'i' = (image: '/files/quad.ppm')][$i->scale(-width=17000, -height=1)]",
         " => 465: ImageMagick error (465): width or height exceeds limit", true},
        {"[var: 'i' = (image: '/files/quad.ppm')][$i->convert('SVG')]",
         " => 499: ImageMagick error (499): attempt to perform an operation not allowed by the security "
         "policy",
         true},
    };
    for (Case const& c : cases) {
        std::string const out = Run(c.page);
        EXPECT_EQ(c.prefix ? out.substr(0, std::strlen(c.expected)) : out, c.expected) << c.page;
    }
}

// Encoded sizes stand in for the quality, which cannot be read back from a page. The same picture
// is encoded at several settings and the sizes are compared.
TEST_F(ImageModuleTest, QualityFromTheParameterAndTheCommandLine) {
    // A smooth 64x64 picture: JPEG sizes follow the quality.
    std::string const smooth =
        "[var: '__additional_extensions__' = ' .jpg '][$i->scale(-width=64, -height=64)]";
    // 0 means 100 and 101 means 1; the default lies between; mogrify's -quality stays in the settings.
    EXPECT_EQ(Quad(smooth +
                   "[$i->save('/files/low.jpg', -quality=10)][$i->save('/files/best.jpg', -quality=0)]"
                   "[$i->save('/files/plain.jpg')][var: 'c' = (image: $i)][$c->convert('JPEG', -quality=101)]"
                   "[var: 'one' = $c->length][$c->convert('JPEG', -quality=0)]"
                   "[$one < $c->length] [var: 'best' = $c->data->size][$c->execute('mogrify -quality 5')]"
                   "[$c->data->size < $best]"),
              "true true");
    // Strict comparisons, since equal sizes would mean that the parameter had no effect. The
    // default must lie strictly between 10 and 100.
    EXPECT_LT(fs::file_size(Files() + "/low.jpg"), fs::file_size(Files() + "/plain.jpg"));
    EXPECT_LT(fs::file_size(Files() + "/plain.jpg"), fs::file_size(Files() + "/best.jpg"));
}

TEST_F(ImageModuleTest, EightThreadsLoadConvertAndEncodeAtOnce) {
    // Has its full size before the threads take references to its elements, and each thread writes
    // to one element only.
    std::vector<std::string> outcomes(8);
    std::vector<std::thread> threads;
    std::string const root = fRoot.Path();
    for (std::string& outcome : outcomes)
        threads.emplace_back([&outcome] {
            // Comes before the request, so the thread is registered for as long as the request
            // exists.
            osThreadRegistration registered;
            test::PageRequest request(ImageSite());
            OXMakeAdminSession(request.Session());
            std::string text;
            // The rounds repeat in one session, so each replaces the images of the one before
            // while other threads load and encode. Scaling $c after the assignment must leave $i
            // alone, and the expected "8 PNG" joins the width of the re-read copy with the format
            // of $i.
            for (int round = 0; round < 10; ++round)
                text = request
                           .EvaluateText(
                               "[var: 'i' = (image: '/files/quad.ppm')][$i->convert('PNG')]"
                               "[var: 'c' = $i][$c->scale(-width=8, -height=8)]"
                               "[(image: -binary=$c->data)->width] [$i->format]")
                           .output;
            outcome = text;
        });
    for (std::thread& thread : threads) thread.join();
    for (std::string const& outcome : outcomes) EXPECT_EQ(outcome, "8 PNG");
}

}  // namespace
}  // namespace orvik
