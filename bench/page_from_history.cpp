// Benchmark helper: writes the status page WRITES times the way a cycle
// does, from the target file, the state file and the history, and prints
// the page's size. Time it from outside with 11 writes and with 1: the
// difference is ten writes, start-up left out. TITLE is the page's title
// (--html-title).
//   page_from_history TARGETS STATE HISTORY DIR WRITES [TITLE]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "report/build.h"
#include "report/page_files.h"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fputs("usage: page_from_history TARGETS STATE HISTORY DIR WRITES [TITLE]\n", stderr);
    return 2;
  }
  const siteward::SnapshotSources sources{
      .config = argv[1], .state = argv[2], .history = std::filesystem::path(argv[3])};
  const std::filesystem::path dir = argv[4];
  siteward::PageSettings settings;
  if (argc == 7) {
    settings.title = argv[6];
  }
  for (int i = std::stoi(argv[5]); i > 0; --i) {
    siteward::Result<siteward::Snapshot> snapshot =
        siteward::build_snapshot(sources, siteward::utc_now());
    if (!snapshot) {
      std::fprintf(stderr, "%s\n", snapshot.error().one_line().c_str());
      return 1;
    }
    if (siteward::Result<void> written = siteward::write_status_page(dir, *snapshot, settings);
        !written) {
      std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
      return 1;
    }
  }
  std::printf("index.html %ju bytes\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "index.html")));
  return 0;
}
