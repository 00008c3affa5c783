// Benchmark helper: writes simulated cycles to a history through the
// program's own write path, with a made-up clock, as fast as it can.
//
//   history_writer DB URLS DAYS INTERVAL_SECONDS [--targets FILE] [--down-one-in N]
//
// URL i is http://127.0.0.1:8080/site-i; the simulated time runs over the
// DAYS before now, one cycle every INTERVAL_SECONDS. One check in N (a
// thousand unless told) is down. --targets also writes a target file naming
// the URLs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"
#include "history/time_split.h"

namespace {

using siteward::CheckRecord;
using siteward::HistoryWrite;
using siteward::HistoryWriter;

std::string url_of(int i) { return "http://127.0.0.1:8080/site-" + std::to_string(i); }

void write_targets(const std::string& path, int urls) {
  std::ofstream out(path);
  out << "SMTP_SERVER=127.0.0.1\nSMTP_FROM_ADDRESS=watch@example.com\n";
  for (int i = 0; i < urls; ++i) {
    out << "\n---\n## Site " << i << "\n- URL: " << url_of(i)
        << "\n- Subject: down\n- To: ops@example.com\n- Body:\ngone\n";
  }
}

int run(int argc, char** argv) {
  if (argc < 5 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: history_writer DB URLS DAYS INTERVAL_SECONDS [--targets FILE] "
                 "[--down-one-in N]\n");
    return 2;
  }
  const int urls = std::stoi(argv[2]);
  const int days = std::stoi(argv[3]);
  const auto interval = std::chrono::seconds(std::stoll(argv[4]));
  int down_one_in = 1000;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--targets") {
      write_targets(argv[i + 1], urls);
    } else if (option == "--down-one-in") {
      down_one_in = std::stoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const HistoryWrite where{.path = argv[1],
                           .longest_span = siteward::longest_span_for(interval.count()),
                           .keep_days = 31,
                           .busy_timeout = std::chrono::milliseconds(1000)};
  auto writer = HistoryWriter::open(where);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().one_line().c_str());
    return 1;
  }
  std::mt19937 random(42);
  std::uniform_int_distribution<int> response(5, 200);
  std::uniform_int_distribution<int> failure(0, down_one_in - 1);
  const siteward::UtcTime end = siteward::utc_now();
  std::vector<CheckRecord> cycle(static_cast<std::size_t>(urls));
  long cycles = 0;
  for (siteward::UtcTime t = end - std::chrono::days(days); t < end; t += interval, ++cycles) {
    for (int i = 0; i < urls; ++i) {
      CheckRecord& check = cycle[static_cast<std::size_t>(i)];
      check.url = url_of(i);
      check.at = t + std::chrono::milliseconds(i);
      check.online = failure(random) != 0;
      check.response_time = std::chrono::milliseconds(response(random));
      check.cause = check.online ? "" : "HEAD returned HTTP 503 Service Unavailable";
      check.down_alert = !check.online;
    }
    if (auto written = writer->write(cycle); !written) {
      std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
      return 1;
    }
  }
  std::printf("%ld cycles of %d URLs\n", cycles, urls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
