#pragma once

// A small tmpfs of the test's own, to fill up: mounted in a private mount namespace of the calling
// thread (and the threads and processes it starts afterwards), so nothing else on the machine sees
// it, and gone with the test's process. Needs root (or CAP_SYS_ADMIN); `mounted()` is false, with
// `error()` saying why, where the machine does not allow it. Call it before the test starts
// threads that should see the mount.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace ondabar::testing {

class SmallTmpfs {
public:
    SmallTmpfs(const std::filesystem::path& mountPoint, size_t sizeBytes)
        : path_(mountPoint) {
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here propagates back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace ondabar::testing
