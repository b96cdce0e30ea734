/*
 * Makes test material on disk and in memory: temporary folders, archives packed from them by the
 * real creator, and archive bytes framed by hand. A frame is the uncompressed length as a 4-byte
 * big-endian number followed by a zlib stream. PackFolder fills a folder through MakeFolder and
 * removes it again, whatever code the creator gave.
 */
#include "server/support/Archives.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "server/OAFCreator.h"
#include "text/OPCompress.h"

namespace orvik::test {

std::string MakeFolder(std::map<std::string, std::string> const& files) {
    char const* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp then replaces the X's inside this very string, so
    // it holds the real name afterwards.
    std::string folder = std::string(base && *base ? base : "/tmp") + "/orvik-app-XXXXXX";
    if (!::mkdtemp(folder.data())) return {};
    for (auto const& [name, content] : files) WriteFile(folder + "/" + name, content);
    return folder;
}

int PackFolder(std::map<std::string, std::string> const& files, std::string const& main,
               std::string const& archive, std::string* error) {
    std::string const folder = MakeFolder(files);
    TExecState state(nullptr);
    OAFCreator creator;
    int const code = creator.CreateOAF((folder + "/").c_str(), main.c_str(), archive.c_str());
    if (error) *error = creator.GetErrorText();
    std::error_code ignored;
    // The form with an error code does not throw, so a failed clean-up cannot hide the creator's
    // answer.
    std::filesystem::remove_all(folder, ignored);
    return code;
}

std::string Framed(std::string const& data) {
    CharBuffer buffer(data.data(), static_cast<int>(data.size()));
    Compress(buffer);
    return std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length()));
}

std::string FramedPadded(std::string const& data, std::size_t blanks) {
    // The prefix counts data and blanks together: 10 bytes with 1048576 blanks give 1048586. It
    // keeps 32 bits, so the total must stay below 4 GiB.
    std::uint64_t const total = data.size() + blanks;
    std::string out = Number(static_cast<std::uint32_t>(total));
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    std::string const piece(1 << 20, ' ');
    char chunk[1 << 16];
    auto feed = [&](char const* bytes, std::size_t size, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        z.avail_in = static_cast<uInt>(size);
        // A completely filled chunk may mean that more output is pending, so deflate is called
        // again until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            deflate(&z, flush);
            out.append(chunk, sizeof chunk - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(data.data(), data.size(), Z_NO_FLUSH);
    for (std::size_t left = blanks; left > 0;) {
        std::size_t const n = std::min(left, piece.size());
        feed(piece.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    // Takes no more input but writes out what zlib still holds and the end of the stream.
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string Unframed(std::string const& file) {
    CharBuffer buffer(file.data(), static_cast<int>(file.size()));
    if (Uncompress(buffer) != 0) return {};
    return std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length()));
}

std::string Number(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

std::string Text(std::string const& text) {
    return text + std::string(1, '\0');
}

std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just like an empty file.
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(std::string const& path, std::string const& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes can be read
    // back on return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace orvik::test
