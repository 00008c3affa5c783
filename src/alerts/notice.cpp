/*
 * Maps notice kinds to their names and back, and picks the text a target defines for an alert.
 */
#include "alerts/notice.h"

#include <algorithm>
#include <array>

namespace siteward {

std::string_view notice_kind_name(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::down:
      return "down";
    case NoticeKind::online:
      return "online";
    case NoticeKind::reminder:
      return "reminder";
    case NoticeKind::certificate:
      return "certificate";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn of a kind left out.
  return "down";
}

std::optional<NoticeKind> alert_kind_named(std::string_view name) {
  constexpr std::array kinds{NoticeKind::down, NoticeKind::online, NoticeKind::reminder};
  const auto* found = std::ranges::find_if(
      kinds, [name](NoticeKind kind) { return notice_kind_name(kind) == name; });
  return found == kinds.end() ? std::nullopt : std::optional<NoticeKind>{*found};
}

std::optional<AlertConfig> alert_text(const MonitorTarget& target, NoticeKind kind) {
  switch (kind) {
    case NoticeKind::down:
      return target.down_alert;
    case NoticeKind::reminder: {
      // Works on a copy, so the target's own alert keeps its subject: "A down" becomes "Still
      // down: A down" in the reminder alone.
      AlertConfig reminder = target.down_alert;
      reminder.subject = "Still down: " + reminder.subject;
      return reminder;
    }
    case NoticeKind::online:
      return target.online_alert;
    case NoticeKind::certificate:
      break;
  }
  return std::nullopt;
}

}  // namespace siteward
