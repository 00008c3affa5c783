#pragma once

#include <cstdlib>  // setenv, unsetenv (POSIX)
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace siteward::testing {

// Saves the given environment variables, unsets them, and puts the saved
// values back when it goes out of scope, so a test that changes the
// environment leaves none of its changes behind.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void unset(const std::string& name) { ::unsetenv(name.c_str()); }
  static std::optional<std::string> get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The six mail-setting variables, saved and cleared for one test.
class ScopedSmtpEnv : public ScopedEnv {
 public:
  ScopedSmtpEnv()
      : ScopedEnv({"SMTP_SERVER", "SMTP_PORT", "SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_FROM_NAME",
                   "SMTP_FROM_ADDRESS"}) {}
};

}  // namespace siteward::testing
