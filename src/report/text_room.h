#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The status page and status.json are mostly small pieces: each is written
// straight into room already made at the end of the text, with no check of
// room per piece, and the text is cut to what was written afterwards.
namespace siteward {

inline constexpr std::size_t kIntegerRoom = 20;  // an int64 with its sign

inline char* write_text(char* to, std::string_view text) {
  return std::copy(text.begin(), text.end(), to);
}

inline char* write_number(char* to, std::int64_t n) {
  return std::to_chars(to, to + kIntegerRoom, n).ptr;
}

// Lets `write` (char* to -> char* past what it wrote) write at most `room`
// bytes at the end of `out`, then cuts `out` to what was written.
template <typename Write>
void append_in_room(std::string& out, std::size_t room, Write write) {
  const std::size_t start = out.size();
  out.resize(start + room);
  const char* end = write(out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

inline void add_number(std::string& out, std::int64_t n) {
  std::array<char, kIntegerRoom> text{};
  out.append(text.data(), write_number(text.data(), n));
}

}  // namespace siteward
