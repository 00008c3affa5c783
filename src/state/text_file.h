#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

// Whole-file reading and crash-safe whole-file replacing for the state file.
namespace siteward {

// The whole content of `path`. The error is the operating system's error text,
// or "the content is not valid UTF-8".
[[nodiscard]] Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Writes all of `bytes` to the open file `fd`; returns 0 or the errno of the
// failure. The seam through which tests make a write fail part-way.
using WriteBytes = std::function<int(int fd, std::string_view bytes)>;
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Replaces the content of `path` (of the file it names, if it is a symbolic
// link) with `text` so that at every moment, a crash included, the file holds
// either its old text or the new one: the text goes to a temporary file in the
// same directory, is flushed to disk and renamed over the file. An existing
// file's permission bits are kept; a new one gets the default ones. Creates no
// directory. The error is the operating system's error text; a failure leaves
// the old file and no temporary file behind. A successful replace also removes
// the temporary files that writers killed mid-save left beside the file.
[[nodiscard]] Result<void> replace_file_durably(const std::filesystem::path& path,
                                                std::string_view text,
                                                const WriteBytes& write_bytes = write_all);

// Like replace_file_durably, but for a file that other programs read and that
// no one else should ever lose to it: only a regular file at `path` itself (or
// no file) is replaced, never the target of a symbolic link, a FIFO, a device
// or a directory ("not a regular file"). The new file gets exactly `mode`,
// whatever the umask and the old file's bits.
[[nodiscard]] Result<void> replace_regular_file(const std::filesystem::path& path,
                                                std::string_view text, mode_t mode,
                                                const WriteBytes& write_bytes = write_all);

}  // namespace siteward
