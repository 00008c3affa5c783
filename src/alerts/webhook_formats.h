#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_payload.h"
#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// One alert's POST to a webhook, as its receiver documents it.
struct WebhookRequest {
  std::string url;  // the webhook's URL, less what the body carries instead
  std::string content_type;
  std::vector<std::string> headers;  // further header lines, "Name: value"
  std::string body;
};

// The request that carries `alert` to the webhook at `url` in `format`:
//   json        webhook_json, as application/json
//   text        the alert mail's text as text/plain, with title_header
//   slack       {"text": summary_line} (also Mattermost and Rocket.Chat)
//   discord     {"content": summary_line}, at most 2,000 characters
//   googlechat  {"text": summary_line} and no other member
//   teams       a message with one Adaptive Card: the subject, then the URL,
//               the detail and the times as facts
//   ntfy        the text form, with Priority and Tags headers for a target
//               down (also a reminder) and back up
//   gotify      {"title": subject, "message": the mail's text, "priority"}
//   pushover    a form of the URL query's parameters (token, user, and any
//               other) and title, message (at most 1,024 characters),
//               priority and timestamp, posted to the URL without its query
// Fails only for pushover, when the query lacks token or user; the message
// never quotes the URL.
[[nodiscard]] Result<WebhookRequest> webhook_request(const AlertPayload& alert,
                                                     WebhookFormat format, std::string_view url);

// `text` cut to at most `limit` characters (code points; `limit` at least 1),
// its last one then an ellipsis, never inside a UTF-8 sequence.
[[nodiscard]] std::string clipped(std::string_view text, std::size_t limit);

}  // namespace siteward
