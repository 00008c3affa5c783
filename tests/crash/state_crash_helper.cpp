// Test helper for the state file's crash safety: saves a large state over and
// over until it is killed, or checks that the file on disk is a whole state.
#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "state/state_file.h"

namespace {

using siteward::StateFile;

constexpr int kEntries = 5000;

// Two states of different lengths, so a text cut off or mixed from both shows.
StateFile variant(int which) {
  StateFile state;
  const std::string detail = which == 0 ? "HEAD returned HTTP 200 OK" : std::string(60, 'x');
  for (int i = 0; i < kEntries; ++i) {
    state.urls["https://host-" + std::to_string(i) + ".example/"] =
        siteward::UrlState{which == 0, siteward::utc_now(), detail};
  }
  return state;
}

int save_forever(const std::string& path) {
  const std::array<StateFile, 2> states = {variant(0), variant(1)};
  for (int i = 0;; i = 1 - i) {
    if (auto saved = siteward::save_state(path, states[i]); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().one_line().c_str());
      return 1;
    }
  }
}

// The file must read as one of the two states, whole.
int check(const std::string& path) {
  const auto state = siteward::load_state(path);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().one_line().c_str());
    return 1;
  }
  if (state->urls.size() != kEntries) {
    std::fprintf(stderr, "%zu entries instead of %d\n", state->urls.size(), kEntries);
    return 1;
  }
  const std::string& first = state->urls.begin()->second.last_detail;
  for (const auto& [url, s] : state->urls) {
    if (s.last_detail != first) {
      std::fprintf(stderr, "entries of two saves mixed at %s\n", url.c_str());
      return 1;
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s seed|save|check STATE_FILE\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "seed") {
    return siteward::save_state(path, variant(0)) ? 0 : 1;
  }
  if (mode == "save") {
    return save_forever(path);
  }
  return mode == "check" ? check(path) : 2;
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
