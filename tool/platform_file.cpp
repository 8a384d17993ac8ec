/*
 * Reads a platform file into an ApState and writes an ApState back out as JSON. load_platform
 * parses the file strictly against the schema, and platform_json prints every field.
 * PlatformFileWriter creates a private temporary file beside the destination when it is built.
 * commit later writes the JSON into it, syncs it and renames it over the destination. If commit
 * never runs, or fails, the temporary file is removed and the destination is left untouched.
 */
#include "platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "input_error.h"
#include "json_input.h"
#include "platform_state.h"

namespace ethcfg {

namespace pb = google::protobuf;

kvdsim::ApState load_platform(const std::string &path)
{
    schema::Platform msg;
    // Whether "ports" appears at the top level is passed on so that to_ap_state can tell a missing
    // key from an empty list.
    const auto tree = parse_json_strict(path, read_file(path), msg);
    return to_ap_state(msg, has_top_level_key(tree, "ports"), path);
}

std::string platform_json(const kvdsim::ApState &state)
{
    pb::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.preserve_proto_field_names = true;
    // "ports": [] too: read back, a missing key means four default ports.
    options.always_print_primitive_fields = true;
    std::string out;
    // Printing a message built in memory cannot fail.
    (void)pb::util::MessageToJsonString(to_platform(state), &out, options);
    return out;
}

PlatformFileWriter::PlatformFileWriter(std::string path) : path_(std::move(path))
{
    // mkstemp rewrites the X's in place, so the name needs a writable buffer: "out.json" becomes
    // "out.json.tmp-XXXXXX" with six random characters.
    std::vector<char> name(path_.begin(), path_.end());
    const char suffix[] = ".tmp-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix); // NUL included
    fd_ = mkstemp(name.data());                              // mode 0600
    if (fd_ < 0)
        throw InputError(path_, std::string("cannot write the file: ") + std::strerror(errno));
    temp_ = name.data();
}

PlatformFileWriter::~PlatformFileWriter()
{
    // commit sets fd_ to -1, so only an uncommitted temporary file is closed and removed here.
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
}

bool PlatformFileWriter::commit(const kvdsim::ApState &state, std::string *error)
{
    const std::string text = platform_json(state);
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR; a zero or failed write stops the loop with
    // done short of the size.
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == text.size() && fsync(fd_) == 0;
    // errno is saved before close can overwrite it. When the write, sync and close all succeeded,
    // the failure is the rename and its errno is reported; otherwise the saved value is used.
    const int saved = errno;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (!written || !closed || rename(temp_.c_str(), path_.c_str()) != 0) {
        if (error)
            *error = path_ + ": cannot write the file: " + std::strerror(written && closed ? errno : saved);
        unlink(temp_.c_str());
        return false;
    }
    return true;
}

} // namespace ethcfg
