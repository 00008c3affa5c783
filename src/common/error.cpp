#include "common/error.h"

#include <fmt/format.h>

#include <string_view>

#include "common/text.h"

namespace siteward {
namespace {

// Writes `text` with every line after the first indented by `indent` blanks.
// The report goes to a terminal and carries text from outside (a URL, a state
// file), so each line is made printable as a log line is.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    out.append(printable(text.substr(start, end - start), "\t"));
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
  std::string out = "Error: ";
  append_indented(out, chain_.front(), 0);
  out += "\n";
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
    append_indented(out, chain_[i], 7);
    out += "\n";
  }
  return out;
}

}  // namespace siteward
