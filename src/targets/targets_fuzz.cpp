// Feeds arbitrary bytes to the target-file reader. Besides crashes and
// sanitizer reports it checks the promises the rest of the program relies on:
// every alert has a trimmed non-empty subject, body and recipient list, and
// every check's texts are trimmed and non-empty, its statuses ranges that
// read back as they were read, its Slow threshold within its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "targets/mail_settings.h"
#include "targets/settings_lines.h"
#include "targets/target_parser.h"

namespace {

using siteward::trim;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool is_trimmed_nonempty(std::string_view text) { return !text.empty() && trim(text) == text; }

void check_alert(const siteward::AlertConfig& alert) {
  require(is_trimmed_nonempty(alert.subject));
  require(is_trimmed_nonempty(alert.body));
  require(!alert.recipients.empty());
  for (const auto& recipient : alert.recipients) {
    require(is_trimmed_nonempty(recipient));
    require(recipient.find(',') == std::string::npos);
  }
}

void check_response_check(const siteward::ResponseCheck& check) {
  require(!check.expect || is_trimmed_nonempty(*check.expect));
  require(!check.expect_not || is_trimmed_nonempty(*check.expect_not));
  for (const auto& range : check.statuses) {
    require(range.first >= 100 && range.first <= range.last && range.last <= 599);
  }
  require(!check.slow || (check.slow->count() >= 1 && *check.slow <= siteward::kLongestSlow));
  if (!check.statuses.empty()) {
    auto again = siteward::parse_status_list(siteward::status_list_text(check.statuses));
    require(again && *again == check.statuses);
  }
}

void check_targets(std::string_view text) {
  auto targets = siteward::parse_targets(text);
  if (!targets) {
    require(!targets.error().message().empty());
    return;
  }
  for (const auto& target : *targets) {
    require(is_trimmed_nonempty(target.url));
    check_alert(target.down_alert);
    if (target.online_alert) {
      check_alert(*target.online_alert);
    }
    check_response_check(target.check);
  }
}

void check_settings(std::string_view text) {
  for (const auto& setting : siteward::find_settings_lines(text)) {
    require(trim(setting.value) == setting.value);
    require(setting.name.starts_with("SMTP_") || setting.name.starts_with("WEBHOOK_") ||
            setting.name == "ALERT_COMMAND");
  }
}

void check_port(std::string_view text) {
  auto port = siteward::parse_port(text);
  require(port || !port.error().message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = !siteward::find_invalid_utf8(text).has_value();
  require(valid == !siteward::utf8_error(text).has_value());
  require(trim(trim(text)) == trim(text));
  // load_config refuses text that is not UTF-8, but the parsers must not
  // misbehave on it either.
  check_settings(text);
  check_targets(text);
  check_port(text.substr(0, 32));
  return 0;
}
