#include "targets/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "targets/mail_settings.h"
#include "targets/settings_lines.h"
#include "targets/target_parser.h"

namespace siteward {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Error os_error() { return Error(std::error_code(errno, std::generic_category()).message()); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (file.get() < 0) {
    return os_error();
  }
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n == 0) {
      return text;
    }
    if (n < 0 && errno != EINTR) {
      return os_error();
    }
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

Result<std::string> read_config_text(const std::filesystem::path& path) {
  Result<std::string> text = read_whole_file(path);
  if (text) {
    if (auto why = utf8_error(*text)) {
      text = Error(std::move(*why));
    }
  }
  if (!text) {
    return std::move(text).error().context(
        fmt::format("failed to read config file {}", path.string()));
  }
  return text;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
  Result<std::string> text = read_config_text(path);
  if (!text) {
    return std::move(text).error();
  }
  return parse_config(*text);
}

Result<Config> parse_config(std::string_view text) {
  if (Result<void> applied = apply_settings_lines(text); !applied) {
    return std::move(applied).error();
  }
  Result<SmtpConfig> smtp = read_mail_settings();
  if (!smtp) {
    return std::move(smtp).error();
  }
  Result<std::vector<MonitorTarget>> targets = parse_targets(text);
  if (!targets) {
    return std::move(targets).error();
  }
  return Config{std::move(*smtp), std::move(*targets)};
}

}  // namespace siteward
