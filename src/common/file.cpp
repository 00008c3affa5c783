#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace siteward {
namespace {

Error os_error(int err) { return Error(std::generic_category().message(err)); }

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  std::string content;
  std::array<char, 65536> buffer{};
  int err = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      content.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    err = n < 0 ? errno : 0;
    break;
  }
  ::close(fd);
  if (err != 0) {
    return os_error(err);
  }
  return content;
}

}  // namespace siteward
