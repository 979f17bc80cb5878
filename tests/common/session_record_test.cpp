// info.json: the compact form, the strict reading rules, the project history
// merge, the busy rewrite, session ids and the parent-process walk.
#include "common/wyxery/session_record.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

// The richest record the builder here makes, yet parent_id and agent_id stay unset, so k_full_text
// has neither. The two must change together: tests compare them in both directions, writing and
// parsing.
InfoJson full_record() {
    InfoJson record;
    record.wyx_id = "t1";
    record.started = "2026-03-14 09:41:07 PDT";
    record.mode = "msg";
    // The explicit type selects the numeric alternative of pid. The other alternative is text,
    // such as "BUSY", and the two never compare equal.
    record.pid = std::uint32_t{4242};
    record.session_id = "1773506467000000000-4242";
    record.state = SessionState::live;
    record.parent_pid = 1000;
    record.cwd = "C:/work/proj";
    record.project_history = {"app", "widget"};
    return record;
}

// Derived from full_record by clearing the optional members, so a change to a required member
// there must also be made in k_minimal_text.
InfoJson minimal_record() {
    InfoJson record = full_record();
    record.parent_pid.reset();
    record.cwd.reset();
    record.project_history.clear();
    return record;
}

// Compared byte for byte with the serializer's output, so member order and the absence of spaces
// are part of what is tested.
const std::string k_full_text =
    R"({"wyx_id":"t1","started":"2026-03-14 09:41:07 PDT","mode":"msg","pid":4242,)"
    R"("session_id":"1773506467000000000-4242","state":"live","parent_pid":1000,)"
    R"("cwd":"C:/work/proj","project_history":["app","widget"]})";

const std::string k_minimal_text =
    R"({"wyx_id":"t1","started":"2026-03-14 09:41:07 PDT","mode":"msg","pid":4242,)"
    R"("session_id":"1773506467000000000-4242","state":"live"})";

// A valid record whose "pid" member is the given JSON value text.
std::string with_pid(const std::string& pid) {
    // The text is spliced in unquoted: with_pid("7") makes a number, while a text pid has to bring
    // its own quotes.
    return R"({"wyx_id":"t1","started":"s","mode":"msg","pid":)" + pid +
           R"(,"session_id":"x","state":"listener"})";
}

// A valid minimal record with one more member appended (name and value text).
std::string with_member(const std::string& member) {
    // The base already holds pid 1 and state "listener", so passing a member of either name
    // produces a duplicate. The comma after the state is already there; the argument must not
    // start with one.
    return R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"session_id":"x",)"
           R"("state":"listener",)" +
           member + "}";
}

TEST(SessionRecordTest, SerializesAFullRecordCompactlyInMemberOrder) {
    EXPECT_EQ(serialize_info_json(full_record()), k_full_text);
}

// Unset optionals and an empty history are left out altogether, not written as null or [].
TEST(SessionRecordTest, SerializesAMinimalRecordAsSixMembers) {
    EXPECT_EQ(serialize_info_json(minimal_record()), k_minimal_text);
}

// Covers the two optional members that full_record leaves unset; they follow the state, parent_id
// first. A text pid is written in quotes where a number stands bare.
TEST(SessionRecordTest, SerializesCarriedMembersAndTextPid) {
    InfoJson record = minimal_record();
    record.pid = std::string("BUSY");
    record.state = SessionState::working;
    record.parent_id = "p";
    record.agent_id = "a";
    EXPECT_EQ(serialize_info_json(record),
              R"({"wyx_id":"t1","started":"2026-03-14 09:41:07 PDT","mode":"msg","pid":"BUSY",)"
              R"("session_id":"1773506467000000000-4242","state":"working","parent_id":"p",)"
              R"("agent_id":"a"})");
}

TEST(SessionRecordTest, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    InfoJson record = minimal_record();
    // The length must follow any change to the literal: these escapes make 14 bytes, and a smaller
    // count would cut off the final 0x7F. The "\\n" is a backslash and the letter n, placed beside
    // a real newline to tell the two apart.
    record.wyx_id = std::string("q\"b\\n\nt\tz\x01/\xC3\xA9\x7F", 14);
    const std::string text = serialize_info_json(record);
    EXPECT_NE(text.find(R"("wyx_id":"q\"b\\n\nt\tz\u0001/)"
                        "\xC3\xA9\x7F\""),
              std::string::npos)
        << text;
    // Reading the text back shows that the escaping loses nothing, including the bytes written
    // raw.
    const auto back = parse_info_json(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->wyx_id, record.wyx_id);
}

TEST(SessionRecordTest, ParsingTheWrittenFormGivesTheRecordBack) {
    EXPECT_EQ(parse_info_json(k_full_text), full_record());
    EXPECT_EQ(parse_info_json(k_minimal_text), minimal_record());
    InfoJson every_state = minimal_record();
    // The list is written by hand, so a new state has to be added here to be covered. The round
    // trip shows that writer and reader agree on a name, not which name it is.
    for (SessionState state :
         {SessionState::listener, SessionState::capsule, SessionState::live, SessionState::psyche,
          SessionState::spine, SessionState::touch, SessionState::working}) {
        every_state.state = state;
        EXPECT_EQ(parse_info_json(serialize_info_json(every_state)), every_state)
            << session_state_name(state);
    }
}

// JSON whitespace around the object is allowed, and a numeric pid may be anything from 0 to
// 4294967295, the largest 32-bit value. Any text is accepted as a pid too, even the empty one.
TEST(SessionRecordTest, ReadsAcceptedVariants) {
    const struct {
        std::string text;
        // Holding the variant lets the comparison check the type as well: the text "123" must stay
        // text and not turn into the number 123.
        PidValue pid;
    } cases[] = {
        {" \t\r\n" + with_pid("7") + "\r\n \t", std::uint32_t{7}},
        {with_pid("0"), std::uint32_t{0}},
        {with_pid("4294967295"), std::uint32_t{4294967295u}},
        {with_pid(R"("123")"), std::string("123")},
        {with_pid(R"("BUSY")"), std::string("BUSY")},
        {with_pid(R"("")"), std::string("")},
    };
    for (const auto& c : cases) {
        const auto record = parse_info_json(c.text);
        // A record that fails to parse ends the whole test, because the next line dereferences it;
        // a wrong pid merely fails its own case.
        ASSERT_TRUE(record.has_value()) << c.text;
        EXPECT_EQ(record->pid, c.pid) << c.text;
    }
}

// Null stands for absent in these four members, but not in project_history, where
// UnreadableRecords expects it to be refused.
TEST(SessionRecordTest, NullOptionalsAreAbsentAndUnknownMembersIgnored) {
    const auto record = parse_info_json(
        with_member(R"("parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null,)"
                    R"("extra":{"a":[1,2.5,-3,{"b":null}],"pid":"x"},"more":[true,false,null])"));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->parent_pid.has_value());
    EXPECT_FALSE(record->parent_id.has_value());
    EXPECT_FALSE(record->agent_id.has_value());
    EXPECT_FALSE(record->cwd.has_value());
    EXPECT_TRUE(record->project_history.empty());
    // The "pid" nested inside "extra" neither overrides the top-level one nor counts as its
    // duplicate, so the 1 from with_member stands.
    EXPECT_EQ(record->pid, PidValue(std::uint32_t{1}));
}

// The members come in a scrambled order, with project_history first and wyx_id last, so the reader
// cannot depend on the order the serializer uses.
TEST(SessionRecordTest, ReadsOptionalMembersInAnyOrder) {
    const auto record = parse_info_json(
        R"({"project_history":["a","b"],"cwd":"/w","state":"spine","parent_pid":4294967295,)"
        R"("agent_id":"ag","session_id":"s","pid":9,"parent_id":"pa","mode":"m","started":"t",)"
        R"("wyx_id":"id"})");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, SessionState::spine);
    // parent_pid shares the upper limit of a numeric pid; one more, 4294967296, makes the record
    // unreadable.
    EXPECT_EQ(record->parent_pid, 4294967295u);
    EXPECT_EQ(record->parent_id, "pa");
    EXPECT_EQ(record->agent_id, "ag");
    EXPECT_EQ(record->cwd, "/w");
    EXPECT_EQ(record->project_history, (std::vector<std::string>{"a", "b"}));
}

// One bad member spoils the whole record, even an optional or unknown one: the reader gives no
// partial result. A duplicate is refused even when both values agree, as with the second
// "state":"listener".
TEST(SessionRecordTest, UnreadableRecords) {
    // Some cases differ from valid input by very little. The form feed is not JSON whitespace
    // although the newline before it is, and the substr case reopens the object to add a trailing
    // comma. C3 28 is a lead byte without its continuation, and ED A0 80 encodes a surrogate. 1.0
    // and 1e3 are whole numbers but not in integer form, and 18446744073709551616 is 2^64, one
    // past the 64-bit range.
    const std::string cases[] = {
        "",
        " \r\n",
        "[]",
        "null",
        R"("text")",
        "\xEF\xBB\xBF" + k_minimal_text,
        k_minimal_text + "x",
        k_minimal_text + k_minimal_text,
        k_minimal_text + "\n\f",
        k_minimal_text + "// comment",
        "{" + k_minimal_text.substr(1, k_minimal_text.size() - 2) + ",}",
        // Invalid UTF-8 inside a string.
        with_member("\"extra\":\"\xC3\x28\""),
        with_member("\"extra\":\"\xED\xA0\x80\""),
        // "pid" of any other type or range.
        with_pid("-1"),
        with_pid("1.0"),
        with_pid("1e3"),
        with_pid("4294967296"),
        with_pid("18446744073709551616"),
        with_pid("true"),
        with_pid("null"),
        with_pid("[1]"),
        with_pid(R"({"n":1})"),
        // "state" outside the seven names.
        R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"session_id":"x","state":"Live"})",
        R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"session_id":"x","state":"idle"})",
        R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"session_id":"x","state":0})",
        // A required member missing or of the wrong type.
        R"({"started":"s","mode":"msg","pid":1,"session_id":"x","state":"live"})",
        R"({"wyx_id":"t1","mode":"msg","pid":1,"session_id":"x","state":"live"})",
        R"({"wyx_id":"t1","started":"s","pid":1,"session_id":"x","state":"live"})",
        R"({"wyx_id":"t1","started":"s","mode":"msg","session_id":"x","state":"live"})",
        R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"state":"live"})",
        R"({"wyx_id":"t1","started":"s","mode":"msg","pid":1,"session_id":"x"})",
        R"({"wyx_id":null,"started":"s","mode":"msg","pid":1,"session_id":"x","state":"live"})",
        R"({"wyx_id":1,"started":"s","mode":"msg","pid":1,"session_id":"x","state":"live"})",
        // Duplicate members.
        with_member(R"("pid":2)"),
        with_member(R"("state":"listener")"),
        with_member(R"("extra":1,"extra":2)"),
        // Optional members of the wrong type.
        with_member(R"("parent_pid":-1)"),
        with_member(R"("parent_pid":4294967296)"),
        with_member(R"("parent_pid":"12")"),
        with_member(R"("parent_pid":1.5)"),
        with_member(R"("parent_pid":false)"),
        with_member(R"("cwd":5)"),
        with_member(R"("parent_id":[])"),
        with_member(R"("agent_id":{})"),
        with_member(R"("project_history":null)"),
        with_member(R"("project_history":"app")"),
        with_member(R"("project_history":[1])"),
        with_member(R"("project_history":["a",null])"),
        with_member(R"("project_history":["a",["b"]])"),
        with_member(R"("project_history":[{"a":"b"}])"),
        with_member(R"("project_history":{})"),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_info_json(text).has_value()) << text;
    }
}

// GoogleTest builds a new fixture for each test, so no info.json carries over from one to the
// next. home_ is constructed before SetUp asks for the perch path and lives until the test is
// over.
class SessionRecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        perch_ = perch_dir("t1");
        // Creates the directory but not the record, since some tests begin with info.json missing.
        fs::create_directories(perch_);
        info_ = perch_ / "info.json";
    }

    test::TestHome home_;
    fs::path perch_;
    fs::path info_;
};

// One file is checked three ways: its raw bytes, the parsed record and the pid alone.
// read_live_pid takes the perch directory and finds info.json in it, while the other calls take
// the file path.
TEST_F(SessionRecordFileTest, WriteThenReadLivePid) {
    ASSERT_OK(write_info_json(full_record(), info_));
    EXPECT_EQ(test::read_text(info_), k_full_text);
    EXPECT_EQ(read_info_json(info_), full_record());
    EXPECT_EQ(read_live_pid(perch_), 4242u);

    // A shorter record truncates the longer one.
    ASSERT_OK(write_info_json(minimal_record(), info_));
    // An exact match matters here: leftover bytes of the longer record would follow the closing
    // brace, and the reader refuses trailing text.
    EXPECT_EQ(test::read_text(info_), k_minimal_text);
}

TEST_F(SessionRecordFileTest, WriteReportsItsTwoFailureKinds) {
    InfoJson broken = minimal_record();
    // The bytes FF and FE occur nowhere in valid UTF-8, so this cwd cannot be written as JSON
    // text.
    broken.cwd = std::string("\xFF\xFE");
    const Status serialize_failure = write_info_json(broken, info_);
    ASSERT_FALSE(serialize_failure.ok());
    EXPECT_EQ(serialize_failure.error().kind, ErrorKind::serialize);
    // Serializing fails before the target is created, so no empty or partial record is left
    // behind.
    EXPECT_FALSE(fs::exists(info_));

    // The record itself is valid this time. The parent directory does not exist and the write does
    // not create it, so the error is of the other kind.
    const Status write_failure = write_info_json(minimal_record(), perch_ / "missing" / "x.json");
    ASSERT_FALSE(write_failure.ok());
    EXPECT_EQ(write_failure.error().kind, ErrorKind::other);
}

// Text never counts as a live pid, even when it is all digits, and an unreadable record gives none
// instead of an error.
TEST_F(SessionRecordFileTest, LivePidIsNoneWithoutANumericPid) {
    EXPECT_FALSE(read_live_pid(perch_).has_value());  // no file
    test::write_text(info_, with_pid(R"("4242")"));
    EXPECT_FALSE(read_live_pid(perch_).has_value());
    test::write_text(info_, with_pid(R"("BUSY")"));
    EXPECT_FALSE(read_live_pid(perch_).has_value());
    // The first 30 characters end just after the quote that opens "mode", before any pid. A reader
    // that meets a write in progress must treat this like a missing file.
    test::write_text(info_, with_pid("4242").substr(0, 30));  // caught half-written
    EXPECT_FALSE(read_live_pid(perch_).has_value());
    // The same path with a whole record and a numeric pid gives a value, so the earlier results
    // came from the contents and not from a wrong path.
    test::write_text(info_, with_pid("4242"));
    EXPECT_EQ(read_live_pid(perch_), 4242u);
}

TEST_F(SessionRecordFileTest, MarkBusyRewritesCanonicallyAndIsIdempotent) {
    // Valid but far from the written form: indented, in another order, with an unknown member and
    // a final newline.
    test::write_text(info_,
                     "{\n  \"state\": \"touch\",\n  \"extra\": {\"x\": 1},\n  \"pid\": 4242,\n"
                     "  \"cwd\": \"C:/w\",\n  \"session_id\": \"s\",\n  \"mode\": \"msg\",\n"
                     "  \"started\": \"t\",\n  \"wyx_id\": \"t1\"\n}\n");
    // The rewrite goes through the parsed record: members return to the fixed order, "extra" and
    // the whitespace are lost, and only the pid changes in value. The state stays "touch".
    const std::string expected =
        R"({"wyx_id":"t1","started":"t","mode":"msg","pid":"BUSY","session_id":"s",)"
        R"("state":"touch","cwd":"C:/w"})";

    mark_session_busy(info_);
    EXPECT_EQ(test::read_text(info_), expected);
    // Marking the session busy replaces the number with text, so the old 4242 can no longer be
    // read as a live pid.
    EXPECT_FALSE(read_live_pid(perch_).has_value());
    // The second call finds the pid already "BUSY" and must leave the same bytes.
    mark_session_busy(info_);
    EXPECT_EQ(test::read_text(info_), expected);
}

TEST_F(SessionRecordFileTest, MarkBusyLeavesMissingOrCorruptFilesAlone) {
    // The call returns nothing, so a missing file shows up neither as an error nor as a newly
    // created record.
    mark_session_busy(info_);
    EXPECT_FALSE(fs::exists(info_));

    // Well-formed JSON, but a pid of -1 makes the record unreadable, so there is nothing to
    // rewrite from and the bytes must survive.
    const std::string corrupt = with_pid("-1");
    test::write_text(info_, corrupt);
    mark_session_busy(info_);
    EXPECT_EQ(test::read_text(info_), corrupt);
}

TEST(SessionRecordBuildTest, BuildsAFreshRecordStampedNow) {
    // Fixes the offset at seven hours behind UTC before the record is built, because the start
    // time is stamped inside build_info_json. Without it the "PDT" expected below would depend on
    // the machine's time zone.
    platform::set_utc_offset_override(-7 * 3600);
    const InfoJson record =
        build_info_json("t1", "msg", 4242, "123-4242", SessionState::live, 1000, "C:/work/proj");
    // Cleared before the checks, so that later tests in this process do not inherit the offset.
    platform::set_utc_offset_override(std::nullopt);

    EXPECT_EQ(record.wyx_id, "t1");
    EXPECT_EQ(record.mode, "msg");
    EXPECT_EQ(record.pid, PidValue(std::uint32_t{4242}));
    EXPECT_EQ(record.session_id, "123-4242");
    EXPECT_EQ(record.state, SessionState::live);
    EXPECT_EQ(record.parent_pid, 1000u);
    EXPECT_EQ(record.cwd, "C:/work/proj");
    // The builder has no parameters for parent_id, agent_id or the history, so a fresh record
    // leaves them empty.
    EXPECT_FALSE(record.parent_id.has_value());
    EXPECT_FALSE(record.agent_id.has_value());
    EXPECT_TRUE(record.project_history.empty());
    // Checks the shape of the whole string and the zone name, not the time itself, which changes
    // from run to run.
    EXPECT_TRUE(
        std::regex_match(record.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PDT)")))
        << record.started;
}

TEST(SessionRecordBuildTest, SessionIdIsEpochNanosAndPid) {
    // The clock is read on both sides of the call, so the id's time must fall between the two
    // readings.
    const std::int64_t before = now_secs();
    const std::string id = generate_session_id();
    const std::int64_t after = now_secs();

    std::smatch parts;
    // The match results point into id, so it has to be a named string that outlives them.
    ASSERT_TRUE(std::regex_match(id, parts, std::regex(R"((\d+)-(\d+))"))) << id;
    EXPECT_EQ(parts[2].str(), std::to_string(platform::current_pid()));
    const std::string nanos = parts[1].str();
    // Guards the subtraction below: with nine digits or fewer there would be no seconds part left
    // to convert.
    ASSERT_GT(nanos.size(), 9u);
    // Dropping the last nine digits turns nanoseconds into whole seconds: 1773506467000000000
    // becomes 1773506467.
    const std::int64_t seconds = std::stoll(nanos.substr(0, nanos.size() - 9));
    // Both bounds are inclusive because all three readings usually fall within the same second.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

using platform::ProcessEntry;

// The walk starts at pid 100 and climbs parent links until a name begins with "claude" in any
// letter case. Failing that, the answer falls back to the immediate parent, not to the last
// process reached. In the first case 50 is "bash" and 40 is "claude.exe", so the result is 40.
TEST(FindParentPidTest, WalksUpToTheNearestHostProcess) {
    const struct {
        const char* name;
        // An entry holds the pid, the parent's pid and the process name, in that order.
        std::vector<ProcessEntry> table;
        // None is expected in two situations: the starting process is not in the table, or its
        // parent id is 0. A parent that is merely absent from the table is still returned.
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"grandparent is the host",
         {{100, 50, "vqs"}, {50, 40, "bash"}, {40, 1, "claude.exe"}, {1, 0, "init"}},
         40},
        {"parent is the host", {{100, 50, "vqs"}, {50, 1, "claude"}}, 50},
        {"exact six letters match", {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "claude"}}, 40},
        {"upper case with extension matches",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "CLAUDE.EXE"}},
         40},
        {"mixed case prefix matches",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "Claude Helper"}},
         40},
        {"five-letter prefix does not match",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "claud"}},
         50},
        {"name containing the prefix later does not match",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "my-claude"}},
         50},
        {"no host gives the immediate parent",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {40, 1, "login"}, {1, 0, "init"}},
         50},
        {"parent unknown to the table is still the parent", {{100, 50, "vqs"}}, 50},
        {"parent id 0 gives none", {{100, 0, "vqs"}}, std::nullopt},
        {"self missing from the table gives none", {{50, 1, "claude"}}, std::nullopt},
        {"cycle without a host gives the parent", {{100, 50, "vqs"}, {50, 100, "sh"}}, 50},
        {"self-parented process gives itself as parent", {{100, 100, "vqs"}}, 100},
        {"a pid listed twice keeps its later entry",
         {{100, 50, "vqs"}, {50, 40, "sh"}, {50, 30, "sh"}, {40, 1, "sh"}, {30, 1, "claude"}},
         30},
    };
    for (const auto& c : cases) {
        // In the last case the later entry for 50 leads to 30, the host. Following the earlier one
        // would lead through 40 to 1, which is not listed, and give the fallback 50.
        EXPECT_EQ(find_parent_pid_in(c.table, 100), c.expected) << c.name;
    }
}

// A chain 100 -> 101 -> ... with the host `distance` levels above pid 100.
std::vector<ProcessEntry> chain_with_host_at(std::uint32_t distance) {
    std::vector<ProcessEntry> table;
    // Makes 21 entries, pids 100 to 120, so the chain runs well past the search limit and the
    // table's end is not what stops the walk. A distance above 20 would leave the chain without a
    // host.
    for (std::uint32_t level = 0; level <= 20; ++level) {
        const std::uint32_t pid = 100 + level;
        table.push_back({pid, pid + 1, level == distance ? "claude" : "sh"});
    }
    return table;
}

TEST(FindParentPidTest, LooksAtMostTenLevelsUp) {
    // Ten steps up from 100 is pid 110, the last level still examined.
    EXPECT_EQ(find_parent_pid_in(chain_with_host_at(10), 100), 110u);
    // The host is now at 111, one level too far, so the answer is the immediate parent, 101.
    EXPECT_EQ(find_parent_pid_in(chain_with_host_at(11), 100), 101u);
}

TEST(FindParentPidTest, WalksTheLiveProcessTableFromTheCurrentProcess) {
    const auto table = platform::process_snapshot();
    // find_parent_pid takes no table, so without a snapshot there is nothing to compare its answer
    // with.
    if (!table) GTEST_SKIP() << "no process snapshot on this system";
    // The ancestors of a running test do not change while it runs.
    const auto expected = find_parent_pid_in(*table, platform::current_pid());
    EXPECT_EQ(find_parent_pid(), expected);
    // None is a legitimate answer here, for example when the test process has parent id 0. The
    // made-up table may give a process itself as parent, but a real one must not.
    if (expected) {
        EXPECT_NE(*expected, platform::current_pid());
    }
}

using Identities = std::vector<std::string>;

class ProjectHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(perch_dir("t1"));
        // record_project_history takes an id and not a path, so the test has to use the file that
        // info_json_path gives for the same id.
        info_ = info_json_path("t1");
    }

    test::TestHome home_;
    fs::path info_;
};

// The merge edits the JSON object directly and does not need a valid session record: {} is enough.
// Unlike the busy rewrite, it keeps unknown members, their values and their order.
TEST_F(ProjectHistoryTest, MergesUnseenIdentities) {
    const struct {
        const char* name;
        const char* before;
        Identities identities;
        const char* after;
    } cases[] = {
        {"appended as the last member",
         R"({"wyx_id":"t1","pid":1})",
         {"app", "widget"},
         R"({"wyx_id":"t1","pid":1,"project_history":["app","widget"]})"},
        {"replaced in place, non-strings kept",
         R"({"a":1,"project_history":["app",5],"z":2.5})",
         {"app", "widget"},
         R"({"a":1,"project_history":["app",5,"widget"],"z":2.5})"},
        {"non-array history starts afresh",
         R"({"project_history":"app","b":null})",
         {"app"},
         R"({"project_history":["app"],"b":null})"},
        {"duplicates within the identities once",
         R"({})",
         {"x", "x"},
         R"({"project_history":["x"]})"},
        {"spaced input written back compactly",
         "{ \"s\" : \"q\\\"\\u00e9\" ,\n \"n\": [ ] }\n",
         {"a\"b"},
         R"({"s":"q\")"
         "\xC3\xA9"
         R"(","n":[],"project_history":["a\"b"]})"},
    };
    for (const auto& c : cases) {
        test::write_text(info_, c.before);
        record_project_history("t1", c.identities);
        EXPECT_EQ(test::read_text(info_), c.after) << c.name;
    }
}

// The first two inputs contain spaces that a rewrite would remove, so unchanged bytes show that
// nothing was written. Stored and given identities may differ in order; membership is what counts.
// An empty list does not add an empty history.
TEST_F(ProjectHistoryTest, LeavesTheFileAloneWhenNothingIsNewOrItIsUnusable) {
    const struct {
        const char* name;
        std::string before;
        Identities identities;
    } cases[] = {
        {"all identities known",
         "{ \"project_history\": [\"app\", \"widget\"] }",
         {"widget", "app"}},
        {"no identities", "{ \"a\": 1 }", {}},
        {"not JSON", "{\"a\":", {"app"}},
        {"not an object", "[\"app\"]", {"app"}},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", {"app"}},
        {"invalid UTF-8", "{\"a\":\"\xFF\"}", {"app"}},
    };
    for (const auto& c : cases) {
        test::write_text(info_, c.before);
        record_project_history("t1", c.identities);
        EXPECT_EQ(test::read_text(info_), c.before) << c.name;
    }
}

TEST_F(ProjectHistoryTest, SecondMergeOfTheSameIdentitiesDoesNotRewrite) {
    test::write_text(info_, R"({"wyx_id":"t1"})");
    record_project_history("t1", {"app", "widget"});
    // Make a rewrite visible: any rewrite would compact this text again.
    const std::string spaced = "{ \"wyx_id\": \"t1\", \"project_history\": [\"app\", \"widget\"] }";
    test::write_text(info_, spaced);
    // Both identities are found in the text just written, so the call must return without touching
    // the file.
    record_project_history("t1", {"app", "widget"});
    EXPECT_EQ(test::read_text(info_), spaced);
}

// The perch directory exists, so only the file is missing. That is not treated like an empty
// object, which would gain a history.
TEST_F(ProjectHistoryTest, MissingRecordIsNotCreated) {
    record_project_history("t1", {"app"});
    EXPECT_FALSE(fs::exists(info_));
}

}  // namespace
}  // namespace vqs
