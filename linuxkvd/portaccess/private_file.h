// Files of the state directory: written whole under a fresh name and
// renamed into place, never through a link, readable by root only.
#ifndef PORTACCESS_PRIVATE_FILE_H
#define PORTACCESS_PRIVATE_FILE_H

#include <string>

namespace portaccess {

// Refuses a state directory that is not a real directory owned by us and
// closed to group and others. Empty: fine; else one line saying why.
std::string check_state_dir(const std::string &dir);

// Replaces path with content, mode 0600. Empty: done; else one line.
std::string write_private_file(const std::string &path, const std::string &content);

// Reads a file of at most 1 MiB, not through a link; false when it cannot.
bool read_small_file(const std::string &path, std::string &out);

} // namespace portaccess

#endif
