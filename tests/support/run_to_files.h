// Starting a built program from a test, its output captured in files.
#ifndef RUN_TO_FILES_H
#define RUN_TO_FILES_H

#include <filesystem>
#include <string>
#include <vector>

namespace ethtest {

// Runs argv[0] with argv, stdout into out and stderr into err (both created
// 0600), and waits for it. The wait status, or -1 when it could not start.
int run_to_files(const std::vector<std::string> &argv, const std::filesystem::path &out,
                 const std::filesystem::path &err);

// A whole file as text; empty when it cannot be read.
std::string slurp(const std::filesystem::path &path);

struct RunResult {
    int code = -1; // exit status, 128 + signal, or -1: did not start
    std::string out;
    std::string err;
};

// run_to_files with the output in stdout.txt and stderr.txt of dir, read
// back and removed.
RunResult run_captured(const std::vector<std::string> &argv, const std::filesystem::path &dir);

} // namespace ethtest

#endif
