/*
 * Host side of the agent stand-in: where log lines go, and loading the
 * plug-in by its exported name.
 */
#ifndef APCFG_HOST_H
#define APCFG_HOST_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eth_cmd.h"

namespace agent {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };
const char *level_name(Level level); // "debug", "info", "warn", "error"

struct LogLine {
    Level level;
    std::string text; // as formatted, trailing newline included
    bool operator==(const LogLine &) const = default;
};

// Receives formatted lines. wants() is asked first, so a sink that drops a
// level costs no formatting.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool wants(Level level) const
    {
        (void)level;
        return true;
    }
    virtual void write(Level level, std::string_view text) = 0;
};

// Keeps every line at or above a level.
class CaptureSink : public LogSink {
public:
    explicit CaptureSink(Level min = Level::Debug) : min_(min) {}
    bool wants(Level level) const override { return level >= min_; }
    void write(Level level, std::string_view text) override;
    const std::vector<LogLine> &lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    Level min_;
    std::vector<LogLine> lines_;
};

// The sink of the calling thread; with none set, lines at warning level
// and above go to stderr.
void set_thread_sink(LogSink *sink);
LogSink *thread_sink();

class ScopedSink {
public:
    explicit ScopedSink(LogSink &sink) : prev_(thread_sink()) { set_thread_sink(&sink); }
    ~ScopedSink() { set_thread_sink(prev_); }
    ScopedSink(const ScopedSink &) = delete;
    ScopedSink &operator=(const ScopedSink &) = delete;

private:
    LogSink *prev_;
};

// A loaded plug-in, found by its exported entry name as the agent does.
class Plugin {
public:
    // Null and a message in *error when the file cannot be loaded or lacks
    // the entry.
    static std::unique_ptr<Plugin> open(const std::string &path, std::string *error);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    int call(EthCmd *cmd) const { return entry_(cmd); }
    EthCmdProcFn entry() const { return entry_; }
    void *symbol(const char *name) const; // null when not exported
    const std::string &path() const { return path_; }

private:
    Plugin(void *dl, EthCmdProcFn fn, std::string path);
    void *dl_;
    EthCmdProcFn entry_;
    std::string path_;
};

// The plug-in built beside the running executable.
std::string default_plugin_path();

} // namespace agent

#endif
