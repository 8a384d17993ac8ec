// A folder of the test's own under /tmp, removed with its content at the
// end of the scope. Header only: the Linux backend's tests do not link the
// plug-in's harness.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
public:
    explicit TempDir(const char *prefix = "kvd-test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (const char *made = ::mkdtemp(tmpl.data()))
            path_ = made;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
