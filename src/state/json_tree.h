#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// A JSON document read into a tree that remembers where each value and each
// member name stood in the text and keeps repeated member names, so a record
// reader above it can report missing and duplicate fields with honest
// positions. Internal to the state module.
namespace siteward::json_tree {

struct Member;

struct Node {
  enum class Kind { null, boolean, integer, floating, string, object, array };

  Kind kind = Kind::null;
  bool boolean = false;
  // The string's value, or the number as written.
  std::string text;
  // Bytes consumed when the value's first token ended: after a scalar, after
  // the "{" or "[" of an object or array.
  std::size_t at = 0;
  // Bytes consumed after the closing "}" or "]".
  std::size_t end = 0;
  std::vector<Member> members;  // objects, in document order, repeats kept
  std::vector<Node> elements;   // arrays
};

struct Member {
  std::string name;
  std::size_t name_end = 0;  // bytes consumed after the name's closing quote
  Node value;
};

// Objects and arrays nested deeper than this keep their kind and positions
// but not their content; no reader above needs more.
inline constexpr std::size_t kStoredDepth = 7;

// Parses `text` as one JSON value with nothing but whitespace after it. A
// syntax error is the JSON library's own description plus position_suffix.
[[nodiscard]] Result<Node> parse(std::string_view text);

// " at line {} column {}" for the position after `consumed` bytes of `text`,
// counted the way the JSON library counts its syntax-error positions.
[[nodiscard]] std::string position_suffix(std::string_view text, std::size_t consumed);

}  // namespace siteward::json_tree
