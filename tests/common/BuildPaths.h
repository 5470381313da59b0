#pragma once

// The paths the tests run programs and read files from (ONDABAR_PLAY_PATH, ONDABAR_SOURCE_DIR and
// the like, defined by ondabar_test_path in cmake/Ondabar.cmake) are given relative to the test
// executable and made whole here at run time: the compile lines then hold no path of the clone,
// so a compiler cache serves every clone and worktree of the same sources.

#include <filesystem>
#include <string>

namespace ondabar::testing {

// `relative` to the folder of the running test executable, as a whole path.
inline std::string besideTestExecutable(const char* relative) {
    static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (folder / relative).lexically_normal().string();
}

} // namespace ondabar::testing
