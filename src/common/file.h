#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace siteward {

// The size limit of read_file unless a caller sets its own: far beyond any
// target file, state file or certificate file that people keep.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20U;

// The whole content of the regular file at `path`, byte for byte. Anything
// else fails at once, without waiting on it: a directory with "Is a
// directory", a FIFO, socket or device with "not a regular file"; and so does
// a file longer than `max_bytes` ("the file is larger than the limit of 256
// MiB"). Other errors are the operating system's text ("No such file or
// directory").
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kMaxFileBytes);

// Whether two paths name one file: the same inode where both exist (a hard
// link or another spelling of the path), the same absolute path otherwise.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a file can be made in the directory `dir` ("" is the working
// directory): a temporary file is created there and removed at once, so
// every cause that would stop a later save (no such directory, a file in its
// place, no permission, a read-only file system) shows now. Fails with the
// operating system's text ("No such file or directory").
[[nodiscard]] Result<void> try_writing_in(const std::filesystem::path& dir);

}  // namespace siteward
