// The committed seeds of a fuzz target (fuzz/corpus/TARGET), which the normal test run replays through
// the checks the target applies: each file's name and bytes, none when the folder is missing.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvik::fuzz {

struct CorpusInput {
    std::string name;
    std::string bytes;
};

inline std::vector<CorpusInput> CorpusInputs(char const* target) {
    std::filesystem::path const folder = std::filesystem::path(__FILE__).parent_path() / "corpus" / target;
    std::vector<CorpusInput> inputs;
    if (!std::filesystem::is_directory(folder)) return inputs;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.push_back({entry.path().filename().string(), std::string((std::istreambuf_iterator<char>(in)),
                                                                        std::istreambuf_iterator<char>())});
    }
    return inputs;
}

}  // namespace orvik::fuzz
