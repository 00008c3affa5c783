/*
 * Puts one alert into the forms that channels beside mail need. payload_of gathers the facts from
 * a Notice into an AlertPayload; the other public functions each turn a payload into one output: a
 * line of text, a JSON body, a header or a set of environment variables. None of them keeps state
 * or changes its input.
 */
#include "alerts/alert_payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mail/alert_mail.h"

namespace siteward {
namespace {

// Gives null instead of leaving the member out, so the JSON object has the same members for each
// alert.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_time(const std::optional<UtcTime>& time) {
  return time ? nlohmann::ordered_json(format_rfc3339(*time, UtcOffset::zulu))
              : nlohmann::ordered_json(nullptr);
}

std::string time_text(const std::optional<UtcTime>& time) {
  return time ? format_rfc3339(*time, UtcOffset::zulu) : "";
}

// An environment entry ends at its first NUL, so one inside a value would cut off the rest. Works
// on its own copy of the text.
std::string without_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

}  // namespace

std::string summary_line(const AlertPayload& alert) {
  if (alert.detail) {
    return fmt::format("{}: {} ({})", alert.subject, alert.url, *alert.detail);
  }
  return fmt::format("{}: {}", alert.subject, alert.url);
}

std::string webhook_json(const AlertPayload& alert) {
  const std::string line = summary_line(alert);
  // ordered_json keeps members in the order they are added; plain json would sort them by name.
  nlohmann::ordered_json body;
  body["kind"] = alert.kind;
  body["url"] = alert.url;
  body["name"] = alert.name;
  body["subject"] = alert.subject;
  body["text"] = line;
  body["content"] = line;
  body["detail"] = optional_text(alert.detail);
  body["detected"] = optional_time(alert.detected);
  body["down_since"] = optional_time(alert.down_since);
  // Invalid UTF-8, which a detail may bring in, becomes the replacement character; by default dump
  // would throw. The -1 puts everything on one line.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string title_header(const AlertPayload& alert) {
  std::string title = alert.subject;
  // A line break left in the subject would end the header early. The cast matters where char is
  // signed: bytes of UTF-8 letters such as "é" would be negative there, compare below ' ' and be
  // blanked.
  std::ranges::replace_if(
      title, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }, ' ');
  return "Title: " + title;
}

std::vector<std::pair<std::string, std::string>> command_environment(const AlertPayload& alert) {
  return {
      {"SITEWARD_KIND", without_nul(alert.kind)},
      {"SITEWARD_URL", without_nul(alert.url)},
      {"SITEWARD_NAME", without_nul(alert.name)},
      {"SITEWARD_SUBJECT", without_nul(alert.subject)},
      {"SITEWARD_DETAIL", without_nul(alert.detail.value_or(""))},
      {"SITEWARD_DETECTED", time_text(alert.detected)},
      {"SITEWARD_DOWN_SINCE", time_text(alert.down_since)},
  };
}

AlertPayload payload_of(const Notice& notice) {
  // Requires notice.target to be set; it is not checked.
  const MonitorTarget& target = *notice.target;
  if (!notice.is_alert()) {
    return {std::string(notice_kind_name(notice.kind)),
            target.url,
            target.name,
            notice.message.subject,
            notice.message.body,
            {},
            notice.detected,
            {}};
  }
  return {
      std::string(notice_kind_name(notice.kind)),
      target.url,
      target.name,
      notice.message.subject,
      transition_text(target, notice.message, notice.detail, notice.detected, notice.down_since),
      notice.detail,
      notice.detected,
      notice.down_since};
}

}  // namespace siteward
