/*
 * Feeds argument lists to `parse_args` and compares what comes back: an `Args` record for an
 * accepted command line, or status, standard output and standard error for one that ends the
 * process. Two tables carry most cases, one of accepted forms and one of usage errors; a row holds
 * the arguments after the invocation name, which `run` puts in front. Expected records start from
 * the defaults of `Args` and are altered through `with`, so a row also shows that the fields it
 * leaves out kept their defaults. Messages in the error table, the help and the version are
 * compared in full, so new wording in the parser has to be repeated here.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

// Takes the list by value because it puts the invocation name in front, where `parse_args` expects
// it. An empty list therefore still reaches the parser as one element, `siteward`, the same as a
// start without arguments. The usage line expected in the error table relies on this name.
std::variant<Args, ParseExit> run(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "siteward");
  return parse_args(arguments);
}

// Names the failing row in an assertion's message. The brackets keep empty arguments and blanks
// visible: `-c` with an empty value gives `[-c] []`, and `-i` with ` 5` gives `[-i] [ 5]`. An
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& a : arguments) {
    text += "[" + a + "] ";
  }
  return text;
}

// Starts each expected record from a fresh `Args`, so rows cannot influence each other. The
// parameter is a plain function pointer: lambdas without a capture convert to it, and one with a
// capture would not compile here.
Args with(void (*change)(Args&)) {
  Args args;
  change(args);
  return args;
}

// The defaulted `operator==` of `Args` compares every field, so a row also fails when an option
// changes a field it has no business with. A field added to `Args` joins the comparison without
// any change here.
TEST(ArgsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> arguments;
    Args expected;
  };
  // Numbers are decimal with an optional plus sign, and leading zeros do not make them octal:
  // `010` is 10 and `+3` is 3. Several rows sit on the upper bound, which is accepted: 255
  // retries, 1024 jobs, and 18446744073709551615, the largest value of a `std::uint64_t`. An
  // interval of 0 is accepted although a timeout of 0 is a usage error. No arguments at all and a
  // lone `--` both give the plain defaults.
  const std::vector<Case> cases = {
      {{}, Args{}},
      {{"-i", "60", "-c", "targets.md"}, with([](Args& a) {
         // The first rows after the empty one spell the same two options in four ways: value as a
         // separate argument, long name with an equals sign, short name with the value attached,
         // and short name with an equals sign. All of them have to end in the same two fields.
         a.interval_seconds = 60;
         a.config = "targets.md";
       })},
      {{"--interval-seconds=60", "--config=targets.md"}, with([](Args& a) {
         a.interval_seconds = 60;
         a.config = "targets.md";
       })},
      {{"-i60", "-ctargets.md"}, with([](Args& a) {
         a.interval_seconds = 60;
         a.config = "targets.md";
       })},
      {{"-i=60", "-c=x"}, with([](Args& a) {
         // After a short option the equals sign is a separator and not part of the value: `-c=x`
         // names the file `x`, not `=x`.
         a.interval_seconds = 60;
         a.config = "x";
       })},
      {{"--interval-seconds", "+3"}, with([](Args& a) { a.interval_seconds = 3; })},
      {{"--interval-seconds", "0"}, with([](Args& a) { a.interval_seconds = 0; })},
      {{"--timeout-seconds", "010"}, with([](Args& a) { a.timeout_seconds = 10; })},
      {{"--timeout-seconds", "18446744073709551615"},
       with([](Args& a) { a.timeout_seconds = 18446744073709551615U; })},
      {{"--retries", "255"}, with([](Args& a) { a.retries = 255; })},
      {{"--retries=+0"}, with([](Args& a) { a.retries = 0; })},
      {{"-j", "64"}, with([](Args& a) { a.jobs = 64; })},
      {{"--jobs=+1024"}, with([](Args& a) { a.jobs = 1024; })},
      {{"-j1"}, with([](Args& a) { a.jobs = 1; })},
      {{"--confirm-cycles", "3"}, with([](Args& a) { a.confirm_cycles = a.confirm_window = 3; })},
      {{"--confirm-cycles=255"}, with([](Args& a) { a.confirm_cycles = a.confirm_window = 255; })},
      {{"--confirm-cycles", "2/4"}, with([](Args& a) {
         // K/N fills the two fields separately: `2/4` means 2 down cycles among the last 4. A
         // plain K fills both, so `3` is 3 of the last 3, which is three in a row, and `+3/03`
         // gives the same record. The row with `1/255` changes only the window because the default
         // of `confirm_cycles` is already 1.
         a.confirm_cycles = 2;
         a.confirm_window = 4;
       })},
      {{"--confirm-cycles=+3/03"}, with([](Args& a) { a.confirm_cycles = a.confirm_window = 3; })},
      {{"--confirm-cycles", "1/255"}, with([](Args& a) { a.confirm_window = 255; })},
      {{"--remind-every", "4"}, with([](Args& a) { a.remind_every_hours = 4; })},
      {{"--remind-every=8760"}, with([](Args& a) { a.remind_every_hours = 8760; })},
      {{"--cert-warn-days", "14"}, with([](Args& a) { a.cert_warn_days = 14; })},
      {{"--cert-warn-days=3650"}, with([](Args& a) { a.cert_warn_days = 3650; })},
      {{"--history", "siteward.db", "--history-days", "90", "--report", "--json"},
       with([](Args& a) {
         a.history = "siteward.db";
         a.history_days = 90;
         a.report = true;
         a.json = true;
       })},
      {{"--state", "s.json", "--once", "--dry-run"}, with([](Args& a) {
         // A flag takes no value; being present is what makes it true. The counterparts are in the
         // error table, where `--once=false` and a second `--once` are refused.
         a.state = "s.json";
         a.once = true;
         a.dry_run = true;
       })},
      {{"--digest"}, with([](Args& a) { a.digest = true; })},
      {{"-c", "-"}, with([](Args& a) { a.config = "-"; })},
      {{"--config=a=b"}, with([](Args& a) { a.config = "a=b"; })},
      {{"--"}, Args{}},
      {{"--check"}, with([](Args& a) { a.check = true; })},
      {{"--status", "--state=s.json"}, with([](Args& a) {
         a.status = true;
         a.state = "s.json";
       })},
      {{"--metrics-file", "m.prom"}, with([](Args& a) { a.metrics_file = "m.prom"; })},
      {{"--metrics-file=-"}, with([](Args& a) { a.metrics_file = "-"; })},
      {{"--reference-url", "https://a/", "--reference-url=https://b/", "--reference-url",
        "https://c/"},
       with([](Args& a) {
         // A repeatable option adds to its list instead of replacing the earlier value, and the
         // list keeps the order of the command line, whichever of the two spellings each entry
         // used.
         a.reference_urls = {"https://a/", "https://b/", "https://c/"};
       })},
      {{"--heartbeat-url", "https://hc/p?k=1"},
       with([](Args& a) { a.heartbeat_url = "https://hc/p?k=1"; })},
      {{"--metrics-label", "location=fra", "--metrics-file", "m.prom",
        "--metrics-label=_Team2=a=b \"c\""},
       with([](Args& a) {
         // The argument `--metrics-label=_Team2=a=b "c"` is split twice: the first equals sign
         // ends the option's name, the second ends the label's key, and everything after it is the
         // value, with its own equals sign and quotes. The first label also stands before
         // `--metrics-file`, so whether that option is present can only be judged once the whole
         // list has been read.
         a.metrics_file = "m.prom";
         a.metrics_labels = {{"location", "fra"}, {"_Team2", "a=b \"c\""}};
       })},
      {{"--html", "/var/www/status", "--history", "h.db"}, with([](Args& a) {
         // `--html` comes before the `--history` it depends on, which has to work: the requirement
         // concerns presence, not order.
         a.html = "/var/www/status";
         a.history = "h.db";
       })},
      {{"--html", "www", "--history", "h.db", "--html-title", "Acme <Shop> & \"Co\""},
       with([](Args& a) {
         // The title is stored exactly as typed. The record holds the raw angle brackets,
         // ampersand and quotes, so escaping is left to the code that puts the title into a page.
         a.html = "www";
         a.history = "h.db";
         a.html_title = "Acme <Shop> & \"Co\"";
       })},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    // This has to be an `ASSERT`, as `std::get<Args>` below throws when the outcome is a
    // `ParseExit`. The streamed text is evaluated only on failure, when the variant does hold a
    // `ParseExit`, so reading `err` there cannot throw. The price is that the first refused row
    // ends the test and the rows after it are not tried.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome))
        << joined(c.arguments) << std::get<ParseExit>(outcome).err;
    // A wrong record, unlike a refusal, lets the loop go on, so one run can show several wrong
    // rows.
    EXPECT_EQ(std::get<Args>(outcome), c.expected) << joined(c.arguments);
  }
}

// The refusals include bad values, options repeated or lacking their value, and combinations that
// do not hold: `--check` with `--status` gives one message in either order, and `--html` needs
// `--history`. Unexpected arguments are gathered into one message, in the singular for one and the
// plural for more. For `a --once b -- c` it lists `a b -- c`, leaving out the flag that was
// understood.
TEST(ArgsTest, UsageErrorsExitWithStatusTwoOnStderr) {
  // Whether a word with a leading dash counts as a value depends on the option. `--retries -1`
  // takes `-1` as its value and fails on the range, while `--config -1` and `-c --once` fail
  // because no value was supplied. An empty value differs from a missing one: `--config=` has its
  // own message, and even `--once=` is refused as an unexpected value.
  struct Case {
    std::vector<std::string> arguments;
    // Only the part that differs between rows; the loop below adds the `error: ` in front and the
    // usage lines behind.
    std::string message;
  };
  // A message names the long option even when the short one was typed, so `-i 0x10` is reported
  // under `--interval-seconds`, and it quotes the value as given. Blanks, separators, a
  // hexadecimal prefix or a second plus sign make a number invalid. Rows one past the bound guard
  // against wrapping: 256 must not become 0 in the 8-bit `retries`, nor 18446744073709551616
  // become 0 in a 64-bit field.
  const std::vector<Case> cases = {
      {{"--retries", "256"}, "--retries: '256' is not a decimal number from 0 to 255"},
      {{"-i", "0x10"},
       "--interval-seconds: '0x10' is not a decimal number from 0 to "
       "18446744073709551615"},
      {{"--timeout-seconds", "18446744073709551616"},
       "--timeout-seconds: '18446744073709551616' is not a decimal number from 1 to "
       "18446744073709551615"},
      {{"--timeout-seconds", "0"},
       "--timeout-seconds: '0' is not a decimal number from 1 to 18446744073709551615"},
      {{"--timeout-seconds=+0", "--check"},
       "--timeout-seconds: '+0' is not a decimal number from 1 to 18446744073709551615"},
      {{"-i", " 5"},
       "--interval-seconds: ' 5' is not a decimal number from 0 to "
       "18446744073709551615"},
      {{"-i", "5 "},
       "--interval-seconds: '5 ' is not a decimal number from 0 to "
       "18446744073709551615"},
      {{"--retries", "1_0"}, "--retries: '1_0' is not a decimal number from 0 to 255"},
      {{"--retries", "1,0"}, "--retries: '1,0' is not a decimal number from 0 to 255"},
      {{"--retries", "++1"}, "--retries: '++1' is not a decimal number from 0 to 255"},
      {{"--retries", "+"}, "--retries: '+' is not a decimal number from 0 to 255"},
      {{"--retries", "\xff"}, "--retries: '\xff' is not a decimal number from 0 to 255"},
      {{"--retries="}, "--retries: '' is not a decimal number from 0 to 255"},
      {{"--jobs", "0"}, "--jobs: '0' is not a decimal number from 1 to 1024"},
      {{"-j", "1025"}, "--jobs: '1025' is not a decimal number from 1 to 1024"},
      {{"--jobs", "0x10"}, "--jobs: '0x10' is not a decimal number from 1 to 1024"},
      {{"--jobs="}, "--jobs: '' is not a decimal number from 1 to 1024"},
      {{"-j", "2", "--jobs", "3"}, "the argument '--jobs <JOBS>' cannot be used multiple times"},
      {{"--jobs"}, "a value is required for '--jobs <JOBS>' but none was supplied"},
      {{"--cert-warn-days", "-1"}, "--cert-warn-days: '-1' is not a decimal number from 0 to 3650"},
      {{"-i", "-5"},
       "--interval-seconds: '-5' is not a decimal number from 0 to "
       "18446744073709551615"},
      {{"--retries=-1"}, "--retries: '-1' is not a decimal number from 0 to 255"},
      {{"--jobs", "-0"}, "--jobs: '-0' is not a decimal number from 1 to 1024"},
      {{"--config", "-1"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--confirm-cycles", "0"},
       "--confirm-cycles: '0' is not K or K/N, K a decimal number from 1 to 255 and N from K to "
       "255"},
      {{"--confirm-cycles", "256"},
       "--confirm-cycles: '256' is not K or K/N, K a decimal number from 1 to 255 and N from K to "
       "255"},
      {{"--confirm-cycles", "3/2"},
       "--confirm-cycles: '3/2' is not K or K/N, K a decimal number from 1 to 255 and N from K to "
       "255"},
      {{"--confirm-cycles", "2/"},
       "--confirm-cycles: '2/' is not K or K/N, K a decimal number from 1 to 255 and N from K to "
       "255"},
      {{"--confirm-cycles", "2/4/6"},
       "--confirm-cycles: '2/4/6' is not K or K/N, K a decimal number from 1 to 255 and N from K "
       "to 255"},
      {{"--remind-every", "8761"}, "--remind-every: '8761' is not a decimal number from 0 to 8760"},
      {{"--remind-every", "-1"}, "--remind-every: '-1' is not a decimal number from 0 to 8760"},
      {{"--cert-warn-days", "3651"},
       "--cert-warn-days: '3651' is not a decimal number from 0 to 3650"},
      {{"--history-days", "0"}, "--history-days: '0' is not a decimal number from 1 to 3660"},
      {{"--history-days", "3661"}, "--history-days: '3661' is not a decimal number from 1 to 3660"},
      {{"--retries", "-1"}, "--retries: '-1' is not a decimal number from 0 to 255"},
      {{"-c", ""}, "--config: the path must not be empty"},
      {{"--config="}, "--config: the path must not be empty"},
      {{"--state", ""}, "--state: the path must not be empty"},
      {{"--state=", "--once"}, "--state: the path must not be empty"},
      {{"--config"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "--once"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--once", "--once"}, "the argument '--once' cannot be used multiple times"},
      {{"--dry-run", "--once", "--dry-run"},
       "the argument '--dry-run' cannot be used multiple times"},
      {{"-c", "a", "--config", "b"},
       "the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"-i", "1", "-i", "1"},
       "the argument '--interval-seconds <INTERVAL_SECONDS>' cannot be used multiple times"},
      {{"--once=false"}, "unexpected value 'false' for '--once' found; no more were expected"},
      {{"--digest", "--digest"}, "the argument '--digest' cannot be used multiple times"},
      {{"--dry-run=true"}, "unexpected value 'true' for '--dry-run' found; no more were expected"},
      {{"--once="}, "unexpected value '' for '--once' found; no more were expected"},
      {{"--check", "--status"}, "--check excludes --status"},
      {{"--status", "--check"}, "--check excludes --status"},
      {{"--check", "--check"}, "the argument '--check' cannot be used multiple times"},
      {{"--status=yes"}, "unexpected value 'yes' for '--status' found; no more were expected"},
      {{"--metrics-file="}, "--metrics-file: the path must not be empty"},
      {{"--metrics-file"}, "a value is required for '--metrics-file <PATH>' but none was supplied"},
      {{"--metrics-file", "a", "--metrics-file", "b"},
       "the argument '--metrics-file <PATH>' cannot be used multiple times"},
      {{"--reference-url="}, "--reference-url: the URL must not be empty"},
      {{"--heartbeat-url="}, "--heartbeat-url: the URL must not be empty"},
      {{"--heartbeat-url", "http://a/", "--heartbeat-url", "http://b/"},
       "the argument '--heartbeat-url <URL>' cannot be used multiple times"},
      // Each URL is checked as a target's is; a heartbeat's only redacted,
      // its path and query being the watcher's secret.
      {{"--reference-url", "htp://example.com/"},
       "--reference-url: htp://example.com/ cannot be requested: only http and https URLs can "
       "be checked"},
      {{"--reference-url", "https://a/", "--reference-url", "example.com", "--check"},
       "--reference-url: example.com cannot be requested: it is not an absolute http or https "
       "URL"},
      {{"--reference-url", "http://::1:8080/"},
       "--reference-url: http://::1:8080/ cannot be requested: an IPv6 address must be written "
       "in brackets, the port after them, as in http://[::1]:8080/"},
      {{"--heartbeat-url", "not a url"},
       "--heartbeat-url: [redacted] cannot be requested: it is not an absolute http or https URL"},
      {{"--check", "--heartbeat-url", "ftp://u:pw@hc.example/ping/s3cret"},
       "--heartbeat-url: ftp://[redacted]@hc.example/[redacted] cannot be requested: only http "
       "and https URLs can be checked"},
      {{"--heartbeat-url", "https://hc.example/ping/s3cr et"},
       "--heartbeat-url: https://hc.example/[redacted] cannot be requested: it is not an "
       "absolute http or https URL"},
      {{"--metrics-label", "location=fra"}, "--metrics-label requires --metrics-file"},
      {{"--metrics-file", "m", "--metrics-label", "fra"},
       "--metrics-label: 'fra' is not KEY=VALUE"},
      {{"--metrics-file", "m", "--metrics-label=location="},
       "--metrics-label: the value of label 'location' is empty"},
      {{"--metrics-file", "m", "--metrics-label", "url=x"},
       "--metrics-label: 'url' is a label siteward's series already have"},
      {{"--metrics-file", "m", "--metrics-label"},
       "a value is required for '--metrics-label <KEY=VALUE>' but none was supplied"},
      {{"--metrics-file", "m", "--metrics-label", "a=1", "--metrics-label", "b=2",
        "--metrics-label", "a=3"},
       "the label 'a' is given twice in --metrics-label"},
      {{"--html", "www"}, "--html requires --history"},
      {{"--html=", "--history", "h.db"}, "--html: the path must not be empty"},
      {{"--html-title", "Acme"}, "--html-title requires --html"},
      {{"--html", "www", "--history", "h.db", "--html-title="},
       "--html-title: the text must not be empty"},
      {{"--html", "www", "--history", "h.db", "--html-title", "a", "--html-title", "b"},
       "the argument '--html-title <TEXT>' cannot be used multiple times"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"urls.md"}, "The following argument was not expected: urls.md"},
      {{"-i", "5", "6"}, "The following argument was not expected: 6"},
      {{"one", "two", "three"}, "The following arguments were not expected: one two three"},
      {{"a", "--once", "b", "--", "c"}, "The following arguments were not expected: a b -- c"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.arguments);
    // Stops the test on an accepted command line, since `std::get<ParseExit>` would throw on an
    // `Args`.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << joined(c.arguments);
    // The reference points into `outcome`, which lives until the end of the iteration. Within the
    // loop the name hides the C library's `exit` function.
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2) << joined(c.arguments);
    EXPECT_EQ(exit.out, "") << joined(c.arguments);
    // The whole text counts, down to the blank lines and the final newline. For `--bogus` it is
    // the error line, a blank line, the usage line, a blank line and the hint about `--help`.
    EXPECT_EQ(exit.err,
              "error: " + c.message +
                  "\n\nUsage: siteward [OPTIONS]\n\nFor more information, try '--help'.\n")
        << joined(c.arguments);
  }
}

// Calls `parse_args` directly, because `run` would put `siteward` in front. The name here is a
// path, and the usage line has to show it whole, not cut down to its last part.
TEST(ArgsTest, UsageLineShowsTheInvocationName) {
  const std::vector<std::string> arguments = {"./build/siteward", "--bogus"};
  const auto exit = std::get<ParseExit>(parse_args(arguments));
  // The line breaks at both ends of the searched text make it match a complete line, so a usage
  // line with anything extra before or after it would not pass.
  EXPECT_NE(exit.err.find("\nUsage: ./build/siteward [OPTIONS]\n"), std::string::npos) << exit.err;
}

// Holds the help as literal text, with the order of the options, the column width and the
// defaults, for both spellings of the flag. The defaults are written out here and also set in
// `Args`, for example 300 for the interval, so changing one means changing this text as well.
// Options without a default, such as `--history`, show none.
TEST(ArgsTest, HelpListsEveryOptionWithItsDefault) {
  for (const char* flag : {"--help", "-h"}) {
    const auto outcome = run({flag});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << flag;
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    // Help that was asked for is a normal result: status 0 and standard output, the reverse of a
    // usage error.
    EXPECT_EQ(exit.err, "");
    // Adjacent literals join into one string, so a long help line spreads over several of them and
    // only `\n` ends it. A space lost at such a seam would join two words and fail the comparison.
    EXPECT_EQ(
        exit.out,
        "Small siteward with SMTP down alerts\n"
        "\n"
        "Usage: siteward [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -c, --config <CONFIG>                      [default: urls.md]\n"
        "  -i, --interval-seconds <INTERVAL_SECONDS>  [default: 300]\n"
        "      --timeout-seconds <TIMEOUT_SECONDS>    [default: 10]\n"
        "      --retries <RETRIES>                    [default: 2]\n"
        "  -j, --jobs <JOBS>                          Number of URLs to check at once "
        "[default: 1]\n"
        "      --confirm-cycles <K[/N]>               Down cycles before a down alert: K in a "
        "row, or K of the last N [default: 1]\n"
        "      --remind-every <HOURS>                 Send the down alert again every HOURS "
        "while down (0 = never) [default: 0]\n"
        "      --state <STATE>                        [default: .monitor-state.json]\n"
        "      --cert-warn-days <DAYS>                Warn this many days before an https "
        "certificate expires (0 = never) [default: 0]\n"
        "      --history-days <DAYS>                  Keep each single check in the history this "
        "many days [default: 31]\n"
        "      --once                                 Run one check cycle and exit\n"
        "      --dry-run                              Check URLs without sending email\n"
        "      --digest                               Mail two or more alerts of one cycle for "
        "the same recipients as one message\n"
        "      --check                                Check the target file and the mail "
        "settings, print what would be watched, and exit\n"
        "      --status                               Print the state file as a table and "
        "exit (status 1 when a URL is down)\n"
        "      --report                               Print uptime, response times and "
        "incidents from the history and exit (status 1 when a URL is down)\n"
        "      --json                                 Print --report or --status as one JSON "
        "document\n"
        "      --history <PATH>                       Keep every check in this SQLite database\n"
        "      --metrics-file <PATH>                  Write metrics for Prometheus to this "
        "file after every complete cycle\n"
        "      --metrics-label <KEY=VALUE>            Add this label to every series of the "
        "metrics file (repeatable)\n"
        "      --html <DIR>                           Write a status page into DIR after every "
        "cycle\n"
        "      --html-title <TEXT>                    The status page's title, in the browser's "
        "tab and atop the page [default: siteward]\n"
        "      --reference-url <URL>                  A site that tells whether this "
        "machine's network works (repeatable); when none answers, the cycle sends no alerts\n"
        "      --heartbeat-url <URL>                  GET this URL after every cycle whose "
        "results were saved\n"
        "  -h, --help                                 Print help\n"
        "  -V, --version                              Print version\n");
  }
}

TEST(ArgsTest, VersionGoesToStdout) {
  for (const char* flag : {"--version", "-V"}) {
    // There is no check of the alternative first: if the flag were parsed into an `Args`,
    // `std::get` would throw and GoogleTest would report the test as failed.
    const auto exit = std::get<ParseExit>(run({flag}));
    EXPECT_EQ(exit.status, 0) << flag;
    EXPECT_EQ(exit.out, "siteward 0.1.0\n") << flag;
    EXPECT_EQ(exit.err, "") << flag;
  }
}

// Sets variables named like three of the options in upper case. A parser that fell back on them
// would return `once` true, an interval of 7 and the file `other.md` instead of the defaults.
TEST(ArgsTest, EnvironmentIsNotAFallback) {
  ::setenv("ONCE", "true", 1);
  ::setenv("INTERVAL_SECONDS", "7", 1);
  ::setenv("CONFIG", "other.md", 1);
  // Parsing has to happen while the variables are set. They belong to the whole process, so they
  // are removed right afterwards, before anything that can fail, and later tests do not see them.
  const auto outcome = run({});
  ::unsetenv("ONCE");
  ::unsetenv("INTERVAL_SECONDS");
  ::unsetenv("CONFIG");
  // Comes after the clean-up because `std::get` throws if the outcome is a `ParseExit`, which
  // would otherwise leave the variables set.
  EXPECT_EQ(std::get<Args>(outcome), Args{});
}

}  // namespace
}  // namespace siteward
