/*
 * Goes through the inputs of a check cycle without running one, then turns what it found into a
 * report. check_configuration works in a fixed order and returns the first error: HTTP client,
 * target file, mail transport, recipients, sender, state file. The client and the mailer are built
 * only to learn whether they can be, and are dropped again. On success the findings go to
 * render_check, which reads no files and only formats what it is given.
 */
#include "cli/check.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "checking/http_client.h"
#include "common/text.h"
#include "mail/mailer.h"
#include "state/state_file.h"

namespace siteward {
namespace {

// A recipient the mail part would refuse fails every alert to it, so it is
// reported now rather than at the first outage.
Result<void> check_recipients(const MonitorTarget& target, std::string_view kind,
                              const AlertConfig& alert) {
  for (const std::string& text : alert.recipients) {
    if (auto mailbox = parse_mailbox(text); !mailbox) {
      return std::move(mailbox)
          .error()
          .context(fmt::format("invalid recipient email address: {}", text))
          .context(fmt::format("the {} alert for {} cannot be sent", kind, target.url));
    }
  }
  return {};
}

// Goes through the targets in file order, the down alert before the online one, and stops at the
// first bad address. An alert with an empty recipient list passes, since there is nothing to
// parse.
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

// The mail settings and targets, as a cycle reads them.
Result<Config> read_targets(const Args& args, asio::io_context& io) {
  Result<Config> config = load_config(args.config);
  if (!config) {
    return config;
  }
  // A file that loads but has no entries counts as an error, and is reported before any trouble
  // with building the mailer.
  if (config->targets.empty()) {
    return Error(fmt::format("no URL entries found in {}", args.config.string()));
  }
  // A dry run needs no transport, so settings that only build_mailer would refuse do not stop it.
  // The recipients below are checked in either case.
  if (!args.dry_run) {
    if (Result<Mailer> mailer = build_mailer(config->smtp, io); !mailer) {
      return std::move(mailer).error();
    }
  }
  if (Result<void> ok = check_all_recipients(config->targets); !ok) {
    return std::move(ok).error();
  }
  return config;
}

// Adds a plain "s" unless the count is 1: "0 URLs", "1 URL", "2 targets". Nouns with another
// plural do not fit.
std::string count_of(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string mailbox_text(const Mailbox& mailbox) {
  if (!mailbox.display_name) {
    return mailbox.address;
  }
  return fmt::format("{} <{}>", *mailbox.display_name, mailbox.address);
}

// A login is reported only when both name and password are set. With just one of them the text
// says which is absent, and the password's value is never put into the text.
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

// The block opens with a line break, which gives the blank line between targets. printable runs
// over the finished block, so name, URL and recipients all pass through it.
std::string target_text(const MonitorTarget& target) {
  return printable(
      fmt::format("\n{}\n  URL:          {}\n  Down alert:   {}\n  Online alert: {}\n",
                  target.name.empty() ? "(no name)" : target.name, target.url,
                  recipients_text(target.down_alert),
                  target.online_alert ? recipients_text(*target.online_alert) : "none"),
      "\n");
}

std::string settings_text(const Args& args, const CheckFindings& findings) {
  const SmtpConfig& smtp = findings.config.smtp;
  // "none yet" stands for no state file; a file without any URLs reads "0 URLs remembered".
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

}  // namespace

std::string render_check(const Args& args, const CheckFindings& findings) {
  std::string out = settings_text(args, findings);
  if (args.dry_run) {
    out += "Dry run:     no mail would be sent\n";
  }
  for (const MonitorTarget& target : findings.config.targets) {
    out += target_text(target);
  }
  const std::size_t count = findings.config.targets.size();
  out += fmt::format("\nOK: {} would be watched.\n", count_of(count, "target"));
  return out;
}

Result<CheckFindings> check_configuration(const Args& args, asio::io_context& io) {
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
  std::optional<std::size_t> remembered;
  // load_state also succeeds when there is no file, so its result cannot tell a missing file from
  // an empty one. The error_code overload does not throw; if the lookup itself fails, the answer
  // is false and the report says "none yet".
  if (std::error_code ec; std::filesystem::exists(args.state, ec)) {
    remembered = state->urls.size();
  }
  // The configuration is moved out only here, since the sender above is still read from its mail
  // settings.
  return CheckFindings{std::move(*config), std::move(*sender), remembered};
}

}  // namespace siteward
