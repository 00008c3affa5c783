/*
 * Reads regular files under a size limit, probes whether a directory can be written to, and
 * compares paths by the file they name. System call failures come back as an Error with the
 * system's text, while same_file gives a plain bool. Reading opens first and checks the open
 * descriptor afterwards, so the file checked is the file read even if the path is replaced in
 * between.
 */
#include "common/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace siteward {
namespace {

// Callers pass errno straight after the failing call, before the destructor of Fd runs close(),
// which may change it.
Error os_error(int err) { return Error(std::generic_category().message(err)); }

// Uses MiB only when nothing is lost: 268435456 gives "256 MiB", but 268435455 gives "268435455
// bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20U;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return fmt::format("{} MiB", bytes / kMiB);
  }
  return fmt::format("{} bytes", bytes);
}

Error too_large(std::uint64_t max_bytes) {
  return Error(fmt::format("the file is larger than the limit of {}", size_text(max_bytes)));
}

// Closes the descriptor on every way out.
class Fd {
 public:
  // Takes over the descriptor. A negative one from a failed open is allowed and is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// A FIFO or a device could block the reader or never end, so only a regular
// file is read, and no further than the limit even if it grows meanwhile.
Result<std::string> read_regular(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return os_error(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return os_error(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large(max_bytes);
  }
  std::string content;
  // The check above keeps this reservation within max_bytes.
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return os_error(errno);
    }
    if (n == 0) {
      return content;
    }
    // Checked before appending, so the content never exceeds the limit. Exactly max_bytes is still
    // accepted.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return too_large(max_bytes);
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return os_error(errno);
  }
  return read_regular(fd.get(), max_bytes);
}

Result<void> try_writing_in(const std::filesystem::path& dir) {
  std::string name =
      ((dir.empty() ? std::filesystem::path(".") : dir) / ".siteward-check-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in `name`, so the buffer must be writable, and
  // unlink below then removes the right file.
  const Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return os_error(errno);
  }
  if (::unlink(name.c_str()) != 0) {
    return os_error(errno);
  }
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    // An inode number is unique only within one device, so both must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ec;
  // Reached when at least one path cannot be examined, such as a file not made yet. The comparison
  // is by text: "x/../f" equals "f", and links are not followed.
  const auto absolute_a = std::filesystem::absolute(a, ec).lexically_normal();
  const auto absolute_b = std::filesystem::absolute(b, ec).lexically_normal();
  return !ec && absolute_a == absolute_b;
}

}  // namespace siteward
