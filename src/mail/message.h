#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "mail/address.h"

namespace siteward {

// What one mail says.
struct MessageContent {
  Mailbox from;
  std::vector<Mailbox> to;  // in the order of the To header
  std::string subject;      // any text; encoded as the header needs
  std::string text;         // the one text/plain part; lines end in LF
  UtcTime date;
};

// A finished mail: the envelope and the message as it goes on the wire.
struct OutgoingMail {
  std::string envelope_sender;
  std::vector<std::string> envelope_recipients;
  std::string data;  // RFC 5322 message, CRLF line ends
};

// Builds the message: Date, Message-ID (128 random bits at the domain of the
// sender's address), From, To, Subject and MIME-Version headers, then
// a multipart/alternative body with exactly one text/plain; charset=utf-8
// part in 7bit, quoted-printable or base64, whichever the text needs. Header
// text that is not plain printable ASCII goes out as RFC 2047 encoded words,
// so no CR or LF from a subject or name is ever written raw. Ill-formed UTF-8
// is replaced by U+FFFD. Fails when there is no recipient or no random bytes
// can be had.
[[nodiscard]] Result<OutgoingMail> build_message(const MessageContent& content);

// The text of an alert: the alert's own body, an empty line, then the URL,
// target name, detection time, the outage's start when `down_since` is not
// empty, and the reason on labelled lines.
[[nodiscard]] std::string format_alert_text(std::string_view body, std::string_view url,
                                            std::string_view name, std::string_view detected,
                                            std::string_view reason,
                                            std::string_view down_since = {});

}  // namespace siteward
