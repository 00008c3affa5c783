/*
 * Checks the target file parser through its two public functions: field_value on single lines and
 * parse_targets on whole texts. Most parsing cases are rows of label, input and expected strings,
 * and render_all turns the parsed targets, or the error, into such strings so that a row compares
 * a whole result at once. The webhook cases read the target's member directly, because the
 * rendered form leaves it out. parse_targets builds its state anew on each call, so no row depends
 * on an earlier one.
 */
#include "targets/target_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace siteward {
namespace {

TEST(FieldValueTest, Cases) {
  struct Case {
    std::string_view line;
    std::string_view key;
    std::optional<std::string_view> value;
  };
  // The value starts after the first colon, so the one in "/:8080" stays in it. One "- " is
  // removed and the rest up to the colon must be the key: "-  URL:" leaves " URL", which is not
  // "url". A bare "url:" gives an empty value, not nullopt, because the line is that field and
  // callers decide whether emptiness matters.
  const std::vector<Case> cases = {
      {"url: https://example.com/", "url", "https://example.com/"},
      {"URL: https://example.com/", "url", "https://example.com/"},
      {"- URL: https://example.com/", "url", "https://example.com/"},
      {"uRl:\u00A0https://example.com/:8080\u3000", "url", "https://example.com/:8080"},
      {"url:", "url", ""},
      {"Body: more words", "body", "more words"},
      {"ONLINE SUBJECT: x", "online subject", "x"},
      {"URL : https://example.com/", "url", std::nullopt},
      {"-  URL: https://example.com/", "url", std::nullopt},
      {"- - URL: https://example.com/", "url", std::nullopt},
      {"* URL: https://example.com/", "url", std::nullopt},
      {"-URL: https://example.com/", "url", std::nullopt},
      {"url https://example.com/", "url", std::nullopt},
      {"Online To: a@example.com", "To", std::nullopt},
      {"To: a@example.com", "Online To", std::nullopt},
      {"online  subject: x", "online subject", std::nullopt},
      {"online\u00A0subject: x", "online subject", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_value(c.line, c.key), c.value) << c.line << " / " << c.key;
  }
}

std::string render_alert(const AlertConfig& alert) {
  return fmt::format("{} | {} | {}", alert.subject, fmt::join(alert.recipients, "; "), alert.body);
}

// One target on one line (bodies keep their line feeds), so a table can say
// what each input must give.
std::string render(const MonitorTarget& target) {
  // Name and URL are both printed because the name falls back to the URL: an unnamed entry for u
  // gives "[u] u". A missing online alert prints "none", so a row also fails when an alert appears
  // that should not.
  std::string out = fmt::format("[{}] {} down({}) online({})", target.name, target.url,
                                render_alert(target.down_alert),
                                target.online_alert ? render_alert(*target.online_alert) : "none");
  // A default check adds nothing, which keeps the rows that are not about checks short and makes
  // an unexpected check show up in them.
  if (!target.check.is_default()) {
    out += " check(" + response_check_text(target.check) + ")";
  }
  // The threshold is printed apart from the check text. The row with Slow alone expects "
  // slow(1500 ms)" and no " check(", so a threshold by itself must leave is_default() true.
  if (target.check.slow) {
    out += fmt::format(" slow({} ms)", target.check.slow->count());
  }
  return out;
}

std::vector<std::string> render_all(std::string_view text) {
  auto targets = parse_targets(text);
  if (!targets) {
    return {"error: " + targets.error().one_line()};
  }
  // The vector gets its full size first, since std::transform writes through out.begin() and does
  // not grow it.
  std::vector<std::string> out(targets->size());
  std::transform(targets->begin(), targets->end(), out.begin(), render);
  return out;
}

// One row of a parsing table. An empty `targets` is an expectation of its own: the text parses
// without an error but holds no entry with a url.
struct ParseCase {
  std::string label;
  std::string text;
  std::vector<std::string> targets;  // rendered, or one "error: ..." line
};

void check(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row with its
    // label and input.
    EXPECT_EQ(render_all(c.text), c.targets) << c.label << "\n--- input ---\n" << c.text;
  }
}

// The rest of a complete entry, for lines whose effect on the url is tested.
constexpr std::string_view kRest = "\nSubject: S\nTo: a@example.com\nBody:\nb\n";

std::string with_rest(std::string_view line) { return std::string(line) + std::string(kRest); }

// A key that needs a value is no field without one, so "Subject:" falls through to the body
// collector: lost while no body is open, body text after "Body:". "Body:" itself needs no value
// and drops the words after it. A "To:" with a value closes the body, and what follows is not
// collected.
TEST(ParseTargetsTest, SingleLines) {
  const std::string u = "https://example.com/";
  const std::string found = "[" + u + "] " + u + " down(S | a@example.com | b) online(none)";
  // An empty name is still a name: a lone "#" gives "[]" and does not fall back to the URL.
  // Settings lines written as headings leave the name open, so "# Real" after "# SMTP_SERVER=..."
  // can still set it.
  check({
      {"indented list item", with_rest("   - URL: https://example.com/"), {found}},
      {"blank before the colon", with_rest("URL : https://example.com/"), {}},
      {"two blanks after the hyphen", with_rest("-  URL: https://example.com/"), {}},
      {"star list item", with_rest("* URL: https://example.com/"), {}},
      {"lower-case key", with_rest("url: https://example.com/"), {found}},
      {"Unicode blanks around the line",
       with_rest("\u00A0\u2003- URL:\u3000https://example.com/\u205F"),
       {found}},
      {"empty Subject outside a body is ignored",
       "url: u\nSubject: S\nSubject:\nTo: a@example.com\nBody:\nb",
       {"[u] u down(S | a@example.com | b) online(none)"}},
      {"empty Subject inside a body is body text",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nSubject:",
       {"[u] u down(S | a@example.com | b\nSubject:) online(none)"}},
      {"words after Body: are dropped",
       "url: u\nSubject: S\nTo: a@example.com\nBody: dropped words\nb",
       {"[u] u down(S | a@example.com | b) online(none)"}},
      {"To inside a body ends it and sets the To",
       "url: u\nSubject: S\nBody:\nb\n- To: a@example.com\nnot collected",
       {"[u] u down(S | a@example.com | b) online(none)"}},
      {"heading inside the body of a named entry is body text",
       "# Name\nurl: u\nSubject: S\nTo: a@example.com\nBody:\nb\n## Back online\nc",
       {"[Name] u down(S | a@example.com | b\n## Back online\nc) online(none)"}},
      // Rule order: a first heading names the entry even inside a body,
      // and is then not body text.
      {"heading inside the body of an unnamed entry names it",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\n## Back online\nc",
       {"[Back online] u down(S | a@example.com | b\nc) online(none)"}},
      {"lone # names the entry with empty text",
       "#\n" + with_rest("url: u"),
       {"[] u down(S | a@example.com | b) online(none)"}},
      {"lone ### names the entry with empty text",
       "  ###  \n" + with_rest("url: u"),
       {"[] u down(S | a@example.com | b) online(none)"}},
      {"heading text loses its leading #s and blanks only",
       "###  Shop  ## \n" + with_rest("url: u"),
       {"[Shop  ##] u down(S | a@example.com | b) online(none)"}},
      {"settings line as heading does not name the entry",
       "# SMTP_SERVER=smtp.example.com\n" + with_rest("url: u"),
       {"[u] u down(S | a@example.com | b) online(none)"}},
      {"channel settings line as heading does not name the entry",
       "# WEBHOOK_URL=https://h.example/x\n" + with_rest("url: u"),
       {"[u] u down(S | a@example.com | b) online(none)"}},
      {"a later heading names the entry after a settings heading",
       "# SMTP_SERVER=smtp.example.com\n# Real\n" + with_rest("url: u"),
       {"[Real] u down(S | a@example.com | b) online(none)"}},
      {"settings line inside a body stays in the body",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nSMTP_PORT=25",
       {"[u] u down(S | a@example.com | b\nSMTP_PORT=25) online(none)"}},
      {"empty To inside a body is body text",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nTo:",
       {"[u] u down(S | a@example.com | b\nTo:) online(none)"}},
  });
}

// A plain To or Body goes to the section chosen last. In the third row "Online To" selects online,
// so the first Body collects "ob"; "Subject" selects down again, so the next To and Body fill the
// down alert with "db". The last line adds the online subject to what was gathered before.
TEST(ParseTargetsTest, Sections) {
  // The online alert hangs on its subject: without one, even "Online To: ," is no error. Without
  // an Online To, the down recipients are joined with ", " and read again as a list. A second
  // "Body:" continues the section's text, so "a" and "b" give "a\nb", and blank lines are trimmed
  // from the ends of the finished body but kept inside it.
  check({
      {"To after the online subject belongs to the online alert",
       "url: u\nSubject: S\nTo: d@example.com\nBody:\nb\nOnline Subject: O\nTo: o@example.com",
       {"[u] u down(S | d@example.com | b) online(O | o@example.com | u is back online.)"}},
      {"online recipients default to the down ones, joined",
       "url: u\nSubject: S\nTo: a@example.com,b@example.com\nBody:\nb\nonline subject: O",
       {"[u] u down(S | a@example.com; b@example.com | b) online(O | a@example.com; "
        "b@example.com | u is back online.)"}},
      {"Online To switches to the online section; Subject switches back",
       "url: u\nOnline To: o@example.com\nBody:\nob\nSubject: S\nTo: d@example.com\nBody:\ndb\n"
       "Online Subject: O",
       {"[u] u down(S | d@example.com | db) online(O | o@example.com | ob)"}},
      {"online body line starts the online body",
       "url: u\nSubject: S\nTo: d@example.com\nBody:\ndb\n- Online Body: dropped\n  ob\n"
       "Online Subject: O",
       {"[u] u down(S | d@example.com | db) online(O | d@example.com | ob)"}},
      {"online To and body without an online subject give no online alert",
       "url: u\nSubject: S\nTo: d@example.com\nBody:\ndb\nOnline To: ,\nOnline Body:\nob",
       {"[u] u down(S | d@example.com | db) online(none)"}},
      {"body lines of one section are never cleared",
       "url: u\nSubject: S\nBody:\na\nTo: d@example.com\nBody:\nb",
       {"[u] u down(S | d@example.com | a\nb) online(none)"}},
      {"url after the body ends it; the later url wins",
       "url: first\nSubject: S\nTo: d@example.com\nBody:\nb\nURL: second\nignored",
       {"[second] second down(S | d@example.com | b) online(none)"}},
      {"body keeps indentation, list marks and headings of inner lines",
       "# N\nurl: u\nSubject: S\nTo: d@example.com\nBody:\n\n  first  \n\n    - item\n# head\n\n",
       {"[N] u down(S | d@example.com | first\n\n    - item\n# head) online(none)"}},
  });
}

TEST(ParseTargetsTest, Entries) {
  // Both entries end with a line feed, so a "---" appended to one stands at the start of a line
  // and separates. Without that line feed it would be part of the body's last line.
  const std::string a = "url: a\nSubject: SA\nTo: a@example.com\nBody:\nba\n";
  const std::string b = "url: b\nSubject: SB\nTo: b@example.com\nBody:\nbb\n";
  const std::string ta = "[a] a down(SA | a@example.com | ba) online(none)";
  const std::string tb = "[b] b down(SB | b@example.com | bb) online(none)";
  // What follows the three hyphens opens the next entry: "----" leaves "-", which is ignored, and
  // "--- # Named" leaves a heading that names it. With no separator, both texts fill one entry:
  // the later url, Subject and To replace the earlier ones, but the body goes on growing, so "ba",
  // a blank line and "bb" give "ba\n\nbb". Entries with the same url are not merged.
  check({
      {"empty text", "", {}},
      {"one entry, no separator", a, {ta}},
      {"two entries", a + "---\n" + b, {ta, tb}},
      {"four hyphens separate; the fourth is ignored", a + "----\n" + b, {ta, tb}},
      {"text after the hyphens opens the next entry",
       a + "--- # Named\n" + b,
       {ta, "[Named] b down(SB | b@example.com | bb) online(none)"}},
      {"a body line starting with --- ends the entry",
       "url: a\nSubject: SA\nTo: a@example.com\nBody:\nba\n--- rest of the body\n" + b,
       {ta, tb}},
      {"--- on the first line separates nothing", "---\n" + a, {ta}},
      {"--- not at the start of a line separates nothing",
       "url: a\nSubject: SA\nTo: a@example.com\nBody:\nba\n --- x\nbc",
       {"[a] a down(SA | a@example.com | ba\n --- x\nbc) online(none)"}},
      {"entry without url is dropped",
       "# Preamble\nSubject: S\nTo: x@example.com\nBody:\nb\n---\n" + a,
       {ta}},
      {"without separators fields merge and the last wins",
       a + "\n# Second\n" + b,
       {"[Second] b down(SB | b@example.com | ba\n\nbb) online(none)"}},
      {"CRLF line ends",
       "url: a\r\nSubject: SA\r\nTo: a@example.com\r\nBody:\r\nba\r\n\r\nbc\r\n---\r\n" + b,
       {"[a] a down(SA | a@example.com | ba\n\nbc) online(none)", tb}},
      {"empty separators in a row",
       "\n---\n---\n---" + a,
       {"[a] a down(SA | a@example.com | ba) online(none)"}},
      {"same url twice", a + "---\n" + a, {ta, ta}},
  });
}

TEST(ParseTargetsTest, ResponseChecks) {
  // The text ends inside an open body, so an appended line is either a field that closes the body
  // or more body text. Some rows cut it by length: substr(7) drops "url: u\n", and taking size() -
  // 2 characters drops the final "b\n", so that the appended lines are the whole body. Changing
  // this string means changing those numbers too.
  const std::string entry = "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\n";
  const std::string plain = "[u] u down(S | a@example.com | b) online(none)";
  // The status list is parsed and printed again, so "200-299,401" comes out as "200-299, 401", and
  // the check text runs Status, Expect, Expect not whatever their order in the file. A check is
  // read just for an entry with a url, which is why "Status: bad" in the entry without one is no
  // error.
  check({
      {"Expect", entry + "Expect: Welcome", {plain + " check(Expect \"Welcome\")"}},
      {"keys ignore case, with or without a list mark",
       entry + "- EXPECT NOT: Maintenance\nstatus: 200-299,401\n- expect: <h1>Shop</h1>",
       {plain + " check(Status 200-299, 401; Expect \"<h1>Shop</h1>\"; Expect not "
                "\"Maintenance\")"}},
      {"the text is the trimmed rest of the line, colons and case kept",
       entry + "Expect:\u00A0 Status: OK  \t",
       {plain + " check(Expect \"Status: OK\")"}},
      {"each field ends a body",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\n"
       "Expect: x\nnot body\nOnline Subject: O\nBody:\nob\nStatus: 401\nnot body either",
       {"[u] u down(S | a@example.com | b) online(O | a@example.com | ob) check(Status 401; "
        "Expect \"x\")"}},
      {"the later field wins",
       entry + "Status: 500\nExpect: a\nExpect: b\nStatus: 200, 401",
       {plain + " check(Status 200, 401; Expect \"b\")"}},
      {"an empty Expect inside a body is body text",
       entry + "Expect:",
       {"[u] u down(S | a@example.com | b\nExpect:) online(none)"}},
      {"an empty Status outside a body is ignored", "url: u\nStatus:\n" + entry.substr(7), {plain}},
      {"look-alike keys are ignored text",
       entry.substr(0, entry.size() - 2) +
           "Expects: x\n- Expect : y\nExpect  not: z\nStatus code: 500\n",
       {"[u] u down(S | a@example.com | Expects: x\n- Expect : y\nExpect  not: z\n"
        "Status code: 500) online(none)"}},
      {"Slow alone", entry + "- slow: 1500", {plain + " slow(1500 ms)"}},
      {"Slow ends a body and the later one wins",
       "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nSLOW: 900\nnot body\n"
       "Status: 401\nSlow: 2000",
       {plain + " check(Status 401) slow(2000 ms)"}},
      {"look-alike Slow keys are ignored text",
       entry.substr(0, entry.size() - 2) + "Slow : 5\nSlowness: 5\n",
       {"[u] u down(S | a@example.com | Slow : 5\nSlowness: 5) online(none)"}},
      {"the fields of an entry without url go with it",
       "Expect: x\nStatus: bad\nSlow: never\n---\n" + entry,
       {plain}},
  });
}

TEST(ParseTargetsTest, WebhookFieldIsTheTargetsOwn) {
  struct Case {
    std::string text;
    std::optional<std::string> webhook;
    std::string error;  // empty: parsed
  };
  // The last row has no scheme and is refused. Its message is compared in full, so it also fails
  // if the webhook value, with its key, gets into the text. No down-alert field is missing there,
  // so no near miss is looked for and the place is the url's line, 1.
  const std::vector<Case> cases = {
      {"url: u\nSubject: S\nTo: a@example.com\nBody:\nb\n- Webhook: https://h.example/x\nnot body",
       "https://h.example/x", ""},
      {"url: u\nWebhook:  http://127.0.0.1:9/hook  \nSubject: S\nTo: a@example.com\nBody:\nb",
       "http://127.0.0.1:9/hook", ""},
      {with_rest("url: u"), std::nullopt, ""},
      {"url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nWebhook: h.example/x?key=secret",
       {},
       "Webhook must be an http or https URL for u (line 1)"},
  };
  for (const Case& c : cases) {
    auto targets = parse_targets(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(targets) << c.text;
      EXPECT_EQ(targets.error().one_line(), c.error);
      continue;
    }
    ASSERT_TRUE(targets) << targets.error().one_line();
    // front() on an empty vector is undefined behaviour, so the size is asserted before the target
    // is read.
    ASSERT_EQ(targets->size(), 1U);
    EXPECT_EQ(targets->front().webhook, c.webhook) << c.text;
    // A Webhook line closes the body like other fields with a value, so "not body" after it must
    // not be added to "b".
    EXPECT_EQ(targets->front().down_alert.body, "b") << c.text;
  }
}

TEST(ParseTargetsTest, Errors) {
  const std::string good = "url: g\nSubject: S\nTo: a@example.com\nBody:\nb\n---\n";
  check({
      {"no subject",
       good + "url: https://x.example/\nTo: a@example.com\nBody:\nb",
       {"error: missing Subject field for https://x.example/ (line 7)"}},
      {"nothing but a url",
       "url: https://x.example/",
       {"error: missing Subject field for https://x.example/ (line 1)"}},
      {"no To",
       good + "url: u\nSubject: S\nBody:\nb",
       {"error: missing To field for down alert on u (line 7)"}},
      {"To without addresses",
       good + "url: u\nSubject: S\nTo: , ,\nBody:\nb",
       {"error: To field must include at least one email address for down alert on u (line 7)"}},
      {"blank body",
       good + "url: u\nSubject: S\nTo: a@example.com\nBody:\n  \n\t\n",
       {"error: missing Body for u (line 7)"}},
      {"online To without addresses",
       good + "url: u\nSubject: S\nTo: a@example.com\nBody:\nb\nOnline Subject: O\nOnline To: ,,",
       {"error: To field must include at least one email address for online alert on u (line "
        "7)"}},
      {"the first bad entry decides",
       "url: first\n---\nurl: second\nSubject: S",
       {"error: missing Subject field for first (line 1)"}},
      {"the URL's line after separators, headings and CRLF line ends",
       good + "\r\n---- x\r\n## Shop\r\n\r\n- URL: u\r\n",
       {"error: missing Subject field for u (line 11)"}},
      {"a mistyped key",
       good + "# Shop\nurl: u\nSubjcet: S\nTo: a@example.com\nBody:\nb",
       {"error: missing Subject field for u (line 9: did you mean 'Subject:' for 'Subjcet:'?)"}},
      {"a key with nothing after it",
       "url: u\nSubject:\nTo: a@example.com\nBody:\nb",
       {"error: missing Subject field for u (line 2: 'Subject:' has no value)"}},
      {"a mistyped To among look-alikes that are no near miss",
       "url: u\nSubject: S\nRe: x\nNote: y\n- Tp: a@example.com\nBody:\nb",
       {"error: missing To field for down alert on u (line 5: did you mean 'To:' for 'Tp:'?)"}},
      {"a mistyped Body key, its lines then ignored",
       "url: u\nSubject: S\nTo: a@example.com\nBdoy:\nb",
       {"error: missing Body for u (line 4: did you mean 'Body:' for 'Bdoy:'?)"}},
      {"an invalid Status list names the URL and its line",
       good + "# Shop\nurl: u\nSubject: S\nTo: a@example.com\nBody:\nb\n- Status: 200-2xx",
       {"error: invalid Status field for u (line 13: '2xx' is not a status from 100 to 599)"}},
      {"the Status list in force is the one judged",
       "url: u\nStatus: bad\nStatus: 299-200\nSubject: S\nTo: a@example.com\nBody:\nb",
       {"error: invalid Status field for u (line 3: '299-200' ends before it starts)"}},
      {"an invalid Slow threshold names the URL and its line",
       good + "url: u\nSubject: S\nTo: a@example.com\nSlow: 1.5s\nBody:\nb",
       {"error: invalid Slow field for u (line 10: '1.5s' is not a number of milliseconds from "
        "1 to 86400000)"}},
      {"a missing field comes before an invalid Status",
       "url: u\nStatus: x\nTo: a@example.com\nBody:\nb",
       {"error: missing Subject field for u (line 1)"}},
      {"new field lines are no near miss of a missing field",
       "url: u\nStatus: 401\nExpect not: Tp: x\nTo: a@example.com\nBody:\nb",
       {"error: missing Subject field for u (line 1)"}},
  });
}

}  // namespace
}  // namespace siteward
