#include "cli/args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "checking/request_url.h"
#include "common/error.h"
#include "common/redact_url.h"
#include "common/text.h"

namespace siteward {
namespace {

constexpr std::string_view kVersionLine = "siteward 0.1.0\n";
constexpr int kUsageStatus = 2;
constexpr std::uint64_t kMaxJobs = 1024;
constexpr std::uint64_t kMaxRemindHours = 8760;  // a year
constexpr std::uint64_t kMaxCertWarnDays = 3650;
constexpr std::uint64_t kMaxHistoryDays = 3660;  // ten years

// CLI11 alone reads "0x10" as 16, "010" as octal, wraps "-5" and saturates
// huge values, so a number is checked here and handed on as plain decimal.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

CLI::Validator decimal_in_range(std::uint64_t min, std::uint64_t max) {
  return {[min, max](std::string& text) -> std::string {
            const auto value = read_decimal(text, min, max);
            if (!value) {
              return fmt::format("'{}' is not a decimal number from {} to {}", text, min, max);
            }
            text = std::to_string(*value);
            return {};
          },
          ""};
}

// "K" (K down cycles in a row) or "K/N" (K of the last N cycles), K from 1
// to 255 and N from K to 255; handed on as "K/N".
constexpr std::uint64_t kMaxConfirm = std::numeric_limits<std::uint8_t>::max();

CLI::Validator confirm_count() {
  return {[](std::string& text) -> std::string {
            constexpr std::uint64_t kMax = kMaxConfirm;
            const std::string_view whole = text;
            const auto slash = whole.find('/');
            const auto k = read_decimal(whole.substr(0, slash), 1, kMax);
            const auto n = slash == std::string_view::npos
                               ? k
                               : read_decimal(whole.substr(slash + 1), k.value_or(1), kMax);
            if (!k || !n) {
              return fmt::format(
                  "'{}' is not K or K/N, K a decimal number from 1 to {} and N from K to {}", text,
                  kMax, kMax);
            }
            text = fmt::format("{}/{}", *k, *n);
            return {};
          },
          ""};
}

// A URL the HTTP client would refuse would fail at every cycle: a reference
// would make every cycle offline, a heartbeat would never be taken. A
// heartbeat's URL is named only redacted, since its path or query is the
// watcher's secret.
CLI::Validator requestable_url(bool secret) {
  return {[secret](const std::string& text) -> std::string {
            if (text.empty()) {
              return "the URL must not be empty";
            }
            const std::optional<std::string> why = why_unrequestable(text);
            return why ? fmt::format("{} cannot be requested: {}",
                                     secret ? redact_url(text) : printable(text), *why)
                       : "";
          },
          ""};
}

CLI::Validator non_empty_text() {
  return {[](const std::string& text) -> std::string {
            return text.empty() ? "the text must not be empty" : "";
          },
          ""};
}

CLI::Validator non_empty_path() {
  return {[](const std::string& text) -> std::string {
            return text.empty() ? "the path must not be empty" : "";
          },
          ""};
}

// "KEY=VALUE" as a label of every series of the metrics file.
CLI::Validator metrics_label() {
  return {[](const std::string& text) -> std::string {
            Result<MetricsLabel> label = parse_metrics_label(text);
            return label ? "" : label.error().message();
          },
          ""};
}

// The options that may be given more than once: each adds a label, or a
// reference site.
bool repeatable(const std::string& long_name) {
  return long_name == "metrics-label" || long_name == "reference-url";
}

// Only the value-taking options are given a value name.
bool takes_value(const CLI::Option& opt) { return !opt.get_type_name().empty(); }

// "--config <CONFIG>", as the option is named in messages.
std::string argument_usage(const CLI::Option& opt) {
  std::string label = "--" + opt.get_lnames().front();
  if (takes_value(opt)) {
    label += fmt::format(" <{}>", opt.get_type_name());
  }
  return label;
}

// Lays the help out as one line per option: short and long form, value name,
// help text and "[default: …]".
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string invocation_name)
      : invocation_name_(std::move(invocation_name)) {}

  std::string make_help(const CLI::App* app, std::string /*name*/,
                        CLI::AppFormatMode mode) const override {
    return app->get_description() + "\n\n" + make_usage(app, invocation_name_) +
           make_groups(app, mode);
  }

  std::string make_usage(const CLI::App* /*app*/, std::string name) const override {
    return fmt::format("Usage: {} [OPTIONS]\n", name);
  }

  std::string make_option_name(const CLI::Option* opt, bool /*is_positional*/) const override {
    return option_label(*opt);
  }

  std::string make_option_opts(const CLI::Option* /*opt*/) const override { return {}; }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    if (takes_value(*opt) && !opt->get_default_str().empty()) {
      desc += fmt::format("{}[default: {}]", desc.empty() ? "" : " ", opt->get_default_str());
    }
    return desc;
  }

  // "-c, --config <CONFIG>", or "    --state <STATE>" for an option without a
  // short form, so the long forms line up.
  static std::string option_label(const CLI::Option& opt) {
    const auto& shorts = opt.get_snames();
    return (shorts.empty() ? "    " : fmt::format("-{}, ", shorts.front())) + argument_usage(opt);
  }

 private:
  std::string invocation_name_;
};

CLI::Option* add_value(CLI::App& app, const std::string& names, const std::string& value_name,
                       CLI::Validator check, const std::string& fallback) {
  CLI::Option* opt = app.add_option(names);
  opt->type_name(value_name);
  // Every occurrence is kept so that a repeat can be refused after parsing.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  opt->check(std::move(check));
  opt->default_val(fallback);
  return opt;
}

void set_column_width(CLI::App& app, HelpFormatter& formatter) {
  std::size_t widest = 0;
  for (const CLI::Option* opt : app.get_options()) {
    widest = std::max(widest, HelpFormatter::option_label(*opt).size());
  }
  formatter.column_width(widest + 4);
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.starts_with('-'); }

// "-1" after a numeric option (one whose default is a number) is a wrong value,
// to be refused with the option's range, not a missing one.
bool is_negative_number_for(const CLI::Option& opt, std::string_view arg) {
  return arg.size() > 1 && arg.starts_with('-') && arg[1] >= '0' && arg[1] <= '9' &&
         read_decimal(opt.get_default_str(), 0, std::numeric_limits<std::uint64_t>::max());
}

constexpr std::string_view kReferenceUrl = "--reference-url";

// CLI11 lets repeated flags through; only the repeatable options may be given
// twice.
std::optional<std::string> repeated_option(const CLI::App& app) {
  const auto options = app.get_options();
  const auto repeated = std::ranges::find_if(options, [](const CLI::Option* opt) {
    return opt->count() > 1 && !repeatable(opt->get_lnames().front());
  });
  if (repeated == options.end()) {
    return std::nullopt;
  }
  return fmt::format("the argument '{}' cannot be used multiple times", argument_usage(**repeated));
}

// CLI11 reads "--once=false" as a value of the flag, takes an option-like next
// argument as the value ("-c --once" sets the path "--once") and lets an empty
// "--config=" take the next argument. So a value joined with "=" is split off
// here, a flag given a value is refused, and so is a value that is missing.
Result<std::vector<std::string>> split_arguments(const CLI::App& app,
                                                 std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const CLI::Option* opt = looks_like_option(arg) ? app.get_option_no_throw(name) : nullptr;
    if (opt == nullptr) {
      out.push_back(arg);
      continue;
    }
    if (equals != std::string::npos && !takes_value(*opt)) {
      return Error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                               arg.substr(equals + 1), name));
    }
    out.push_back(name);
    if (equals != std::string::npos) {
      out.push_back(arg.substr(equals + 1));
    } else if (takes_value(*opt)) {
      if (i + 1 == args.size() ||
          (looks_like_option(args[i + 1]) && !is_negative_number_for(*opt, args[i + 1]))) {
        return Error(fmt::format("a value is required for '{}' but none was supplied",
                                 argument_usage(*opt)));
      }
      out.push_back(args[++i]);
    }
  }
  return out;
}

std::uint64_t number_of(const CLI::App& app, const std::string& name) {
  // The validator has already rewritten the value as plain decimal in range.
  const auto text = app.get_option(name)->as<std::string>();
  return read_decimal(text, 0, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

void read_confirm_count(const CLI::App& app, Args& args) {
  // The validator has already rewritten the value as "K/N" in range.
  const auto text = app.get_option("--confirm-cycles")->as<std::string>();
  const auto slash = text.find('/');
  const std::string_view whole = text;
  args.confirm_cycles =
      static_cast<std::uint8_t>(read_decimal(whole.substr(0, slash), 1, kMaxConfirm).value_or(1));
  args.confirm_window =
      slash == std::string::npos
          ? args.confirm_cycles
          : static_cast<std::uint8_t>(
                read_decimal(whole.substr(slash + 1), 1, kMaxConfirm).value_or(1));
}

// The options of the operator's tools; --check and --status each replace the
// run, so only one of them can be given.
void add_operator_options(CLI::App& app) {
  CLI::Option* check = app.add_flag("--check")->description(
      "Check the target file and the mail settings, print what would be watched, and exit");
  CLI::Option* status =
      app.add_flag("--status")
          ->description("Print the state file as a table and exit (status 1 when a URL is down)");
  CLI::Option* report =
      app.add_flag("--report")
          ->description(
              "Print uptime, response times and incidents from the history and exit (status 1 "
              "when a URL is down)");
  check->excludes(status);
  report->excludes(check)->excludes(status);
  app.add_flag("--json")->description("Print --report or --status as one JSON document");
  CLI::Option* history = app.add_option("--history");
  history->type_name("PATH");
  history->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  history->check(non_empty_path());
  history->description("Keep every check in this SQLite database");
  CLI::Option* metrics = app.add_option("--metrics-file");
  metrics->type_name("PATH");
  metrics->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  metrics->check(non_empty_path());
  metrics->description("Write metrics for Prometheus to this file after every complete cycle");
  CLI::Option* label = app.add_option("--metrics-label");
  label->type_name("KEY=VALUE");
  label->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  label->check(metrics_label());
  label->needs(metrics);
  label->description("Add this label to every series of the metrics file (repeatable)");
  CLI::Option* html = app.add_option("--html");
  html->type_name("DIR");
  html->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  html->check(non_empty_path());
  html->description("Write a status page into DIR after every cycle");
  html->needs(history);
  CLI::Option* title = app.add_option("--html-title");
  title->type_name("TEXT");
  title->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  title->check(non_empty_text());
  title->default_val("siteward");
  title->description("The status page's title, in the browser's tab and atop the page");
  title->needs(html);
}

// A series that holds one label twice is refused by every scraper.
std::optional<std::string> repeated_label(const Args& args) {
  const auto& labels = args.metrics_labels;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (std::any_of(labels.begin(), it, [&](const auto& l) { return l.name == it->name; })) {
      return fmt::format("the label '{}' is given twice in --metrics-label", it->name);
    }
  }
  return std::nullopt;
}

// The options that watch the monitor itself: its network and its cycles.
void add_self_watch_options(CLI::App& app) {
  CLI::Option* reference = app.add_option(std::string(kReferenceUrl));
  reference->type_name("URL");
  reference->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  reference->check(requestable_url(false));
  reference->description(
      "A site that tells whether this machine's network works (repeatable); when none answers, "
      "the cycle sends no alerts");
  CLI::Option* heartbeat = app.add_option("--heartbeat-url");
  heartbeat->type_name("URL");
  heartbeat->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  heartbeat->check(requestable_url(true));
  heartbeat->description("GET this URL after every cycle whose results were saved");
}

void extract_self_watch_options(const CLI::App& app, Args& args) {
  const CLI::Option* reference = app.get_option(std::string(kReferenceUrl));
  if (reference->count() > 0) {
    args.reference_urls = reference->as<std::vector<std::string>>();
  }
  const CLI::Option* heartbeat = app.get_option("--heartbeat-url");
  if (heartbeat->count() > 0) {
    args.heartbeat_url = heartbeat->as<std::string>();
  }
}

void extract_operator_options(const CLI::App& app, Args& args) {
  args.check = app.get_option("--check")->count() > 0;
  args.status = app.get_option("--status")->count() > 0;
  args.report = app.get_option("--report")->count() > 0;
  args.json = app.get_option("--json")->count() > 0;
  if (const CLI::Option* history = app.get_option("--history"); history->count() > 0) {
    args.history = history->as<std::string>();
  }
  args.history_days = static_cast<unsigned>(number_of(app, "--history-days"));
  const CLI::Option* metrics = app.get_option("--metrics-file");
  if (metrics->count() > 0) {
    args.metrics_file = metrics->as<std::string>();
  }
  // The validator has already accepted each value.
  for (const std::string& text :
       app.get_option("--metrics-label")->as<std::vector<std::string>>()) {
    if (Result<MetricsLabel> label = parse_metrics_label(text)) {
      args.metrics_labels.push_back(std::move(*label));
    }
  }
  if (const CLI::Option* html = app.get_option("--html"); html->count() > 0) {
    args.html = html->as<std::string>();
  }
  args.html_title = app.get_option("--html-title")->as<std::string>();
}

Args extract_args(const CLI::App& app) {
  Args args;
  args.config = app.get_option("--config")->as<std::string>();
  args.interval_seconds = number_of(app, "--interval-seconds");
  args.timeout_seconds = number_of(app, "--timeout-seconds");
  args.retries = static_cast<std::uint8_t>(number_of(app, "--retries"));
  args.jobs = static_cast<unsigned>(number_of(app, "--jobs"));
  read_confirm_count(app, args);
  args.remind_every_hours = static_cast<std::uint16_t>(number_of(app, "--remind-every"));
  args.state = app.get_option("--state")->as<std::string>();
  args.once = app.get_option("--once")->count() > 0;
  args.dry_run = app.get_option("--dry-run")->count() > 0;
  args.digest = app.get_option("--digest")->count() > 0;
  args.cert_warn_days = static_cast<unsigned>(number_of(app, "--cert-warn-days"));
  extract_operator_options(app, args);
  extract_self_watch_options(app, args);
  return args;
}

// CLI11 lists the unexpected arguments in reverse; they are named here in the
// order they were given.
std::string unexpected_arguments(const CLI::App& app) {
  const std::vector<std::string> extras = app.remaining();
  return fmt::format("The following {} not expected: {}",
                     extras.size() > 1 ? "arguments were" : "argument was", fmt::join(extras, " "));
}

}  // namespace

ParseExit usage_error(std::string_view message, std::string_view invocation_name) {
  return {kUsageStatus, "",
          fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                      message, invocation_name)};
}

std::unique_ptr<CLI::App> command(std::string_view invocation_name) {
  auto app = std::make_unique<CLI::App>("Small siteward with SMTP down alerts", "siteward");
  auto formatter = std::make_shared<HelpFormatter>(std::string(invocation_name));
  app->formatter(formatter);
  app->option_defaults()->group("Options");
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  add_value(*app, "-c,--config", "CONFIG", non_empty_path(), "urls.md");
  add_value(*app, "-i,--interval-seconds", "INTERVAL_SECONDS", decimal_in_range(0, kU64Max), "300");
  // A zero limit would fail every request at once.
  add_value(*app, "--timeout-seconds", "TIMEOUT_SECONDS", decimal_in_range(1, kU64Max), "10");
  add_value(*app, "--retries", "RETRIES",
            decimal_in_range(0, std::numeric_limits<std::uint8_t>::max()), "2");
  add_value(*app, "-j,--jobs", "JOBS", decimal_in_range(1, kMaxJobs), "1")
      ->description("Number of URLs to check at once");
  add_value(*app, "--confirm-cycles", "K[/N]", confirm_count(), "1")
      ->description("Down cycles before a down alert: K in a row, or K of the last N");
  add_value(*app, "--remind-every", "HOURS", decimal_in_range(0, kMaxRemindHours), "0")
      ->description("Send the down alert again every HOURS while down (0 = never)");
  add_value(*app, "--state", "STATE", non_empty_path(), ".monitor-state.json");
  add_value(*app, "--cert-warn-days", "DAYS", decimal_in_range(0, kMaxCertWarnDays), "0")
      ->description("Warn this many days before an https certificate expires (0 = never)");
  add_value(*app, "--history-days", "DAYS", decimal_in_range(1, kMaxHistoryDays), "31")
      ->description("Keep each single check in the history this many days");
  app->add_flag("--once")->description("Run one check cycle and exit");
  app->add_flag("--dry-run")->description("Check URLs without sending email");
  app->add_flag("--digest")
      ->description("Mail two or more alerts of one cycle for the same recipients as one message");
  add_operator_options(*app);
  add_self_watch_options(*app);
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version",
                        std::string(kVersionLine.substr(0, kVersionLine.size() - 1)),
                        "Print version");
  set_column_width(*app, *formatter);
  return app;
}

std::variant<Args, ParseExit> parse_args(std::span<const std::string> argv) {
  const std::string invocation_name = argv.empty() ? "siteward" : argv.front();
  const auto args = argv.empty() ? argv : argv.subspan(1);
  auto app = command(invocation_name);
  try {
    auto split = split_arguments(*app, args);
    if (!split) {
      return usage_error(split.error().message(), invocation_name);
    }
    // CLI11 consumes the arguments from the back.
    std::vector<std::string> reversed(split->rbegin(), split->rend());
    app->parse(reversed);
    if (auto message = repeated_option(*app)) {
      return usage_error(*message, invocation_name);
    }
    Args parsed = extract_args(*app);
    if (auto message = repeated_label(parsed)) {
      return usage_error(*message, invocation_name);
    }
    return parsed;
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app->help(), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(kVersionLine), ""};
  } catch (const CLI::ExtrasError&) {
    return usage_error(unexpected_arguments(*app), invocation_name);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), invocation_name);
  }
}

Args parse(int argc, const char* const* argv) {
  const std::vector<std::string> list(argv, argv + argc);
  auto outcome = parse_args(list);
  if (auto* args = std::get_if<Args>(&outcome)) {
    return std::move(*args);
  }
  const auto& exit = std::get<ParseExit>(outcome);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace siteward
