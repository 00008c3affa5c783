/*
 * Builds the chain of messages and turns it into text. The outermost message is at the front and
 * the deepest cause at the end; context adds at the front, and causes and report count on at least
 * one message being there, which the constructor puts in.
 */
#include "common/error.h"

#include <fmt/format.h>

#include <string_view>

namespace siteward {
namespace {

// Writes `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    // On the last line `end` is npos, and substr cuts the oversized count to what is left.
    const std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      break;
    }
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::causes() const { return {chain_.begin() + 1, chain_.end()}; }

std::string Error::one_line() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) {
    return out;
  }
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], 4);
    out += "\n";
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    // Seven blanks match the width of the number, five columns plus ": ".
    append_indented(out, chain_[i], 7);
    out += "\n";
  }
  return out;
}

}  // namespace siteward
