// The backend's names for the state directory's file layer, which lives in
// portaccess/private_file.h (shared with eth-portauth).
#ifndef KVD_LINUX_ATOMIC_FILE_H
#define KVD_LINUX_ATOMIC_FILE_H

#include "private_file.h"

namespace kvdlinux {

using portaccess::atomic_write;
using portaccess::check_private_dir;
using portaccess::make_private_dir;
using portaccess::open_private_dir;
using portaccess::read_file_at;
using portaccess::read_small_file;
using portaccess::remove_dir_file;
using portaccess::remove_file_at;
using portaccess::Sync;
using portaccess::write_file_at;

} // namespace kvdlinux

#endif
