#include "mail/message.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <random>

#include "common/text.h"

namespace siteward {
namespace {

constexpr std::size_t kFoldAt = 78;        // RFC 5322's recommended line length
constexpr std::size_t kMaxLine = 998;      // RFC 5322's hard limit, CRLF excluded
constexpr std::size_t kQpLine = 76;        // RFC 2045, soft break included
constexpr std::size_t kBase64Line = 76;    // RFC 2045
constexpr std::size_t kWordBytes = 42;     // text per encoded word: 68 characters
constexpr std::size_t kMaxPlainWord = 66;  // longer words cannot be folded to 78

std::string base64(std::string_view data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(data[i]) << 16U;
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    if (n > 1) {
      chunk |= static_cast<unsigned char>(data[i + 1]) << 8U;
    }
    if (n > 2) {
      chunk |= static_cast<unsigned char>(data[i + 2]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(chunk >> (18 - 6 * k)) & 0x3FU] : '=';
    }
  }
  return out;
}

// One header field, folded at the blanks between its tokens.
class HeaderField {
 public:
  explicit HeaderField(std::string_view name) : text_(fmt::format("{}:", name)) {}

  void add(std::string_view token) {
    if (line_ + 1 + token.size() > kFoldAt && line_ > text_.find(':') + 1) {
      text_ += "\r\n";
      line_ = 0;
    }
    text_ += ' ';
    text_.append(token);
    line_ += 1 + token.size();
  }
  void append_to_last(char c) {
    text_ += c;
    ++line_;
  }
  [[nodiscard]] std::string finish() && { return std::move(text_) + "\r\n"; }

 private:
  std::string text_;
  std::size_t line_ = text_.size();
};

bool is_plain_printable(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// RFC 2047 "B" words, each holding whole UTF-8 characters.
std::vector<std::string> encoded_words(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string_view rest = valid;
  std::vector<std::string> words;
  while (!rest.empty()) {
    std::size_t take = 0;
    while (take < rest.size()) {
      const std::size_t n = utf8_sequence_length(rest.substr(take));
      if (take + n > kWordBytes) {
        break;
      }
      take += n;
    }
    words.push_back(fmt::format("=?utf-8?B?{}?=", base64(rest.substr(0, take))));
    rest.remove_prefix(take);
  }
  return words;
}

// Splits at each blank; consecutive blanks give empty pieces, so joining the
// pieces with blanks (or folds) restores the text exactly.
// Every piece, empty ones included: n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + separator.size();
  }
}

// Plain text is kept when a reader cannot mistake it for anything else and
// every word fits on a folded line.
bool can_stay_plain(std::string_view text) {
  if (!is_plain_printable(text) || text.find("=?") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(split(text, " "),
                             [](std::string_view piece) { return piece.size() <= kMaxPlainWord; });
}

std::string subject_field(std::string_view subject) {
  HeaderField field("Subject");
  if (!can_stay_plain(subject)) {
    for (const std::string& word : encoded_words(subject)) {
      field.add(word);
    }
    return std::move(field).finish();
  }
  bool first = true;
  std::string pending;  // empty pieces must not be folded into a blank line
  for (const std::string_view piece : split(subject, " ")) {
    if (!first && piece.empty()) {
      pending += ' ';
      continue;
    }
    field.add(pending + std::string(piece));
    pending.clear();
    first = false;
  }
  return std::move(field).finish();
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// Mail readers refuse a display name holding a line break even when it is
// encoded, so control characters in a name become blanks.
std::string without_controls(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20U || c == 0x7F; }, ' ');
  return out;
}

void add_mailbox(HeaderField& field, const Mailbox& mailbox) {
  if (!mailbox.display_name) {
    field.add(mailbox.address);
    return;
  }
  const std::string name = without_controls(*mailbox.display_name);
  if (is_plain_printable(name) && name.size() <= kMaxPlainWord &&
      name.find("=?") == std::string::npos) {
    field.add(quoted_string(name));
  } else {
    for (const std::string& word : encoded_words(name)) {
      field.add(word);
    }
  }
  field.add(fmt::format("<{}>", mailbox.address));
}

std::string from_field(const Mailbox& from) {
  HeaderField field("From");
  add_mailbox(field, from);
  return std::move(field).finish();
}

std::string to_field(const std::vector<Mailbox>& to) {
  HeaderField field("To");
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) {
      field.append_to_last(',');
    }
    add_mailbox(field, to[i]);
  }
  return std::move(field).finish();
}

std::string date_field(UtcTime time) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(time - day));
  return fmt::format(
      "Date: {}, {:02} {} {} {:02}:{:02}:{:02} +0000\r\n",
      kDays.at(std::chrono::weekday(day).c_encoding()), static_cast<unsigned>(ymd.day()),
      kMonths.at(static_cast<unsigned>(ymd.month()) - 1), static_cast<int>(ymd.year()),
      hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The text with every LF (and CRLF) as CRLF; a lone CR stays a character.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out += '\r';
    }
    out += text[i];
  }
  return out;
}

bool fits_7bit(std::string_view crlf_text) {
  for (const std::string_view line : split(crlf_text, "\r\n")) {
    if (line.size() > kMaxLine) {
      return false;
    }
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u == 0 || u == '\r' || u >= 0x80U) {
        return false;
      }
    }
  }
  return true;
}

bool needs_qp_escape(char c) {
  return c == '=' || c == '\r' || (c < 0x20 && c != '\t') || static_cast<unsigned char>(c) >= 0x7FU;
}

void append_qp_line(std::string& out, std::string_view line) {
  std::string current;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool trailing_blank = (c == ' ' || c == '\t') && i + 1 == line.size();
    const std::string token = needs_qp_escape(c) || trailing_blank
                                  ? fmt::format("={:02X}", static_cast<unsigned char>(c))
                                  : std::string(1, c);
    if (current.size() + token.size() > kQpLine - 1) {
      out += current + "=\r\n";
      current.clear();
    }
    current += token;
  }
  out += current;
}

std::string quoted_printable(std::string_view crlf_text) {
  std::string out;
  bool first = true;
  for (const std::string_view line : split(crlf_text, "\r\n")) {
    if (!first) {
      out += "\r\n";
    }
    append_qp_line(out, line);
    first = false;
  }
  return out;
}

std::string base64_lines(std::string_view data) {
  const std::string encoded = base64(data);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += kBase64Line) {
    out += i == 0 ? "" : "\r\n";
    out += encoded.substr(i, kBase64Line);
  }
  return out;
}

struct EncodedPart {
  const char* encoding;
  std::string body;  // the text's own last line end, if any, included
};

// 7bit when the text allows it; otherwise quoted-printable for text that is
// mostly ASCII and base64 for the rest, whichever is shorter to read.
EncodedPart encode_text(std::string_view text, std::string_view boundary) {
  const std::string crlf = to_crlf(to_valid_utf8(text));
  const std::string terminated = crlf.size() >= 2 && crlf.ends_with("\r\n") ? crlf : crlf + "\r\n";
  if (fits_7bit(crlf) && terminated.find(boundary) == std::string::npos) {
    return {"7bit", terminated};
  }
  const std::vector<std::string_view> lines = split(crlf, "\r\n");
  const std::size_t escaped = std::accumulate(
      lines.begin(), lines.end(), std::size_t{0}, [](std::size_t sum, std::string_view line) {
        return sum +
               static_cast<std::size_t>(std::count_if(line.begin(), line.end(), needs_qp_escape));
      });
  if (escaped * 3 > crlf.size()) {
    return {"base64", base64_lines(crlf)};
  }
  // "=_" never occurs in quoted-printable, so the boundary cannot either.
  return {"quoted-printable", quoted_printable(crlf)};
}

std::string make_boundary() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> hex_digit(0, 15);
  std::string boundary = "=_siteward_";
  for (int i = 0; i < 32; ++i) {
    boundary += "0123456789abcdef"[hex_digit(random)];
  }
  return boundary;
}

std::string mime_body(std::string_view text) {
  const std::string boundary = make_boundary();
  const EncodedPart part = encode_text(text, boundary);
  return fmt::format(
      "Content-Type: multipart/alternative;\r\n boundary=\"{0}\"\r\n"
      "\r\n"
      "--{0}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: {1}\r\n"
      "\r\n"
      "{2}\r\n"  // this line end belongs to the delimiter (RFC 2046)
      "--{0}--\r\n",
      boundary, part.encoding, part.body);
}

// Some receivers refuse mail without a Message-ID and not every relay adds
// one, so every mail carries its own: 128 random bits, unique without any
// state kept, at the sender's domain.
Result<std::string> message_id_field(std::string_view sender) {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("no random bytes for the Message-ID");
  }
  std::string id;
  for (const unsigned char byte : random) {
    id += fmt::format("{:02x}", byte);
  }
  const std::string_view domain = sender.substr(sender.rfind('@') + 1);
  return fmt::format("Message-ID: <{}@{}>\r\n", id, domain);
}

}  // namespace

Result<OutgoingMail> build_message(const MessageContent& content) {
  if (content.to.empty()) {
    return Error("no recipients");
  }
  Result<std::string> message_id = message_id_field(content.from.address);
  if (!message_id) {
    return std::move(message_id).error();
  }
  OutgoingMail mail;
  mail.envelope_sender = content.from.address;
  for (const Mailbox& recipient : content.to) {
    mail.envelope_recipients.push_back(recipient.address);
  }
  mail.data = date_field(content.date) + *message_id + from_field(content.from) +
              to_field(content.to) + subject_field(content.subject) + "MIME-Version: 1.0\r\n" +
              mime_body(content.text);
  return mail;
}

std::string format_alert_text(std::string_view body, std::string_view url, std::string_view name,
                              std::string_view detected, std::string_view reason,
                              std::string_view down_since) {
  const std::string since =
      down_since.empty() ? std::string() : fmt::format("Down since: {}\n", down_since);
  return fmt::format("{}\n\nURL: {}\nMonitor target: {}\nDetected: {}\n{}Reason: {}\n", body, url,
                     name, detected, since, reason);
}

}  // namespace siteward
