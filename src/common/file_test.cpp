/*
 * Tests the file helpers against real files, devices, a FIFO and a socket in a temporary
 * directory. The exact error texts are compared, since callers show them to people.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

TEST(ReadFileTest, ReadsEveryByte) {
  const testing::TempDir dir;
  // Longer than one read, with a NUL and bytes that are not text.
  std::string content(200000, 'x');
  // With a buffer of 65536 bytes this content needs at least four reads. The NUL lies in the first
  // block and the 0xFF in the third, so treating the data as a C string or losing a later block
  // would show.
  content[7] = '\0';
  content[150000] = '\xFF';
  const Result<std::string> read = read_file(dir.write("data", content));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, content);
  EXPECT_EQ(read_file(dir.write("empty", "")).value(), "");
}

TEST(ReadFileTest, ErrorIsTheSystemsText) {
  const testing::TempDir dir;
  const Result<std::string> missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "No such file or directory");
  // A directory can be opened for reading, so this text comes from the check of the file type and
  // not from open().
  const Result<std::string> directory = read_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().one_line(), "Is a directory");
}

// What could block a reader or never end is refused at once, before a byte
// is read: a FIFO without a writer, devices (also behind a link), a socket.
TEST(ReadFileTest, OnlyRegularFilesAreRead) {
  const testing::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.path() / "link";
  // open() follows the link, so the type check sees the device behind it.
  std::filesystem::create_symlink("/dev/zero", link);
  const auto socket_path = dir.path() / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strncpy may leave out the final NUL, but the zeroed address and the "- 1" keep one in place.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  // It is bind that creates the socket file on disk.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  for (const std::filesystem::path& path :
       std::vector<std::filesystem::path>{fifo, "/dev/zero", "/dev/null", link}) {
    const Result<std::string> read = read_file(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().one_line(), "not a regular file") << path;
  }
  // A socket cannot even be opened.
  EXPECT_FALSE(read_file(socket_path).ok());
  ::close(listener);
}

// The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
TEST(ReadFileTest, LongerThanTheLimitIsRefused) {
  const testing::TempDir dir;
  const auto ten = dir.write("ten", "0123456789");
  EXPECT_EQ(read_file(ten, 10).value(), "0123456789");
  const Result<std::string> over = read_file(ten, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().one_line(), "the file is larger than the limit of 9 bytes");

  // Sparse: no disk space taken, and refused from its size alone.
  const auto huge = dir.write("huge", "");
  std::filesystem::resize_file(huge, kMaxFileBytes + 1);
  const Result<std::string> refused = read_file(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), "the file is larger than the limit of 256 MiB");
  // The file now has exactly 268435456 bytes and the limit is one less. That limit is no whole
  // number of MiB, so the message gives it in bytes.
  std::filesystem::resize_file(huge, kMaxFileBytes);
  EXPECT_EQ(read_file(huge, kMaxFileBytes - 1).error().one_line(),
            "the file is larger than the limit of 268435455 bytes");
}

// The directory starts with one entry, "file", and the count of 1 at the end shows that the
// successful probe removed its temporary file.
TEST(TryWritingInTest, MakesAFileThereAndLeavesNothing) {
  const testing::TempDir dir;
  const auto file = dir.write("file", "x");
  struct Case {
    std::filesystem::path dir;
    std::string expected;  // "" when a file can be made there
  };
  const std::vector<Case> cases = {
      {dir.path(), ""},
      {dir.path() / "missing", "No such file or directory"},
      {dir.path() / "missing" / "deeper", "No such file or directory"},
      {file, "Not a directory"},
  };
  for (const auto& c : cases) {
    const Result<void> tried = try_writing_in(c.dir);
    // error() may be called only after a failure, because a successful Result<void> holds no Error
    // to refer to.
    EXPECT_EQ(tried ? "" : tried.error().one_line(), c.expected) << c.dir;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(TryWritingInTest, ADirectoryWithoutWritePermissionFails) {
  // Root may write despite mode 0555, so the probe would succeed and the test would fail for no
  // fault of the code.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not stop root";
  }
  const testing::TempDir dir;
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  // The mode is restored right after the probe and before the assertions, since a failed ASSERT
  // leaves the test at once and the directory would stay locked.
  const Result<void> tried = try_writing_in(locked);
  ::chmod(locked.c_str(), 0755);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().one_line(), "Permission denied");
}

}  // namespace
}  // namespace siteward
