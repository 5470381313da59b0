#pragma once

// A fresh folder of the test's own under the temporary directory (made by mkdtemp, so parallel
// tests and runs never share one), removed with everything in it at destruction unless kept.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ondabar::testing {

class TempFolder {
public:
    // `prefix` names the folder ("<prefix>-XXXXXX") so that a kept one tells which test made it.
    explicit TempFolder(const std::string& prefix = "ondabar-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
        else
            ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    }
    ~TempFolder() {
        if (path_.empty() || keep_)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made (the test has failed already).
    const std::filesystem::path& path() const { return path_; }
    std::string path(const std::string& name) const { return (path_ / name).string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `bytes` into the file `name` of the folder; its path.
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path p = path_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    // Leaves the folder in place at destruction (to look at what a failing test made).
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

} // namespace ondabar::testing
