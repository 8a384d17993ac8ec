/*
 * Runs a program as a child process with its stdout and stderr written to files, waits for it, and
 * reads the files back. run_captured calls run_to_files, turns the wait status into an exit code,
 * slurps both files and deletes them.
 */
#include "run_to_files.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char **environ;

namespace ethtest {

int run_to_files(const std::vector<std::string> &argv, const std::filesystem::path &out,
                 const std::filesystem::path &err)
{
    // posix_spawn takes non-const char pointers, so a copy is made. args points into text, which
    // must live until the spawn returns.
    std::vector<std::string> text(argv);
    std::vector<char *> args;
    args.reserve(text.size() + 1);
    for (auto &a : text)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Uses posix_spawn, not posix_spawnp, so args[0] must be a path; no PATH search is done.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RunResult run_captured(const std::vector<std::string> &argv, const std::filesystem::path &dir)
{
    const std::filesystem::path out = dir / "stdout.txt";
    const std::filesystem::path err = dir / "stderr.txt";
    RunResult r;
    const int status = run_to_files(argv, out, err);
    if (status != -1) {
        // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
    }
    // The error code absorbs removal failures, such as files that were never created because the
    // spawn failed and code stayed -1.
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(err, ec);
    return r;
}

} // namespace ethtest
