/*
 * Tries out a configuration without running a check cycle and renders the findings as text for the
 * operator. `check_configuration` goes from the HTTP client through the target file, mail
 * settings, recipients and URLs to the sender, the state file and the directories written to, and
 * returns the first error it meets. What passes is moved into a `CheckFindings`, from which
 * `render_check` builds the report. Doubts that should not fail the check travel in the findings
 * as warnings, which `render_check` leaves out of its text.
 */
#include "cli/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "checking/continuity.h"
#include "checking/http_client.h"
#include "checking/request_url.h"
#include "common/file.h"
#include "common/text.h"
#include "common/webhook_url.h"
#include "mail/alert_mail.h"
#include "state/state_file.h"
#include "targets/channel_settings.h"
#include "targets/response_check.h"

namespace siteward {
namespace {

// A recipient the mail part would refuse fails every alert to it, so it is
// reported now rather than at the first outage.
Result<void> check_recipients(const MonitorTarget& target, std::string_view kind,
                              const AlertConfig& alert) {
  for (const std::string& text : alert.recipients) {
    // Parsed only to learn whether it can be; the mailbox itself is dropped.
    if (auto mailbox = parse_mailbox(text); !mailbox) {
      // The parser's error gets the address and then the alert and URL as context, since the same
      // address may stand in several entries. An empty recipient list passes.
      return std::move(mailbox)
          .error()
          .context(fmt::format("invalid recipient email address: {}", text))
          .context(fmt::format("the {} alert for {} cannot be sent", kind, target.url));
    }
  }
  return {};
}

// Stops at the first bad address, going target by target and through the down alert before the
// online alert, which a target need not have.
Result<void> check_all_recipients(const std::vector<MonitorTarget>& targets) {
  for (const MonitorTarget& target : targets) {
    if (auto ok = check_recipients(target, "down", target.down_alert); !ok) {
      return ok;
    }
    if (target.online_alert) {
      if (auto ok = check_recipients(target, "online", *target.online_alert); !ok) {
        return ok;
      }
    }
  }
  return {};
}

// A URL the HTTP client refuses would be DOWN ("builder error") at every
// cycle without ever being requested.
Result<void> check_urls(const std::vector<MonitorTarget>& targets) {
  for (const MonitorTarget& target : targets) {
    if (const std::optional<std::string> why = why_unrequestable(target.url)) {
      return Error(*why).context(fmt::format(
          "{} cannot be requested: a cycle would find it DOWN (builder error)", target.url));
    }
  }
  return {};
}

// Postfix's reject_non_fqdn_sender and its like refuse such a sender; a test
// set-up may still use one, so it is only a warning.
std::vector<std::string> sender_warnings(const Mailbox& sender) {
  // Takes what follows the last `@`, as a quoted local part may contain one too. Without any `@`,
  // `rfind` gives `npos`, adding 1 wraps to 0, and the whole address is treated as the domain.
  const std::string_view domain =
      std::string_view(sender.address).substr(sender.address.rfind('@') + 1);
  // A bracketed address literal such as `[IPv6:::1]` may have no dot, yet it is not an unqualified
  // host name, so it passes. `ops@localhost` gets the warning.
  if (domain.find('.') != std::string_view::npos || domain.starts_with('[')) {
    return {};
  }
  return {fmt::format(
      "the sender {} has no dot in its domain: mail servers that require a fully qualified "
      "sender refuse it",
      sender.address)};
}

// The mail settings and targets, as a cycle reads them.
Result<Config> read_targets(const Args& args, asio::io_context& io) {
  Result<Config> config = load_config(args.config);
  if (!config) {
    return config;
  }
  if (config->targets.empty()) {
    return Error(fmt::format("no URL entries found in {}", args.config.string()));
  }
  // The mailer is built only for the error it may give, and a dry run skips that because it sends
  // nothing. The recipients and URLs below are checked in either case.
  if (!args.dry_run) {
    if (Result<Mailer> mailer = build_mailer(config->smtp, io); !mailer) {
      return std::move(mailer).error();
    }
  }
  if (Result<void> ok = check_all_recipients(config->targets); !ok) {
    return std::move(ok).error();
  }
  if (Result<void> ok = check_urls(config->targets); !ok) {
    return std::move(ok).error();
  }
  return config;
}

// Only a count of 1 stays singular, so 0 gives `0 targets`. The plural is a plain `s`, which a new
// noun has to fit.
std::string count_of(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string mailbox_text(const Mailbox& mailbox) {
  if (!mailbox.display_name) {
    return mailbox.address;
  }
  return fmt::format("{} <{}>", *mailbox.display_name, mailbox.address);
}

// A login needs both the name and the password. When just one is set, the text says which one is
// missing instead of a bare `none`; the password's value is never part of it.
std::string login_text(const SmtpConfig& smtp) {
  if (smtp.username && smtp.password) {
    return fmt::format("as {}", *smtp.username);
  }
  if (smtp.username) {
    return "none (SMTP_USERNAME is set, SMTP_PASSWORD is not)";
  }
  if (smtp.password) {
    return "none (SMTP_PASSWORD is set, SMTP_USERNAME is not)";
  }
  return "none";
}

std::string recipients_text(const AlertConfig& alert) {
  std::string out = "to ";
  for (std::size_t i = 0; i < alert.recipients.size(); ++i) {
    out += (i == 0 ? "" : ", ") + alert.recipients[i];
  }
  return out;
}

// The lines of the fields that judge the answer or its time, only those the
// entry has.
std::string check_lines(const ResponseCheck& check) {
  // Stays empty when the entry has none of these fields, so `target_text` can append it without a
  // test.
  std::string out;
  if (!check.statuses.empty()) {
    out += fmt::format("  Status:       {}\n", status_list_text(check.statuses));
  }
  if (check.expect) {
    out += fmt::format("  Expect:       \"{}\"\n", *check.expect);
  }
  if (check.expect_not) {
    out += fmt::format("  Expect not:   \"{}\"\n", *check.expect_not);
  }
  if (check.slow) {
    out += fmt::format("  Slow:         over {} ms\n", check.slow->count());
  }
  return out;
}

// The channels besides mail, or nothing when there are none (the report
// then reads as it always did).
std::string channels_text(const MonitorTarget& target, const ChannelConfig& channels) {
  // A target's own webhook takes the place of the general one; they are not both used.
  const std::optional<std::string>& webhook =
      target.webhook ? target.webhook : channels.webhook_url;
  if (!webhook && channels.alert_command.empty()) {
    return "";
  }
  std::string out = "  Channels:     mail";
  if (webhook) {
    // The URL is shown redacted, because a webhook's address can itself be the secret.
    out += fmt::format(", webhook {} ({}{})", redact_secret_url(*webhook),
                       webhook_format_name(channels.webhook_format),
                       target.webhook ? ", this target's own" : "");
  }
  if (!channels.alert_command.empty()) {
    // Shows the program alone, without its arguments. The test for an empty command above is what
    // makes `front()` valid.
    out += fmt::format(", command {}", channels.alert_command.front());
  }
  return out + "\n";
}

std::string target_text(const MonitorTarget& target, const ChannelConfig& channels) {
  return printable(
      fmt::format("\n{}\n  URL:          {}\n  Down alert:   {}\n  Online alert: {}\n{}",
                  target.name.empty() ? "(no name)" : target.name, target.url,
                  recipients_text(target.down_alert),
                  target.online_alert ? recipients_text(*target.online_alert) : "none",
                  check_lines(target.check) + channels_text(target, channels)),
      "\n");
}

std::string settings_text(const Args& args, const CheckFindings& findings) {
  const SmtpConfig& smtp = findings.config.smtp;
  // An empty `remembered` differs from zero: a state file that exists without URLs reads `0 URLs
  // remembered`, a missing one `none yet`.
  const std::string state =
      findings.remembered ? fmt::format("{} remembered", count_of(*findings.remembered, "URL"))
                          : "none yet";
  return printable(
      fmt::format("Target file: {}\n"
                  "Mail server: {}, port {}, STARTTLS\n"
                  "Sender:      {}\n"
                  "Login:       {}\n"
                  "State file:  {} ({})\n",
                  args.config.string(), smtp.server, smtp.port, mailbox_text(findings.sender),
                  login_text(smtp), args.state.string(), state),
      "\n");
}

// A directory a run writes into, and what it writes there, as the operator
// knows it.
struct WrittenPlace {
  // Empty for a bare file name: the parent path of `siteward.db` is empty, which `dir_text` shows
  // as `.`.
  std::filesystem::path dir;
  std::string what;
};

// The directories a run writes into: the state file's, the history's and the
// metrics file's, and the status page's own.
std::vector<WrittenPlace> written_places(const Args& args) {
  std::vector<WrittenPlace> places = {
      {args.state.parent_path(), fmt::format("the state file {}", args.state.string())}};
  if (args.history) {
    places.push_back(
        {args.history->parent_path(), fmt::format("the history {}", args.history->string())});
  }
  if (args.metrics_file) {
    places.push_back({args.metrics_file->parent_path(),
                      fmt::format("the metrics file {}", args.metrics_file->string())});
  }
  if (args.html) {
    places.push_back({*args.html, "the status page"});
  }
  return places;
}

std::string dir_text(const std::filesystem::path& dir) { return dir.empty() ? "." : dir.string(); }

// A save that cannot succeed would send the same alert at every cycle, so
// each directory is tried now: a file is made there and removed.
Result<void> check_written_places(const Args& args) {
  for (const WrittenPlace& place : written_places(args)) {
    // A dry run does not skip this, and a directory shared by two files is tried once for each.
    if (Result<void> tried = try_writing_in(place.dir); !tried) {
      return std::move(tried).error().context(printable(fmt::format(
          "{} cannot be written: no file can be made in {}", place.what, dir_text(place.dir))));
    }
  }
  return {};
}

}  // namespace

// Ends with `OK` unconditionally, so it should be given only findings that `check_configuration`
// returned.
std::string render_check(const Args& args, const CheckFindings& findings) {
  std::string out = settings_text(args, findings);
  if (args.dry_run) {
    out += "Dry run:     no mail would be sent\n";
  }
  for (const MonitorTarget& target : findings.config.targets) {
    out += target_text(target, findings.config.channels);
  }
  const std::size_t count = findings.config.targets.size();
  out += fmt::format("\nOK: {} would be watched.\n", count_of(count, "target"));
  return out;
}

Result<CheckFindings> check_configuration(const Args& args, asio::io_context& io) {
  // Built just to see that it can be, with the timeout from the command line, and dropped at once.
  if (auto client = build_http_client(io, args.timeout_seconds); !client) {
    return std::move(client).error();
  }
  Result<Config> config = read_targets(args, io);
  if (!config) {
    return std::move(config).error();
  }
  Result<Mailbox> sender = from_mailbox(config->smtp);
  if (!sender) {
    return std::move(sender).error();
  }
  Result<StateFile> state = load_state(args.state);
  if (!state) {
    return std::move(state).error();
  }
  if (Result<void> writable = check_written_places(args); !writable) {
    return std::move(writable).error();
  }
  std::optional<std::size_t> remembered;
  // Asks for the file itself, so that a first run is not reported as zero remembered URLs. The
  // overload with an error code does not throw; if the query fails, the file counts as absent.
  if (std::error_code ec; std::filesystem::exists(args.state, ec)) {
    remembered = state->urls.size();
  }
  std::vector<std::string> warnings = sender_warnings(*sender);
  if (state->cycles) {
    if (std::optional<std::string> advice = period_advice(*state->cycles, args.interval_seconds)) {
      warnings.push_back(std::move(*advice));
    }
  }
  // The moves come last because the steps above still read the configuration and the sender.
  return CheckFindings{std::move(*config), std::move(*sender), remembered, std::move(warnings)};
}

}  // namespace siteward
