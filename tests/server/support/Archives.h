// Packaged application files for tests: folders packed by the real creator, and archives written
// byte by byte (framed or not) for the readers' cases.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvik::test {

// A temporary folder holding `files` (relative name -> content; folders made as needed). The caller
// removes it.
std::string MakeFolder(std::map<std::string, std::string> const& files);

// Packs a folder of `files` with `main` as its main file into `archive` (".OrvikApp" appended by the
// creator unless it ends so). Answers the creator's code; `error` (may be null) gets its text.
int PackFolder(std::map<std::string, std::string> const& files, std::string const& main,
               std::string const& archive, std::string* error = nullptr);

// The 4-byte big-endian length and the zlib stream of `data`, as the creator frames an archive.
std::string Framed(std::string const& data);
// `data` and `blanks` spaces framed the same way, compressed piece by piece so that the inflated
// bytes are never held.
std::string FramedPadded(std::string const& data, std::size_t blanks);
// The framed archive's data again (empty when it does not decompress).
std::string Unframed(std::string const& file);

// Pieces of the older binary form: a big-endian number, a NUL-ended text.
std::string Number(std::uint32_t n);
std::string Text(std::string const& text);

std::string ReadFile(std::string const& path);
void WriteFile(std::string const& path, std::string const& bytes);

}  // namespace orvik::test
