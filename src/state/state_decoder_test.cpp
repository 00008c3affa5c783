/*
 * Feeds JSON texts to parse_state and compares what comes back, either the StateFile or the
 * one-line error, with what a row expects. The tables of accepted and refused texts share one
 * valid record, kEntry, which with_entry places between the text a row needs before and after it.
 * A loop runs each table, so a new rule of the reader usually needs just a new row. Owed alerts
 * have two tests of their own: one for strict reading, one for the limit on their number and the
 * merging of repeated channels.
 */
#include "state/state_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The reader's rules, through parse_state: what it accepts beyond what the
// writer writes, and the exact message of what it refuses.
namespace siteward {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;  // NOLINT(google-build-using-namespace)

// 2024-03-05T07:08:09Z plus `extra`.
UtcTime at(nanoseconds extra = {}) {
  // The sum is in nanoseconds, so `extra` can be given in coarser units or be negative:
  // at(milliseconds{500}) is 07:08:09.5 and at(seconds{-1}) is 07:08:08. The instant has to stay
  // equal to last_checked in kEntry, because expected records are built with at() and many of the
  // texts with kEntry.
  return sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + extra;
}

// The members of one entry, written compactly, for the reader tables.
constexpr std::string_view kEntry =
    R"("online":true,"last_checked":"2024-03-05T07:08:09Z","last_detail":"d")";

// kEntry has no braces and no comma at either end. `before` therefore opens the record and ends in
// a comma if it adds members, and `after` starts with a comma if it adds some, then closes every
// bracket left open. The 69 characters of kEntry count in expected columns: a repeated last_detail
// after `{"urls":{"u":{` is reported at 14 + 69 + 14 = 97, the closing quote of the second key, so
// a change to kEntry moves such columns.
std::string with_entry(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kEntry) + std::string(after);
}

// Each row replaces just the value of `owed` in an otherwise valid record, so a refusal can come
// only from that value.
TEST(StateFileParseTest, OwedAlertsAreReadStrictly) {
  // Ends right after the colon of `owed`, with three objects still open: the file, the map of URLs
  // and the record. The loop appends the row's value and then `}}}` to close them.
  const std::string head =
      R"({"urls":{"u":{"online":true,"last_checked":"2024-03-05T07:08:09Z","last_detail":"d","owed":)";
  // The one complete alert, with all four members a row needs to be read. The refused rows below
  // each differ from it in one place, which shows which rule they are about.
  const std::string good_alert =
      R"({"kind":"down","channels":["webhook"],"detected":"2024-03-05T07:08:09Z","detail":"x"})";
  struct Case {
    // The JSON text of the whole `owed` value, brackets included, so that a row can also put
    // something other than a list there.
    std::string owed;
    std::string_view message;  // empty: read, owed on `channels`
    // Defaulted so that refused rows can leave it out; it is compared only when `message` is
    // empty.
    std::vector<std::string> channels{};
  };
  // Channel names are checked for form, not against a list: "pager" is read, while an empty name
  // is refused. `kind` is stricter and must be one of the three named variants. A list with no
  // channels is refused as well, with the message used for a wrong type, so an alert that has been
  // read has at least one channel.
  const std::vector<Case> cases = {
      {"[" + good_alert + "]", "", {"webhook"}},
      {"{}", "invalid type: map, expected a sequence of owed alerts"},
      {R"([{"kind":"down","channels":["webhook"],"detected":"2024-03-05T07:08:09Z"}])",
       "missing field `detail`"},
      {R"([{"kind":"gone","channels":["webhook"],"detected":"2024-03-05T07:08:09Z","detail":"x"}])",
       "unknown variant \"gone\", expected `down`, `online` or `reminder`"},
      // A channel siteward does not have (any more) is kept, for the cycle to drop.
      {R"([{"kind":"down","channels":["pager"],"detected":"2024-03-05T07:08:09Z","detail":"x"}])",
       "",
       {"pager"}},
      {R"([{"kind":"down","channels":[""],"detected":"2024-03-05T07:08:09Z","detail":"x"}])",
       "invalid value: string \"\", expected a channel name"},
      {R"([{"kind":"down","channels":[],"detected":"2024-03-05T07:08:09Z","detail":"x"}])",
       "invalid type: sequence, expected a sequence of channel names"},
  };
  for (const Case& c : cases) {
    const Result<StateFile> read = parse_state(head + c.owed + "}}}");
    if (c.message.empty()) {
      // ASSERT, not EXPECT, because the next line reads through the result, which holds no
      // StateFile after an error. It ends the whole test, so rows after a failing one do not run.
      ASSERT_TRUE(read) << read.error().one_line();
      EXPECT_EQ(read->urls.at("u").owed.at(0).channels, c.channels);
    } else {
      ASSERT_FALSE(read) << c.owed;
      EXPECT_TRUE(read.error().one_line().starts_with(c.message)) << read.error().one_line();
    }
  }
}

// A hand-edited file cannot make a cycle send more than a record may owe,
// nor send one alert twice on one channel.
TEST(StateFileParseTest, OwedAlertsAreBoundedAndTheirChannelsMerged) {
  std::string owed;
  // The count must stay above kMostOwedAlerts, or nothing would be dropped, and below 61, because
  // `i` is also the minute of `detected`. Alerts are written oldest first, from 07:00 to 07:49, so
  // the newest stand at the end of the list.
  for (int i = 0; i < 50; ++i) {
    // Doubled braces are literal ones to fmt. The minute is padded to two digits, as RFC 3339
    // needs: 5 becomes 07:05:00. `detail` carries the plain index, which lets the checks below
    // tell which alerts survived.
    owed += fmt::format(
        R"({}{{"kind":"down","channels":["mail","webhook","mail"],"detected":"2024-03-05T07:{:02}:00Z","detail":"{}"}})",
        i == 0 ? "" : ",", i, i);
  }
  const Result<StateFile> read = parse_state(
      R"({"urls":{"u":{"online":false,"last_checked":"2024-03-05T07:08:09Z","last_detail":"d","owed":[)" +
      owed + "]}}}");
  ASSERT_TRUE(read) << read.error().one_line();
  const std::vector<OwedAlert>& kept = read->urls.at("u").owed;
  // Has to hold before front() and back() are called, which are undefined on an empty vector.
  ASSERT_EQ(kept.size(), kMostOwedAlerts);
  // Details 34 to 49 are the last 16 of 50 alerts, so this literal goes with a limit of 16. When
  // kMostOwedAlerts changes, it becomes 50 minus the new limit. Together with the check of the
  // last alert it also shows that the kept ones stay in file order.
  EXPECT_EQ(kept.front().detail, "34") << "the newest are kept";
  EXPECT_EQ(kept.back().detail, "49");
  // The text names mail, webhook and mail again; the repeated name is gone and the order of first
  // mention remains. Comparing vectors makes the order count too.
  EXPECT_EQ(kept.front().channels, (std::vector<std::string>{"mail", "webhook"}));
}

// A file edited by hand or laid out differently must give the same StateFile as the writer's own
// layout.
TEST(StateFileParseTest, AcceptsWhatTheWriterDoesNotWrite) {
  // The record kEntry spells out, with no optional member set. Most rows expect exactly this, so
  // whatever their text adds must leave no trace in the result.
  const StateFile one{{{"u", UrlState{true, at(), "d"}}}};
  struct Case {
    const char* name;
    std::string text;
    StateFile expected;
  };
  // Times are compared as instants: 08:08:09+01:00 less one hour is 07:08:09Z, which equals at().
  // `online2` and `urls2` check that names are matched whole, not by their beginning. A record
  // given as an array holds online, last_checked and last_detail in that order. `failures` of 0 is
  // expected as a present 0, which differs from no value. Rows that fill UrlState by position rely
  // on the order of its members; those with designated names do so less.
  const std::vector<Case> cases = {
      {"compact", with_entry(R"({"urls":{"u":{)", "}}}"), one},
      {"every whitespace, and after the end",
       " \t\r\n{ \"urls\"\n:\r{\t\"u\" : {\"online\" :true ,\n\"last_checked\":"
       "\"2024-03-05T07:08:09Z\",\"last_detail\":\"d\"\n}\n}\r\n}\n\t \r\n",
       one},
      {"members in any order",
       R"({"urls":{"u":{"last_detail":"d","last_checked":"2024-03-05T07:08:09Z","online":true}}})",
       one},
      {"unknown members anywhere",
       with_entry(R"({"v":[1,{"urls":5}],"urls":{"u":{"extra":null,)",
                  R"(,"online2":"no","deep":[[[[[[{"a":[]}]]]]]]}},"urls2":{}})"),
       one},
      {"empty map", R"({"urls":{}})", StateFile{}},
      {"top level as an array", with_entry(R"([{"u":{)", "}}]"), one},
      {"entry as an array", R"({"urls":{"u":[true,"2024-03-05T07:08:09Z","d"]}})", one},
      {"both array forms", R"([{"u":[true,"2024-03-05T07:08:09Z","d"]}])", one},
      {"offset converted to UTC",
       R"({"urls":{"u":{"online":true,"last_checked":"2024-03-05T08:08:09+01:00","last_detail":"d"}}})",
       one},
      {"fraction",
       R"({"urls":{"u":{"online":false,"last_checked":"2024-03-05T07:08:09.5-00:00","last_detail":""}}})",
       StateFile{{{"u", UrlState{false, at(milliseconds{500}), ""}}}}},
      {"a repeated URL: the later wins",
       R"({"urls":{"u":{"online":false,"last_checked":"2024-03-05T07:08:09Z","last_detail":"x"},)" +
           with_entry(R"("u":{)", "}}}"),
       one},
      {"escapes", R"({"urls":{"\u0041\n\"é\ud83d\ude00":[false,"2024-03-05T07:08:09Z","\t"]}})",
       StateFile{{{"A\n\"é😀", UrlState{false, at(), "\t"}}}}},
      {"policy members in any order, offsets converted",
       with_entry(R"({"urls":{"u":{"last_alert":"2024-03-05T08:08:09+01:00","failures":0,)",
                  R"(,"down_since":"2024-03-05T07:08:08Z"}}})"),
       StateFile{{{"u", UrlState{true, at(), "d", 0, at(seconds{-1}), at()}}}}},
      {"a window of recent cycles", with_entry(R"({"urls":{"u":{"recent":"DUD",)", "}}}"),
       StateFile{
           {{"u",
             UrlState{
                 .online = true, .last_checked = at(), .last_detail = "d", .recent = "DUD"}}}}},
      {"the largest count", with_entry(R"({"urls":{"u":{"failures":4294967295,)", "}}}"),
       StateFile{{{"u", UrlState{true, at(), "d", 4294967295U, std::nullopt, std::nullopt}}}}},
      {"certificate warning first, its members in any order, unknown ones ignored",
       with_entry(R"({"urls":{"u":{"cert_warned":{"x":[],"stage":"last_day",)"
                  R"("not_after":"2024-03-05T08:08:09+01:00"},)",
                  "}}}"),
       StateFile{{{"u", UrlState{.online = true,
                                 .last_checked = at(),
                                 .last_detail = "d",
                                 .cert_warned = CertWarned{at(), CertStage::last_day}}}}}},
  };
  for (const auto& c : cases) {
    const auto read = parse_state(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().one_line();
    // Compares the whole StateFile, so a member set by mistake fails the row just as a wrong value
    // does.
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// The full text of each message is fixed here, position included, so rewording a message in the
// reader means changing its rows too.
TEST(StateFileParseTest, RejectsWithTheReadersMessageAndPosition) {
  struct Case {
    std::string text;
    // Lines and columns count from 1. For a scalar or a repeated key the column is that of its
    // last character: `17` gives column 2. A list or map of the wrong type is reported at its
    // opening bracket, and a missing member or a wrong array length at the closing one, as in
    // `{}`, column 2.
    const char* message;
  };
  // Values are checked as they are met, and missing members only at the closing brace. So
  // `{"last_detail":false}` is refused for its type although `online` is missing too, and
  // `{"stage":"soon"}` for its variant although there is no `not_after`. For counts, a fraction is
  // a wrong type even when whole, as 2.0 is, while -1 and 4294967296 are integers out of range and
  // so invalid values.
  const std::vector<Case> cases = {
      // Not JSON, or more than one value.
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {" \n\t",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal at line 2 column 2"},
      {R"({"urls":{},})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
       "column 12"},
      {"{\"urls\":{}}\n x",
       "syntax error while parsing value - invalid literal; last read: '\"urls\":{}}<U+000A> x'; "
       "expected end of input at line 2 column 2"},
      {R"({"urls":{}}{})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column "
       "12"},
      {R"({"x":1e400,"urls":{}})", "number overflow parsing '1e400' at line 1 column 10"},
      // Missing and repeated members.
      {"{}", "missing field `urls` at line 1 column 2"},
      {"{\n\n}", "missing field `urls` at line 3 column 1"},
      {R"({"urls":{},"urls":{}})", "duplicate field `urls` at line 1 column 17"},
      {R"({"urls":{"u":{}}})", "missing field `online` at line 1 column 15"},
      {R"({"urls":{"u":{"online":true,"last_detail":"d"}}})",
       "missing field `last_checked` at line 1 column 46"},
      {R"({"urls":{"u":{"online":true,"last_checked":"2024-03-05T07:08:09Z"}}})",
       "missing field `last_detail` at line 1 column 66"},
      {"{\"urls\":{\"u\":{\n  \"online\":true,\n  \"online\":false}}}",
       "duplicate field `online` at line 3 column 10"},
      {with_entry(R"({"urls":{"u":{)", R"(,"last_detail":"e"}}})"),
       "duplicate field `last_detail` at line 1 column 97"},
      // Wrong types.
      {R"("x")", R"(invalid type: string "x", expected struct StateFile at line 1 column 3)"},
      {"17", "invalid type: integer `17`, expected struct StateFile at line 1 column 2"},
      {R"({"urls":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"urls":null})", "invalid type: null, expected a map at line 1 column 12"},
      {R"({"urls":{"u":"up"}})",
       R"(invalid type: string "up", expected struct UrlState at line 1 column 17)"},
      {R"({"urls":{"u":{"online":"yes"}}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 28)"},
      {R"({"urls":{"u":{"online":null}}})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"urls":{"u":{"online":-12}}})",
       "invalid type: integer `-12`, expected a boolean at line 1 column 26"},
      {R"({"urls":{"u":{"online":1.5e3 }}})",
       "invalid type: floating point `1.5e3`, expected a boolean at line 1 column 28"},
      {R"({"urls":{"u":{"online":true,"last_checked":0}}})",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 44"},
      {R"({"urls":{"u":{"last_detail":false}}})",
       "invalid type: boolean `false`, expected a string at line 1 column 33"},
      {R"({"urls":{"u":{"last_detail":{"a":1}}}})",
       "invalid type: map, expected a string at line 1 column 29"},
      {R"({"urls":{"u":{"last_detail":["a\"b"]}}})",
       "invalid type: sequence, expected a string at line 1 column 29"},
      {R"({"urls":{"u":{"last_detail":"a","last_checked":"2024-02-30T07:08:09Z"}}})",
       R"(invalid value: string "2024-02-30T07:08:09Z", expected an RFC 3339 formatted date and )"
       "time string at line 1 column 69"},
      {R"({"urls":{"u":{"last_checked":"2024-03-05 07:08:09"}}})",
       R"(invalid value: string "2024-03-05 07:08:09", expected an RFC 3339 formatted date and )"
       "time string at line 1 column 50"},
      // The alert policy's members.
      {with_entry(R"({"urls":{"u":{"failures":"3",)", "}}}"),
       R"(invalid type: string "3", expected an unsigned 32-bit integer at line 1 column 28)"},
      {with_entry(R"({"urls":{"u":{"failures":2.0,)", "}}}"),
       "invalid type: floating point `2.0`, expected an unsigned 32-bit integer at line 1 column "
       "28"},
      {with_entry(R"({"urls":{"u":{"failures":-1,)", "}}}"),
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 27"},
      {with_entry(R"({"urls":{"u":{"failures":4294967296,)", "}}}"),
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column "
       "35"},
      {with_entry(R"({"urls":{"u":{"slow_ms":1.5,)", "}}}"),
       "invalid type: floating point `1.5`, expected an unsigned 32-bit integer at line 1 column "
       "27"},
      {with_entry(R"({"urls":{"u":{"down_since":null,)", "}}}"),
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column "
       "31"},
      {with_entry(R"({"urls":{"u":{"last_alert":17,)", "}}}"),
       "invalid type: integer `17`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 29"},
      {with_entry(R"({"urls":{"u":{"down_since":"yesterday",)", "}}}"),
       R"(invalid value: string "yesterday", expected an RFC 3339 formatted date and time string )"
       "at line 1 column 38"},
      {with_entry(R"({"urls":{"u":{"recent":"DxU",)", "}}}"),
       R"(invalid value: string "DxU", expected a string of `D` and `U` at line 1 column 28)"},
      {with_entry(R"({"urls":{"u":{"recent":["D"],)", "}}}"),
       "invalid type: sequence, expected a string of `D` and `U` at line 1 column 24"},
      {with_entry(R"({"urls":{"u":{"failures":1,"failures":1,)", "}}}"),
       "duplicate field `failures` at line 1 column 37"},
      // The array forms.
      {"[]", "invalid length 0, expected struct StateFile with 1 element at line 1 column 2"},
      {R"([{},{}])",
       "invalid length 2, expected struct StateFile with 1 element at line 1 column 7"},
      {R"([{"u":[]}])",
       "invalid length 0, expected struct UrlState with 3 elements at line 1 column 8"},
      {R"({"urls":{"u":[true,"2024-03-05T07:08:09Z"]}})",
       "invalid length 2, expected struct UrlState with 3 elements at line 1 column 42"},
      {R"({"urls":{"u":[true,"2024-03-05T07:08:09Z","d",null]}})",
       "invalid length 4, expected struct UrlState with 3 elements at line 1 column 51"},
      {R"({"urls":{"u":["true","2024-03-05T07:08:09Z","d"]}})",
       R"(invalid type: string "true", expected a boolean at line 1 column 20)"},
      {R"([[]])", "invalid type: sequence, expected a map at line 1 column 2"},
      // The certificate warning's member.
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":null}}})"),
       "invalid type: null, expected struct CertWarned at line 1 column 102"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":["2024-03-05T07:08:09Z","window"]}}})"),
       "invalid type: sequence, expected struct CertWarned at line 1 column 99"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"stage":"window"}}}})"),
       "missing field `not_after` at line 1 column 116"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"not_after":"2024-03-05T07:08:09Z"}}}})"),
       "missing field `stage` at line 1 column 134"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"not_after":7,"stage":"window"}}}})"),
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 112"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"stage":1,"not_after":"x"}}}})"),
       "invalid type: integer `1`, expected a string at line 1 column 108"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"stage":"soon"}}}})"),
       R"(unknown variant "soon", expected `window` or `last_day` at line 1 column 113)"},
      {with_entry(R"({"urls":{"u":{)", R"(,"cert_warned":{"stage":"window","stage":"window"}}}})"),
       "duplicate field `stage` at line 1 column 123"},
      {with_entry(R"({"urls":{"u":{"cert_warned":{},)", "}}}"),
       "missing field `not_after` at line 1 column 30"},
      // A repeated URL is read, and checked, both times.
      {R"({"urls":{"u":{},)" + with_entry(R"("u":{)", "}}}"),
       "missing field `online` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const auto read = parse_state(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().one_line(), c.message) << c.text;
    // parse_state hands the reader's error on as it is. The context naming the file is added by
    // load_state, so a cause here would mean that the error had been wrapped too early.
    EXPECT_TRUE(read.error().causes().empty()) << c.text;
  }
}

}  // namespace
}  // namespace siteward
