#include "checking/request_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace siteward {
namespace {

using Kind = RequestUrl::Kind;

TEST(ClassifyUrl, SortsAndShowsUrls) {
  struct Case {
    std::string text;
    Kind kind;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"http://example.com", Kind::usable, "http://example.com/"},
      {"HTTPS://Example.COM/Path?Q=A#F", Kind::usable, "https://example.com/Path?Q=A#F"},
      {"http://127.0.0.1:8080/x", Kind::usable, "http://127.0.0.1:8080/x"},
      {"http://example.com:80/", Kind::usable, "http://example.com/"},
      {"https://example.com:443", Kind::usable, "https://example.com/"},
      {"http://user:secret@example.com/", Kind::usable, "http://user@example.com/"},
      {"http://[::1]:81/", Kind::usable, "http://[::1]:81/"},
      {"example.com", Kind::not_absolute, ""},
      {"/relative/path", Kind::not_absolute, ""},
      {"", Kind::not_absolute, ""},
      {"1http://example.com", Kind::not_absolute, ""},
      {"http://", Kind::not_absolute, ""},
      {"http://exa mple.com/", Kind::not_absolute, ""},
      {"ftp://Files.Example.com/pub", Kind::unusable, "ftp://files.example.com/pub"},
      {"FTP://example.com", Kind::unusable, "ftp://example.com/"},
      {"mailto:Someone@Example.com", Kind::unusable, "mailto:Someone@Example.com"},
      {"localhost:8080", Kind::unusable, "localhost:8080"},
      // Never cut at a NUL, nor sent with any other control character.
      {std::string("http://127.0.0.1/s/200\0/../s/404", 32), Kind::not_absolute, ""},
      {std::string("http://example.com/\0", 20), Kind::not_absolute, ""},
      {"http://example.com/a\tb", Kind::not_absolute, ""},
      {"http://example.com/\x7f", Kind::not_absolute, ""},
      {"http://example.com/\u0085", Kind::not_absolute, ""},
      {"ftp://example.com/\x1b", Kind::not_absolute, ""},
      {"http://example.com/\u00A0", Kind::usable, "http://example.com/\u00A0"},
  };
  for (const auto& c : cases) {
    const RequestUrl url = classify_url(c.text);
    EXPECT_EQ(url.kind, c.kind) << c.text;
    EXPECT_EQ(url.shown, c.shown) << c.text;
  }
}

TEST(ClassifyUrl, NamesTheHostInLowerCase) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"HTTPS://Example.COM:8443/x", "example.com"},
      {"http://user:secret@127.0.0.2:80/", "127.0.0.2"},
      {"http://[::1]:81/", "[::1]"},
      {"FTP://Files.Example.com/pub", "files.example.com"},
      {"example.com", ""},
      {"mailto:Someone@Example.com", ""},
  };
  for (const auto& [text, host] : cases) {
    EXPECT_EQ(classify_url(text).host, host) << text;
  }
}

TEST(UrlScheme, ReadsTheSchemeAsWritten) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"http://example.com", "http"},
      {"HTTPS://Example.COM/", "HTTPS"},
      {"svn+ssh://example.com/repo", "svn+ssh"},
      {"mailto:ops@example.com", "mailto"},
      {"localhost:8080", "localhost"},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {":80", std::nullopt},
      {"1http://example.com", std::nullopt},
      {"ht tp://example.com", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(url_scheme(text), expected) << text;
  }
}

TEST(WhyUnrequestable, SaysWhyTheClientWouldRefuseAUrl) {
  const std::string not_absolute = "it is not an absolute http or https URL";
  const std::string brackets =
      "an IPv6 address must be written in brackets, the port after them, as in "
      "http://[::1]:8080/";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.com/ping?k=1", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"htp://example.com/", "only http and https URLs can be checked"},
      {"mailto:ops@example.com", "only http and https URLs can be checked"},
      {"not a url", not_absolute},
      {"example.com/ping", not_absolute},
      {"", not_absolute},
      {"http://exa mple.com/", not_absolute},
      {"http://::1:8080/", brackets},
      {"http://user@fe80::1/", brackets},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(why_unrequestable(text), expected) << text;
  }
}

}  // namespace
}  // namespace siteward
