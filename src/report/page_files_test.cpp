/*
 * Writes the status files into a temporary directory and checks their content, their mode and the
 * errors. The expected text comes from rendering an equal snapshot again, so these tests cover the
 * writing and not the layout. Failures are compared as one whole line, path and cause included.
 */
#include "report/page_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>

#include "report/status_json.h"
#include "report/status_page.h"
#include "state/text_file.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;

Snapshot one_target() {
  TargetSnapshot t;
  t.name = "home";
  t.url = "http://127.0.0.1/";
  t.state = TargetState::up;
  return {.made = UtcTime{}, .with_history = true, .targets = {t}, .incidents = {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(WriteStatusPage, WritesBothFilesReadableByAll) {
  const testing::TempDir dir;
  dir.write("index.html", "old");
  // This mask would cut 0644 down to 0600, so the modes below must hold despite it. It belongs to
  // the whole process and is put back before the first assertion, which may leave the test early.
  const mode_t old_mask = ::umask(077);
  const Result<void> written = write_status_page(dir.path(), one_target());
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().one_line();
  EXPECT_EQ(*read_utf8_file(dir.path() / "index.html"), render_status_page(one_target()));
  EXPECT_EQ(*read_utf8_file(dir.path() / "status.json"), render_status_json(one_target()));
  EXPECT_EQ(mode_of(dir.path() / "index.html"), 0644U);
  EXPECT_EQ(mode_of(dir.path() / "status.json"), 0644U);
}

TEST(WriteStatusPage, NamesTheFileItCouldNotWrite) {
  const testing::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const Result<void> written = write_status_page(missing, one_target());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(),
            "failed to write " + (missing / "index.html").string() + ": No such file or directory");
}

TEST(WriteStatusPage, NeverReplacesAFileItMustKeep) {
  const testing::TempDir dir;
  // The kept file is the second one written, so index.html goes through first and the error names
  // status.json.
  const fs::path state = dir.write("status.json", "{\"urls\":{}}");
  const std::array<KeptFile, 1> keep = {{{state, "the state file"}}};
  const Result<void> written = write_status_page(dir.path(), one_target(), {}, keep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(),
            "failed to write " + state.string() + ": it is the state file");
  EXPECT_EQ(*read_utf8_file(state), "{\"urls\":{}}");
}

}  // namespace
}  // namespace siteward
