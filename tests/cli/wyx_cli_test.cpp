// The wyx program, driven as a real child process against a private home,
// plus table tests of its listener-id and <when> checks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vqs/pulse_file.hpp>
#include <vqs/version.hpp>
#include "cli/listener_id.hpp"
#include "cli/suggest.hpp"
#include "cli/when.hpp"
#include "common/bridge/address.hpp"
#include "common/bridge/store.hpp"
#include "common/now.hpp"
#include "common/spool/held.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper limit for a command that should end by itself. run() kills the child and records a failure
// once it has passed, so a hanging wyx costs 20 seconds instead of blocking the whole suite.
constexpr auto k_run_bound = 20s;
// Upper limit for each thing expected of a running listener: finishing its start-up, printing a
// line, ending after a stop. The waits poll and return as soon as the condition holds, so a larger
// value slows down failing tests, not passing ones.
constexpr auto k_listener_bound = 15s;

// ---------------------------------------------------------------------------
// Listener ids

struct IdCase {
    std::string id;
    bool valid;
};

// Calls the validator directly instead of starting wyx, so the table can hold ids that a command
// line cannot carry, such as one with a NUL inside or bytes that are not UTF-8.
TEST(ListenerIdTest, AcceptsUsableNamesAndRejectsTheRest) {
    // The length limit counts bytes, not characters. The three-byte character followed by max - 3
    // letters makes exactly the maximum and passes; with max - 2 letters it is one byte over and
    // fails. The id with an embedded NUL is built with an explicit length of 3, because a plain
    // literal would end at the NUL and test "a" instead.
    const IdCase cases[] = {
        {"agent-1", true},
        {"a.b", true},
        {"...a", true},
        {".registry", false},
        {".Registry-wal", false},
        {".registry-shm", false},
        {".hidden", true},
        {".bot", true},
        {std::string(cli::k_max_listener_id_bytes, 'x'), true},
        {std::string(cli::k_max_listener_id_bytes + 1, 'x'), false},
        {"\xE5\x90\x8D" + std::string(cli::k_max_listener_id_bytes - 3, 'x'), true},
        {"\xE5\x90\x8D" + std::string(cli::k_max_listener_id_bytes - 2, 'x'), false},
        {"a b", true},
        {"console", true},  // only the exact device names are reserved
        {"con1", true},
        {"COM0", true},
        {"LPT10", true},
        {"prn-agent", true},
        {"\xE5\x90\x8D\xE5\x89\x8D", true},  // two CJK characters
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x1F", false},
        {"a\x7F", false},
        {"name.", false},
        {"name ", false},
        {"CON", false},
        {"con", false},
        {"Con.txt", false},
        {"nul.tar.gz", false},
        {"PRN", false},
        {"aux", false},
        {"COM1", false},
        {"com9.log", false},
        {"LPT1", false},
        {"lpt9", false},
        {"\xFF", false},
        {"a:b", false},
        {"a*", false},
        {"what?", false},
        {"a|b", false},
        {"<a>", false},
        {"say\"hi\"", false},
        {"a\xC3(", false},        // truncated two-byte sequence
        {"\xED\xA0\x80", false},  // an encoded surrogate
        {"\xC0\xAF", false},      // overlong '/'
    };
    // The id goes into the failure message through quoted_id, since several rows hold control
    // bytes or broken UTF-8 that would garble the test output.
    for (const auto& c : cases) {
        const Status result = cli::validate_listener_id(c.id);
        EXPECT_EQ(result.ok(), c.valid) << cli::quoted_id(c.id);
        // A refusal must carry both the kind and the fixed wording. The command-line tests below
        // look for the same words on standard error, together with exit status 2.
        if (!result.ok()) {
            EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
            EXPECT_NE(result.error().message.find("invalid listener id"), std::string::npos);
        }
    }
}

// Four cases: plain text is only quoted, control bytes become \x and two hex digits, a valid
// multi-byte character stays as it is, and a byte that is not valid UTF-8 is escaped as well.
TEST(ListenerIdTest, QuotedFormEscapesUnprintableBytes) {
    EXPECT_EQ(cli::quoted_id("plain"), "\"plain\"");
    // The explicit length 4 takes in a, NUL, tab and b. The result reads \x00, then \x09, then a
    // literal b: the escape is two digits wide, so the b after it is not part of it.
    EXPECT_EQ(cli::quoted_id(std::string("a\0\tb", 4)), "\"a\\x00\\x09b\"");
    EXPECT_EQ(cli::quoted_id("\xE5\x90\x8D"), "\"\xE5\x90\x8D\"");
    EXPECT_EQ(cli::quoted_id("a\xFF"), "\"a\\xFF\"");
}

// ---------------------------------------------------------------------------
// <when>

TEST(ParseWhenTest, ReadsEpochRelativeAndLocalForms) {
    // A fixed present moment, so that the relative forms have exact expected values and the test
    // never reads the clock.
    constexpr std::int64_t now = 1'800'000'000;
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // The sign decides the meaning. Bare digits are an absolute epoch, a leading plus or minus
    // counts from now. "-5" is therefore 1799999995 and not five seconds before 1970. The unit
    // defaults to seconds; m multiplies by 60 and h by 3600, so "+10m" adds 600. The largest
    // 64-bit value is still accepted, and the rejection table below holds the next one.
    const Case cases[] = {
        {"1767225600", 1767225600},
        {"0", 0},
        {"-5", now - 5},  // a leading minus means "ago"
        {"9223372036854775807", INT64_MAX},
        {"+0", now},
        {"+90", now + 90},
        {"+90s", now + 90},
        {"+10m", now + 600},
        {"+2h", now + 7200},
    };
    for (const auto& c : cases) {
        // ASSERT_TRUE leaves the test on a refused text, so the value is read on the next line
        // only when there is one.
        const auto parsed = cli::parse_when(c.text, now);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// The local forms name the moment whose local time, in the system's zone,
// shows the same fields.
TEST(ParseWhenTest, LocalFormsRoundTripThroughTheSystemZone) {
    // The expected values are calendar fields rather than epochs, because the epoch depends on the
    // zone of the machine running the test. Forms without seconds must come back with second 0,
    // and both 29 February rows are real dates: 2028 is divisible by 4, and 2000, a century, is
    // divisible by 400.
    const struct {
        const char* text;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"2030-06-15 12:34:56", 2030, 6, 15, 12, 34, 56},
        {"2030-06-15T12:34:56", 2030, 6, 15, 12, 34, 56},
        {"2030-06-15 12:34", 2030, 6, 15, 12, 34, 0},
        {"2030-01-02T03:04", 2030, 1, 2, 3, 4, 0},
        {"2028-02-29 00:00", 2028, 2, 29, 0, 0, 0},
        {"2000-02-29 23:59:59", 2000, 2, 29, 23, 59, 59},
    };
    for (const auto& c : cases) {
        // The text goes to an epoch through parse_when and back to fields through
        // platform::local_time. Both use the system's zone, so its offset cancels out. The second
        // argument, now, is 0 because an absolute local time does not depend on it.
        const auto parsed = cli::parse_when(c.text, 0);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        const auto local = platform::local_time(*parsed);
        ASSERT_OK(local);
        EXPECT_EQ(std::make_tuple(local->year, local->month, local->day, local->hour, local->minute,
                                  local->second),
                  std::make_tuple(c.year, c.month, c.day, c.hour, c.minute, c.second))
            << c.text;
    }
}

// The round trip above would also pass if both directions shared the same wrong offset. Here the
// offset is given and the epoch is written out, so the sign and size of the correction are
// checked.
TEST(ParseWhenTest, LocalFormsFollowTheZonesOffset) {
    // UTC is local time minus the offset. At -8 hours, 23:00 on the 16th becomes 07:00 on the
    // 17th. At 5 * 3600 + 1800 = 19800 seconds, 18:04:56 becomes 12:34:56, the same epoch as the
    // row above it. The last row shows that -1 is an ordinary result, one second before 1970, so
    // it cannot serve as an error value.
    const struct {
        int offset;
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {-8 * 3600, "2026-12-16 23:00", 1797490800},  // 2026-12-17 07:00 UTC
        {-7 * 3600, "2026-07-01 12:00", 1782932400},  // 19:00 UTC
        {0, "2030-06-15 12:34:56", 1907757296},
        {5 * 3600 + 1800, "2030-06-15T18:04:56", 1907757296},
        {0, "1969-12-31 23:59:59", -1},
    };
    for (const auto& c : cases) {
        // The override is taken back before the first ASSERT. A failing ASSERT returns from the
        // test at once, and an override still in place would shift the local times of tests that
        // run later in this process.
        platform::set_utc_offset_override(c.offset);
        const auto parsed = cli::parse_when(c.text, 0);
        platform::set_utc_offset_override(std::nullopt);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.text << " at offset " << c.offset;
    }
}

TEST(ParseWhenTest, RejectsMalformedAndImpossibleTimes) {
    // The rows cover several kinds of mistake: a sign without digits, a unit without a sign
    // ("5s"), two signs, fractions, spaces, single-digit months and fields out of range. The
    // overflow rows differ: 9223372036854775808 is one above the 64-bit maximum, while
    // "+9223372036854775807h" has a number that fits but no longer does once multiplied by 3600.
    const char* const cases[] = {
        "",
        "+",
        "+s",
        "+-5",
        "+1.5h",
        "5s",
        "abc",
        "12abc",
        " 12",
        "9223372036854775808",
        "+99999999999999999999",
        "+9223372036854775807h",
        "2030-06-15 12",
        "2030-06-15_12:34",
        "2030-6-15 12:34:00",
        "2030-13-01 10:00",
        "2030-00-10 10:00",
        "2030-02-29 10:00",  // not a leap year
        "1900-02-29 10:00",  // nor is a century not divisible by 400
        "2030-04-31 10:00",
        "2030-01-01 24:00",
        "2030-01-01 10:60",
        "2030-01-01 10:00:60",
    };
    for (const char* text : cases) {
        const auto parsed = cli::parse_when(text, 1'800'000'000);
        // If a text is wrongly accepted, the message shows the epoch it gave, which usually tells
        // how it was misread.
        EXPECT_FALSE(parsed.ok()) << '"' << text << "\" gave " << (parsed ? *parsed : 0);
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input);
        }
    }
}

// ---------------------------------------------------------------------------
// The program as a child process

struct Outcome {
    std::optional<int> status;  // none: still running at the bound (then killed)
    std::string out;
    std::string err;
};

// A private home that every started wyx inherits through the environment,
// with the variables that would change the listener's behaviour removed.
class WyxCliTest : public ::testing::Test {
protected:
    // A running child with the files its output goes to. The text functions read the file anew on
    // each call, so a wait loop that calls them sees what the child has printed so far.
    struct Started {
        platform::ChildProcess child;
        fs::path out;
        fs::path err;
        std::string stdout_text() const { return test::read_text(out); }
        std::string stderr_text() const { return test::read_text(err); }
    };

    // Starts wyx without waiting for it, which is what listeners and followers need. Returns
    // nothing, with a failure already recorded, if no process could be created; callers check for
    // that before they use the result.
    std::optional<Started> start(const std::vector<std::string>& args,
                                 const fs::path& program = VQS_WYX_EXE) {
        const fs::path io = home_.root() / "io";
        fs::create_directories(io);
        // The counter gives each start its own pair of output files. A listener and the commands
        // run beside it would otherwise write into the same ones.
        const std::string stem = "run-" + std::to_string(counter_++);
        platform::ChildOptions options;
        options.stdout_file = io / (stem + ".out");
        options.stderr_file = io / (stem + ".err");
        options.working_directory = home_.root();
        // Wine now and then fails to create a process on a loaded machine
        // ("Internal error", 1359): a start is tried again before it counts.
        auto child = platform::ChildProcess::start(program, args, options);
        // At most two more tries, so three starts in all. Only a failure to create the process
        // leads here: a wyx that starts and then exits with an error counts as started, and its
        // status reaches the test.
        for (int retry = 0; !child && retry < 2; ++retry) {
            std::cerr << "starting wyx again after: " << child.error().message << "\n";
            child = platform::ChildProcess::start(program, args, options);
        }
        // ADD_FAILURE rather than ASSERT, because the ASSERT macros return without a value and do
        // not compile in a function that returns one.
        if (!child) {
            ADD_FAILURE() << "cannot start wyx: " << child.error().message;
            return std::nullopt;
        }
        return Started{std::move(child.value()), *options.stdout_file, *options.stderr_file};
    }

    // Runs wyx to its end and returns the status with both outputs. After a failed start the
    // Outcome is empty: a missing status equals no number, so the caller's comparison fails too
    // instead of passing by accident.
    Outcome run(const std::vector<std::string>& args, const fs::path& program = VQS_WYX_EXE) {
        auto started = start(args, program);
        if (!started) return {};
        Outcome result;
        result.status = started->child.wait_for(k_run_bound);
        // The child is ended before its files are read, so the outputs returned are those of a
        // process that no longer writes. The status stays empty, which tells a kill apart from an
        // exit of its own.
        if (!result.status) {
            started->child.terminate();
            ADD_FAILURE() << "wyx " << describe(args) << " still ran after the bound";
        }
        result.out = started->stdout_text();
        result.err = started->stderr_text();
        return result;
    }

    // A listener with a short interval, so that each step is seen quickly.
    std::optional<Started> start_listener(const std::string& id, bool force = false) {
        // The interval of 100 ms keeps the listener's steps short against the 15-second bound of
        // the waits. --force is left out by default, so that a leftover listener of the same id
        // would show up as a refused start.
        std::vector<std::string> args = {"poll", id, "listen", "--live", "--interval-ms", "100"};
        if (force) args.push_back("--force");
        auto listener = start(args);
        if (!listener) return std::nullopt;
        // `.idle-ready` comes last in start-up, after the interrupt handler.
        const bool up = test::wait_until(
            [&] {
                std::error_code ignored;
                return fs::exists(idle_ready_path(id), ignored);
            },
            k_listener_bound);
        // The wait is satisfied by the file alone. If an earlier listener of this id left its
        // `.idle-ready` behind, this function would return before the new one is up, so a test
        // that reuses an id after killing its listener has to remove that file first.
        if (!up) {
            ADD_FAILURE() << "listener " << id << " did not start; stderr:\n"
                          << listener->stderr_text();
            return std::nullopt;
        }
        return listener;
    }

    // Each argument is quoted and escaped, so that an empty argument or one with a tab is visible
    // in a failure message. The trailing space separates the last one from the output text that is
    // usually appended.
    static std::string describe(const std::vector<std::string>& args) {
        std::string text;
        for (const auto& arg : args) text += cli::quoted_id(arg) + " ";
        return text;
    }

    // An empty part is found in any text, the empty one included. Tables use this: an empty
    // expected part means that this output is not checked.
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    // The undelivered rows of `id`, through `wyx peek --json`.
    nlohmann::ordered_json peek_json(const std::string& id) {
        // Goes through the program rather than opening the database, so reading a spool this way
        // also checks that peek exits with 0 and prints an array. Peeking leaves the rows
        // undelivered, so a test may call it repeatedly.
        const Outcome peeked = run({"peek", id, "--json"});
        EXPECT_EQ(peeked.status, 0) << peeked.err;
        // The last argument turns exceptions off: text that does not parse gives a discarded
        // value, for which is_array() is false. The ordered variant keeps the keys in printed
        // order, which some tests compare.
        const auto parsed = nlohmann::ordered_json::parse(peeked.out, nullptr, false);
        EXPECT_TRUE(parsed.is_array()) << peeked.out;
        // On a failure callers get an empty array, so their size checks fail normally instead of
        // the test breaking off on a value that is no array.
        return parsed.is_array() ? parsed : nlohmann::ordered_json::array();
    }

    // Declared first, so the private home exists before the variables below are changed and
    // outlives them: members are destroyed in reverse order. The ScopedEnv members take a variable
    // out of this process's environment, from which the children inherit theirs.
    test::TestHome home_;
    test::ScopedEnv under_wrapper_{"WYX_UNDER_WRAPPER", std::nullopt};
    test::ScopedEnv handoff_child_{"WYX_HANDOFF_CHILD", std::nullopt};
    test::ScopedEnv session_id_{"WYX_SESSION_ID", std::nullopt};
    // Removed because the listener's colour depends on it: with NO_COLOR inherited from the
    // developer's shell, the check for coloured lines would fail.
    test::ScopedEnv no_color_{"NO_COLOR", std::nullopt};
    int counter_ = 0;
};

TEST_F(WyxCliTest, InvalidIdsExitWithTwoAndCreateNothing) {
    // Bytes that are not UTF-8 cannot cross a Windows command line; the
    // table test above covers them.
    const std::vector<std::string> bad_ids = {
        "",     ".",    "..",        "a/b",
        "a\\b", "a\tb", "CON",       "lpt3.txt",
        "x.",   "x ",   ".registry", std::string(cli::k_max_listener_id_bytes + 1, 'x')};
    // Each id goes through each command, 12 times 12 runs. The checks belong to the commands one
    // by one, so a command that forgot its own would show up here by name.
    for (const auto& id : bad_ids) {
        // The id stands where each command takes it, as the recipient and also as the sender after
        // --from. The commands with an action, such as --cancel or --drop, are listed apart from
        // the plain listings because they must refuse before acting.
        const std::vector<std::vector<std::string>> commands = {
            {"poll", id, "listen", "--force"},
            {"pulse", id, "+1", "message"},
            {"peek", id, "--json"},
            {"stop", id},
            {"send", id, "hello"},
            {"send", "good-id", "hello", "--from", id},
            {"log", id},
            {"alarms", id},
            {"alarms", id, "--cancel", "1"},
            {"held", id},
            {"held", id, "--release"},
            {"held", id, "--drop"},
        };
        for (const auto& command : commands) {
            const Outcome result = run(command);
            EXPECT_EQ(result.status, 2) << describe(command);
            // Exit status 2 is shared with other usage errors, so the message is checked too: it
            // proves that the id was the reason and not, say, an option that the command does not
            // know.
            EXPECT_TRUE(contains(result.err, "wyx: invalid listener id"))
                << describe(command) << result.err;
            EXPECT_EQ(result.out, "") << describe(command);
        }
    }
    std::error_code ignored;
    // Checked once after all the runs. Any command that opened the home before it looked at the id
    // would have left the directory behind.
    EXPECT_FALSE(fs::exists(home_.home(), ignored)) << "an invalid id created the home";
}

TEST_F(WyxCliTest, HelpWorksForEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},           {"poll", "--help"},   {"send", "--help"}, {"pulse", "--help"},
        {"peek", "--help"},   {"agents", "--help"}, {"stop", "--help"}, {"log", "--help"},
        {"alarms", "--help"}, {"held", "--help"},
    };
    // Help must exit with 0, go to standard output and list the exit statuses, since scripts that
    // call wyx depend on those.
    for (const auto& command : commands) {
        const Outcome result = run(command);
        EXPECT_EQ(result.status, 0) << describe(command) << result.err;
        EXPECT_TRUE(contains(result.out, "Usage")) << describe(command) << result.out;
        EXPECT_TRUE(contains(result.out, "Exit status:")) << describe(command) << result.out;
    }
    EXPECT_TRUE(contains(run({"poll", "--help"}).out, "--psyche"));
    const std::string held_help = run({"held", "--help"}).out;
    // The limits of the hold are part of the help text, so a change of either number has to be
    // made in the help as well.
    for (const char* part : {"--release", "--drop", "--json", "1000 messages or 64 MiB"}) {
        EXPECT_TRUE(contains(held_help, part)) << part << "\n" << held_help;
    }
}

TEST_F(WyxCliTest, VersionPrintsTheVersionText) {
    const Outcome result = run({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compared whole, line feed included, so that nothing but the version appears and a script can
    // use the output as it is.
    EXPECT_EQ(result.out, std::string(k_version_text) + "\n");
    EXPECT_EQ(result.err, "");
}

#ifdef VQS_BRIDGE_PROGRAM
TEST_F(WyxCliTest, BridgeRunsInItsOwnProgramAndAWyxWithoutItSaysSo) {
    // Beside wyx, as in the build tree: that program's own check answers.
    const Outcome found = run({"bridge", "--nats", "nats://192.0.2.1:4222"});
    // Status 2 with the complaint about credentials comes from the bridge program itself. It shows
    // that wyx found the program and passed the arguments and the status through, without any
    // connection being made.
    EXPECT_EQ(found.status, 2) << found.err;
    EXPECT_TRUE(contains(found.err, "needs credentials")) << found.err;
    // A wyx on its own.
    const fs::path alone = home_.root() / "alone" / fs::path(VQS_WYX_EXE).filename();
    fs::create_directories(alone.parent_path());
    // Only wyx is copied into the new folder, so the place beside it where the bridge program is
    // expected is empty.
    fs::copy_file(VQS_WYX_EXE, alone);
    const Outcome missing = run({"bridge", "--nats", "nats://127.0.0.1:1"}, alone);
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_TRUE(contains(missing.err, "the bridge's program is missing")) << missing.err;
    // The message has to name the full path that was looked up, in the folder of the running copy
    // and not of the build tree.
    EXPECT_TRUE(contains(missing.err, path_to_utf8(alone.parent_path() / VQS_BRIDGE_PROGRAM)))
        << missing.err;
}

// A bridge program that another user could have put there or changed is
// never run: one that group or others may write to, and one in a folder
// another user made in a shared one (a wyx run from a copy under /tmp).
TEST_F(WyxCliTest, BridgeProgramOpenToOthersIsNeverRun) {
    if (platform::os_family() != platform::OsFamily::posix) GTEST_SKIP() << "POSIX modes";
    const fs::path shared = home_.root() / "shared";
    // wyx and the bridge program sit together in shared/app, so shared/libexec becomes the
    // installed place relative to this copy. The last part of the test fills that place from
    // another account.
    fs::create_directories(shared / "app");
    const fs::path wyx = shared / "app" / fs::path(VQS_WYX_EXE).filename();
    const fs::path beside = shared / "app" / VQS_BRIDGE_PROGRAM;
    fs::copy_file(VQS_WYX_EXE, wyx);
    fs::copy_file(fs::path(VQS_WYX_EXE).parent_path() / VQS_BRIDGE_PROGRAM, beside);
    const std::vector<std::string> args = {"bridge", "--nats", "nats://192.0.2.1:4222"};

    fs::permissions(beside, fs::perms::others_write, fs::perm_options::add);
    // Two things show that the program was not started: status 1 instead of its own 2, and the
    // absence of its complaint about credentials.
    const Outcome open = run(args, wyx);
    EXPECT_EQ(open.status, 1) << open.err;
    EXPECT_TRUE(contains(open.err, "may be written by group or others")) << open.err;
    EXPECT_FALSE(contains(open.err, "needs credentials")) << open.err;
    fs::permissions(beside, fs::perms::others_write, fs::perm_options::remove);
    // The counterpart of the refusal: the same file with the write permission taken away again
    // runs and gives 2. Without this step a copy that never worked would pass the check above.
    EXPECT_EQ(run(args, wyx).status, 2) << "the same program, closed again, runs";

    if (!platform::is_superuser()) return;  // acting as another user needs the rights
    // The folder it would be installed in, made by another user in a
    // shared (sticky) folder: refused there, the one beside wyx runs.
    fs::permissions(home_.root(), fs::perms::owner_all | fs::perms::others_exec);
    // The home's root has just been made passable for others, so that the other user can reach
    // this folder at all. All permissions with the sticky bit are the usual mode of a shared
    // temporary folder: anyone may create entries, but not remove those of others.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    // The outer folder comes first, because the inner one is made inside it. Both then belong to
    // the other user, which is the condition under test.
    for (const char* dir : {"libexec", "libexec/vqs"}) {
        ASSERT_TRUE(test::as_other_user({"mkdir", path_to_utf8(shared / dir)}));
    }
    // The planted script would exit with 0. Status 2 and the complaint about credentials therefore
    // prove that the program beside wyx ran instead, while the warning about the other user shows
    // that the installed place was looked at and passed over.
    const fs::path planted = shared / "libexec" / "vqs" / VQS_BRIDGE_PROGRAM;
    ASSERT_TRUE(test::as_other_user({"write", path_to_utf8(planted), "#!/bin/sh\nexit 0\n"}));
    const Outcome theirs = run(args, wyx);
    EXPECT_EQ(theirs.status, 2) << theirs.err;
    EXPECT_TRUE(contains(theirs.err, "belongs to another user")) << theirs.err;
    EXPECT_TRUE(contains(theirs.err, "needs credentials")) << theirs.err;
    fs::permissions(shared, fs::perms::owner_all);
}
#endif

TEST_F(WyxCliTest, UsageErrorsExitWithTwo) {
    // Mostly command lines that are wrong by form, with some that are wrong by value.
    // 18446744073709551616 is one more than an unsigned 64-bit number can hold, "-5" and the 2020
    // date lie in the past without --allow-past, and 30 February does not exist. The last rows
    // combine options that exclude each other.
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"bogus"},
        {"poll", "agent"},
        {"poll", "agent", "watch"},
        {"poll", "agent", "listen", "extra"},
        {"poll", "agent", "listen", "--interval-ms", "-3"},
        {"poll", "agent", "listen", "--interval-ms", "0"},
        {"poll", "agent", "listen", "--interval-ms", "18446744073709551616"},
        {"poll", "agent", "listen", "--pulse-after", "soon"},
        {"send", "agent"},
        {"pulse", "agent", "+1"},
        {"pulse", "agent", "next week", "message"},
        {"pulse", "agent", "-5", "message"},
        {"pulse", "agent", "2020-01-01 10:00", "message"},
        {"pulse", "agent", "2030-02-30 10:00", "message"},
        {"peek"},
        {"agents", "extra"},
        {"log"},
        {"log", "agent", "--limit", "0"},
        {"log", "agent", "--limit", "-1"},
        {"log", "agent", "--since", "soon"},
        {"alarms"},
        {"alarms", "agent", "--cancel", "12-xyz"},
        {"alarms", "agent", "--cancel", "one"},
        {"alarms", "agent", "--cancel", "1", "--json"},
        {"held"},
        {"held", "agent", "--release", "--drop"},
        {"held", "agent", "--json", "--release"},
        {"held", "agent", "--json", "--drop"},
    };
    for (const auto& command : commands) {
        const Outcome result = run(command);
        EXPECT_EQ(result.status, 2) << describe(command) << result.err;
        // The wording differs from case to case, so only the presence of a message is required
        // here; tests further down check particular texts.
        EXPECT_FALSE(result.err.empty()) << describe(command);
    }
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(home_.home(), ignored)) << "a usage error created the home";
}

TEST_F(WyxCliTest, PulsePrintsTheEpochAndAppendsToThePulseFile) {
    // The child reads the clock itself, somewhere between these two readings. Its result must lie
    // between before + 90 and after + 90: with readings of 1000 and 1001, both 1090 and 1091 are
    // right. An exact comparison would fail whenever a second passes in between.
    const std::int64_t before = now_secs();
    const Outcome relative = run({"pulse", "round-trip", "+90s", "first alarm"});
    const std::int64_t after = now_secs();
    ASSERT_EQ(relative.status, 0) << relative.err;
    const std::int64_t first = std::stoll(relative.out);
    EXPECT_GE(first, before + 90);
    EXPECT_LE(first, after + 90);

    // A past time is planted only when asked for; it is then due at once.
    const Outcome refused = run({"pulse", "round-trip", "-5", "second"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, "is in the past; --allow-past plants it anyway"))
        << refused.err;
    const std::int64_t before_past = now_secs();
    const Outcome negative = run({"pulse", "round-trip", "-5", "second", "--allow-past"});
    const std::int64_t after_past = now_secs();
    ASSERT_EQ(negative.status, 0) << negative.err;
    const std::int64_t second = std::stoll(negative.out);
    EXPECT_GE(second, before_past - 5);
    EXPECT_LE(second, after_past - 5);

    const Outcome local = run({"pulse", "round-trip", "2031-01-02 03:04", "third"});
    ASSERT_EQ(local.status, 0) << local.err;
    // The same text is parsed in this process, which shares the child's system zone, so the
    // expected epoch is right on any machine.
    const auto third_parsed = cli::parse_when("2031-01-02 03:04", 0);
    ASSERT_OK(third_parsed);
    const std::int64_t third = *third_parsed;
    EXPECT_EQ(local.out, std::to_string(third) + "\n");

    const auto snapshot = load_pulse_file(pulse_file_path("round-trip"));
    // The file keeps the order of planting and is not sorted by time: "second", due five seconds
    // ago, stays behind "first alarm", due in 90 seconds. It appears once, although the call for
    // it was made twice, because the first was refused.
    const std::vector<AlarmRecord> expected = {
        {"first alarm", first}, {"second", second}, {"third", third}};
    EXPECT_EQ(snapshot.records, expected);
    // No listener ran, so nothing fired into the spool.
    EXPECT_TRUE(peek_json("round-trip").empty());
}

// The moment a "YYYY-MM-DD HH:MM:SS PST|PDT" stamp names; none for another label.
std::optional<std::int64_t> pacific_stamp_epoch(const std::string& stamp) {
    // 23 is 19 characters of date and time, one space and a three-letter label. The label
    // therefore starts at position 20, and the length check keeps substr from being given a
    // position beyond the end.
    if (stamp.size() != 23) return std::nullopt;
    const std::string label = stamp.substr(20);
    if (label != "PST" && label != "PDT") return std::nullopt;
    // The label sets the offset, 8 hours behind UTC for PST and 7 for PDT, so the result does not
    // depend on the zone of the machine. It also settles the autumn hour that occurs twice, once
    // under each label. The unknown labels have returned already, so the override is set only
    // where the lines below take it back.
    platform::set_utc_offset_override(label == "PST" ? -8 * 3600 : -7 * 3600);
    const auto epoch = cli::parse_when(stamp.substr(0, 19), 0);
    platform::set_utc_offset_override(std::nullopt);
    return epoch ? std::optional<std::int64_t>(*epoch) : std::nullopt;
}

// Local times follow the system's time-zone rules, never a C runtime's own
// reading of TZ. Here TZ names a zone the way Unix-like tool sets do: POSIX
// reads it as that zone. On Windows the system zone decides and a C runtime
// that read TZ itself would show UTC: the check needs a machine whose system
// zone is that zone, which scripts/test-windows.sh arranges for Wine by
// starting it with this TZ.
TEST_F(WyxCliTest, LocalTimesFollowTheZoneThatTzNames) {
    if (platform::os_family() == platform::OsFamily::windows &&
        platform::get_env("TZ") != "America/Los_Angeles") {
        GTEST_SKIP() << "needs Wine started with TZ=America/Los_Angeles";
    }
    // Set in this process for the rest of the test; each wyx started from here on inherits it. The
    // two dates that follow lie on either side of the change to summer time, so one fixed offset
    // could not satisfy both.
    test::ScopedEnv tz("TZ", "America/Los_Angeles");
    // Both moments are past by now: planted as asked.
    const Outcome winter = run({"pulse", "pacific", "2026-12-16 23:00", "standup", "--allow-past"});
    ASSERT_EQ(winter.status, 0) << winter.err;
    EXPECT_EQ(winter.out, "1797490800\n");  // 2026-12-17 07:00 UTC
    const Outcome summer =
        run({"pulse", "pacific", "2026-07-01 12:00:00", "standup", "--allow-past"});
    ASSERT_EQ(summer.status, 0) << summer.err;
    EXPECT_EQ(summer.out, "1782932400\n");  // 19:00 UTC

    // The session record's stamp and the pulse trigger's are the present
    // Pacific time with its label.
    const std::int64_t before = now_secs();
    // With --pulse-after 0 the listener prints its trigger and ends by itself, so run() can be
    // used in place of a listener that has to be stopped. The clock readings around it give the
    // range in which both stamps must fall.
    const Outcome listened = run({"poll", "pacific", "listen", "--force", "--pulse-after", "0"});
    const std::int64_t after = now_secs();
    ASSERT_EQ(listened.status, 0) << listened.err;
    const auto record =
        nlohmann::json::parse(test::read_text(info_json_path("pacific")), nullptr, false);
    ASSERT_TRUE(record.is_object() && record["started"].is_string()) << record.dump();
    const std::string prefix = "PULSE_TRIGGER (";
    ASSERT_TRUE(listened.out.starts_with(prefix) && listened.out.ends_with(")\n")) << listened.out;
    // Cuts the stamp out of "PULSE_TRIGGER (stamp)" and a line feed. The prefix has 15 characters
    // and the tail 2, so an output of 40 characters leaves 23, the length that pacific_stamp_epoch
    // requires. The starts_with and ends_with check above keeps the subtraction from going below
    // zero.
    const std::string trigger =
        listened.out.substr(prefix.size(), listened.out.size() - prefix.size() - 2);
    for (const std::string& stamp : {record["started"].get<std::string>(), trigger}) {
        const auto epoch = pacific_stamp_epoch(stamp);
        ASSERT_TRUE(epoch.has_value()) << stamp;
        // The stamps and now_secs() are both in whole seconds, so the limits include both ends. A
        // stamp in the wrong zone would be off by hours and fail one of the two.
        EXPECT_GE(*epoch, before) << stamp;
        EXPECT_LE(*epoch, after) << stamp;
    }
}

// An id that begins with a dot, but names none of the home's own files, has
// a perch and a spool like any other.
TEST_F(WyxCliTest, AnIdThatBeginsWithADotIsServed) {
    // A name such as ".registry" is refused because it belongs to the home itself. This one only
    // shares the leading dot, so it must get a directory and a queue in the ordinary way.
    const Outcome sent = run({"send", ".bot", "hello", "--from", "tester"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto rows = peek_json(".bot");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["body"], "hello");
    std::error_code ignored;
    EXPECT_TRUE(fs::is_directory(perch_dir(".bot"), ignored));
}

TEST_F(WyxCliTest, SendWithoutListenerLandsInTheSpool) {
    const Outcome sent = run({"send", "lonely", "hello", "spooled", "world", "--from", "tester"});
    ASSERT_EQ(sent.status, 0) << sent.err;

    const auto rows = peek_json("lonely");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const auto& row = rows[0];
    // The keys are collected in printed order, so this fixes the names as well as their sequence
    // in the JSON that other programs read.
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_id", "body", "created_at"}));
    EXPECT_EQ(row["from_id"], "tester");
    // The words of the message arrive as separate arguments and are joined with one space each, so
    // a message needs no quoting in the shell.
    EXPECT_EQ(row["body"], "hello spooled world");
    EXPECT_TRUE(row["id"].is_number_integer());
    EXPECT_TRUE(row["created_at"].is_number_integer());

    const Outcome table = run({"peek", "lonely"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(contains(table.out, "tester")) << table.out;
    EXPECT_TRUE(contains(table.out, "hello spooled world")) << table.out;
    // Peeking does not take: the row is still there.
    EXPECT_EQ(peek_json("lonely").size(), 1u);
}

TEST_F(WyxCliTest, StopWithoutPerchFails) {
    const Outcome result = run({"stop", "nobody-here"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "wyx: ")) << result.err;
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(home_.home(), ignored)) << "a stop for nobody made the home";
    // A `.stop` left for an id without a listener would end the next listener started under that
    // name, so a failed stop must not write one.
    EXPECT_FALSE(fs::exists(stop_path("nobody-here"), ignored));
}

// A home whose parent others may write to (they could rename it away and
// put one of theirs in its place) is refused by every command that uses
// it, listener included, before anything is written.
TEST_F(WyxCliTest, AHomeOthersCouldReplaceIsRefusedByEveryCommand) {
    if (!std::string_view(platform::executable_suffix()).empty()) {
        GTEST_SKIP() << "directory modes are POSIX's";
    }
    const fs::path open = home_.root() / "open";
    const fs::path home = open / "vqs";
    fs::create_directories(home);
    // The home itself keeps its ordinary mode; only its parent is opened. The refusal must
    // therefore come from checking the path above the home and not just the home.
    fs::permissions(open, fs::perms::all);
    test::ScopedEnv env("VQS_HOME", path_to_utf8(home));
    // The message names the directory that is open, the parent, and not the home below it, so that
    // the user knows which one to change.
    const std::string refusal =
        "The path to the vqs home is open to other users: " + path_to_utf8(open) +
        " may be written by group or others";
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"poll", "r1", "listen"}, 70},
        {{"send", "r1", "hello"}, 70},
        {{"pulse", "r1", "+60", "m"}, 70},
        {{"peek", "r1"}, 70},
        {{"agents"}, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome result = run(c.args);
        // All five cases expect 70, the status the listener also ends with when its output is
        // lost. It sets a home that cannot be used apart from 1, the status of a single operation
        // that failed.
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.err, refusal)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The home was created empty by the test. If it is still empty, the check came before the
    // first write in all of the commands.
    EXPECT_TRUE(fs::is_empty(home));
}

// Commands that could not do their work say so and exit 1 (or 2 for a
// refused text), leaving nothing behind.
TEST_F(WyxCliTest, CommandsThatDidNothingSaySoWithTheirStatus) {
    // One failing situation: arrange prepares the home, then wyx runs with args. The message is a
    // part of standard error that must name what was not done, so a status alone is not enough.
    struct Case {
        const char* name;
        std::function<void()> arrange;  // runs in the test, before wyx starts
        std::vector<std::string> args;
        int status;
        std::string message;
        bool posix_only = false;  // bytes that cannot cross a Windows command line
    };
    // A directory with something in it can be neither opened as a file nor replaced by renaming a
    // file onto it. It makes the write fail even for the superuser, for whom taking away
    // permissions would change nothing.
    const auto block = [](const fs::path& path) {
        fs::create_directories(path / "inner");  // a non-empty directory in a file's place
    };
    const fs::path not_a_home = home_.root() / "plain-file";
    test::write_text(not_a_home, "");
    // Two rows block different steps of writing a pulse file: p1 blocks the file itself, p2 the
    // temporary one beside it. The s1 row puts a plain file where the recipient's directory
    // belongs. In the last row the id is one byte too long.
    const std::vector<Case> cases = {
        {"pulse path is a directory",
         [&] { block(pulse_dir() / "p1.json"); },
         {"pulse", "p1", "+60", "m"},
         1,
         "wyx: alarm for \"p1\" not planted: "},
        {"temporary sibling cannot be created",
         [&] { block(pulse_dir() / "p2.json.tmp"); },
         {"pulse", "p2", "+60", "m"},
         1,
         "wyx: alarm for \"p2\" not planted: "},
        {"home cannot be created",
         [] {},
         {"pulse", "p3", "+60", "m"},
         70,
         "wyx: alarm for \"p3\" not planted: Failed to create VQS_HOME directory"},
        {"recipient's spool cannot be written",
         [&] { test::write_text(wyxery_dir() / "s1", "not a perch"); },
         {"send", "s1", "hello"},
         1,
         "wyx: message to \"s1\" not delivered: "},
        {"text that is not UTF-8",
         [] {},
         {"send", "s2", "caf\xE9"},
         2,
         "wyx: the message text is not valid UTF-8",
         true},
        {"perch without a listener",
         [&] { fs::create_directories(perch_dir("t1")); },
         {"stop", "t1"},
         1,
         "wyx: no live listener for \"t1\""},
        {"id that names the registry",
         [] {},
         {"send", ".registry", "x"},
         2,
         "wyx: invalid listener id \".registry\": must not begin with \".registry\""},
        {"id too long for its file names",
         [] {},
         {"pulse", std::string(cli::k_max_listener_id_bytes + 1, 'x'), "+1", "m"},
         2,
         "bytes (its file names must fit 255 bytes)"},
    };
    const bool posix = std::string_view(platform::executable_suffix()).empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posix_only && !posix) continue;
        // arrange runs before VQS_HOME is redirected, so the paths it uses are those of the
        // ordinary test home. The override lives in an optional inside the loop, so it ends with
        // its row and the next row is back in the test home.
        c.arrange();
        std::optional<test::ScopedEnv> home;
        if (std::string_view(c.name) == "home cannot be created") {
            // The home is placed below a plain file, where no directory can be created, whatever
            // the rights of the user.
            home.emplace("VQS_HOME", path_to_utf8(not_a_home / "vqs"));
        }
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    std::error_code ignored;
    // Looked at after all rows have run: the failed stop left no `.stop`, the text that was not
    // UTF-8 was not queued in any form, and the reserved name got no spool.
    EXPECT_FALSE(fs::exists(stop_path("t1"), ignored)) << "no .stop for a later listener";
    EXPECT_TRUE(peek_json("s2").empty()) << "nothing was sent";
    EXPECT_FALSE(fs::exists(wyxery_dir() / ".registry" / "spool.db", ignored));
}

// A stop for a listener that has ended leaves no `.stop` to end the next one.
TEST_F(WyxCliTest, StopAfterTheListenerEndedLeavesNothingForTheNextOne) {
    const std::string id = "ended";
    {
        // The inner block ends the listener by force and then drops the handle. Killed like this,
        // it has no chance to tidy up, so its files stay behind as after a crash.
        auto listener = start_listener(id);
        ASSERT_TRUE(listener);
        listener->child.terminate();
    }
    const Outcome stopped = run({"stop", id});
    // Status 1 although the listener's files are still there: the stop has to notice that the
    // process is gone and must not go by the files alone.
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(stop_path(id), ignored));

    fs::remove(idle_ready_path(id), ignored);  // left by the ended listener
    // Queued now, printed at start-up: the session record then names no pid
    // while the agent works, and the listener still gets its `.stop`.
    ASSERT_EQ(run({"send", id, "work", "--from", "tester"}).status, 0);
    // --force lets the new listener take over an id whose last holder did not sign off. The queued
    // message is printed during start-up, which moves the session to the busy state that is
    // checked next.
    auto next = start_listener(id, /*force=*/true);
    ASSERT_TRUE(next);
    ASSERT_TRUE(test::wait_until([&] { return contains(next->stdout_text(), ">work</EVENT>"); },
                                 k_listener_bound));
    // Makes sure that the stop below really meets a busy session. Without this check the test
    // could pass while the listener was idle and never reach the case it is about.
    EXPECT_TRUE(contains(test::read_text(perch_dir(id) / "info.json"), "BUSY"));
    const Outcome live_stop = run({"stop", id});
    EXPECT_EQ(live_stop.status, 0) << live_stop.err;
    EXPECT_EQ(next->child.wait_for(k_listener_bound), 0);
}

// Started without standard input, output and error: the descriptors opened
// later (the console-stop pipe, sockets, databases) must not take their
// numbers, or the listener's own output would stop it.
TEST_F(WyxCliTest, ListenerWithoutStandardStreamsKeepsServing) {
    const std::string id = "streamless";
    // start_listener() cannot be used here, because it sends both outputs to files. Closed streams
    // need options of their own, and the start-up wait is therefore repeated below.
    platform::ChildOptions options;
    options.stdin_setup = platform::StreamSetup::closed;
    options.stdout_setup = platform::StreamSetup::closed;
    options.stderr_setup = platform::StreamSetup::closed;
    options.working_directory = home_.root();
    auto child = platform::ChildProcess::start(
        fs::path(VQS_WYX_EXE), {"poll", id, "listen", "--interval-ms", "100"}, options);
    ASSERT_OK(child);
    ASSERT_TRUE(test::wait_until([&] {
        std::error_code ignored;
        return fs::exists(idle_ready_path(id), ignored);
    }));
    for (const char* text : {"first", "second"}) {
        const Outcome sent = run({"send", id, text});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }
    // Nothing can reach a missing stream: what the listener would have
    // printed is queued, and a send succeeds only once it is.
    const auto rows = peek_json(id);
    // Both texts must be present and in sending order. One of them missing would mean that a send
    // reported success for a message that was neither printed nor kept.
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["body"], "first");
    EXPECT_EQ(rows[1]["body"], "second");
    // Gives the listener two more seconds, about twenty intervals, in which output written to a
    // wrong descriptor would end it. Having no status means that it is still running; the stop
    // that follows then shows that it also still reacts.
    EXPECT_FALSE(child->wait_for(std::chrono::seconds(2)).has_value()) << "the listener stopped";
    const Outcome stopped = run({"stop", id});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(child->wait_for(k_listener_bound), 0);
}

// The reader of the listener's output went away: the message the listener
// could not print is kept in the spool before `wyx send` hears success, and
// the listener ends with its unrecoverable-error status.
TEST_F(WyxCliTest, ListenerWhoseReaderWentAwayKeepsWhatItCouldNotPrint) {
    const std::string id = "readerless";
    platform::ChildOptions options;
    // Unlike a closed stream, this one exists, and writing to it fails because nobody reads the
    // other end. The listener learns of the loss only when it prints the message.
    options.stdout_setup = platform::StreamSetup::broken_pipe;
    options.working_directory = home_.root();
    auto child = platform::ChildProcess::start(
        fs::path(VQS_WYX_EXE), {"poll", id, "listen", "--interval-ms", "100"}, options);
    ASSERT_OK(child);
    ASSERT_TRUE(test::wait_until([&] {
        std::error_code ignored;
        return fs::exists(idle_ready_path(id), ignored);
    }));
    const Outcome sent = run({"send", id, "unread"});
    EXPECT_EQ(child->wait_for(k_listener_bound), 70);
    const auto rows = peek_json(id);
    // The send races with the end of the listener, so its own success is not required. What is
    // required is the link between the two: if it reported success, exactly one row must hold the
    // text.
    if (sent.status == 0) {
        ASSERT_EQ(rows.size(), 1u) << "a send that succeeded is kept: " << rows.dump();
        EXPECT_EQ(rows[0]["body"], "unread");
    }
}

TEST_F(WyxCliTest, ListenerDeliversAlarmsAndMessagesAndStopsOnRequest) {
    const std::string id = "driven";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(contains(listener->stderr_text(), "READY:" + id + " (" + k_version_text + ")"))
        << listener->stderr_text();

    const Outcome agents = run({"agents", "--json"});
    ASSERT_EQ(agents.status, 0) << agents.err;
    const auto rows = nlohmann::json::parse(agents.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << agents.out;
    EXPECT_EQ(rows[0]["id"], id);
    // The registered pid must be that of the started process itself, since stop and the duplicate
    // check find a listener through it.
    EXPECT_EQ(rows[0]["pid"], listener->child.pid());
    EXPECT_EQ(rows[0]["alive"], true);

    // An alarm due now becomes an alarm EVENT line.
    ASSERT_EQ(run({"pulse", id, "+0", "wake up"}).status, 0);
    // The line is matched in two parts, before and after the time stamp, because the stamp is not
    // known here. Both are looked for in one reading of the file.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const std::string out = listener->stdout_text();
            return contains(out, "<EVENT type=\"alarm\" target-time=\"") &&
                   contains(out, "\">wake up</EVENT>\n");
        },
        k_listener_bound))
        << listener->stdout_text();

    // A message sent while idle is printed at once.
    ASSERT_EQ(run({"send", id, "hello", "listener", "--from", "tester"}).status, 0);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return contains(listener->stdout_text(),
                            "<EVENT type=\"msg\" from=\"tester\">hello listener</EVENT>\n");
        },
        k_listener_bound))
        << listener->stdout_text();

    // Busy: the delivery above sets `.idle-ready` again after its last line,
    // so wait for that before taking it away.
    ASSERT_TRUE(test::wait_until([&] { return is_idle_ready(id); }, k_listener_bound));
    clear_idle_ready(id);
    ASSERT_EQ(run({"send", id, "while", "busy", "--from", "tester"}).status, 0);
    bool queued = false;
    // Up to 50 looks with a pause of 100 ms after each failed one, so at least five seconds before
    // giving up. The loop ends at the first look that finds the row with the right sender.
    for (int attempt = 0; attempt < 50 && !queued; ++attempt) {
        for (const auto& row : peek_json(id)) {
            queued = queued || (row["body"] == "while busy" && row["from_id"] == "tester");
        }
        if (!queued) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(queued) << "the message sent while busy is not in the spool";
    // Read after the row has been seen in the spool, so the message has certainly arrived. Its
    // absence here then means that it was held back and not that it was late.
    EXPECT_FALSE(contains(listener->stdout_text(), "while busy"));

    // Idle again: the queued message is printed.
    set_idle_ready(id);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return contains(listener->stdout_text(),
                            "<EVENT type=\"msg\" from=\"tester\">while busy</EVENT>\n");
        },
        k_listener_bound))
        << listener->stdout_text();

    const Outcome stopped = run({"stop", id});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
    EXPECT_TRUE(contains(listener->stderr_text(), "TERMINATED:" + id)) << listener->stderr_text();
    std::error_code ignored;
    // The ending listener has to take `.stop` away with it, or the next listener of this id would
    // find it and end as well.
    EXPECT_FALSE(fs::exists(stop_path(id), ignored));
}

TEST_F(WyxCliTest, RemovingReadyStopsTheListenerWithZero) {
    const std::string id = "unready";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    std::error_code error;
    // Removing `ready` is a second way to end a listener, without wyx stop. The result is the same
    // as for a stop: status 0 and a TERMINATED line.
    ASSERT_TRUE(fs::remove(ready_path(id), error)) << error.message();
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
    EXPECT_TRUE(contains(listener->stderr_text(), "TERMINATED:" + id)) << listener->stderr_text();
}

TEST_F(WyxCliTest, InterruptStopsTheListenerWithZero) {
    const std::string id = "interrupted";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    const Status sent = listener->child.interrupt();
    // Only the kind that stands for "not possible on this system" skips the test. Any other error
    // falls through to ASSERT_OK and counts as a failure.
    if (!sent && sent.error().kind == ErrorKind::other) {
        GTEST_SKIP() << "this system cannot interrupt another process: " << sent.error().message;
    }
    ASSERT_OK(sent);
    EXPECT_EQ(test::wait_after_interrupt(listener->child, k_listener_bound), 0);
    EXPECT_TRUE(contains(listener->stderr_text(), "TERMINATED:" + id)) << listener->stderr_text();
}

TEST_F(WyxCliTest, SecondListenerWithoutForceIsRefusedAsDuplicate) {
    const std::string id = "twice";
    auto first = start_listener(id);
    ASSERT_TRUE(first);

    const Outcome second = run({"poll", id, "listen", "--live"});
    EXPECT_EQ(second.status, 1);
    // The refusal names the pid of the listener that holds the id. It is compared with the real
    // one, so a stale or foreign number would be noticed.
    EXPECT_TRUE(contains(second.err, "DUPLICATE:" + id + " already has an active listener (pid " +
                                         std::to_string(first->child.pid()) + ")"))
        << second.err;

    // The first listener is untouched and still serving.
    EXPECT_FALSE(first->child.wait_for(0ms).has_value());
    std::error_code error;
    EXPECT_TRUE(fs::exists(ready_path(id), error));
    ASSERT_TRUE(fs::remove(ready_path(id), error)) << error.message();
    EXPECT_EQ(first->child.wait_for(k_listener_bound), 0);
}

// ---------------------------------------------------------------------------
// History and planted alarms

// A spool with rows at known times: three delivered, one still pending.
void write_history(const std::string& id) {
    // Rows are inserted directly, since times like 1000 and 2000 cannot be produced by sending. In
    // a new table they get the ids 1 to 4 in this order, which the log test relies on when it
    // expects id 4 for "third". The last row has an empty sender.
    auto db = open_spool(id, wyxery_dir());
    ASSERT_OK(db);
    ASSERT_OK(db->exec(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
        "('ann', 'first', 1000, 1), ('bob', 'second', 2000, 1), ('cy', 'pending', 2500, 0), "
        "('', 'third', 3000, 1)"));
}

TEST_F(WyxCliTest, LogListsTheDeliveredHistoryOldestFirst) {
    const std::string id = "historian";
    write_history(id);
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> bodies;
    };
    // --since includes its own second: 2000 keeps "second", 2001 drops it. --limit takes the
    // newest rows but still lists them oldest first, so 2 gives "second", "third". With both
    // options the limit applies to what --since left over. "+0" means now, and all rows are far
    // older, so the list is empty.
    const Case cases[] = {
        {{}, {"first", "second", "third"}},
        {{"--since", "2000"}, {"second", "third"}},
        {{"--since", "2001"}, {"third"}},
        {{"--limit", "2"}, {"second", "third"}},
        {{"--limit", "10"}, {"first", "second", "third"}},
        {{"--since", "1000", "--limit", "1"}, {"third"}},
        {{"--since", "+0"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"log", id, "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome result = run(args);
        ASSERT_EQ(result.status, 0) << describe(args) << result.err;
        const auto rows = nlohmann::ordered_json::parse(result.out, nullptr, false);
        ASSERT_TRUE(rows.is_array()) << result.out;
        std::vector<std::string> bodies;
        for (const auto& row : rows) bodies.push_back(row["body"]);
        EXPECT_EQ(bodies, c.bodies) << describe(args);
    }

    const Outcome json = run({"log", id, "--json", "--limit", "1"});
    const auto row = nlohmann::ordered_json::parse(json.out, nullptr, false).at(0);
    // The whole object is compared as text, which fixes the order of its keys and shows that an
    // unknown sender is printed as an empty string rather than left out.
    EXPECT_EQ(row.dump(), R"({"id":4,"from_id":"","body":"third","created_at":3000})");

    const Outcome table = run({"log", id, "--since", "1500"});
    EXPECT_EQ(table.status, 0) << table.err;
    // The exact table: columns are as wide as their longest entry, the row without a sender keeps
    // its place through blanks, and the pending row with id 3 is missing because it was not
    // delivered.
    EXPECT_EQ(table.out,
              "ID  FROM  CREATED_AT  BODY\n"
              "2   bob   2000        second\n"
              "4         3000        third\n");
    // Listing takes nothing: the pending row is still pending.
    EXPECT_EQ(peek_json(id).size(), 1u);

    // A spool with nothing delivered yet.
    ASSERT_OK(open_spool("newcomer", wyxery_dir()));
    const Outcome empty = run({"log", "newcomer"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "no delivered messages for \"newcomer\"\n");
}

// Reading the history of an id nobody served says so and leaves no trace,
// also while it waits to follow it.
TEST_F(WyxCliTest, LogOfAnUnknownIdCreatesNothing) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"log", "ghost"}, ""},
        {{"log", "ghost", "--json"}, "[]\n"},
        {{"log", "ghost", "--since", "-1h", "--limit", "3"}, ""},
    };
    // An unknown id is not an error for reading: status 0, an empty list in the form that was
    // asked for, and the explanation on standard error, where it does not disturb a program that
    // parses the output.
    for (const auto& c : cases) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, 0) << describe(c.args) << result.err;
        EXPECT_EQ(result.out, c.out) << describe(c.args);
        EXPECT_TRUE(contains(result.err, "no spool for \"ghost\"")) << result.err;
    }
    // -f does not end by itself, so start() is used and not run(). The wait for the message makes
    // sure that the follower has reached its waiting state before it is interrupted.
    auto follower = start({"log", "ghost", "-f"});
    ASSERT_TRUE(follower);
    EXPECT_TRUE(test::wait_until(
        [&] { return contains(follower->stderr_text(), "waiting for its first message"); },
        k_listener_bound))
        << follower->stderr_text();
    if (follower->child.interrupt()) {
        EXPECT_EQ(follower->child.wait_for(k_listener_bound), 0);
    } else {
        follower->child.terminate();  // no console interrupt between processes here
    }
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(home_.home(), ignored)) << "reading the log created the home";
}

// --since counts back from now: -1h and -3600 are the same hour ago.
TEST_F(WyxCliTest, LogSinceReadsTimesAgo) {
    const std::string id = "recent";
    // The cut of one hour lies far from both rows: one is 3600 seconds older, the other 3540
    // seconds younger. The seconds that pass while the commands run cannot change the result.
    const std::int64_t now = now_secs();
    {
        auto db = open_spool(id, wyxery_dir());
        ASSERT_OK(db);
        ASSERT_OK(
            db->exec("INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                     "('a', 'two hours ago', " +
                     std::to_string(now - 7200) + ", 1), ('a', 'a minute ago', " +
                     std::to_string(now - 60) + ", 1)"));
    }
    // The value starts with a minus, so the parser could take it for an option. It is given as a
    // separate argument twice and once joined with an equals sign, and all three must mean 3600
    // seconds ago.
    for (const std::vector<std::string>& since :
         {std::vector<std::string>{"--since", "-1h"}, {"--since", "-3600"}, {"--since=-60m"}}) {
        std::vector<std::string> args = {"log", id, "--json"};
        args.insert(args.end(), since.begin(), since.end());
        const Outcome result = run(args);
        ASSERT_EQ(result.status, 0) << describe(args) << result.err;
        const auto rows = nlohmann::ordered_json::parse(result.out, nullptr, false);
        ASSERT_TRUE(rows.is_array() && rows.size() == 1) << describe(args) << result.out;
        EXPECT_EQ(rows[0]["body"], "a minute ago");
    }
    const Outcome day = run({"log", id, "--json", "--since", "-1d"});
    EXPECT_EQ(nlohmann::ordered_json::parse(day.out, nullptr, false).size(), 2u) << day.out;
}

// Every delivery is in the log, the messages printed at once to an idle
// agent and its alarms included; -f prints the newest and then each new
// delivery once, until it is interrupted.
TEST_F(WyxCliTest, LogHasEveryDeliveryAndFollowsNewOnes) {
    const std::string id = "chronicler";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    // Looks for the text up to the closing tag and line feed, so a line that is only partly
    // written does not count yet.
    const auto printed = [&](const std::string& body) {
        return test::wait_until(
            [&] { return contains(listener->stdout_text(), ">" + body + "</EVENT>\n"); },
            k_listener_bound);
    };
    const auto logged = [&] {
        const Outcome result = run({"log", id, "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto rows = nlohmann::ordered_json::parse(result.out, nullptr, false);
        return rows.is_array() ? rows : nlohmann::ordered_json::array();
    };
    ASSERT_EQ(run({"send", id, "review", "done", "--from", "tester"}).status, 0);
    ASSERT_TRUE(printed("review done")) << listener->stdout_text();
    ASSERT_EQ(run({"pulse", id, "+0", "wake up"}).status, 0);
    ASSERT_TRUE(printed("wake up")) << listener->stdout_text();
    nlohmann::ordered_json rows;
    // The log is polled rather than read once, so the test does not depend on a row being there
    // the moment its line is printed.
    EXPECT_TRUE(test::wait_until(
        [&] {
            rows = logged();
            return rows.size() >= 2;
        },
        k_listener_bound))
        << rows.dump();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["from_id"], "tester");
    EXPECT_EQ(rows[0]["body"], "review done");
    // An alarm is logged with the listener's own id as sender, and its body carries the time in
    // front of the message. The exact time is not known here, so only the two ends are compared;
    // the full text is kept for the follower check below.
    EXPECT_EQ(rows[1]["from_id"], id);
    const std::string alarm = rows[1]["body"];
    EXPECT_TRUE(alarm.starts_with("TIMED PULSE (") && alarm.ends_with("): wake up")) << alarm;

    auto follower = start({"log", id, "-f", "--json", "--limit", "1"});
    ASSERT_TRUE(follower);
    // With -f the JSON comes as one object on each line instead of an array, so each line is
    // parsed alone. A line that is not an object stays in the list with a mark, which makes the
    // later comparison fail and shows the text.
    const auto followed = [&] {
        std::vector<std::string> bodies;
        std::istringstream lines(follower->stdout_text());
        for (std::string line; std::getline(lines, line);) {
            const auto row = nlohmann::ordered_json::parse(line, nullptr, false);
            bodies.push_back(row.is_object() ? row.value("body", "") : "(not an object) " + line);
        }
        return bodies;
    };
    const auto follows = [&](std::size_t n) {
        return test::wait_until([&] { return followed().size() >= n; }, k_listener_bound);
    };
    // The follower must have printed its starting row before anything new is sent. Otherwise a
    // slow start could make "live one" the newest row, and --limit 1 would begin with that instead
    // of the alarm.
    ASSERT_TRUE(follows(1)) << follower->stderr_text();
    ASSERT_EQ(run({"send", id, "live", "one", "--from", "tester"}).status, 0);
    ASSERT_TRUE(printed("live one"));
    EXPECT_TRUE(follows(2)) << follower->stdout_text();

    // Queued while the agent is busy, printed once it is idle again.
    ASSERT_TRUE(test::wait_until([&] { return is_idle_ready(id); }, k_listener_bound));
    clear_idle_ready(id);
    ASSERT_EQ(run({"send", id, "queued", "one", "--from", "tester"}).status, 0);
    // Waits until the message is in the queue before the agent is made idle. It is then delivered
    // from the spool, the path that differs from the direct printing of "live one".
    ASSERT_TRUE(test::wait_until([&] { return peek_json(id).size() == 1; }, k_listener_bound));
    set_idle_ready(id);
    ASSERT_TRUE(printed("queued one"));
    EXPECT_TRUE(follows(3)) << follower->stdout_text();
    // An exact comparison of the list: it proves the order and also that neither a directly
    // printed nor a queued message was followed twice.
    EXPECT_EQ(followed(), (std::vector<std::string>{alarm, "live one", "queued one"}));

    if (follower->child.interrupt()) {
        EXPECT_EQ(follower->child.wait_for(k_listener_bound), 0) << follower->stderr_text();
    } else {
        follower->child.terminate();  // no console interrupt between processes here
    }
    // Compared again after the follower has ended, so that lines printed on its way out would be
    // noticed as well.
    EXPECT_EQ(followed(), (std::vector<std::string>{alarm, "live one", "queued one"}));
    ASSERT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

TEST_F(WyxCliTest, HeldListsReleasesAndDrops) {
    const std::string id = "holder";
    const std::string long_text(70, 'z');
    // Three frames with a purpose each: one with a reply header, one longer than the listing
    // shows, and one with a line break inside. They are put on hold directly, without a sender
    // process.
    ASSERT_OK(hold_frames(id, wyxery_dir(),
                          {"__REPLY_TO__:bob\nfirst held\n", long_text + "\n", "line\nbreak\n"}));

    const Outcome json = run({"held", id, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto rows = nlohmann::ordered_json::parse(json.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 3) << json.out;
    EXPECT_EQ(rows[0]["from_id"], "bob");
    EXPECT_EQ(rows[0]["start"], "first held");
    // The size is that of the whole frame, header included: 16 characters for the header, 10 for
    // the text and two line feeds make 28.
    EXPECT_EQ(rows[0]["size"], 28);
    EXPECT_TRUE(rows[0]["received_at"].is_number_integer());
    EXPECT_EQ(rows[1]["from_id"], "");
    // Only the start of a text: whoever lists the hold may be the agent.
    EXPECT_EQ(rows[1]["start"], std::string(60, 'z') + "...");
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_id", "received_at", "size", "start"}));

    const Outcome table = run({"held", id});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("ID  FROM  RECEIVED")) << table.out;
    EXPECT_TRUE(contains(table.out, "first held")) << table.out;
    EXPECT_TRUE(contains(table.out, "line\\nbreak")) << table.out;  // escaped, one line
    // The text has 70 letters and 60 of them are shown. A run of 61 would mean that the table does
    // not apply the limit that the JSON form does.
    EXPECT_FALSE(contains(table.out, std::string(61, 'z'))) << table.out;

    // Released to a running listener: each printed once.
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    // The listener has started and the hold is still full. Nothing of it may have been printed,
    // since only a release passes the messages on.
    EXPECT_FALSE(contains(listener->stdout_text(), "held"));
    const Outcome released = run({"held", id, "--release"});
    ASSERT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(released.out, "released 3 held messages of \"holder\" to its spool\n");
    // The wait below looks for the end of the last frame. The three are printed in order, so the
    // earlier ones are in the output by then.
    const std::string first = "<EVENT type=\"msg\" from=\"bob\">first held</EVENT>\n";
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(listener->stdout_text(), "break</EVENT>\n"); }, k_listener_bound))
        << listener->stdout_text();
    // A message sent after them is a barrier: a second printing would show by then.
    ASSERT_TRUE(test::wait_until([&] { return is_idle_ready(id); }, k_listener_bound));
    ASSERT_EQ(run({"send", id, "barrier"}).status, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(listener->stdout_text(), ">barrier</EVENT>\n"); }, k_listener_bound));
    const std::string out = listener->stdout_text();
    // The first and the last place where the text is found are the same, so it does not occur
    // twice. The next check rules out that both are simply "not found".
    EXPECT_EQ(out.find(first), out.rfind(first)) << out;
    EXPECT_NE(out.find(first), std::string::npos) << out;
    EXPECT_EQ(out.find(long_text), out.rfind(long_text)) << out;
    EXPECT_EQ(run({"held", id, "--json"}).out, "[]\n");
    // Releasing an empty hold is no error. It reports zero, so a repeated release does nothing
    // more, and the messages are not queued a second time.
    EXPECT_EQ(run({"held", id, "--release"}).out,
              "released 0 held messages of \"holder\" to its spool\n");

    // Dropped: gone, and never printed.
    ASSERT_OK(hold_frames(id, wyxery_dir(), {"to be dropped\n"}));
    const Outcome dropped = run({"held", id, "--drop"});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    // The wording follows the number: "1 held message" here, "3 held messages" and "0 held
    // messages" above.
    EXPECT_EQ(dropped.out, "dropped 1 held message of \"holder\"\n");
    EXPECT_EQ(run({"held", id}).out, "no held messages for \"holder\"\n");
    // The same barrier as before: a dropped message that had slipped into the spool would have
    // been printed ahead of this one.
    ASSERT_EQ(run({"send", id, "second", "barrier"}).status, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(listener->stdout_text(), ">second barrier</EVENT>\n"); },
        k_listener_bound));
    EXPECT_FALSE(contains(listener->stdout_text(), "to be dropped"));
    EXPECT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

TEST_F(WyxCliTest, AlarmsListsInFileOrderAndCancelTakesOneBack) {
    const std::string id = "planner";
    // A hand-written file with everything the list has to cope with: times that are not in order,
    // an entry that is no alarm, a message with a line break, an extra field, and two alarms in
    // the same second.
    test::write_text(pulse_file_path(id),
                     "[{\"epoch\": 1767225600, \"message\": \"later\"}, \"junk\","
                     " {\"epoch\": 1700000000, \"message\": \"sooner\\nsecond line\"},"
                     " {\"epoch\": 1800000000, \"message\": \"last\", \"purpose\": \"last\"},"
                     " {\"epoch\": 1800000000, \"message\": \"same second\"}]");
    // A handle is the bare epoch while one alarm has that second to itself. Where two share it, as
    // here, the hash of the message is added to tell them apart.
    const std::string last = "1800000000-" + alarm_hash("last");
    const std::string same = "1800000000-" + alarm_hash("same second");

    const Outcome listed = run({"alarms", id, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto rows = nlohmann::ordered_json::parse(listed.out, nullptr, false);
    // Five entries but four rows: the entry that is no alarm is left out and does not use up a
    // number. That is why the fourth entry, "last", is row 3.
    ASSERT_TRUE(rows.is_array() && rows.size() == 4) << listed.out;
    EXPECT_EQ(rows[0].dump(), R"({"n":1,"epoch":1767225600,"local":")" +
                                  format_iso_local(1767225600) +
                                  R"(","message":"later","handle":"1767225600"})");
    EXPECT_EQ(rows[1]["message"], "sooner\nsecond line");
    EXPECT_EQ(rows[2]["n"], 3);
    EXPECT_EQ(rows[2]["handle"], last);
    EXPECT_EQ(rows[3]["handle"], same);

    const Outcome table = run({"alarms", id});
    EXPECT_EQ(table.status, 0) << table.err;
    // The handle column is as wide as the longest handle, 10 digits, a dash and 6 characters, plus
    // two blanks: 19 in all. The bare epoch is therefore followed by nine blanks, and the line
    // break in the message is shown as an escape so that each alarm stays on one line.
    EXPECT_TRUE(contains(table.out, "HANDLE             LOCAL")) << table.out;
    EXPECT_TRUE(contains(table.out, "1700000000         " + format_iso_local(1700000000) +
                                        "  sooner\\nsecond line\n"))
        << table.out;
    EXPECT_TRUE(contains(table.out, same + "  " + format_iso_local(1800000000) + "  same second\n"))
        << table.out;

    const Outcome cancelled = run({"alarms", id, "--cancel", "1700000000"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    // The confirmation gives the long form even though the short one was typed, so it identifies
    // the alarm by its message too.
    EXPECT_TRUE(
        contains(cancelled.out, "cancelled 1700000000-" + alarm_hash("sooner\nsecond line")))
        << cancelled.out;
    const auto left = load_pulse_file(pulse_file_path(id)).records;
    const std::vector<AlarmRecord> expected = {
        {"later", 1767225600}, {"last", 1800000000}, {"same second", 1800000000}};
    EXPECT_EQ(left, expected);
    const std::string file = test::read_text(pulse_file_path(id));
    // Cancelling rewrites the file, and what wyx does not understand has to survive that: the
    // foreign entry and the unknown field are both still there.
    EXPECT_TRUE(contains(file, "\"junk\"")) << file;
    EXPECT_TRUE(contains(file, "\"purpose\": \"last\"")) << file;

    // Names nothing, or names two: refused, and the file is not touched.
    for (const std::string handle : {"1700000000", "3", "1800000000", "1800000000-000000"}) {
        const Outcome refused = run({"alarms", id, "--cancel", handle});
        EXPECT_EQ(refused.status, 1) << handle;
        EXPECT_TRUE(contains(refused.err, "wyx: cannot cancel alarm " + handle + " of \"planner\""))
            << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(test::read_text(pulse_file_path(id)), file);
    }
    // An ambiguous epoch is answered with both full handles in file order, so the user can copy
    // the right one into the next command.
    EXPECT_TRUE(contains(run({"alarms", id, "--cancel", "1800000000"}).err, last + ", " + same));

    const Outcome full = run({"alarms", id, "--cancel", same});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(load_pulse_file(pulse_file_path(id)).records,
              (std::vector<AlarmRecord>{{"later", 1767225600}, {"last", 1800000000}}));

    const Outcome none = run({"alarms", "nobody"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "wyx: \"nobody\" is not known here")) << none.err;
    EXPECT_EQ(run({"alarms", "nobody", "--json"}).out, "[]\n");
}

// A pulse file that does not parse: every command says where and exits 1,
// the file stays byte for byte; `pulse --force` keeps its bytes aside and
// plants into a new list.
TEST_F(WyxCliTest, APulseFileThatDoesNotParseIsReportedAndNeverOverwritten) {
    const std::string alarm = "{\"epoch\": 1767225600, \"message\": \"kept\"}";
    struct Case {
        const char* name;
        std::string content;
        const char* where;
    };
    const Case cases[] = {
        {"trailing comma", "[\n  " + alarm + ",\n]", "line 3, column 1"},
        {"NUL", "[" + alarm + std::string(1, '\0') + "]", "line 1, column 42"},
        {"invalid UTF-8", "[" + alarm + ", \"\xFF\"]", "line 1, column 45"},
        {"deep nesting", "[" + std::string(100000, '[') + std::string(100000, ']') + "]",
         "line 1, column 129"},
        {"truncated", "[\n  " + alarm + ",\n  {\"ep", "line 3, column 7"},
    };
    const std::string id = "damaged";
    const fs::path path = pulse_file_path(id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(path, c.content);
        for (const std::vector<std::string>& command : {std::vector<std::string>{"alarms", id},
                                                        {"alarms", id, "--json"},
                                                        {"alarms", id, "--cancel", "1767225600"},
                                                        {"pulse", id, "+60", "new"}}) {
            const Outcome result = run(command);
            EXPECT_EQ(result.status, 1) << describe(command);
            EXPECT_EQ(result.out, "") << describe(command);
            EXPECT_TRUE(contains(result.err, path_to_utf8(path) + " does not parse at " + c.where))
                << describe(command) << result.err;
            // Compared after each command, those that would write included: neither --cancel nor a
            // plain pulse may replace a file that they could not read.
            EXPECT_EQ(test::read_text(path), c.content) << describe(command);
        }

        // An absolute time is used so that the printed epoch and the stored record can be compared
        // exactly.
        const std::int64_t due = now_secs() + 3600;
        const Outcome forced = run({"pulse", id, std::to_string(due), "new", "--force"});
        ASSERT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(forced.out, std::to_string(due) + "\n");
        const std::string marker = "its bytes are kept in ";
        const auto at = forced.err.find(marker);
        ASSERT_NE(at, std::string::npos) << forced.err;
        // Takes the path from the end of the marker to the end of that line. The length is the
        // position of the line feed minus the start of the marker minus the marker's own length.
        const std::string kept =
            forced.err.substr(at + marker.size(), forced.err.find('\n', at) - at - marker.size());
        EXPECT_TRUE(contains(kept, "damaged.json.damaged-")) << kept;
        EXPECT_EQ(test::read_text(path_from_utf8(kept)), c.content);
        // The new list holds just the new alarm. The readable alarm of the damaged file is not
        // carried over; it is found in the file that was set aside.
        EXPECT_EQ(load_pulse_file(path).records, (std::vector<AlarmRecord>{{"new", due}}));
    }
}

// Two alarms due in the same second; the first is cancelled while the
// listener holds both in its cache. The second fires; the first never does.
TEST_F(WyxCliTest, ACancelledAlarmNeverFires) {
    const std::string id = "canceller";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    // Six seconds have to be enough for the five commands that follow to finish before the alarms
    // are due. On a very slow machine the first alarm could otherwise fire before it is cancelled.
    const std::string due = std::to_string(now_secs() + 6);
    ASSERT_EQ(run({"pulse", id, due, "cancelled one"}).out, due + "\n");
    // The second alarm of that second is printed with its full handle.
    ASSERT_EQ(run({"pulse", id, due, "kept one"}).out, due + "-" + alarm_hash("kept one") + "\n");
    // The bare epoch now names two alarms: refused.
    ASSERT_EQ(run({"alarms", id, "--cancel", due}).status, 1);
    const Outcome cancelled =
        run({"alarms", id, "--cancel", due + "-" + alarm_hash("cancelled one")});
    ASSERT_EQ(cancelled.status, 0) << cancelled.err;
    ASSERT_TRUE(contains(cancelled.out, "cancelled one")) << cancelled.out;

    // The second alarm is due in the same second as the cancelled one. Once its line is out, that
    // second has been dealt with, so the check below that the other text is absent is not made too
    // early.
    EXPECT_TRUE(
        test::wait_until([&] { return contains(listener->stdout_text(), "\">kept one</EVENT>\n"); },
                         k_listener_bound))
        << listener->stdout_text();
    // The line goes out first; the pulse file loses the alarm at the end of
    // that iteration.
    std::string left;
    EXPECT_TRUE(test::wait_until(
        [&] {
            left = run({"alarms", id, "--json"}).out;
            return left == "[]\n";
        },
        k_listener_bound))
        << left;
    EXPECT_FALSE(contains(listener->stdout_text(), "cancelled one")) << listener->stdout_text();
    // The history is checked as well as the output: an alarm that was recorded as delivered
    // without being printed would appear only here.
    const Outcome history = run({"log", id});
    EXPECT_FALSE(contains(history.out, "cancelled one")) << history.out;

    ASSERT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

// What `wyx pulse` printed still names that alarm after an earlier one
// fired: the alarm behind it is not cancelled in its place.
TEST_F(WyxCliTest, AHandleKeepsNamingItsAlarmAfterAnEarlierOneFires) {
    const std::string id = "steady";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    // Three times far apart: the first fires during the test, the other two lie an hour and two
    // hours ahead and cannot.
    const std::int64_t now = now_secs();
    ASSERT_EQ(run({"pulse", id, std::to_string(now + 1), "soon"}).status, 0);
    const Outcome second = run({"pulse", id, std::to_string(now + 3600), "second"});
    ASSERT_EQ(second.status, 0) << second.err;
    // The first line of the output without its line feed. This is what a script would store and
    // use later, so the test takes the handle from there and does not build it.
    const std::string handle = second.out.substr(0, second.out.find('\n'));
    ASSERT_EQ(run({"pulse", id, std::to_string(now + 7200), "third"}).status, 0);

    ASSERT_TRUE(test::wait_until(
        [&] { return contains(listener->stdout_text(), "\">soon</EVENT>\n"); }, k_listener_bound))
        << listener->stdout_text();
    // The printed line comes before the change to the file. Without this wait the cancel could run
    // while the fired alarm is still listed, and the shift in positions that the test is about
    // would not have happened yet.
    ASSERT_TRUE(
        test::wait_until([&] { return load_pulse_file(pulse_file_path(id)).records.size() == 2; },
                         k_listener_bound));

    const Outcome cancelled = run({"alarms", id, "--cancel", handle});
    ASSERT_EQ(cancelled.status, 0) << cancelled.err;
    // If the handle were a position in the list, the second place would by now belong to "third"
    // and the wrong alarm would go.
    EXPECT_TRUE(contains(cancelled.out, "  second\n")) << cancelled.out;
    EXPECT_EQ(load_pulse_file(pulse_file_path(id)).records,
              (std::vector<AlarmRecord>{{"third", now + 7200}}));
    // Cancelled once, it names nothing: a second cancel changes nothing.
    EXPECT_EQ(run({"alarms", id, "--cancel", handle}).status, 1);
    EXPECT_EQ(load_pulse_file(pulse_file_path(id)).records.size(), 1u);

    ASSERT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

// ---------------------------------------------------------------------------
// Only the owner gets in

// Every directory below the home 0700 and every file 0600; the names that
// are not are returned.
std::vector<std::string> loose_paths(const fs::path& home) {
    std::vector<std::string> loose;
    const auto check = [&](const fs::path& p) {
        std::error_code ec;
        // symlink_status looks at the entry itself. A link is judged by its own mode and not by
        // that of a file it points to.
        const auto status = fs::symlink_status(p, ec);
        if (ec) return;  // gone meanwhile (SQLite's journal files come and go)
        const auto mode = status.permissions() & fs::perms::all;
        const auto want = fs::is_directory(status) ? fs::perms::owner_all
                                                   : fs::perms::owner_read | fs::perms::owner_write;
        // The comparison is for equality, so a mode that is too narrow is reported as well as one
        // that is too wide. Whatever is not a directory, a socket for example, is expected to be
        // 0600.
        if (mode != want) loose.push_back(path_to_utf8(p));
    };
    // The iterator below yields only what lies inside the home, so the home itself is checked
    // separately.
    check(home);
    std::error_code ec;
    // The forms with an error code are used because files may disappear while a listener is
    // running; the others would throw. An error ends the walk.
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        check(it->path());
    }
    return loose;
}

TEST_F(WyxCliTest, EveryPathUnderTheHomeIsOwnerOnlyUnderAnOpenUmask) {
    if (!std::string_view(platform::executable_suffix()).empty()) {
        GTEST_SKIP() << "modes are POSIX; the Windows home lies in the private profile";
    }
    // Inherited by every wyx started below.
    struct OpenMask {
        // With a mask of 0 the system takes nothing away from the requested modes, so a file
        // opened with a generous mode shows up. The destructor restores the old mask even when an
        // ASSERT leaves the test early.
        std::uint32_t previous = platform::set_creation_mask(0);
        ~OpenMask() { platform::set_creation_mask(previous); }
    } open_mask;

    const std::string id = "modes";
    // A command that is not a listener makes the home and a perch first.
    ASSERT_EQ(run({"send", "absent", "queued", "--from", "tester"}).status, 0);
    ASSERT_EQ(run({"peek", "absent"}).status, 0);
    ASSERT_EQ(run({"pulse", id, "+3600", "later"}).status, 0);
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    ASSERT_EQ(run({"send", id, "hello", "--from", "tester"}).status, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(listener->stdout_text(), ">hello</EVENT>"); }, k_listener_bound));
    ASSERT_EQ(run({"pulse", id, "+0", "now"}).status, 0);
    ASSERT_TRUE(test::wait_until([&] { return contains(listener->stdout_text(), ">now</EVENT>"); },
                                 k_listener_bound));
    // Looked at twice, because the set of files differs: while the listener runs there are also
    // its endpoint and the databases' side files, and afterwards there is what it leaves behind.
    EXPECT_EQ(loose_paths(home_.home()), std::vector<std::string>{}) << "while listening";

    EXPECT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
    EXPECT_EQ(loose_paths(home_.home()), std::vector<std::string>{}) << "after the run";
}

TEST_F(WyxCliTest, ControlCharactersFromOutsideAreEscapedOnTheTerminal) {
    const std::string id = "escapes";
    // The sender carries ESC and BEL, which together would set the title of a terminal window.
    const std::string sender = "ev\x1b]0;owned\x07il";
    // The two bytes c2 9b are the UTF-8 form of U+009B, a single character that terminals may
    // treat like ESC and a bracket. The literal is split after them because a hex escape takes in
    // all hex digits that follow, and the 2 would become part of it.
    const std::string body =
        "red \x1b[31malert\x1b[0m \xc2\x9b"
        "2J";
    // The command line refuses such a sender id; another program on the
    // wire does not, so the rows are queued the way the listener queues them.
    ASSERT_OK(spool_message(id, sender, body, wyxery_dir()));
    ASSERT_OK(spool_message(id, sender, "second", wyxery_dir()));

    const Outcome table = run({"peek", id});
    ASSERT_EQ(table.status, 0) << table.err;
    // Neither form of control character may reach the terminal. The next two checks make sure that
    // they were replaced by visible text and not dropped, so a reader can tell that something was
    // there.
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("\xc2\x9b"), std::string::npos) << table.out;
    EXPECT_TRUE(contains(table.out, "ev\\x1b]0;owned\\x07il")) << table.out;
    EXPECT_TRUE(contains(table.out, "red \\x1b[31malert\\x1b[0m \\x9b2J")) << table.out;

    // --json stays exact and valid.
    const auto rows = peek_json(id);
    ASSERT_EQ(rows.size(), 2u);
    // The escapes belong to the table alone. Parsing the JSON gives back the original bytes, so a
    // program that reads it loses nothing.
    EXPECT_EQ(rows[0]["from_id"], sender);
    EXPECT_EQ(rows[0]["body"], body);

    // The DRAIN line names the senders: escaped too. (Its own colour codes
    // are the only escape sequences left on the line.)
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(test::wait_until([&] { return contains(listener->stderr_text(), "DRAIN:2"); },
                                 k_listener_bound))
        << listener->stderr_text();
    const std::string err = listener->stderr_text();
    EXPECT_TRUE(contains(err, "ev\\x1b]0;owned\\x07il")) << err;
    // A search for ESC alone would find the listener's own colour codes, so the test looks for the
    // start of the title sequence and for BEL, which those codes do not contain.
    EXPECT_FALSE(contains(err, "\x1b]0;")) << err;
    EXPECT_FALSE(contains(err, "\x07")) << err;
    EXPECT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

// ---------------------------------------------------------------------------
// A command line that helps

TEST(SuggestTest, NearestCommandWithinTwoEdits) {
    // A list chosen for the test and not the real one: "stop" is missing, which is why "stopp"
    // finds no match in the table below.
    const std::vector<std::string> names = {"poll", "send", "pulse", "peek", "alarms", "help"};
    const struct {
        const char* typed;
        std::optional<std::string> expected;
    } cases[] = {
        {"sned", "send"},  // two neighbours swapped: one edit
        {"alrams", "alarms"},    {"alarm", "alarms"}, {"pek", "peek"}, {"hlep", "help"},
        {"xyzzy", std::nullopt}, {"s", std::nullopt},  // a single letter is no typo of anything
        {"stopp", std::nullopt},
    };
    for (const auto& c : cases) {
        // The result is an optional, so an expected "no suggestion" is compared in the same way as
        // a name.
        EXPECT_EQ(cli::nearest_name(c.typed, names), c.expected) << c.typed;
    }
    // A swap of neighbours counts as one edit. With single-letter changes alone "sned" would be
    // two away from "send". From the empty text to "abc" it takes three insertions.
    EXPECT_EQ(cli::edit_distance("sned", "send"), 1u);
    EXPECT_EQ(cli::edit_distance("", "abc"), 3u);
}

// Every path below `root`, for "nothing was created" checks.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code error;
    // A missing root gives an empty list instead of an error, so the same comparison works before
    // the home exists.
    if (!fs::exists(root, error)) return paths;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        paths.push_back(path_to_utf8(it->path()));
    }
    // The order in which a directory is read is not specified. Sorting makes two lists comparable,
    // and equal lists mean that no path was added or removed; contents are not compared.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(WyxCliTest, HelpVersionAndUnknownCommandsHelp) {
    // Each row checks the part that matters for it; an empty part matches any output. For a status
    // of 2 the loop also requires that standard output is empty, so a script never takes an error
    // for a result.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_part;
        std::string err_part;
    } cases[] = {
        {{"sned", "bob", "hi"}, 2, "", "wyx: unknown command \"sned\"; did you mean \"send\"?"},
        {{"alrams"}, 2, "", "did you mean \"alarms\"?"},
        {{"xyzzy"}, 2, "", "wyx: unknown command \"xyzzy\"\nRun 'wyx help'"},
        {{"help", "sned"}, 2, "", "did you mean \"send\"?"},
        {{"help"}, 0, "Usage: wyx [OPTIONS] SUBCOMMAND", ""},
        {{"help", "send"}, 0, "Usage: wyx send [OPTIONS] to [text...]", ""},
        {{"help", "alarms"}, 0, "--all", ""},
        {{"-V"}, 0, std::string(k_version_text) + "\n", ""},
        {{}, 2, "", "wyx: a command is required"},
    };
    for (const auto& c : cases) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, c.status) << describe(c.args) << result.err;
        EXPECT_TRUE(contains(result.out, c.out_part)) << describe(c.args) << result.out;
        EXPECT_TRUE(contains(result.err, c.err_part)) << describe(c.args) << result.err;
        if (c.status == 2) {
            EXPECT_EQ(result.out, "") << describe(c.args);
        }
    }
    // No parser tags in any help, and the listener's state flags explained.
    for (const char* command : {"poll", "send", "pulse", "peek", "agents", "stop", "log", "alarms",
                                "held", "help", "completion"}) {
        const std::string help = run({"help", command}).out;
        // Pieces of the command-line parser's own notation, which would appear if an option were
        // declared without a readable name for its value.
        for (const char* tag : {"UINT", "TEXT", "REQUIRED", "Excludes", ":{", "=500", "INT>"}) {
            EXPECT_FALSE(contains(help, tag)) << command << " shows " << tag << ":\n" << help;
        }
        std::size_t start = 0;
        while (start < help.size()) {
            // find gives the largest possible number when no line feed is left; the minimum turns
            // that into the end of the text. The last line is measured too, and the step past the
            // end then finishes the loop. The limit of 80 counts bytes.
            const std::size_t end = std::min(help.find('\n', start), help.size());
            EXPECT_LE(end - start, 80u) << command << ": " << help.substr(start, end - start);
            start = end + 1;
        }
    }
    const std::string poll_help = run({"poll", "--help"}).out;
    EXPECT_TRUE(contains(poll_help, "--interval-ms MS")) << poll_help;
    EXPECT_TRUE(contains(poll_help, "info.json")) << poll_help;
    EXPECT_FALSE(fs::exists(home_.home())) << "help created the home";
}

// peek, alarms and held look without touching: an id the home has never
// seen is named on standard error, nothing is listed, nothing is made,
// neither in a home that does not exist yet nor in one that does.
TEST_F(WyxCliTest, ReadingCommandsCreateNothingForAnUnknownId) {
    const std::vector<std::vector<std::string>> commands = {
        {"peek", "ghost"},
        {"peek", "ghost", "--json"},
        {"alarms", "ghost"},
        {"alarms", "ghost", "--json"},
        {"held", "ghost"},
        {"held", "ghost", "--json"},
        {"held", "ghost", "--release"},
        {"held", "ghost", "--drop"},
    };
    // The same checks run in two situations, so the stage goes into each message. The snapshot is
    // taken at the beginning of each stage, because the home is filled in between.
    const auto check_all = [&](const char* stage) {
        const auto before = tree_of(home_.home());
        for (const auto& command : commands) {
            const Outcome result = run(command);
            EXPECT_EQ(result.status, 0) << stage << ": " << describe(command) << result.err;
            EXPECT_TRUE(contains(result.err, "wyx: \"ghost\" is not known here"))
                << stage << ": " << describe(command) << result.err;
            // The form of an empty answer depends on the request: an empty array for JSON, nothing
            // at all otherwise. In the table --json is the last argument wherever it occurs.
            const bool json = command.back() == "--json";
            EXPECT_EQ(result.out, json ? "[]\n" : "") << stage << ": " << describe(command);
        }
        // Run for its effect on the tree as well: listing the alarms of all ids must not create a
        // directory for them, not even when there is no home.
        const Outcome all = run({"alarms", "--all"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(tree_of(home_.home()), before) << stage << ": something was created";
    };
    check_all("no home yet");
    EXPECT_FALSE(fs::exists(home_.home())) << "a reading command created the home";
    ASSERT_EQ(run({"pulse", "other", "+60", "m"}).status, 0);
    ASSERT_EQ(run({"send", "other", "-q", "hello"}).status, 0);
    check_all("a home in use");
    // A known id with no spool yet still reads as empty, and stays without one.
    ASSERT_EQ(run({"pulse", "timed", "+60", "m"}).status, 0);
    // The pulse file alone makes this id known, so peek prints its ordinary empty text and does
    // not say "not known here". The last check confirms that looking did not give it a directory.
    const Outcome empty = run({"peek", "timed"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "no undelivered messages for \"timed\"\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_FALSE(fs::exists(home_.home() / "wyxery" / "timed"));
}

// For agent@host, `wyx held` shows the messages this home's bridge set aside
// because its server would never take them, puts them back in the outbox
// or drops them: for that address only, and nothing made where there is no
// bridge store.
TEST_F(WyxCliTest, HeldForAnAddressListsReleasesAndDropsWhatTheBridgeSetAside) {
    // An address answers with zero or an empty list where an unknown local id is reported as not
    // known. There is no bridge store at this point, and the comparison of the trees shows that
    // none is made.
    const std::vector<std::pair<std::vector<std::string>, std::string>> empty = {
        {{"held", "bob@B"}, "no held messages for \"bob@B\"\n"},
        {{"held", "bob@B", "--json"}, "[]\n"},
        {{"held", "bob@B", "--release"},
         "released 0 held messages of \"bob@B\" to the bridge outbox\n"},
        {{"held", "bob@B", "--drop"}, "dropped 0 held messages of \"bob@B\"\n"},
    };
    ASSERT_EQ(run({"send", "other", "-q", "hello"}).status, 0);
    const auto before = tree_of(home_.home());
    for (const auto& [command, out] : empty) {
        const Outcome result = run(command);
        EXPECT_EQ(result.status, 0) << describe(command) << result.err;
        EXPECT_EQ(result.out, out) << describe(command);
    }
    EXPECT_EQ(tree_of(home_.home()), before) << "something was created";
    EXPECT_EQ(run({"held", "bob@not.a.host"}).status, 2);

    // Two messages the bridge set aside, for two addresses.
    const std::string big(3000, 'x');
    // The second text is spelled as a std::string so that both pairs have the same type, which the
    // braced list in a range loop needs.
    for (const auto& [agent, body] :
         {std::pair{"bob", big}, std::pair{"carol", std::string("c")}}) {
        ASSERT_OK(commit_to_outbox({agent, "B"}, "alice", body, bridge_dir()));
        ASSERT_OK(flush_outbox(bridge_dir()));
    }
    close_kept_outbox_connection();
    {
        // The rows are put on hold by the test in place of the bridge, so no server is needed. The
        // block closes the store again before wyx opens it as another process.
        auto store = open_bridge_store(bridge_dir());
        ASSERT_OK(store);
        auto rows = list_outbox(*store, 10);
        ASSERT_OK(rows);
        ASSERT_EQ(rows->size(), 2u);
        for (const OutboxRow& row : *rows) ASSERT_OK(hold_outbox_row(*store, row.id));
    }
    const Outcome table = run({"held", "bob@B"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(contains(table.out, "alice")) << table.out;
    EXPECT_TRUE(contains(table.out, "3000")) << table.out;
    // The other message consists of the single letter c. If it appeared at the end of a row, the
    // listing would not be limited to the address that was asked for.
    EXPECT_FALSE(contains(table.out, " c\n")) << table.out;
    const auto listed = nlohmann::json::parse(run({"held", "bob@B", "--json"}).out);
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["from_id"], "alice");
    EXPECT_EQ(listed[0]["size"], 3000);
    EXPECT_EQ(listed[0]["start"], std::string(60, 'x') + "...");

    EXPECT_EQ(run({"held", "bob@B", "--release"}).out,
              "released 1 held message of \"bob@B\" to the bridge outbox\n");
    EXPECT_EQ(run({"held", "carol@B", "--drop"}).out, "dropped 1 held message of \"carol@B\"\n");
    auto store = open_bridge_store(bridge_dir());
    ASSERT_OK(store);
    auto waiting = list_outbox(*store, 10);
    ASSERT_OK(waiting);
    // One row waits again, and its address and full 3000-byte text are compared, so the release
    // restored the whole message and not the shortened form of the listing. The dropped one is in
    // neither place: not waiting here, and not among the held rows counted below.
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front().to, (RemoteAddress{"bob", "B"}));
    EXPECT_EQ(waiting->front().body, big);
    EXPECT_FALSE(waiting->front().message_id.empty());
    auto left = count_outbox_held(*store);
    ASSERT_OK(left);
    EXPECT_EQ(*left, 0);
}

// `wyx send` says where the message went: queued (with a warning for a
// name never seen), or delivered to a running listener; -q says nothing
// and --json says it as data.
TEST_F(WyxCliTest, SendSaysWhetherItDeliveredOrQueued) {
    // A misspelt name is accepted, because a message may be sent before its recipient first
    // starts. The warning is the only sign of the mistake, and it goes to standard error, which
    // leaves standard output empty.
    const Outcome unknown = run({"send", "buidler", "hi"});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "warning: \"buidler\" has never been seen here"))
        << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "queued for \"buidler\"")) << unknown.err;
    EXPECT_EQ(unknown.out, "");
    // Seen now (its spool holds the first message): no warning.
    const Outcome again = run({"send", "buidler", "--json", "hi", "again"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "{\"to\":\"buidler\",\"outcome\":\"queued\"}\n");
    EXPECT_FALSE(contains(again.err, "never been seen")) << again.err;
    // This name has not been seen either, so there would be something to warn about. With -q not
    // even that is printed.
    const Outcome quiet = run({"send", "-q", "newcomer", "hi"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(peek_json("buidler").size(), 2u);

    const std::string id = "rx";
    auto listener = start_listener(id);
    ASSERT_TRUE(listener);
    const Outcome delivered = run({"send", id, "over", "the", "wire"});
    EXPECT_EQ(delivered.status, 0) << delivered.err;
    EXPECT_EQ(delivered.err, "delivered to \"rx\"\n");
    const Outcome as_data = run({"send", "--json", id, "more"});
    EXPECT_EQ(as_data.out, "{\"to\":\"rx\",\"outcome\":\"delivered\"}\n") << as_data.err;
    // "delivered" is what the sender was told; this wait checks that the listener then really
    // prints the text.
    EXPECT_TRUE(test::wait_until([&] {
        return contains(listener->stdout_text(), ">over the wire</EVENT>");
    })) << listener->stdout_text();
    EXPECT_EQ(run({"stop", id}).status, 0);
    EXPECT_EQ(listener->child.wait_for(k_listener_bound), 0);
}

// Bodies from a file and from standard input, up to the frame limit.
TEST_F(WyxCliTest, SendTakesItsBodyFromAFileOrStandardInput) {
    const fs::path note = home_.root() / "note.txt";
    test::write_text(note, "line one\nline two\n");
    const Outcome filed = run({"send", "inbox", "--file", path_to_utf8(note)});
    ASSERT_EQ(filed.status, 0) << filed.err;
    const fs::path big = home_.root() / "big.txt";
    // 16 * 1024 * 1024 is 16777216. With the line feed of the frame that makes 16777217 bytes, the
    // number in the expected message, so this is the smallest text that is refused.
    test::write_text(big, std::string(16 * 1024 * 1024, 'a'));  // plus its frame's line feed
    const struct {
        std::vector<std::string> args;
        std::string err_part;
    } refused[] = {
        {{"send", "inbox", "--file", path_to_utf8(big)}, "the message is too big: 16777217 bytes"},
        {{"send", "inbox", "--file", path_to_utf8(note), "extra"}, "not several"},
        {{"send", "inbox", "--file", path_to_utf8(home_.root() / "missing")}, "wyx: "},
        {{"send", "inbox"}, "no message text: standard input was empty"},  // null device
    };
    for (const auto& c : refused) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, 2) << describe(c.args) << result.err;
        EXPECT_TRUE(contains(result.err, c.err_part)) << describe(c.args) << result.err;
    }
    // The cases with a pipe need a shell. Where there is none they are left out, and the row count
    // further down allows for that.
    if (std::string_view(platform::executable_suffix()).empty() && fs::exists("/bin/sh")) {
        const std::string wyx = VQS_WYX_EXE;
        const struct {
            const char* script;
        } piped[] = {
            {"printf 'from a pipe\\n' | \"$0\" send inbox -"},
            {"printf 'no dash' | \"$0\" send inbox"},
            {"printf '' | \"$0\" send inbox -"},  // an explicit - sends even an empty text
        };
        for (const auto& c : piped) {
            platform::ChildOptions options;
            options.working_directory = home_.root();
            // After -c and the script, the next argument becomes $0 inside it. The path of wyx is
            // handed over that way and not pasted into the script, so blanks or quotes in it do no
            // harm.
            auto child = platform::ChildProcess::start("/bin/sh", {"-c", c.script, wyx}, options);
            ASSERT_OK(child);
            EXPECT_EQ(child->wait_for(k_run_bound), 0) << c.script;
        }
    }
    const auto rows = peek_json("inbox");
    ASSERT_GE(rows.size(), 1u);
    // The file ends with a line feed and the stored text does not: the last one is taken off,
    // while the one between the lines stays.
    EXPECT_EQ(rows[0]["body"], "line one\nline two");
    // More than one row means that the shell cases ran, and then there must be exactly 1 + 3. The
    // empty text arrives as a message of its own because the dash asked for standard input
    // explicitly; without the dash, empty input was refused above.
    if (rows.size() > 1) {
        ASSERT_EQ(rows.size(), 4u) << rows.dump();
        EXPECT_EQ(rows[1]["body"], "from a pipe");
        EXPECT_EQ(rows[2]["body"], "no dash");
        EXPECT_EQ(rows[3]["body"], "");
    }
}

TEST_F(WyxCliTest, PulseJoinsItsWordsLikeSend) {
    // The words are given unquoted, as for send. Only one record may result, with a single blank
    // between them.
    const Outcome planted = run({"pulse", "joined", "+60", "two", "words"});
    ASSERT_EQ(planted.status, 0) << planted.err;
    const auto records = load_pulse_file(pulse_file_path("joined")).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "two words");
}

// `wyx alarms --all`: every listener's alarms, soonest first, with the
// handles `--cancel` takes; a damaged file is named and skipped.
TEST_F(WyxCliTest, AlarmsAllListsEveryListenerSoonestFirst) {
    const std::int64_t now = now_secs();
    ASSERT_EQ(run({"pulse", "a", "+3h", "late"}).status, 0);
    ASSERT_EQ(run({"pulse", "b", "+1h", "first"}).status, 0);
    // The same second for "a: middle" and "c", however long the plants take:
    // the ids break the tie.
    ASSERT_EQ(run({"pulse", "a", std::to_string(now + 7200), "middle"}).status, 0);
    ASSERT_EQ(run({"pulse", "c", std::to_string(now + 7200), "same time"}).status, 0);
    // The due times are now + 3600 for b, now + 7200 twice and now + 10800 for a. In the expected
    // order the alarms of a are therefore separated by that of c, which a listing grouped by id
    // would not give.
    const Outcome listed = run({"alarms", "--all", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto rows = nlohmann::ordered_json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << listed.out;
    std::vector<std::string> order;
    for (const auto& row : rows)
        order.push_back(row["id"].get<std::string>() + ":" + row["message"].get<std::string>());
    const std::vector<std::string> expected = {"b:first", "a:middle", "c:same time", "a:late"};
    EXPECT_EQ(order, expected) << listed.out;
    ASSERT_EQ(rows.size(), 4u);
    // The handle in the common listing must be the one that the listener's own listing shows, so
    // that it can be passed to --cancel. In a's file "late" was planted first, so it is entry 0
    // there and the last row here.
    EXPECT_EQ(rows[3]["handle"],
              nlohmann::ordered_json::parse(run({"alarms", "a", "--json"}).out)[0]["handle"]);
    EXPECT_EQ(
        (std::vector<std::string>{rows[0].begin().key(), "epoch", "local", "message", "handle"}),
        (std::vector<std::string>{"id", "epoch", "local", "message", "handle"}));

    test::write_text(pulse_file_path("d"), "[{\"epoch\": 1,");
    const Outcome damaged = run({"alarms", "--all"});
    // The status reports the damage although the other alarms are printed, so a script does not
    // mistake the list for a complete one.
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(contains(damaged.err, "cannot list the alarms of \"d\"")) << damaged.err;
    EXPECT_TRUE(contains(damaged.out, "first")) << damaged.out;
    EXPECT_EQ(run({"alarms", "a", "--all"}).status, 2);
}

// A reader that went away ends a command quietly with 141; NO_COLOR takes
// the colour out of the listener's lines, which otherwise keep it even in
// a file.
TEST_F(WyxCliTest, ClosedPipesEndQuietlyAndNoColorIsHonoured) {
    // Gives the alarm listings something to print. A command without output would never write to
    // the pipe and could not notice that it is broken.
    ASSERT_EQ(run({"pulse", "piped", "+60", "m"}).status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"alarms", "--all"},
                                                 {"alarms", "piped", "--json"},
                                                 {"help"},
                                                 {"send", "--help"},
                                                 {"completion", "bash"}}) {
        platform::ChildOptions options;
        options.stdout_setup = platform::StreamSetup::broken_pipe;
        options.stderr_file = home_.root() / "pipe.err";
        options.working_directory = home_.root();
        auto child = platform::ChildProcess::start(fs::path(VQS_WYX_EXE), args, options);
        ASSERT_OK(child);
        const auto status = child->wait_for(k_run_bound);
        // 141 is 128 + 13, the status a shell shows for a program ended by the signal for a broken
        // pipe, so scripts can treat wyx like any other tool in a pipeline.
        EXPECT_EQ(status, 141) << describe(args);
        EXPECT_EQ(test::read_text(home_.root() / "pipe.err"), "") << describe(args);
    }

    auto coloured = start_listener("tinted");
    ASSERT_TRUE(coloured);
    // The output goes to a file, not to a terminal, and the colour code is expected all the same.
    // This is the counterpart to the check with NO_COLOR below.
    EXPECT_TRUE(contains(coloured->stderr_text(), "\x1b[36m\xE2\x9C\x93 READY:tinted"))
        << coloured->stderr_text();
    EXPECT_EQ(run({"stop", "tinted"}).status, 0);
    EXPECT_EQ(coloured->child.wait_for(k_listener_bound), 0);

    // The fixture has removed the variable for all tests; this sets it until the end of this one,
    // and the listener started next inherits it.
    test::ScopedEnv no_color("NO_COLOR", "1");
    auto plain = start_listener("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(run({"stop", "plain"}).status, 0);
    EXPECT_EQ(plain->child.wait_for(k_listener_bound), 0);
    const std::string err = plain->stderr_text();
    EXPECT_TRUE(contains(err, "\xE2\x9C\x93 READY:plain")) << err;
    EXPECT_TRUE(contains(err, "TERMINATED:plain")) << err;
    // Read after the listener has ended, so it covers all its lines from READY to TERMINATED. Any
    // ESC at all would be a remaining colour code.
    EXPECT_FALSE(contains(err, "\x1b")) << err;
}

// The shipped completion files are what `wyx completion` prints, and name
// every command.
TEST_F(WyxCliTest, CompletionScriptsCoverEveryCommand) {
    const struct {
        const char* shell;
        const char* file;
    } shells[] = {{"bash", "wyx.bash"}, {"zsh", "_wyx"}, {"fish", "wyx.fish"}};
    for (const auto& s : shells) {
        const Outcome script = run({"completion", s.shell});
        ASSERT_EQ(script.status, 0) << script.err;
        // Fish scripts declare a long option as -l and its name, without the two dashes, so the
        // option names are looked up in another spelling there.
        const bool fish = std::string_view(s.shell) == "fish";
        for (const std::string command :
             {"poll", "send", "pulse", "peek", "agents", "stop", "log", "alarms", "held", "help",
              "completion", fish ? "-l from" : "--from", fish ? "-l all" : "--all"}) {
            EXPECT_TRUE(contains(script.out, command)) << s.shell << " lacks " << command;
        }
        // Compared byte for byte with the files in the source tree. A new command or option
        // changes what wyx prints, and this fails until the files are brought up to date.
        EXPECT_EQ(test::read_text(fs::path(VQS_SOURCE_DIR) / "completions" / s.file), script.out)
            << "completions/" << s.file << " differs from `wyx completion " << s.shell
            << "`: regenerate it";
    }
    EXPECT_EQ(run({"completion", "tcsh"}).status, 2);
    ASSERT_EQ(run({"pulse", "known-one", "+60", "m"}).status, 0);
    // The scripts can ask for the ids known in this home. One pulse is enough to make an id known,
    // and the output is one bare name on a line.
    EXPECT_EQ(run({"completion", "--ids"}).out, "known-one\n");
}

}  // namespace
}  // namespace vqs
