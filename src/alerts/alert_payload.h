#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/notice.h"
#include "common/time.h"

namespace siteward {

// What one alert says, whichever channel carries it: the mail's subject
// and text, and the facts behind them.
struct AlertPayload {
  std::string kind;  // "down", "online", "reminder", "certificate"
  std::string url;
  std::string name;
  std::string subject;
  std::string text;                   // the mail's whole body
  std::optional<std::string> detail;  // the outcome; none for a notice
  std::optional<UtcTime> detected;
  std::optional<UtcTime> down_since;
};

// One short line for people: the subject, the URL and, where there is one,
// the outcome, e.g. "Site down: https://example.com/ (HEAD returned HTTP
// 503)".
[[nodiscard]] std::string summary_line(const AlertPayload& alert);

// The JSON webhook body: one object with the members kind, url, name,
// subject, text, content, detail, detected and down_since, in this order;
// text and content both hold summary_line (the member that chat systems'
// incoming webhooks show), absent values are null, times RFC 3339 in UTC
// with "Z".
[[nodiscard]] std::string webhook_json(const AlertPayload& alert);

// The "Title: ..." header of the text webhook: the subject with every
// control character (CR and LF above all) made a blank.
[[nodiscard]] std::string title_header(const AlertPayload& alert);

// The variables the alert command gets besides the inherited environment:
// SITEWARD_KIND, SITEWARD_URL, SITEWARD_NAME, SITEWARD_SUBJECT,
// SITEWARD_DETAIL, SITEWARD_DETECTED and SITEWARD_DOWN_SINCE, an absent
// value as empty text, NUL characters dropped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> command_environment(
    const AlertPayload& alert);

// What `notice` says, for a channel beside mail: an alert's text is its
// mail's, with the outcome as detail; a certificate notice's is its body,
// with no detail.
[[nodiscard]] AlertPayload payload_of(const Notice& notice);

}  // namespace siteward
