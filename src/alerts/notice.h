#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "targets/config.h"

namespace siteward {

// What a notice is about: a change of state, the down alert again while the
// target stays down, or a certificate about to expire.
enum class NoticeKind { down, online, reminder, certificate };

// "down", "online", "reminder" or "certificate": the kind as log lines, the
// state file and the channels name it.
[[nodiscard]] std::string_view notice_kind_name(NoticeKind kind);

// The alert kind that `name` names (down, online or reminder); none for
// anything else, a certificate included: only alerts are ever owed.
[[nodiscard]] std::optional<NoticeKind> alert_kind_named(std::string_view name);

// The target's text for an alert of `kind`: none for an online alert it
// does not define, nor for a certificate notice, whose text is its own. A
// reminder is the down alert again, its subject beginning "Still down: ".
[[nodiscard]] std::optional<AlertConfig> alert_text(const MonitorTarget& target, NoticeKind kind);

// What the cycle wants said about one target, as plain values. The target
// outlives the notice.
struct Notice {
  NoticeKind kind;
  const MonitorTarget* target;
  AlertConfig message;  // subject, recipients, body
  // The probe's outcome for an alert; empty for a certificate notice, whose
  // body is its whole text.
  std::string detail;
  UtcTime detected;  // when the cycle decided on it; a certificate notice's date
  std::optional<UtcTime> down_since{};

  [[nodiscard]] bool is_alert() const { return kind != NoticeKind::certificate; }

  bool operator==(const Notice&) const = default;
};

}  // namespace siteward
