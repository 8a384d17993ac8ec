// The state directory of an open host: checked once (private, and no parent
// writable by another user), held open by descriptor so that every file
// operation is relative to what was checked, and locked for the life of the
// object so that two processes never work on one host at once.
#ifndef KVD_LINUX_STATE_DIR_H
#define KVD_LINUX_STATE_DIR_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace kvdlinux {

class StateDir {
public:
    enum class Access {
        Create,   // a read-write open: made when missing, narrowed, locked
        Existing, // down: used only when it exists, locked, nothing made
        Inspect,  // a read-only open: checked, changing nothing, no lock
    };

    // How long a second process waits for the lock before it gives up.
    static constexpr int kLockWaitMs = 10000;
    static constexpr const char *kLockName = "lock";

    // An error naming the directory on failure; for Existing and Inspect
    // a null directory when it does not exist.
    static Result<std::unique_ptr<StateDir>> open(const std::string &path, Access access);
    ~StateDir();
    StateDir(const StateDir &) = delete;
    StateDir &operator=(const StateDir &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // The file layer (private_file.h) relative to the directory.
    Error write(const std::string &name, std::string_view content) const;
    // 0, or an errno value other than ENOENT.
    int remove(const std::string &name) const;

    // Removes the directory again when this open made it (with the lock
    // file, its only content then): an open that fails leaves no trace.
    void discard_if_new();

private:
    StateDir(std::string path, int fd, bool created) : path_(std::move(path)), fd_(fd), created_(created) {}
    Error lock();

    std::string path_;
    int fd_ = -1;
    int lock_fd_ = -1;
    bool created_ = false;
};

} // namespace kvdlinux

#endif
