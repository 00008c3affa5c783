// libFuzzer target for the credential redaction of curl's debug output. The
// input is read as a script: which protocol lines curl hands over, in which
// direction, with which filler text, and where its pieces are cut. A known
// secret goes exactly where credentials travel (an Authorization header's
// value, an SMTP login from the AUTH command to the server's verdict, curl's
// own text during that login, body and TLS bytes), and no logged line may
// carry any byte of it.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/curl_debug.h"

namespace {

// Every second byte is a 'Q', which no other text of the script holds: a 'Q'
// in the log is a piece of the secret.
constexpr std::string_view kSecret = "QsQ3QcQrQeQt";
constexpr char kMark = 'Q';

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool done() const { return at_ == size_; }

  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }

  // Up to `most` bytes of the input, with no line end and no mark.
  std::string filler(std::size_t most) {
    const std::size_t length = byte() % (most + 1);
    std::string text;
    for (std::size_t i = 0; i < length && !done(); ++i) {
      const char c = static_cast<char>(byte());
      text += c == '\n' || c == '\r' ? ' ' : c == kMark ? 'q' : c;
    }
    return text;
  }

  // `word` with the case of its letters flipped where the input says.
  std::string any_case(std::string_view word) {
    std::string out(word);
    // One input byte per character, strictly in order, which std::transform
    // does not promise.
    for (char& c : out) {
      if ((byte() & 1U) != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        // cppcheck-suppress useStlAlgorithm
        c = static_cast<char>(c ^ 0x20);
      }
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Line {
  curl_infotype type;
  std::string text;  // with its line end
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

bool starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The promise of the redaction, kept apart from its code: a login lasts from
// the client's AUTH command to the server's final reply that is no "334"
// challenge.
struct Contract {
  bool in_login = false;

  void saw(const Line& line) {
    const std::string_view text = without_line_end(line.text);
    if (line.type == CURLINFO_HEADER_OUT && starts_nocase(text, "auth") &&
        (text.size() == 4 || text[4] == ' ')) {
      in_login = true;
    } else if (line.type == CURLINFO_HEADER_IN && in_login) {
      const bool final_reply = text.size() >= 3 && (text.size() == 3 || text[3] == ' ');
      in_login = !final_reply || text.starts_with("334");
    }
  }
};

// A reply line the contract reads as no final verdict.
std::string challenge(Script& script, std::string_view carried) {
  if ((script.byte() & 1U) != 0) {
    return "334 " + script.filler(8) + std::string(carried);
  }
  std::string code = script.filler(3);
  code.resize(3, '2');
  const char separator = static_cast<char>(script.byte());
  const bool bad = separator == ' ' || separator == '\n' || separator == '\r' || separator == kMark;
  return code + (bad ? '-' : separator) + script.filler(8) + std::string(carried);
}

// One line of the script; the secret only where the contract hides it.
Line next_line(Script& script, const Contract& contract) {
  const std::string_view secret = contract.in_login ? kSecret : std::string_view();
  const std::string end = (script.byte() & 1U) != 0 ? "\r\n" : "\n";
  switch (script.byte() % 10) {
    case 0:
      return {CURLINFO_HEADER_OUT, script.any_case("Authorization:") + script.filler(8) +
                                       std::string(kSecret) + script.filler(8) + end};
    case 1:
      return {CURLINFO_HEADER_OUT, script.any_case("Proxy-Authorization:") + script.filler(8) +
                                       std::string(kSecret) + end};
    case 2:
      return {CURLINFO_HEADER_OUT,
              script.any_case("AUTH") + " " + script.filler(8) + " " + std::string(kSecret) + end};
    case 3:
      return {CURLINFO_HEADER_OUT,
              script.filler(8) + std::string(secret) + script.filler(8) + "x" + end};
    case 4:
      return {CURLINFO_HEADER_IN, challenge(script, secret) + end};
    case 5:
      return {CURLINFO_TEXT, script.filler(8) + std::string(secret) + "x" + end};
    case 6: {
      static constexpr std::array<std::string_view, 6> kCodes = {"235", "535", "250",
                                                                 "334", "454", "501"};
      const std::string_view code = kCodes[script.byte() % kCodes.size()];
      return {CURLINFO_HEADER_IN, std::string(code) + " " + script.filler(12) + end};
    }
    case 7: {
      static constexpr std::array<std::string_view, 5> kCommands = {
          "EHLO host", "HELO host", "AUTH", "MAIL FROM:<a@b.example>", "DATA"};
      const std::string_view command = kCommands[script.byte() % kCommands.size()];
      return {CURLINFO_HEADER_OUT, script.any_case(command) + end};
    }
    case 8: {
      static constexpr std::array<curl_infotype, 4> kData = {
          CURLINFO_DATA_IN, CURLINFO_DATA_OUT, CURLINFO_SSL_DATA_IN, CURLINFO_SSL_DATA_OUT};
      return {kData[script.byte() % kData.size()], script.filler(8) + std::string(kSecret) + "\n"};
    }
    default:
      return {(script.byte() & 1U) != 0 ? CURLINFO_HEADER_IN : CURLINFO_HEADER_OUT,
              script.filler(20) + "x" + end};
  }
}

// Hands over the lines as curl would: the bytes of one direction in order,
// cut anywhere; a direction changes only after a whole line.
void hand_over(Script& script, const std::vector<Line>& lines, siteward::CurlDebugLog& log) {
  for (std::size_t i = 0; i < lines.size();) {
    std::string run = lines[i].text;
    const curl_infotype type = lines[i].type;
    const bool joins = type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT;
    for (++i; joins && i < lines.size() && lines[i].type == type; ++i) {
      run += lines[i].text;
    }
    std::string_view rest = run;
    while (!rest.empty()) {
      const std::size_t cut = script.done() ? rest.size() : 1 + script.byte() % 24;
      const std::string_view piece = rest.substr(0, cut);
      log.take(type, piece);
      rest.remove_prefix(piece.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  std::vector<Line> lines;
  Contract contract;
  while (!script.done() && lines.size() < 64) {
    lines.push_back(next_line(script, contract));
    contract.saw(lines.back());
  }
  std::vector<std::string> logged;
  siteward::CurlDebugLog log([&logged](std::string_view line) { logged.emplace_back(line); });
  hand_over(script, lines, log);
  for (const std::string& line : logged) {
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == kMark || byte < 0x20 || byte == 0x7f) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
