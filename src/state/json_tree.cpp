#include "state/json_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "state/text_file.h"

namespace siteward::json_tree {
namespace {

// Walks the text for the JSON library and records how far it has read, which
// is how the tree learns where each token ended: the library reads a string,
// literal or bracket up to its last byte and a number one byte beyond.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    *furthest_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: what" ->
// "what"; the position is added again in this module's own form.
std::string library_description(std::string_view what) {
  if (what.starts_with('[')) {
    if (const std::size_t id_end = what.find("] "); id_end != std::string_view::npos) {
      what.remove_prefix(id_end + 2);
    }
  }
  if (const std::size_t column = what.find("column "); column != std::string_view::npos) {
    if (const std::size_t colon = what.find(": ", column); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  return to_valid_utf8(what);
}

// The JSON library's SAX events, built into a Node tree.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const char* const& furthest)
      : text_(text), furthest_(furthest) {}

  bool null() {
    scalar(Node::Kind::null, consumed());
    return true;
  }
  bool boolean(bool value) {
    Node* n = scalar(Node::Kind::boolean, consumed());
    if (n != nullptr) {
      n->boolean = value;
    }
    return true;
  }
  bool number_integer(json::number_integer_t value) { return number(std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return number(std::to_string(value)); }
  bool number_float(json::number_float_t /*value*/, const std::string& written) {
    return number(written, Node::Kind::floating);
  }
  bool string(std::string& value) {
    Node* n = scalar(Node::Kind::string, consumed());
    if (n != nullptr) {
      n->text = std::move(value);
    }
    return true;
  }
  static bool binary(json::binary_t& /*value*/) { return true; }  // never produced by JSON text

  bool start_object(std::size_t /*elements*/) { return open(Node::Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(Node::Kind::array); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (children_stored()) {
      stack_.back()->members.push_back(Member{std::move(name), consumed(), Node{}});
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = library_description(ex.what()) + position_suffix(text_, position);
    return false;
  }

  Node& root() { return root_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  [[nodiscard]] std::size_t consumed() const {
    return static_cast<std::size_t>(furthest_ - text_.data());
  }

  [[nodiscard]] bool children_stored() const {
    return skipped_ == 0 && stack_.size() < kStoredDepth;
  }

  // Where the next value goes, or null when it lies too deep to keep.
  Node* place() {
    if (!children_stored()) {
      return nullptr;
    }
    if (stack_.empty()) {
      return &root_;
    }
    Node& parent = *stack_.back();
    return parent.kind == Node::Kind::object ? &parent.members.back().value
                                             : &parent.elements.emplace_back();
  }

  Node* scalar(Node::Kind kind, std::size_t at) {
    Node* n = place();
    if (n != nullptr) {
      n->kind = kind;
      n->at = at;
    }
    return n;
  }

  // The byte after a number has been read too, unless the text ended there.
  bool number(std::string written, Node::Kind kind = Node::Kind::integer) {
    std::size_t at = consumed();
    if (at > 0 && std::string_view(" \t\r\n,]}").find(text_[at - 1]) != std::string_view::npos) {
      --at;
    }
    Node* n = scalar(kind, at);
    if (n != nullptr) {
      n->text = std::move(written);
    }
    return true;
  }

  bool open(Node::Kind kind) {
    Node* n = scalar(kind, consumed());
    if (n == nullptr) {
      ++skipped_;
    } else {
      stack_.push_back(n);
    }
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.back()->end = consumed();
      stack_.pop_back();
    }
    return true;
  }

  std::string_view text_;
  const char* const& furthest_;
  Node root_;
  std::vector<Node*> stack_;  // open objects and arrays that are kept
  std::size_t skipped_ = 0;   // open objects and arrays below the kept depth
  std::string error_;
};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t consumed) {
  const std::string_view read = text.substr(0, std::min(consumed, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_break = read.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

Result<Node> parse(std::string_view text) {
  const char* furthest = text.data();
  TreeBuilder builder(text, furthest);
  try {
    const bool ok =
        nlohmann::json::sax_parse(CountingIterator(text.data(), &furthest),
                                  CountingIterator(text.data() + text.size(), &furthest), &builder);
    if (!ok) {
      return Error(builder.error());
    }
  } catch (const std::exception& e) {  // the library reports through the handler; this is a guard
    return Error(to_valid_utf8(e.what()));
  }
  return std::move(builder.root());
}

}  // namespace siteward::json_tree
