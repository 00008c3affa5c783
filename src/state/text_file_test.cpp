/*
 * Checks the two file-replacing functions against a real directory: which leftover temporary files
 * a save removes, which mode and content the replaced file ends up with, and which kinds of path
 * are refused. The helpers read the directory back from outside, as sorted names, mode bits and
 * raw bytes, so the tests judge what is on disk and not just the returned result.
 */
#include "state/text_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test program. The waitpid call matters as well: until it is reaped, an ended child
  // keeps its process id and still looks present.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // A directory iterator gives names in no set order, hence the sort before anything is compared.
  std::transform(fs::directory_iterator(dir), fs::directory_iterator(), std::back_inserter(names),
                 [](const fs::directory_entry& e) { return e.path().filename().string(); });
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileTest, RemovesTheTemporaryFilesOfWritersThatAreGone) {
  const testing::TempDir dir;
  const pid_t gone = ended_process();
  const std::vector<std::string> abandoned = {
      fmt::format(".state.json.tmp-{}-0", gone),
      fmt::format(".state.json.tmp-{}-17", gone),
  };
  // Most of these names differ from an abandoned one in a single respect: the process, the file's
  // name, a suffix, or a missing number. A cleanup that matches names too loosely deletes one of
  // them and fails the test.
  const std::vector<std::string> kept = {
      ".state.json.tmp-1-0",                            // a running process's
      fmt::format(".state.json.tmp-{}-3", ::getpid()),  // this process's own
      fmt::format(".other.json.tmp-{}-0", gone),        // another file's
      fmt::format(".state.json.tmp-{}-0.bak", gone),    // not a name the writer makes
      fmt::format(".state.json.tmp-{}", gone),
      ".state.json.tmp--1-0",
      "state.json.tmp-1-0",
  };
  for (const std::string& name : abandoned) {
    dir.write(name, "{\"urls\": {");
  }
  for (const std::string& name : kept) {
    dir.write(name, "kept");
  }

  ASSERT_TRUE(replace_file_durably(dir.path() / "state.json", "new").ok());

  // The full listing is compared, so a temporary file left by the save itself would show up as an
  // extra name.
  std::vector<std::string> expected = kept;
  expected.emplace_back("state.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Returns the file type bits along with the permissions. lstat describes a symbolic link itself
// and not its target, which the refusal test depends on. The check is an EXPECT because ASSERT
// macros can't be used in a function that returns a value.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask can't be read without setting it, so one call both installs the new mask and yields the
  // old one. The mask belongs to the whole process, not to this thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceRegularFileTest, GivesANewOrOldFileExactlyTheModeWhateverTheUmask) {
  const testing::TempDir dir;
  const ScopedUmask mask(0077);
  const fs::path old_file = dir.write("old.prom", "old");
  // Both the old bits and the umask would lead to 0600 here (0644 with 0077 masked out is 0600),
  // so a result of 0644 shows that neither had a say.
  ASSERT_EQ(::chmod(old_file.c_str(), 0600), 0);
  for (const fs::path& path : {old_file, dir.path() / "new.prom"}) {
    ASSERT_TRUE(replace_regular_file(path, "text", 0644).ok()) << path;
    EXPECT_EQ(mode_of(path), S_IFREG | 0644) << path;
    EXPECT_EQ(content_of(path), "text") << path;
  }
}

TEST(ReplaceRegularFileTest, RefusesAnythingButARegularFileAndLeavesItAsItWas) {
  const testing::TempDir dir;
  const fs::path other = dir.write("other.txt", "precious");
  const std::vector<std::pair<std::string, std::function<fs::path()>>> cases = {
      {"symbolic link",
       [&] {
         fs::create_symlink(other, dir.path() / "link.prom");
         return dir.path() / "link.prom";
       }},
      {"FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((dir.path() / "fifo.prom").c_str(), 0600), 0);
         return dir.path() / "fifo.prom";
       }},
      {"directory",
       [&] {
         fs::create_directory(dir.path() / "dir.prom");
         return dir.path() / "dir.prom";
       }},
  };
  // Each path is made just before its own turn. Its mode is taken before the call, so a
  // replacement by a regular file would show as changed type bits.
  for (const auto& [kind, make] : cases) {
    const fs::path path = make();
    const mode_t before = mode_of(path);
    const Result<void> replaced = replace_regular_file(path, "text", 0644);
    ASSERT_FALSE(replaced) << kind;
    EXPECT_EQ(replaced.error().one_line(), "not a regular file") << kind;
    EXPECT_EQ(mode_of(path), before) << kind;
  }
  EXPECT_EQ(content_of(other), "precious");
  // No temporary file may remain after the three refusals.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dir.prom", "fifo.prom", "link.prom", "other.txt"}));
}

}  // namespace
}  // namespace siteward
