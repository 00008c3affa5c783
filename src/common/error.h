#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace siteward {

// A failure as a value: a message and the chain of lower failures that caused
// it, outermost first. A layer that wraps a lower failure adds context over it.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Returns this error as the cause of a new one with `message` on top.
  [[nodiscard]] Error context(std::string message) &&;

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // The causes, from the nearest to the deepest.
  [[nodiscard]] std::vector<std::string> causes() const;

  // "outer: cause: deeper cause", for one log line.
  [[nodiscard]] std::string one_line() const;
  // The report printed when the program ends with this error, ending in a
  // line feed: "Error: ..." and, if there are causes, a "Caused by:" block.
  [[nodiscard]] std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  // cppcheck-suppress noExplicitConstructor
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // cppcheck-suppress noExplicitConstructor
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // cppcheck-suppress noExplicitConstructor
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace siteward
