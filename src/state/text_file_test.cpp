/*
 * Seeds a scratch directory with files named like leftover temporary files, runs one durable
 * replace there and compares the names that remain. A child process that has already been reaped
 * supplies the id of a writer that no longer runs. Cleanup comes after the rename, so the test
 * first requires the save to succeed and only then looks at the listing.
 */
#include "state/text_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test process.
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::transform(fs::directory_iterator(dir), fs::directory_iterator(), std::back_inserter(names),
                 [](const fs::directory_entry& e) { return e.path().filename().string(); });
  // Directory iteration order is unspecified, so both sides are sorted before comparing.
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
  // In the name with two hyphens, "-1-0" follows the prefix; it parses as process id -1, which is
  // rejected.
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

  std::vector<std::string> expected = kept;
  expected.emplace_back("state.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

}  // namespace
}  // namespace siteward
