// The agent's logging: each thread may route its lines to a sink; without
// one, warnings and errors go to stderr.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "apcfg_agent.h"
#include "apcfg_host.h"

namespace agent {

namespace {

thread_local LogSink *current_sink = nullptr;

// Asks the sink before formatting, so a dropped level costs nothing.
// Returns the length of the formatted line, 0 when dropped, negative when
// the format itself fails.
__attribute__((format(printf, 2, 0))) int vlog(Level level, const char *fmt, va_list ap)
{
    LogSink *sink = current_sink;
    if (sink ? !sink->wants(level) : level < Level::Warn)
        return 0;
    if (!fmt)
        return 0;

    va_list measure;
    va_copy(measure, ap);
    const int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0)
        return len;

    std::string text(static_cast<std::size_t>(len), '\0');
    // The string owns len + 1 bytes, the last one for the terminator.
    (void)std::vsnprintf(text.data(), text.size() + 1, fmt, ap);

    if (sink)
        sink->write(level, text);
    else
        (void)std::fprintf(stderr, "%s: %s", level_name(level), text.c_str());
    return len;
}

} // namespace

const char *level_name(Level level)
{
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    }
    return "?";
}

void CaptureSink::write(Level level, std::string_view text)
{
    lines_.push_back(LogLine{level, std::string(text)});
}

void set_thread_sink(LogSink *sink) { current_sink = sink; }

LogSink *thread_sink() { return current_sink; }

} // namespace agent

// The facility is accepted for the plug-ins' sake; every line goes to the
// same place.
#define APCFG_LOG_FN(name, level) \
    extern "C" int name(int facility, const char *fmt, ...) \
    { \
        (void)facility; \
        va_list ap; \
        va_start(ap, fmt); \
        const int n = agent::vlog(level, fmt, ap); \
        va_end(ap); \
        return n; \
    }

APCFG_LOG_FN(apcfg_log_debug, agent::Level::Debug)
APCFG_LOG_FN(apcfg_log_info, agent::Level::Info)
APCFG_LOG_FN(apcfg_log_warn, agent::Level::Warn)
APCFG_LOG_FN(apcfg_log_error, agent::Level::Error)
