#include "common/dotenv.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "common/file.h"

namespace siteward {
namespace {

// A few lines can expand to gigabytes ("A2=${A1}${A1}" and so on): a value
// may not grow past this, nor all values of the file together past the
// second, however they are made.
constexpr std::size_t kMaxValueBytes = std::size_t{64} << 10U;
constexpr std::size_t kMaxTotalBytes = std::size_t{1} << 20U;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Reads the file line by line; a double- or single-quoted value may carry
// the cursor over several lines. Every reading step returns false when the
// text cannot be read, which ends the whole parse.
class DotenvParser {
 public:
  DotenvParser(std::string_view text, const EnvLookup& environment)
      : text_(text), environment_(environment) {}

  std::vector<EnvEntry> run() && {
    while (pos_ < text_.size() && read_line()) {
    }
    return std::move(entries_);
  }

 private:
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  [[nodiscard]] bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) {
      ++pos_;
    }
  }

  void skip_line() {
    const std::size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  bool read_line() {
    skip_blanks();
    if (at_line_end() || peek() == '#') {
      skip_line();
      return true;
    }
    skip_export();
    const std::string key = read_key();
    skip_blanks();
    if (key.empty() || peek() != '=') {
      return false;
    }
    ++pos_;
    auto value = read_value();
    if (!value || value->size() > kMaxValueBytes || value->size() > kMaxTotalBytes - total_) {
      return false;
    }
    total_ += value->size();
    entries_.push_back({key, std::move(*value)});
    return true;
  }

  void skip_export() {
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_).starts_with(kExport) && pos_ + kExport.size() < text_.size() &&
        is_blank(text_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      skip_blanks();
    }
  }

  std::string read_key() {
    const std::size_t start = pos_;
    if (!is_name_start(peek())) {
      return {};
    }
    while (is_name_char(peek()) || peek() == '.') {
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> read_value() {
    const std::size_t before = pos_;
    skip_blanks();
    const bool after_blank = pos_ > before;
    if (peek() == '\'') {
      return read_single_quoted();
    }
    if (peek() == '"') {
      return read_double_quoted();
    }
    return read_unquoted(after_blank);
  }

  std::optional<std::string> read_single_quoted() {
    const std::size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return end_of_quoted_line() ? std::optional(std::move(value)) : std::nullopt;
  }

  std::optional<std::string> read_double_quoted() {
    ++pos_;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') {
        return end_of_quoted_line() ? std::optional(std::move(value)) : std::nullopt;
      }
      const bool ok = c == '\\' ? read_escape(value) : c == '$' ? expand(value) : append(value, c);
      if (!ok) {
        return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  static bool append(std::string& value, char c) {
    value.push_back(c);
    return true;
  }

  bool read_escape(std::string& value) {
    if (pos_ >= text_.size()) {
      return false;
    }
    switch (text_[pos_++]) {
      case 'n':
        return append(value, '\n');
      case 'r':
        return append(value, '\r');
      case 't':
        return append(value, '\t');
      case '\\':
        return append(value, '\\');
      case '"':
        return append(value, '"');
      case '\'':
        return append(value, '\'');
      case '$':
        return append(value, '$');
      default:
        return false;
    }
  }

  // After a closing quote only blanks and a comment may follow on the line.
  bool end_of_quoted_line() {
    skip_blanks();
    if (at_line_end() || peek() == '#') {
      skip_line();
      return true;
    }
    return false;
  }

  // An unquoted value ends at the line end or at a "#" after a blank, and is
  // trimmed before "$VAR" is expanded, so an expanded value keeps its blanks.
  std::optional<std::string> read_unquoted(bool after_blank) {
    const std::size_t start = pos_;
    std::size_t end = start;
    bool blank_before = after_blank;
    while (!at_line_end() && !(peek() == '#' && blank_before)) {
      blank_before = is_blank(peek());
      ++pos_;
      if (!blank_before) {
        end = pos_;
      }
    }
    skip_line();
    return expand_all(text_.substr(start, end - start));
  }

  std::optional<std::string> expand_all(std::string_view raw) const {
    std::string value;
    for (std::size_t i = 0; i < raw.size();) {
      const char c = raw[i++];
      if (c == '\\' && i < raw.size() && raw[i] == '$') {
        value.push_back('$');
        ++i;
      } else if (c == '$') {
        if (!expand(raw, i, value)) {
          return std::nullopt;
        }
      } else {
        value.push_back(c);
      }
    }
    return value;
  }

  bool expand(std::string& value) { return expand(text_, pos_, value); }

  // Called with `pos` just after a "$": appends the value of "NAME" or
  // "{NAME}", or a plain "$" when no name follows. False for an unclosed or
  // empty "${".
  bool expand(std::string_view text, std::size_t& pos, std::string& value) const {
    const bool braced = pos < text.size() && text[pos] == '{';
    const std::size_t start = braced ? pos + 1 : pos;
    std::size_t end = start;
    while (end < text.size() && is_name_char(text[end])) {
      ++end;
    }
    const std::string name(text.substr(start, end - start));
    const bool named = !name.empty() && is_name_start(name[0]);
    if (braced) {
      if (!named || end >= text.size() || text[end] != '}') {
        return false;
      }
      pos = end + 1;
    } else if (!named) {
      return append(value, '$');
    } else {
      pos = end;
    }
    const std::string found = lookup(name);
    if (found.size() > kMaxValueBytes - std::min(value.size(), kMaxValueBytes)) {
      return false;
    }
    value += found;
    return true;
  }

  std::string lookup(const std::string& name) const {
    if (auto set = environment_(name)) {
      return *set;
    }
    // The first line with the name is the one that takes effect.
    const auto found = std::ranges::find(entries_, name, &EnvEntry::key);
    return found != entries_.end() ? found->value : std::string();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const EnvLookup& environment_;
  std::vector<EnvEntry> entries_;
  std::size_t total_ = 0;  // bytes of all values so far
};

std::optional<std::string> process_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

std::vector<EnvEntry> parse_dotenv(std::string_view text, const EnvLookup& environment) {
  return DotenvParser(text, environment).run();
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
    const auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate;
    }
    if (!dir.has_relative_path()) {  // the root
      return std::nullopt;
    }
  }
}

void apply_env(std::span<const EnvEntry> entries) {
  for (const EnvEntry& entry : entries) {
    // The environment cannot hold a NUL; such a variable is skipped.
    if (entry.value.find('\0') == std::string::npos) {
      ::setenv(entry.key.c_str(), entry.value.c_str(), /*overwrite=*/0);
    }
  }
}

void load_dotenv(const std::filesystem::path& start) {
  const auto path = find_dotenv(start);
  if (!path) {
    return;
  }
  if (const Result<std::string> text = read_file(*path)) {
    apply_env(parse_dotenv(*text, process_variable));
  }
}

void load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    load_dotenv(cwd);
  }
}

}  // namespace siteward
