/*
 * Renders the status page and status.json and puts each in place of the old file.
 * write_status_page fills one buffer twice, and write_one checks the path against the kept files
 * before it hands the text to replace_regular_file. The first failure ends the run.
 */
#include "report/page_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "report/status_json.h"

namespace siteward {
namespace {

constexpr mode_t kPageMode = 0644;

// equivalent() compares the files themselves, so a link to a kept file is refused too. A
// comparison that fails, as when neither file exists, counts as no match.
Result<void> refuse_kept(const std::filesystem::path& path, std::span<const KeptFile> keep) {
  for (const KeptFile& kept : keep) {
    std::error_code ec;
    if (std::filesystem::equivalent(path, kept.path, ec)) {
      return Error(fmt::format("it is {}", kept.role));
    }
  }
  return {};
}

Result<void> write_one(const std::filesystem::path& path, const std::string& text,
                       std::span<const KeptFile> keep, const WriteBytes& write_bytes) {
  Result<void> written = refuse_kept(path, keep);
  if (written) {
    written = replace_regular_file(path, text, kPageMode, write_bytes);
  }
  if (!written) {
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  }
  return {};
}

}  // namespace

Result<void> write_status_page(const std::filesystem::path& dir, const Snapshot& snapshot,
                               const PageSettings& settings, std::span<const KeptFile> keep,
                               const WriteBytes& write_bytes) {
  // One buffer for both texts: status.json goes into memory the page has
  // touched already; megabytes of fresh memory cost more to touch first
  // than to write.
  std::string text;
  render_status_page_into(text, snapshot, settings);
  if (Result<void> page = write_one(dir / "index.html", text, keep, write_bytes); !page) {
    return page;
  }
  // Clears `text` first, so index.html must have been written by now.
  render_status_json_into(text, snapshot);
  return write_one(dir / "status.json", text, keep, write_bytes);
}

}  // namespace siteward
