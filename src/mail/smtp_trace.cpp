/*
 * Turns the byte chunks libcurl passes to its debug callback into printable log lines. The
 * callback forwards each chunk to on_debug, which joins header bytes into whole lines, with one
 * buffer per direction; on_outgoing and on_incoming choose what to show, and emit hands it to the
 * sink. Both directions share in_auth_: an outgoing AUTH sets it, and the reply that ends the
 * exchange clears it and settles logged_in_.
 */
#include "mail/smtp_trace.h"

#include <strings.h>

namespace siteward {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

int on_curl_debug(CURL* /*easy*/, curl_infotype type, char* data, std::size_t size, void* trace) {
  // The bytes are not NUL-terminated, so the view takes its length from size; trace is the pointer
  // that attach set as CURLOPT_DEBUGDATA.
  static_cast<SmtpTrace*>(trace)->on_debug(type, std::string_view(data, size));
  return 0;
}

bool starts_with_word(std::string_view line, std::string_view word) {
  // The length test comes first so that neither the comparison nor line[word.size()] reads past
  // the line. "auth plain" matches AUTH, "AUTHX" does not.
  return line.size() >= word.size() && strncasecmp(line.data(), word.data(), word.size()) == 0 &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

// A reply line "ddd text" (not "ddd-text") ends the server's answer.
bool is_final_reply(std::string_view line) {
  return line.size() >= 3 && (line.size() == 3 || line[3] == ' ');
}

// Server text goes to the log: nothing in it may break or forge a line.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20U || u == 0x7FU) {
      c = '?';
    }
  }
  return out;
}

// Hands over the complete lines of `buffer` and keeps a partial one.
template <typename Fn>
void complete_lines(std::string& buffer, std::string_view data, Fn&& fn) {
  // Given "250 a\r\n25", fn gets "250 a" and "25" waits for the next call.
  buffer.append(data);
  std::size_t start = 0;
  for (std::size_t end = buffer.find('\n'); end != std::string::npos;
       end = buffer.find('\n', start)) {
    std::string_view line(buffer.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    fn(line);
    start = end + 1;
  }
  // The views given to fn point into buffer, so the erase waits until the last call has returned.
  buffer.erase(0, start);
}

}  // namespace

void SmtpTrace::attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_curl_debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

void SmtpTrace::on_debug(curl_infotype type, std::string_view data) {
  switch (type) {
    case CURLINFO_TEXT:
      // A line break left at the end would be logged as '?' by printable.
      while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) {
        data.remove_suffix(1);
      }
      emit('*', in_auth_ ? kRedacted : data);
      break;
    case CURLINFO_HEADER_OUT:
      complete_lines(pending_out_, data, [this](std::string_view line) { on_outgoing(line); });
      break;
    case CURLINFO_HEADER_IN:
      complete_lines(pending_in_, data, [this](std::string_view line) { on_incoming(line); });
      break;
    default:  // message data and TLS records
      break;
  }
}

void SmtpTrace::on_outgoing(std::string_view line) {
  if (starts_with_word(line, "EHLO") || starts_with_word(line, "HELO")) {
    logged_in_ = false;
  }
  if (starts_with_word(line, "AUTH")) {
    in_auth_ = true;
    emit('>', "AUTH [redacted]");
    return;
  }
  emit('>', in_auth_ ? kRedacted : line);
}

void SmtpTrace::on_incoming(std::string_view line) {
  if (!in_auth_) {
    emit('<', line);
    return;
  }
  // "334 ..." has the form of a final reply but asks for the next step of the login, so it must
  // not end the redaction.
  if (line.starts_with("334") || !is_final_reply(line)) {
    emit('<', kRedacted);
    return;
  }
  in_auth_ = false;
  // 235 is SMTP's code for a successful login; a refusal such as 535 leaves this false.
  logged_in_ = line.starts_with("235");
  emit('<', line);
}

void SmtpTrace::emit(char direction, std::string_view line) {
  if (sink_) {
    sink_(std::string(1, direction) + " " + printable(line));
  }
}

}  // namespace siteward
