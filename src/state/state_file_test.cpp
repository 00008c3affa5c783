/*
 * Checks the JSON form of the remembered state and its way to and from disk. The render tests
 * build a state in memory, compare its text with a literal and mostly pass that text back through
 * parse_state, so writer and reader are held to the same format. The tests on StateFileIoTest work
 * in a directory made anew for each of them and go through save_state and load_state, comparing
 * error texts whole and listing the directory for leftover temporary files. Times come from one
 * fixed instant, so the expected texts do not depend on the clock.
 */
#include "state/state_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/unprivileged.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;  // NOLINT(google-build-using-namespace)

// 2024-03-05T07:08:09Z plus `extra`.
UtcTime at(nanoseconds extra = {}) {
  // The sum has nanosecond resolution, so a test can choose how many digits of a second the writer
  // has to show: none for zero, three for 500 ms, six for 1 us and nine for 1 ns.
  return sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + extra;
}

// A record with just the three members that are always written; the optional ones keep their empty
// defaults, so tests add what they need afterwards.
UrlState up(std::string detail = "HEAD returned HTTP 200 OK", UtcTime when = at()) {
  return UrlState{true, when, std::move(detail)};
}

TEST(StateFileRenderTest, OneEntryIsNineLines) {
  const StateFile state{
      {{"https://example.com/", up("HEAD returned HTTP 200 OK", at(microseconds{123456}))}}};
  EXPECT_EQ(render_state(state),
            "{\n"
            "  \"urls\": {\n"
            "    \"https://example.com/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09.123456Z\",\n"
            "      \"last_detail\": \"HEAD returned HTTP 200 OK\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(StateFileRenderTest, EntriesInByteOrderUpperCaseFirst) {
  StateFile state;
  state.urls["https://b/"] = up("b");
  state.urls["https://a/"] = UrlState{false, at(milliseconds{500}), "a"};
  state.urls["https://A/"] = up("A", at(nanoseconds{1}));
  state.urls["HTTPS://z/"] = up("z", at(microseconds{1}));
  EXPECT_EQ(render_state(state),
            "{\n"
            "  \"urls\": {\n"
            "    \"HTTPS://z/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09.000001Z\",\n"
            "      \"last_detail\": \"z\"\n"
            "    },\n"
            "    \"https://A/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09.000000001Z\",\n"
            "      \"last_detail\": \"A\"\n"
            "    },\n"
            "    \"https://a/\": {\n"
            "      \"online\": false,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09.500Z\",\n"
            "      \"last_detail\": \"a\"\n"
            "    },\n"
            "    \"https://b/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"b\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(StateFileRenderTest, PolicyMembersFollowInTheirOrderOnlyWherePresent) {
  StateFile state;
  // Positional values follow the declaration order of UrlState: failures is 2, down_since lies 60
  // seconds back (07:07:09) and last_alert is empty. Inserting a member in the middle of the
  // struct would shift them.
  state.urls["https://a/"] = UrlState{true, at(), "a", 2, at(seconds{-60}), std::nullopt};
  state.urls["https://b/"] =
      UrlState{false, at(), "b", std::nullopt, std::nullopt, at(milliseconds{500})};
  // The text does not follow the declaration order for this record: cert_warned is declared before
  // recent and slow_ms but written after them.
  state.urls["https://c/"] = UrlState{.online = true,
                                      .last_checked = at(),
                                      .last_detail = "c",
                                      .failures = 1,
                                      .cert_warned = CertWarned{at(), CertStage::window},
                                      .recent = "UD",
                                      .slow_ms = 1234};
  EXPECT_EQ(render_state(state),
            "{\n"
            "  \"urls\": {\n"
            "    \"https://a/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"a\",\n"
            "      \"failures\": 2,\n"
            "      \"down_since\": \"2024-03-05T07:07:09Z\"\n"
            "    },\n"
            "    \"https://b/\": {\n"
            "      \"online\": false,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"b\",\n"
            "      \"last_alert\": \"2024-03-05T07:08:09.500Z\"\n"
            "    },\n"
            "    \"https://c/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"c\",\n"
            "      \"failures\": 1,\n"
            "      \"recent\": \"UD\",\n"
            "      \"slow_ms\": 1234,\n"
            "      \"cert_warned\": {\n"
            "        \"not_after\": \"2024-03-05T07:08:09Z\",\n"
            "        \"stage\": \"window\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // The literal above pins the writer alone; reading it back shows that absent members return as
  // empty and not as zero or an empty string.
  const auto read = parse_state(render_state(state));
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
}

TEST(StateFileRenderTest, EmptyStateIsThreeLines) {
  // The "urls" member is written even when there are no records, while "cycles" is left out.
  EXPECT_EQ(render_state(StateFile{}), "{\n  \"urls\": {}\n}");
}

TEST(StateFileRenderTest, EscapesControlCharactersQuotesAndBackslashesOnly) {
  std::string raw;
  // Adds the bytes 0 to 31 one by one; a NUL inside a plain literal would end the string when it
  // is converted from a char pointer.
  for (char c = 0; c < 32; ++c) {
    raw.push_back(c);
  }
  raw +=
      "\"\\/\x7f"
      "é€😀";
  const std::string escaped =
      R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
      R"(\u001d\u001e\u001f\"\\/)"
      "\x7f"
      "é€😀";
  // The same string serves as URL and as detail, so keys and values are both checked for escaping.
  const StateFile state{{{raw, up(raw)}}};
  const std::string text = render_state(state);
  EXPECT_NE(text.find("    \"" + escaped + "\": {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_detail\": \"" + escaped + "\"\n"), std::string::npos) << text;

  const auto read = parse_state(text);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
}

TEST(StateFileRenderTest, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  // 0xff and 0xfe cannot occur in UTF-8, and each becomes a U+FFFD of its own: two bytes turn into
  // the six bytes EF BF BD EF BF BD. The state read back therefore differs from the one written,
  // which is why the detail is compared and not the whole state.
  const StateFile state{{{"https://x/", up("HTTP 200 \xff\xfe")}}};
  const auto read = parse_state(render_state(state));
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(read->urls.at("https://x/").last_detail, "HTTP 200 \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StateFileRenderTest, ReadingRendersBackTheSameText) {
  StateFile state;
  for (const nanoseconds extra : {nanoseconds{0}, nanoseconds{milliseconds{500}},
                                  nanoseconds{microseconds{1}}, nanoseconds{1}}) {
    state.urls["https://" + std::to_string(extra.count())] = UrlState{false, at(extra), "x"};
  }
  const std::string text = render_state(state);
  const auto read = parse_state(text);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
  // Equal states alone would not show a change in the spelling of a time, such as .500 becoming
  // .5, so the text is compared as well.
  EXPECT_EQ(render_state(*read), text);
}

TEST(StateFileRenderTest, CertificateWarningIsTheLastMemberAndReadsBack) {
  StateFile state;
  state.urls["https://a/"] = up();
  // 72 hours after the fixed instant is 2024-03-08T07:08:09Z, the expiry expected below.
  state.urls["https://a/"].cert_warned = CertWarned{at(hours{24 * 3}), CertStage::window};
  state.urls["https://b/"] = up();
  state.urls["https://b/"].cert_warned = CertWarned{at(milliseconds{500}), CertStage::last_day};
  const std::string text = render_state(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"urls\": {\n"
            "    \"https://a/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"HEAD returned HTTP 200 OK\",\n"
            "      \"cert_warned\": {\n"
            "        \"not_after\": \"2024-03-08T07:08:09Z\",\n"
            "        \"stage\": \"window\"\n"
            "      }\n"
            "    },\n"
            "    \"https://b/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"HEAD returned HTTP 200 OK\",\n"
            "      \"cert_warned\": {\n"
            "        \"not_after\": \"2024-03-05T07:08:09.500Z\",\n"
            "        \"stage\": \"last_day\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  const auto read = parse_state(text);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
}

TEST(StateFileRenderTest, OwedAlertsAreTheLastMemberOnlyWhenAnyAndReadBack) {
  StateFile state;
  state.urls["https://a/"] = up();
  // The first alert has a down_since and the second has none, so the expected text shows the
  // member both written and left out. The order in the vector is the order in the file.
  state.urls["https://a/"].owed = {
      OwedAlert{"down", {"webhook", "command"}, at(), "HEAD returned HTTP 503", at(seconds{-60})},
      OwedAlert{"online", {"mail"}, at(milliseconds{500}), "HEAD returned HTTP 200 OK"}};
  const std::string text = render_state(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"urls\": {\n"
            "    \"https://a/\": {\n"
            "      \"online\": true,\n"
            "      \"last_checked\": \"2024-03-05T07:08:09Z\",\n"
            "      \"last_detail\": \"HEAD returned HTTP 200 OK\",\n"
            "      \"owed\": [\n"
            "        {\n"
            "          \"kind\": \"down\",\n"
            "          \"channels\": [\"webhook\", \"command\"],\n"
            "          \"detected\": \"2024-03-05T07:08:09Z\",\n"
            "          \"detail\": \"HEAD returned HTTP 503\",\n"
            "          \"down_since\": \"2024-03-05T07:07:09Z\"\n"
            "        },\n"
            "        {\n"
            "          \"kind\": \"online\",\n"
            "          \"channels\": [\"mail\"],\n"
            "          \"detected\": \"2024-03-05T07:08:09.500Z\",\n"
            "          \"detail\": \"HEAD returned HTTP 200 OK\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  const Result<StateFile> read = parse_state(text);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
}

TEST(StateFileTest, FutureTimesAreTakenAsNow) {
  const UtcTime now = at();
  // 876,000 hours, about a century. The sum still fits a signed 64-bit count of nanoseconds since
  // 1970, which reaches into 2262; a much larger jump would overflow.
  const UtcTime later = now + hours(24 * 365 * 100);
  StateFile state;
  // A reference into the map, so the call below changes the record in place.
  UrlState& record = state.urls["u"];
  // The times are mixed: last_checked and last_alert lie ahead of now and must be pulled back,
  // while down_since, an hour before it, must not move.
  record = UrlState{false, later, "d", std::nullopt, now - hours(1), later};
  record.owed = {OwedAlert{"down", {"webhook"}, later, "d", later}};
  record.cert_warned = CertWarned{later, CertStage::window};
  state.cycles = CycleTrail{.run_since = now - hours(2), .last_start = later, .last_end = later};
  bring_back_future_times(record, now);
  bring_back_future_times(*state.cycles, now);
  EXPECT_EQ(record.last_checked, now);
  EXPECT_EQ(record.down_since, now - hours(1)) << "a time before now stays";
  EXPECT_EQ(record.last_alert, now);
  EXPECT_EQ(record.owed.front().detected, now);
  EXPECT_EQ(record.owed.front().down_since, now);
  // Pulling this one back as well would make a valid certificate look as if it expired now, and
  // the expiry time is also what identifies the certificate already warned about.
  EXPECT_EQ(record.cert_warned->not_after, later) << "an expiry lies in the future";
  EXPECT_EQ(state.cycles->run_since, now - hours(2));
  EXPECT_EQ(state.cycles->last_end, now);
}

// The cycles' trail is the file's last member, only where there is one.
TEST(StateFileRenderTest, TheCyclesTrailFollowsTheRecordsAndReadsBack) {
  StateFile state;
  state.urls["https://a/"] = up();
  // offline_since is empty and must be missing from the text, between last_full and gaps_in_a_row.
  state.cycles = CycleTrail{.run_since = at(),
                            .last_start = at(seconds(60)),
                            .last_end = at(seconds(61)),
                            .last_full = at(seconds(60)),
                            .offline_since = std::nullopt,
                            .gaps_in_a_row = 2,
                            .period_seconds = 900};
  const std::string text = render_state(state);
  // Compares the tail alone, since the form of the records is pinned by other tests. The raw
  // literal has to start at the left margin, because its indentation is part of the expected text.
  EXPECT_TRUE(text.ends_with(R"(    }
  },
  "cycles": {
    "run_since": "2024-03-05T07:08:09Z",
    "last_start": "2024-03-05T07:09:09Z",
    "last_end": "2024-03-05T07:09:10Z",
    "last_full": "2024-03-05T07:09:09Z",
    "gaps_in_a_row": 2,
    "period_seconds": 900
  }
})")) << text;
  const Result<StateFile> read = parse_state(text);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, state);
  // Without records the trail follows an empty "urls" object, a separate case for the writer's
  // commas and braces.
  state.urls.clear();
  EXPECT_EQ(parse_state(render_state(state)).value(), state);
  // A trail is read whole or not at all: with run_since alone the reader fails on the next
  // required member instead of filling in a default time.
  const Result<StateFile> partial =
      parse_state(R"({"urls":{},"cycles":{"run_since":"2024-03-05T07:08:09Z"}})");
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().one_line().starts_with("missing field `last_start`"))
      << partial.error().one_line();
}

// A fresh directory for each test, removed afterwards.
class StateFileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable string that ends in six X characters and replaces them in place, so
    // the pattern holds the real name after the call.
    std::string pattern = (fs::temp_directory_path() / "state_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A test may have taken the write permission from the directory; without it the entries could
    // not be removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  static void write(const fs::path& p, std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller goes on. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the test directory, to see that no temporary file is left.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::transform(fs::directory_iterator(dir_), fs::directory_iterator(),
                   std::back_inserter(names),
                   [](const fs::directory_entry& e) { return e.path().filename().string(); });
    // A directory is listed in no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  const StateFile state_{{{"https://a/", up()}, {"https://b/", UrlState{false, at(), "down"}}}};
};

TEST_F(StateFileIoTest, SavedStateLoadsBack) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(save_state(path, state_));
  EXPECT_EQ(read(path), render_state(state_));
  const auto loaded = load_state(path);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(*loaded, state_);
  // The temporary file that save_state writes first has been renamed to state.json, so one name
  // remains.
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileIoTest, SaveReplacesALongerFileWhole) {
  const fs::path path = dir_ / "state.json";
  // 100,007 bytes against the 16 of an empty state: writing over the old file without cutting it
  // would leave a long tail behind.
  write(path, std::string(100'000, ' ') + "garbage");
  ASSERT_TRUE(save_state(path, StateFile{}));
  EXPECT_EQ(read(path), render_state(StateFile{}));
}

TEST_F(StateFileIoTest, MissingFileOrDirectoryIsAnEmptyState) {
  for (const fs::path& path : {dir_ / "none.json", dir_ / "no" / "dir" / "state.json"}) {
    const auto loaded = load_state(path);
    ASSERT_TRUE(loaded) << path << ": " << loaded.error().one_line();
    EXPECT_TRUE(loaded->urls.empty()) << path;
  }
  // A regular file in the place of a directory gives ENOTDIR and not ENOENT; that counts as a
  // missing state too.
  write(dir_ / "file", "x");
  const auto under_file = load_state(dir_ / "file" / "state.json");
  ASSERT_TRUE(under_file) << under_file.error().one_line();
  EXPECT_TRUE(under_file->urls.empty());
}

TEST_F(StateFileIoTest, LoadErrorsNameThePathAndCause) {
  // The metadata of a directory can be read, so it does not pass for a missing file; the failure
  // comes from reading its content.
  fs::create_directory(dir_ / "dir.json");
  // 0xe9 opens a three-byte UTF-8 sequence, but a quote follows. The encoding is checked before
  // the JSON, hence a read error and not a parse error.
  write(dir_ / "latin1.json", "{\"urls\":{\"caf\xe9\":[true,\"2024-03-05T07:08:09Z\",\"d\"]}}");
  write(dir_ / "empty.json", "");
  write(dir_ / "cut.json", render_state(state_).substr(0, 40));
  // The missing member is noticed when the record ends: column 66 is the brace that closes "u",
  // right after the time, which fills columns 44 to 65.
  write(dir_ / "entry.json",
        R"({"urls":{"u":{"online":true,"last_checked":"2024-03-05T07:08:09Z"}}})");
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir_ / "dir.json",
       "failed to read state file " + (dir_ / "dir.json").string() + ": Is a directory"},
      {dir_ / "latin1.json", "failed to read state file " + (dir_ / "latin1.json").string() +
                                 ": the content is not valid UTF-8"},
      {dir_ / "empty.json",
       "failed to parse " + (dir_ / "empty.json").string() +
           ": syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 1"},
      {dir_ / "cut.json",
       "failed to parse " + (dir_ / "cut.json").string() +
           ": syntax error while parsing object key - unexpected end of input; expected string "
           "literal at line 4 column 7"},
      {dir_ / "entry.json", "failed to parse " + (dir_ / "entry.json").string() +
                                ": missing field `last_detail` at line 1 column 66"},
  };
  for (const auto& c : cases) {
    const auto loaded = load_state(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().one_line(), c.message);
  }
}

TEST_F(StateFileIoTest, UnreadableFileIsAReadError) {
  const fs::path path = dir_ / "state.json";
  write(path, "{}");
  fs::permissions(path, fs::perms::none);
  // Permission bits do not stop root, so the load goes through run_unprivileged and hands its
  // outcome back as text. Reading the metadata needs no permission on the file itself, so this is
  // an error and not an empty state.
  const std::string outcome = testing::run_unprivileged(dir_, [&path] {
    const auto loaded = load_state(path);
    return loaded ? std::string("loaded") : loaded.error().one_line();
  });
  EXPECT_EQ(outcome, "failed to read state file " + path.string() + ": Permission denied");
}

TEST_F(StateFileIoTest, SaveErrorsNameThePathAndCauseAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "dir.json");
  write(dir_ / "file", "x");
  struct Case {
    fs::path path;
    const char* cause;
  };
  // The first two fail when the temporary file is created, for want of a usable directory. The
  // third gets as far as the rename, which cannot put a file over a directory, so its finished
  // temporary file has to be removed again.
  const std::vector<Case> cases = {
      {dir_ / "missing" / "state.json", "No such file or directory"},
      {dir_ / "file" / "state.json", "Not a directory"},
      {dir_ / "dir.json", "Is a directory"},
  };
  for (const auto& c : cases) {
    const auto saved = save_state(c.path, state_);
    ASSERT_FALSE(saved) << c.path;
    EXPECT_EQ(saved.error().one_line(), "failed to write " + c.path.string() + ": " + c.cause);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"dir.json", "file"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "dir.json"));
}

TEST_F(StateFileIoTest, UnwritableDirectoryIsAWriteError) {
  const fs::path path = dir_ / "state.json";
  // The directory can still be listed and entered, but no temporary file can be created in it, so
  // the save fails at its first step.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string outcome = testing::run_unprivileged(dir_, [this, &path] {
    const auto saved = save_state(path, state_);
    return saved ? std::string("saved") : saved.error().one_line();
  });
  EXPECT_EQ(outcome, "failed to write " + path.string() + ": Permission denied");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StateFileIoTest, FailedWriteKeepsTheOldContent) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(save_state(path, state_));
  const std::string old = read(path);
  // A disk that fills up half-way through the text.
  const auto full_disk = [](int fd, std::string_view bytes) {
    // Half of the bytes really reach the temporary file before ENOSPC is reported, so there is a
    // partial file to clean up. A genuine write error takes precedence.
    const int err = write_all(fd, bytes.substr(0, bytes.size() / 2));
    return err != 0 ? err : ENOSPC;
  };
  // Differs from the saved state by one more record, so that any replacement of the old file would
  // show in its content.
  StateFile bigger = state_;
  bigger.urls["https://c/"] = up();
  const auto saved = save_state(path, bigger, full_disk);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().one_line(),
            "failed to write " + path.string() + ": No space left on device");
  // The write error ends the save before the rename, so the name still leads to the old file.
  EXPECT_EQ(read(path), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileIoTest, SaveKeepsPermissionBits) {
  const fs::path path = dir_ / "state.json";
  write(path, "{}");
  // Mode 0640 differs from the 0644 that a new file gets under the common umask 022. The save
  // creates a new file, so the bits survive because they are copied to it before the rename.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(save_state(path, state_));
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(StateFileIoTest, NewFileGetsTheDefaultPermissions) {
  // The umask can be read through this call only by setting it, so the next line puts the old
  // value back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(save_state(path, state_));
  // With no old file there are no bits to copy, and the mode is what open leaves of 0666: 0644 for
  // a umask of 022.
  EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), 0666 & ~mask);
}

TEST_F(StateFileIoTest, SaveThroughASymbolicLinkReplacesTheLinkedFile) {
  fs::create_directory(dir_ / "real");
  write(dir_ / "real" / "state.json", "{}");
  // A relative link counts from the directory that holds it, not from the working directory:
  // real/state.json here means the file under dir_. The save has to resolve it the same way.
  fs::create_symlink(fs::path("real") / "state.json", dir_ / "link.json");
  ASSERT_TRUE(save_state(dir_ / "link.json", state_));
  // Renaming onto the link's own path would have turned it into a regular file and left the linked
  // one at "{}".
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(read(dir_ / "real" / "state.json"), render_state(state_));
}

}  // namespace
}  // namespace siteward
