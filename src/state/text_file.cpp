#include "state/text_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <system_error>
#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;

// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now, so that a late write error reported by close is seen.
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// A temporary file, removed when dropped unless it has been renamed away.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        renamed_(std::exchange(other.renamed_, true)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!renamed_) {
      ::unlink(path_.c_str());
    }
  }

  [[nodiscard]] const fs::path& path() const { return path_; }
  UniqueFd& fd() { return fd_; }
  void mark_renamed() { renamed_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

Error os_error(int err) { return Error(std::generic_category().message(err)); }

// Follows symbolic links, so that the rename replaces the file a link names
// and not the link itself.
fs::path follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) {
      return p;
    }
    fs::path next = fs::read_symlink(p, ec);
    if (ec) {
      return p;
    }
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

fs::path directory_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Temporary files beside `target` are named "{prefix}{writer's pid}-{n}".
std::string temp_prefix(const fs::path& target) {
  return fmt::format(".{}.tmp-", target.filename().string());
}

// Creates a new, empty file beside `target` under a name no other writer uses.
Result<TempFile> create_temp_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path temp =
        directory_of(target) / fmt::format("{}{}-{}", temp_prefix(target), ::getpid(), counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return TempFile(temp, fd);
    }
    if (errno != EEXIST) {
      return os_error(errno);
    }
  }
  return os_error(EEXIST);
}

// The writer's process id in a temporary file's name past the prefix ("{pid}-{n}").
std::optional<pid_t> writer_of(std::string_view rest) {
  pid_t pid = 0;
  const char* end = rest.data() + rest.size();
  const auto [after_pid, ec] = std::from_chars(rest.data(), end, pid);
  if (ec != std::errc() || pid <= 0 || after_pid == end || *after_pid != '-') {
    return std::nullopt;
  }
  unsigned n = 0;
  const auto [after_n, ec_n] = std::from_chars(after_pid + 1, end, n);
  if (ec_n != std::errc() || after_n != end) {
    return std::nullopt;
  }
  return pid;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A writer killed between creating its temporary file and renaming it leaves
// the file behind. Removes those of writers that no longer run; a file whose
// writer may still be alive could be in use and stays. Best effort: a failure
// here takes nothing from the save that has already succeeded.
void remove_abandoned_temps(const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(directory_of(target), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    const std::optional<pid_t> writer = writer_of(std::string_view(name).substr(prefix.size()));
    if (writer.has_value() && *writer != ::getpid() && process_is_gone(*writer)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::optional<mode_t> permission_bits(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st.st_mode & 07777;
}

// Makes the rename itself durable. File systems that cannot sync a directory
// say EINVAL; there is nothing more to do on those.
int sync_directory(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno;
  }
  return ::fsync(fd.get()) == 0 || errno == EINVAL ? 0 : errno;
}

// Fills the temporary file and flushes it to disk; returns 0 or an errno.
int fill(TempFile& temp, std::optional<mode_t> mode, std::string_view text,
         const WriteBytes& write_bytes) {
  const int fd = temp.fd().get();
  if (mode.has_value() && ::fchmod(fd, *mode) != 0) {
    return errno;
  }
  if (const int err = write_bytes(fd, text); err != 0) {
    return err;
  }
  if (::fsync(fd) != 0) {
    return errno;
  }
  return temp.fd().close();
}

// Puts `text` in place of `target` through a flushed temporary file.
Result<void> replace_with(const fs::path& target, std::string_view text, std::optional<mode_t> mode,
                          const WriteBytes& write_bytes) {
  auto temp = create_temp_beside(target);
  if (!temp) {
    return std::move(temp).error();
  }
  if (const int err = fill(*temp, mode, text, write_bytes); err != 0) {
    return os_error(err);
  }
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return os_error(errno);
  }
  temp->mark_renamed();
  if (const int err = sync_directory(directory_of(target)); err != 0) {
    return os_error(err);
  }
  remove_abandoned_temps(target);
  return {};
}

}  // namespace

Result<std::string> read_utf8_file(const fs::path& path) {
  Result<std::string> content = read_file(path);
  if (content && !is_valid_utf8(*content)) {
    return Error("the content is not valid UTF-8");
  }
  return content;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> replace_file_durably(const fs::path& path, std::string_view text,
                                  const WriteBytes& write_bytes) {
  const fs::path target = follow_links(path);
  return replace_with(target, text, permission_bits(target), write_bytes);
}

Result<void> replace_regular_file(const fs::path& path, std::string_view text, mode_t mode,
                                  const WriteBytes& write_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error("not a regular file");
  }
  // The rename replaces the directory entry itself, so a link put in place
  // after the look above is replaced, not followed.
  return replace_with(path, text, mode, write_bytes);
}

}  // namespace siteward
