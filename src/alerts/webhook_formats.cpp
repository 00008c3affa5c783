#include "alerts/webhook_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/text.h"

namespace siteward {
namespace {

using Json = nlohmann::ordered_json;

// The limits the receivers document for a message: what goes beyond is
// refused or lost.
constexpr std::size_t kDiscordContentLimit = 2000;
constexpr std::size_t kPushoverMessageLimit = 1024;
constexpr std::size_t kPushoverTitleLimit = 250;

constexpr std::string_view kJsonType = "application/json";

std::string dumped(const Json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

WebhookRequest json_request(std::string_view url, const Json& body) {
  return WebhookRequest{std::string(url), std::string(kJsonType), {}, dumped(body)};
}

// A target that went down, or is still down, is news to wake someone for;
// back up and certificate warnings are not.
bool is_down(const AlertPayload& alert) { return alert.kind == "down" || alert.kind == "reminder"; }

// Slack reads "<", ">" and "&" as its markup; Markdown receivers (Mattermost,
// Rocket.Chat) show the entities as the characters.
std::string slack_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Json fact(std::string_view title, std::string_view value) {
  return Json{{"title", title}, {"value", value}};
}

Json card_facts(const AlertPayload& alert) {
  Json facts = Json::array();
  facts.push_back(fact("URL", alert.url));
  if (alert.detail) {
    facts.push_back(fact("Detail", *alert.detail));
  }
  if (alert.detected) {
    facts.push_back(fact("Detected", format_rfc3339(*alert.detected, UtcOffset::zulu)));
  }
  if (alert.down_since) {
    facts.push_back(fact("Down since", format_rfc3339(*alert.down_since, UtcOffset::zulu)));
  }
  return facts;
}

Json adaptive_card(const AlertPayload& alert) {
  Json title{{"type", "TextBlock"},
             {"text", alert.subject},
             {"size", "Medium"},
             {"weight", "Bolder"},
             {"wrap", true}};
  Json facts{{"type", "FactSet"}, {"facts", card_facts(alert)}};
  return Json{{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
              {"type", "AdaptiveCard"},
              {"version", "1.2"},
              {"body", Json::array({std::move(title), std::move(facts)})}};
}

Json teams_message(const AlertPayload& alert) {
  Json attachment{{"contentType", "application/vnd.microsoft.card.adaptive"},
                  {"content", adaptive_card(alert)}};
  return Json{{"type", "message"}, {"attachments", Json::array({std::move(attachment)})}};
}

WebhookRequest text_request(const AlertPayload& alert, std::string_view url) {
  return WebhookRequest{
      std::string(url), "text/plain; charset=utf-8", {title_header(alert)}, alert.text};
}

WebhookRequest ntfy_request(const AlertPayload& alert, std::string_view url) {
  WebhookRequest request = text_request(alert, url);
  if (is_down(alert)) {
    request.headers.insert(request.headers.end(), {"Priority: high", "Tags: rotating_light"});
  } else if (alert.kind == "online") {
    request.headers.insert(request.headers.end(), {"Priority: default", "Tags: white_check_mark"});
  }
  return request;
}

Json gotify_message(const AlertPayload& alert) {
  // Gotify's clients: 8 and above pops up, 4 to 7 sounds, below 4 is quiet.
  return Json{
      {"title", alert.subject}, {"message", alert.text}, {"priority", is_down(alert) ? 8 : 5}};
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string form_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// The fields of a query ("a=1&b=2") as written, still encoded: a query is
// already a form, so they go into the body unchanged.
Fields query_fields(std::string_view query) {
  Fields fields;
  while (!query.empty()) {
    const std::string_view field = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(field.size() + 1, query.size()));
    const std::size_t equals = field.find('=');
    if (!field.empty()) {
      fields.emplace_back(field.substr(0, equals),
                          equals == std::string_view::npos ? "" : field.substr(equals + 1));
    }
  }
  return fields;
}

std::optional<std::string_view> field_value(const Fields& fields, std::string_view name) {
  const auto found = std::ranges::find(fields, name, &Fields::value_type::first);
  return found == fields.end() ? std::nullopt : std::optional(found->second);
}

bool has_value(const Fields& fields, std::string_view name) {
  const std::optional<std::string_view> value = field_value(fields, name);
  return value && !value->empty();
}

// What siteward says to Pushover, its values encoded.
std::vector<std::pair<std::string_view, std::string>> pushover_fields(const AlertPayload& alert) {
  std::vector<std::pair<std::string_view, std::string>> fields = {
      {"title", form_encoded(clipped(alert.subject, kPushoverTitleLimit))},
      {"message", form_encoded(clipped(alert.text, kPushoverMessageLimit))},
      {"priority", is_down(alert) ? "1" : "0"}};
  if (alert.detected) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*alert.detected);
    fields.emplace_back("timestamp", std::to_string(seconds.time_since_epoch().count()));
  }
  return fields;
}

// Pushover takes its application token and user key as form fields; they
// come from the URL's query, which is then not sent in the URL, where proxies
// and the receiver's access log would keep it. The query's own fields (a
// device, a sound, a priority of its own) win over siteward's.
Result<WebhookRequest> pushover_request(const AlertPayload& alert, std::string_view url) {
  const std::string_view address = url.substr(0, url.find_first_of("?#"));
  std::string_view query = url.substr(address.size());
  query = query.substr(0, query.find('#'));
  if (query.starts_with('?')) {
    query.remove_prefix(1);
  }
  const Fields given = query_fields(query);
  if (!has_value(given, "token") || !has_value(given, "user")) {
    return Error("a pushover webhook URL needs token= and user= in its query");
  }
  std::string body(query);
  for (const auto& [name, value] : pushover_fields(alert)) {
    if (!field_value(given, name)) {
      body += fmt::format("{}{}={}", body.empty() ? "" : "&", name, value);
    }
  }
  return WebhookRequest{
      std::string(address), "application/x-www-form-urlencoded", {}, std::move(body)};
}

}  // namespace

std::string clipped(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  std::size_t previous = 0;  // where the character before `at` starts
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == limit) {
      return std::string(text.substr(0, previous)) + "\u2026";
    }
    previous = at;
    // A byte of no UTF-8 sequence counts as one character.
    at += std::max<std::size_t>(1, utf8_sequence_length(text.substr(at)));
  }
  return std::string(text);
}

Result<WebhookRequest> webhook_request(const AlertPayload& alert, WebhookFormat format,
                                       std::string_view url) {
  switch (format) {
    case WebhookFormat::json:
      return WebhookRequest{std::string(url), std::string(kJsonType), {}, webhook_json(alert)};
    case WebhookFormat::text:
      return text_request(alert, url);
    case WebhookFormat::slack:
    case WebhookFormat::googlechat:
      return json_request(
          url, Json{{"text", format == WebhookFormat::slack ? slack_escaped(summary_line(alert))
                                                            : summary_line(alert)}});
    case WebhookFormat::discord:
      return json_request(url,
                          Json{{"content", clipped(summary_line(alert), kDiscordContentLimit)}});
    case WebhookFormat::teams:
      return json_request(url, teams_message(alert));
    case WebhookFormat::ntfy:
      return ntfy_request(alert, url);
    case WebhookFormat::gotify:
      return json_request(url, gotify_message(alert));
    case WebhookFormat::pushover:
      return pushover_request(alert, url);
  }
  return Error("unknown webhook format");
}

}  // namespace siteward
