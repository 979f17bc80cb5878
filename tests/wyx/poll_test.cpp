// run_poll driven from outside: the test binary runs a listener as a child
// process (as the wyx program would) and acts on it only through files,
// sockets and the spool, reading what it prints from files.
#include <vqs/poll.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <vqs/pulse_file.hpp>
#include <vqs/send.hpp>
#include <vqs/version.hpp>
#include "common/now.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/session_record.hpp"
#include "harness/raw_frames.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"
#include "wyx/poll/endpoint.hpp"
#include "wyx/poll/listener.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::wait_until;

constexpr auto k_bound = std::chrono::seconds(20);

// Arguments: id, then flags "force", "live", "psyche", "exit-after-delivery",
// "interval=N", "pulse-after=N", "mode=NAME".
VQS_CHILD_MODE(run_listener) {
    PollOptions options;
    options.wyx_id = args.at(0);
    options.interval_ms = 50;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "force") options.force = true;
        if (a == "live") options.live = true;
        if (a == "psyche") options.psyche = true;
        if (a == "exit-after-delivery") options.exit_after_delivery = true;
        if (a.rfind("interval=", 0) == 0) options.interval_ms = std::stoull(a.substr(9));
        if (a.rfind("pulse-after=", 0) == 0) options.pulse_after_secs = std::stoull(a.substr(12));
        if (a.rfind("mode=", 0) == 0) options.mode = a.substr(5);
    }
    // As the wyx program does first: a broken stream fails writes (EPIPE).
    platform::configure_standard_streams();
    try {
        return run_poll(options);
    } catch (const FatalError& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 70;
    }
}

// A started listener with a whole frame waiting in its accept queue, then
// the stop condition named by args[1] in place before its loop begins: the
// first iteration stops before it waits, so only the stop's own drain can
// read the frame. Says on standard error whether the frame was
// acknowledged. The signoff drop is looked for in the working directory.
VQS_CHILD_MODE(stop_with_frame_waiting) {
    PollOptions options;
    options.wyx_id = args.at(0);
    options.force = true;
    options.interval_ms = 50;
    const std::string cause = args.at(1);
    if (cause == "pulse-trigger") options.pulse_after_secs = 0;
    platform::configure_standard_streams();
    auto started = detail::start_listener(options);
    if (auto* status = std::get_if<int>(&started)) return 100 + *status;
    detail::Listener& l = *std::get<std::unique_ptr<detail::Listener>>(started);

    const auto address = lookup_address(options.wyx_id, wyxery_dir());
    if (!address) return 101;
    auto sender = platform::TcpStream::connect(*address, k_bound);
    if (!sender) return 102;
    const std::string text = "__REPLY_TO__:a\nwaiting\n";
    if (!test::write_raw(*sender, test::be32(static_cast<std::uint32_t>(text.size())) + text)) {
        return 103;
    }
    if (cause == "console-event") l.stop_flag->store(true);
    if (cause == "ready-removed") fs::remove(l.ready);
    if (cause == "stop-file") test::write_text(l.stop, "");
    if (cause == "signoff") {
        fs::create_directories(fs::path(".claude"));
        test::write_text(fs::path(".claude") / path_from_utf8(options.wyx_id + "-signoff.md"),
                         "bye");
    }
    int status = 0;
    try {
        status = detail::run_loop(l);
    } catch (const FatalError& e) {
        std::cerr << "fatal: " << e.what() << "\n";
        return 70;
    }
    sender->set_read_deadline(std::chrono::steady_clock::now() + k_bound);
    char byte = 0;
    const auto got = sender->read_some(&byte, 1);
    if (got && *got == 1 && byte == k_frame_acknowledgement) std::cerr << "acknowledged\n";
    return status;
}

// Deletes the spool and its WAL files; false when the system refuses while
// a connection holds them open (Windows, where SQLite opens files without
// delete sharing and the listener keeps its spool open).
bool remove_spool_files(const fs::path& spool) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = spool;
        file += suffix;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return false;
    }
    return true;
}

class PollTest : public ::testing::Test {
protected:
    struct Listener {
        platform::ChildProcess process;
        fs::path out;
        fs::path err;
        std::string stdout_text() const { return read_text(out); }
        std::string stderr_text() const { return read_text(err); }
        bool stdout_has(const std::string& text) const {
            return wait_until([&] { return stdout_text().find(text) != std::string::npos; },
                              k_bound);
        }
        bool stderr_has(const std::string& text) const {
            return wait_until([&] { return stderr_text().find(text) != std::string::npos; },
                              k_bound);
        }
        std::optional<int> wait_exit() { return process.wait_for(k_bound); }
        // Iterations run so far, by their deadline lines (VQS_TRACE set).
        std::size_t iterations() const {
            const std::string text = stderr_text();
            std::size_t count = 0;
            for (auto at = text.find("[POLL-DEBUG] deadline:"); at != std::string::npos;
                 at = text.find("[POLL-DEBUG] deadline:", at + 1)) {
                ++count;
            }
            return count;
        }
    };

    Listener start(std::vector<std::string> flags, std::optional<fs::path> cwd = std::nullopt,
                   platform::StreamSetup stdout_setup = platform::StreamSetup::normal,
                   const std::string& mode = "run_listener") {
        const std::string n = std::to_string(started_++);
        Listener l;
        l.out = home_.root() / ("listener-" + n + ".out");
        l.err = home_.root() / ("listener-" + n + ".err");
        std::vector<std::string> args = {"--vqs-child", mode, id_};
        args.insert(args.end(), flags.begin(), flags.end());
        platform::ChildOptions options;
        options.stdout_file = l.out;
        options.stderr_file = l.err;
        options.working_directory = cwd;
        options.stdout_setup = stdout_setup;
        auto child = platform::ChildProcess::start(test::self_executable(), args, options);
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
        if (child) l.process = std::move(child.value());
        return l;
    }

    // Started and serving: its endpoint is registered and the agent is idle.
    Listener start_serving(std::vector<std::string> flags = {"force"},
                           std::optional<fs::path> cwd = std::nullopt,
                           platform::StreamSetup stdout_setup = platform::StreamSetup::normal) {
        Listener l = start(std::move(flags), std::move(cwd), stdout_setup);
        EXPECT_TRUE(wait_until(
            [&] { return lookup_address(id_, wyxery_dir()).has_value() && is_idle_ready(id_); },
            k_bound));
        return l;
    }

    std::vector<SpoolMessage> pending() const {
        auto rows = peek_undelivered(id_, wyxery_dir());
        return rows ? rows.value() : std::vector<SpoolMessage>{};
    }

    std::string pulse_text() const { return read_text(pulse_file_path(id_)); }

    test::TestHome home_;
    std::string id_ = "poll-" + std::to_string(now_secs());
    int started_ = 0;
};

TEST_F(PollTest, StartupPreparesPerchAndRemovingReadyEndsWithStatusZero) {
    Listener l = start_serving({"force", "mode=msg"});
    EXPECT_TRUE(
        l.stderr_has("\x1b[36m\xE2\x9C\x93 READY:" + id_ + " (" + k_version_text + ")\x1b[0m\n"));
    const auto record = read_info_json(info_json_path(id_));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, PidValue(l.process.pid()));
    EXPECT_EQ(record->state, SessionState::listener);
    EXPECT_EQ(read_text(status_path(id_)),
              "STATUS:" + id_ + " pid=" + std::to_string(l.process.pid()) + " mode=msg");
    EXPECT_EQ(lookup_address(id_, wyxery_dir()).value_or("").rfind("127.0.0.1:", 0), 0u);

    fs::remove(ready_path(id_));
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_TRUE(l.stderr_has("\x1b[36m\xE2\x9C\x96 TERMINATED:" + id_ + "\x1b[0m\n"));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
    // Unregistering leaves the session record's pid alone.
    EXPECT_EQ(read_info_json(info_json_path(id_))->pid, PidValue(l.process.pid()));
}

TEST_F(PollTest, StopFileEndsListenerAndIsConsumed) {
    Listener l = start_serving();
    test::write_text(stop_path(id_), "");
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_TRUE(l.stderr_has("TERMINATED:" + id_));
    EXPECT_FALSE(fs::exists(stop_path(id_)));
    EXPECT_FALSE(fs::exists(ready_path(id_)));
}

TEST_F(PollTest, AStopFileItsWriterStillHoldsIsConsumedOnceReleased) {
    Listener l = start_serving();
    {
        // Held for six of the listener's intervals: it sees the file while the
        // writer has it open (on Windows, without leave to delete it).
        std::ofstream held(stop_path(id_), std::ios::binary);
        ASSERT_TRUE(held.is_open());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_TRUE(l.stderr_has("TERMINATED:" + id_));
    // Left behind, it would stop the id's next listener at once.
    EXPECT_FALSE(fs::exists(stop_path(id_)));
}

TEST_F(PollTest, AnOrderlyStopQueuesAFrameAlreadyUnderWay) {
    Listener l = start_serving();
    const auto address = lookup_address(id_, wyxery_dir());
    ASSERT_TRUE(address.has_value());
    auto sender = platform::TcpStream::connect(*address, 10s);
    ASSERT_OK(sender);
    const std::string text = "__REPLY_TO__:a\nunder way\n";
    const std::string frame = test::be32(static_cast<std::uint32_t>(text.size())) + text;
    ASSERT_OK(test::write_raw(*sender, frame.substr(0, 6)));

    // The listener consumes .stop as it begins to stop: from then on it no
    // longer prints, and the rest of the frame arrives while it stops.
    test::write_text(stop_path(id_), "");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(stop_path(id_)); }, k_bound));
    ASSERT_OK(test::write_raw(*sender, frame.substr(6)));

    EXPECT_EQ(l.wait_exit(), 0);
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "a");
    EXPECT_EQ(rows[0].body, "under way");
    // ...and acknowledged once queued.
    sender->set_read_deadline(std::chrono::steady_clock::now() + k_bound);
    char byte = 0;
    const auto got = sender->read_some(&byte, 1);
    ASSERT_OK(got);
    EXPECT_EQ(*got, 1u);
}

TEST_F(PollTest, SecondListenerForLiveIdIsRefusedWithoutForce) {
    Listener first = start_serving();
    Listener second = start({});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.stderr_text().find("\x1b[31m\xE2\x9A\xA0 DUPLICATE:" + id_ +
                                        " already has an active listener (pid " +
                                        std::to_string(first.process.pid()) + ")\x1b[0m\n"),
              std::string::npos)
        << second.stderr_text();

    // A handoff child skips the check (its parent still runs under the id).
    {
        test::ScopedEnv child_marker("WYX_HANDOFF_CHILD", "");
        Listener child = start({});
        EXPECT_TRUE(wait_until(
            [&] {
                return lookup_pid(id_, wyxery_dir()) ==
                       std::optional<std::uint32_t>(child.process.pid());
            },
            k_bound));
        test::write_text(stop_path(id_), "");
        EXPECT_EQ(child.wait_exit(), 0);
    }
    first.process.terminate();
}

// A listener that printed what was queued for it at start has a busy
// record, but its registry row still names it and its endpoint answers: a
// second listener is a duplicate. The check's connection costs the first
// nothing: it keeps serving and reports nothing.
TEST_F(PollTest, BusyRecordWithAnAnsweringRowIsADuplicate) {
    ASSERT_OK(spool_message(id_, "a", "queued", wyxery_dir()));
    Listener first = start_serving();
    ASSERT_TRUE(first.stdout_has("<EVENT type=\"msg\" from=\"a\">queued</EVENT>\n"));
    ASSERT_EQ(read_info_json(info_json_path(id_))->pid, PidValue(std::string("BUSY")));
    const std::string first_pid = std::to_string(first.process.pid());

    Listener second = start({});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.stderr_text().find("DUPLICATE:" + id_ +
                                        " already has an active listener (pid " + first_pid + ")"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(lookup_pid(id_, wyxery_dir()), std::optional<std::uint32_t>(first.process.pid()));

    EXPECT_OK(send_to_agent(id_, "b", "still served"));
    EXPECT_TRUE(first.stdout_has("<EVENT type=\"msg\" from=\"b\">still served</EVENT>\n"));
    EXPECT_EQ(first.stderr_text().find("REFUSED"), std::string::npos) << first.stderr_text();
    first.process.terminate();
}

// A busy record alone is no duplicate: without an answering registry row
// nothing says the process still listens for the id.
TEST_F(PollTest, BusyRecordDoesNotCountAsDuplicate) {
    Listener first = start_serving();
    mark_session_busy(info_json_path(id_));
    ASSERT_OK(unregister_agent(id_, wyxery_dir()));
    Listener second = start({});
    EXPECT_TRUE(wait_until(
        [&] {
            return lookup_pid(id_, wyxery_dir()) ==
                   std::optional<std::uint32_t>(second.process.pid());
        },
        k_bound));
    // Without force an existing `ready` is kept and no READY line is printed.
    EXPECT_EQ(second.stderr_text().find("READY:"), std::string::npos);
    first.process.terminate();
    second.process.terminate();
}

struct StopCase {
    const char* cause;
};

class PollStopTest : public PollTest, public ::testing::WithParamInterface<StopCase> {};

// Whatever stops the loop, a frame a sender already handed over is queued
// and acknowledged, not dropped.
TEST_P(PollStopTest, EveryOrderlyStopQueuesWhatWasHandedOver) {
    const fs::path work = home_.root() / "work";
    fs::create_directories(work);
    Listener l =
        start({GetParam().cause}, work, platform::StreamSetup::normal, "stop_with_frame_waiting");
    EXPECT_EQ(l.wait_exit(), 0) << l.stderr_text();
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u) << l.stderr_text();
    EXPECT_EQ(rows[0].from_id, "a");
    EXPECT_EQ(rows[0].body, "waiting");
    EXPECT_TRUE(l.stderr_has("acknowledged\n"));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value()) << "unregistered";
}

INSTANTIATE_TEST_SUITE_P(Causes, PollStopTest,
                         ::testing::Values(StopCase{"console-event"}, StopCase{"ready-removed"},
                                           StopCase{"stop-file"}, StopCase{"signoff"},
                                           StopCase{"pulse-trigger"}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.cause;
                             std::erase(name, '-');
                             return name;
                         });

struct DrainCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // from_id, body
    std::string drain_line;                                 // "" when none is printed
};

class PollStartupDrainTest : public PollTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(PollStartupDrainTest, PrintsSpoolAtStartAndStopsWhenAskedTo) {
    const DrainCase& c = GetParam();
    for (const auto& [from, body] : c.rows) ASSERT_OK(spool_message(id_, from, body, wyxery_dir()));
    Listener l = start({"force", "exit-after-delivery"});
    EXPECT_EQ(l.wait_exit(), 0);
    std::string expected;
    for (const auto& [from, body] : c.rows) {
        expected += "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
    }
    EXPECT_EQ(l.stdout_text(), expected);
    const std::string err = l.stderr_text();
    if (c.drain_line.empty()) {
        EXPECT_EQ(err.find("DRAIN:"), std::string::npos) << err;
    } else {
        EXPECT_NE(err.find(c.drain_line), std::string::npos) << err;
    }
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(read_info_json(info_json_path(id_))->pid, PidValue(std::string("BUSY")));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value()) << "no endpoint was opened";
}

INSTANTIATE_TEST_SUITE_P(Cases, PollStartupDrainTest,
                         ::testing::Values(DrainCase{"one", {{"a", "hi"}}, ""},
                                           DrainCase{"three",
                                                     {{"b", "1"}, {"a", "2"}, {"b", "3"}},
                                                     "DRAIN:3 queued messages (senders: a, b)"},
                                           DrainCase{
                                               "anonymous",
                                               {{"", "x"}, {"", "y"}},
                                               "DRAIN:2 queued messages (senders: anonymous)"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PollTest, OverdueAlarmFiresAtStartupAndIsPrintedWhileIdle) {
    EXPECT_OK(plant_alarm(id_, now_secs() - 5, "stand up"));
    Listener l = start_serving();
    EXPECT_TRUE(l.stdout_has("\">stand up</EVENT>\n"));
    EXPECT_NE(l.stdout_text().find("<EVENT type=\"alarm\" target-time=\""), std::string::npos);
    EXPECT_EQ(pulse_text(), "[]");
    EXPECT_TRUE(pending().empty());
    l.process.terminate();
}

TEST_F(PollTest, AlarmPlantedWhileBusyIsSpooledThenPrintedWhenIdle) {
    Listener l = start_serving();
    clear_idle_ready(id_);
    EXPECT_OK(plant_alarm(id_, now_secs() + 1, "mid-loop"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto rows = pending();
            return rows.size() == 1 && rows[0].from_id == id_ &&
                   rows[0].body.rfind("TIMED PULSE (target=", 0) == 0;
        },
        k_bound));
    // The row is spooled before the pulse file is written back.
    EXPECT_TRUE(wait_until([&] { return pulse_text() == "[]"; }, k_bound));
    EXPECT_EQ(l.stdout_text(), "");

    set_idle_ready(id_);
    EXPECT_TRUE(l.stdout_has(">mid-loop</EVENT>\n"));
    EXPECT_TRUE(wait_until([&] { return pending().empty(); }, k_bound));
    l.process.terminate();
}

// A pulse file that does not parse is neither read as empty nor written
// over: the listener warns once per change of the file and keeps its cache
// as it was (its alarms still fire; the write-back after firing leaves the
// damaged file alone).
TEST_F(PollTest, APulseFileThatDoesNotParseIsWarnedAboutOnceAndNeverWrittenOver) {
    test::ScopedEnv trace("VQS_TRACE", "1");  // one deadline line per iteration
    const fs::path path = pulse_file_path(id_);
    const std::string first_damage = "[{\"epoch\": 1, \"message\": \"x\"},]";
    const std::string second_damage = std::string("[\n\0]", 4);
    const std::string warning = path_to_utf8(path) + " does not parse at ";
    const auto warnings = [&](const Listener& l) {
        const std::string text = l.stderr_text();
        std::size_t count = 0;
        for (auto at = text.find(warning); at != std::string::npos;
             at = text.find(warning, at + 1)) {
            ++count;
        }
        return count;
    };
    // A hand edit, as a person makes it: not while the listener writes, and
    // with a new last-write time (a write within the same file-system clock
    // tick as the one before would keep the time, and go unnoticed).
    const auto edit_by_hand = [&](const std::string& text) {
        std::error_code ec;
        const auto before = fs::last_write_time(path, ec);
        test::write_text(path, text);
        if (!ec && fs::last_write_time(path) <= before) {
            fs::last_write_time(path, before + std::chrono::milliseconds(1));
        }
    };
    const auto let_iterations_pass = [&](const Listener& l) {
        const std::size_t seen = l.iterations();
        return wait_until([&] { return l.iterations() >= seen + 5; }, k_bound);
    };

    // Damaged before the start: said once, nothing fired from it.
    edit_by_hand(first_damage);
    Listener l = start_serving();
    ASSERT_TRUE(l.stderr_has(warning + "line 1, column 31 (byte 30)"));
    ASSERT_TRUE(let_iterations_pass(l));
    EXPECT_EQ(warnings(l), 1u);
    EXPECT_EQ(pulse_text(), first_damage);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(l.stdout_text(), "");

    // Mended: loaded; the due alarm fires, the other one waits in the cache.
    const std::int64_t now = now_secs();
    edit_by_hand(pulse_file_text({{"now", now - 1}, {"later", now + 10}}));
    ASSERT_TRUE(l.stdout_has(">now</EVENT>\n"));
    ASSERT_TRUE(wait_until(
        [&] {
            return pulse_text() == pulse_file_text({{"later", now + 10}});
        },
        k_bound));
    // The write-back is over (its time set) before the next edit.
    ASSERT_TRUE(let_iterations_pass(l));

    // Damaged again: said once more; "later" still fires from the cache, and
    // the write-back after it does not replace the file.
    edit_by_hand(second_damage);
    ASSERT_TRUE(wait_until([&] { return warnings(l) == 2; }, k_bound)) << l.stderr_text();
    EXPECT_NE(l.stderr_text().find(warning + "line 2, column 1 (byte 2): a NUL byte"),
              std::string::npos);
    ASSERT_TRUE(l.stdout_has(">later</EVENT>\n"));
    ASSERT_TRUE(let_iterations_pass(l));
    EXPECT_EQ(pulse_text(), second_damage);
    EXPECT_EQ(warnings(l), 2u);
    l.process.terminate();
}

TEST_F(PollTest, MessagesPrintWhileIdleAndQueueWhileBusy) {
    Listener l = start_serving();
    EXPECT_OK(send_to_agent(id_, "alice", "hello <you>"));
    EXPECT_TRUE(l.stdout_has("<EVENT type=\"msg\" from=\"alice\">hello &lt;you&gt;</EVENT>\n"));
    EXPECT_TRUE(wait_until([&] { return is_idle_ready(id_); }, k_bound));

    clear_idle_ready(id_);
    EXPECT_OK(send_to_agent(id_, "bob", "later"));
    ASSERT_TRUE(wait_until([&] { return pending().size() == 1; }, k_bound));
    EXPECT_EQ(pending()[0].from_id, "bob");
    EXPECT_EQ(pending()[0].body, "later");

    set_idle_ready(id_);
    EXPECT_TRUE(l.stdout_has("<EVENT type=\"msg\" from=\"bob\">later</EVENT>\n"));
    EXPECT_TRUE(wait_until([&] { return pending().empty(); }, k_bound));
    l.process.terminate();
}

TEST_F(PollTest, BusyMessageWhoseSpoolWriteFailsIsPrintedAtOnceWithAWarning) {
    Listener l = start_serving();
    clear_idle_ready(id_);
    // A directory where the spool database belongs: every spool write fails.
    const fs::path spool = perch_dir(id_) / "spool.db";
    if (!remove_spool_files(spool)) {
        l.process.terminate();
        GTEST_SKIP() << "the running listener's open spool cannot be deleted here (Windows)";
    }
    fs::create_directory(spool);

    EXPECT_OK(send_to_agent(id_, "carol", "do not drop me"));
    EXPECT_TRUE(l.stdout_has("<EVENT type=\"msg\" from=\"carol\">do not drop me</EVENT>\n"));
    EXPECT_TRUE(l.stderr_has("\x1b[31m\xE2\x9A\xA0 SPOOL_FAILED:" + id_ +
                             " message from carol printed at once: "));
    EXPECT_FALSE(is_idle_ready(id_)) << "the agent is still busy";
    l.process.terminate();
}

// A reader of standard output that went away: nothing taken from the spool
// counts as delivered, and the listener ends with the unrecoverable-error
// status, its `ready` and registry row gone.
TEST_F(PollTest, BrokenStandardOutputLeavesSpooledRowsPending) {
    ASSERT_OK(spool_message(id_, "a", "first", wyxery_dir()));
    ASSERT_OK(spool_message(id_, "b", "second", wyxery_dir()));
    Listener l = start({"force"}, std::nullopt, platform::StreamSetup::broken_pipe);
    EXPECT_EQ(l.wait_exit(), 70);
    EXPECT_TRUE(l.stderr_has("fatal: failed printing to stdout"));
    ASSERT_EQ(pending().size(), 2u);
    EXPECT_EQ(pending()[0].body, "first");
    EXPECT_FALSE(fs::exists(ready_path(id_)));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
}

TEST_F(PollTest, MessageReceivedWhileIdleIsKeptWhenStandardOutputBroke) {
    Listener l = start_serving({"force"}, std::nullopt, platform::StreamSetup::broken_pipe);
    EXPECT_OK(send_to_agent(id_, "a", "arrived"));
    EXPECT_EQ(l.wait_exit(), 70);
    ASSERT_EQ(pending().size(), 1u) << "the message that could not be printed is kept";
    EXPECT_EQ(pending()[0].from_id, "a");
    EXPECT_EQ(pending()[0].body, "arrived");
    EXPECT_FALSE(fs::exists(ready_path(id_)));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
}

TEST_F(PollTest, AnAlarmThatCouldNotBePrintedIsKeptInTheSpool) {
    Listener l = start_serving({"force"}, std::nullopt, platform::StreamSetup::broken_pipe);
    ASSERT_OK(plant_alarm(id_, now_secs() - 1, "unseen"));
    EXPECT_EQ(l.wait_exit(), 70);
    EXPECT_TRUE(l.stderr_has("fatal: failed printing to stdout"));
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u) << "the alarm that could not be printed is kept";
    EXPECT_EQ(rows[0].from_id, id_);
    EXPECT_TRUE(rows[0].body.ends_with("): unseen")) << rows[0].body;
    EXPECT_EQ(pulse_text(), "[]") << "stored, so it does not fire again";
    EXPECT_FALSE(fs::exists(ready_path(id_)));
}

// Started without standard output, the listener says so and runs as if its
// agent were always busy: what it would have printed is queued (and only
// then acknowledged), nothing counts as delivered.
TEST_F(PollTest, WithoutStandardOutputEverythingIsQueued) {
    ASSERT_OK(spool_message(id_, "a", "before start", wyxery_dir()));
    Listener l = start_serving({"force"}, std::nullopt, platform::StreamSetup::closed);
    EXPECT_TRUE(l.stderr_has("NO_STDOUT:" + id_ + " standard output is closed or invalid"));
    EXPECT_OK(send_to_agent(id_, "b", "while serving"));
    ASSERT_OK(plant_alarm(id_, now_secs() - 1, "alarm"));
    ASSERT_TRUE(wait_until([&] { return pending().size() == 3; }, k_bound));
    EXPECT_TRUE(wait_until([&] { return pulse_text() == "[]"; }, k_bound));
    const auto rows = pending();
    EXPECT_EQ(rows[0].body, "before start");
    EXPECT_EQ(rows[1].body, "while serving");
    EXPECT_TRUE(rows[2].body.ends_with("): alarm")) << rows[2].body;
    fs::remove(ready_path(id_));
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_EQ(pending().size(), 3u) << "nothing taken at the stop either";
}

// A damaged spool is reported at start, once: the listener still serves.
TEST_F(PollTest, AnUnreadableSpoolIsReportedOnceAndTheListenerServes) {
    test::ScopedEnv trace("VQS_TRACE", "1");  // one deadline line per iteration
    fs::create_directories(perch_dir(id_));
    test::write_text(perch_dir(id_) / "spool.db", std::string(8192, 'x'));
    Listener l = start_serving();
    const std::string warning = "SPOOL_UNREADABLE:" + id_ + " the spool cannot be read";
    EXPECT_TRUE(l.stderr_has(warning));
    const std::size_t seen = l.iterations();
    ASSERT_TRUE(wait_until([&] { return l.iterations() >= seen + 5; }, k_bound));
    const std::string err = l.stderr_text();
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << "once per streak:\n" << err;
    EXPECT_OK(send_to_agent(id_, "a", "still served"));
    EXPECT_TRUE(l.stdout_has(">still served</EVENT>\n"));
    l.process.terminate();
}

// The listener keeps its spool open and also opens it per operation (an
// alarm fires into it that way). Opening the file again must not cost the
// kept connection its locks: without them, the next process to close the
// spool takes itself for the last user and removes the write-ahead log the
// listener is still committing to, and every message queued after that is
// acknowledged and lost.
TEST_F(PollTest, MessagesQueuedAfterAnAlarmFiredSurviveOtherReaders) {
    Listener l = start_serving();
    ASSERT_OK(plant_alarm(id_, now_secs() - 1, "fired through a second connection"));
    ASSERT_TRUE(l.stdout_has(">fired through a second connection</EVENT>\n"));
    ASSERT_TRUE(wait_until([&] { return is_idle_ready(id_); }, k_bound));
    clear_idle_ready(id_);
    // Another process's look at the spool: opened and closed.
    EXPECT_TRUE(pending().empty());
    for (const std::string body : {"first", "second"}) {
        EXPECT_OK(send_to_agent(id_, "carol", body));
        // Each look opens and closes the spool from outside again.
        EXPECT_TRUE(wait_until([&] { return !pending().empty() && pending().back().body == body; },
                               k_bound))
            << body << " was acknowledged but is not in the spool";
    }
    fs::remove(ready_path(id_));
    EXPECT_EQ(l.wait_exit(), 0);
    ASSERT_EQ(pending().size(), 2u);
    EXPECT_EQ(pending()[0].body, "first");
    EXPECT_EQ(pending()[1].body, "second");
}

TEST_F(PollTest, RowsSpooledFromOutsideWhileIdleArePrinted) {
    Listener l = start_serving();
    // Each row is committed by another connection while the listener idles
    // with its own spool open; each must be printed, the later ones too.
    for (const std::string body : {"first", "second", "third"}) {
        ASSERT_OK(spool_message(id_, "carol", body, wyxery_dir()));
        EXPECT_TRUE(l.stdout_has("<EVENT type=\"msg\" from=\"carol\">" + body + "</EVENT>\n"));
    }
    EXPECT_TRUE(wait_until([&] { return pending().empty(); }, k_bound));

    // A stopped listener has closed its spool: the last connection to close
    // removes the write-ahead log, so nothing is left for the next opener.
    fs::remove(ready_path(id_));
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(perch_dir(id_) / "spool.db-wal"));
    EXPECT_FALSE(fs::exists(perch_dir(id_) / "spool.db-shm"));
}

TEST_F(PollTest, WhileServingTheRegistryKeepsItsLogForSenders) {
    Listener l = start_serving();
    // While the listener serves, a sender's connection is never the last
    // to close: the log and its shared memory stay for the next sender
    // instead of being made anew.
    ASSERT_TRUE(lookup_agent(id_, wyxery_dir()).has_value());
    close_kept_registry_connection();
    EXPECT_TRUE(fs::exists(wyxery_dir() / ".registry-wal"));
    EXPECT_TRUE(fs::exists(wyxery_dir() / ".registry-shm"));

    // Stopped, it lets go: once this thread's lookup connection has closed
    // too, nothing of the log is left behind.
    fs::remove(ready_path(id_));
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_FALSE(lookup_agent(id_, wyxery_dir()).has_value()) << "unregistered";
    close_kept_registry_connection();
    EXPECT_FALSE(fs::exists(wyxery_dir() / ".registry-wal"));
    EXPECT_FALSE(fs::exists(wyxery_dir() / ".registry-shm"));
}

// Deleted under the listener's kept connection, once right after a delivery
// and once after the listener idled for a few iterations (quiet iterations
// skip SQLite and the idle marker): each time the next writer makes a new
// file, which the listener must read instead of the deleted one.
TEST_F(PollTest, ASpoolDeletedAndMadeAnewIsReadFromTheNewFile) {
    test::ScopedEnv trace("VQS_TRACE", "1");  // one deadline line per iteration
    Listener l = start_serving();
    for (const std::size_t idle_iterations : {std::size_t{0}, std::size_t{6}}) {
        SCOPED_TRACE("after " + std::to_string(idle_iterations) + " idle iterations");
        const std::string tag = std::to_string(idle_iterations);
        ASSERT_OK(spool_message(id_, "carol", "before " + tag, wyxery_dir()));
        EXPECT_TRUE(l.stdout_has(">before " + tag + "</EVENT>\n"));
        const std::size_t seen = l.iterations();
        ASSERT_TRUE(wait_until([&] { return l.iterations() >= seen + idle_iterations; }, k_bound));
        if (!remove_spool_files(perch_dir(id_) / "spool.db")) {
            l.process.terminate();
            GTEST_SKIP() << "the running listener's open spool cannot be deleted here (Windows)";
        }
        ASSERT_OK(spool_message(id_, "carol", "after " + tag, wyxery_dir()));
        EXPECT_TRUE(l.stdout_has(">after " + tag + "</EVENT>\n"));
        EXPECT_TRUE(wait_until([&] { return pending().empty(); }, k_bound));
    }
    l.process.terminate();
}

TEST_F(PollTest, ExitAfterDeliveryClosesEndpointAndMarksSessionBusy) {
    Listener l = start_serving({"force", "exit-after-delivery"});
    EXPECT_OK(send_to_agent(id_, "", "only one"));
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_EQ(l.stdout_text(), "<EVENT type=\"msg\" from=\"\">only one</EVENT>\n");
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
    EXPECT_EQ(read_info_json(info_json_path(id_))->pid, PidValue(std::string("BUSY")));
}

// Alarms that fall due together go out in one batch: with
// exit-after-delivery both are printed before the listener ends.
TEST_F(PollTest, AlarmsDueTogetherGoOutInOneBatch) {
    Listener l = start_serving({"force", "exit-after-delivery"});
    const fs::path path = pulse_file_path(id_);
    const std::int64_t due = now_secs() - 1;
    ASSERT_OK(replace_file(path, fs::path(path) += ".tmp",
                           pulse_file_text({{"first", due}, {"second", due}})));
    EXPECT_EQ(l.wait_exit(), 0);
    const std::string out = l.stdout_text();
    const auto first = out.find(">first</EVENT>\n");
    const auto second = out.find(">second</EVENT>\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(pulse_text(), "[]");
}

TEST_F(PollTest, PulseTriggerPrintsTimestampAndEnds) {
    Listener l = start({"force", "pulse-after=1"});
    EXPECT_EQ(l.wait_exit(), 0);
    const std::string out = l.stdout_text();
    EXPECT_EQ(out.rfind("PULSE_TRIGGER (", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), ")\n");
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
    EXPECT_EQ(read_info_json(info_json_path(id_))->pid, PidValue(std::string("BUSY")));
    EXPECT_FALSE(is_idle_ready(id_));
}

TEST_F(PollTest, FileDropsGoToTheCompanionAndSignoffStops) {
    const fs::path work = home_.root() / "work";
    fs::create_directories(work / ".claude");
    const fs::path commune = work / ".claude" / path_from_utf8(id_ + "-commune.md");
    test::write_text(commune, "notes");
    test::ScopedEnv trace("VQS_TRACE", "1");  // one deadline line per iteration
    Listener l = start_serving({"force"}, work);

    const std::string companion = id_ + "-psyche";
    const std::string expected_event = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" +
                                       normalize_path(fs::canonical(commune)) + "\" from=\"" + id_ +
                                       "\"></EVENT>";
    ASSERT_TRUE(wait_until(
        [&] {
            auto rows = peek_undelivered(companion, wyxery_dir());
            return rows && !rows->empty();
        },
        k_bound));
    const auto rows = peek_undelivered(companion, wyxery_dir()).value();
    EXPECT_EQ(rows[0].body, expected_event);
    EXPECT_EQ(rows[0].from_id, id_);

    // Left in place, the drop is not forwarded again, however many
    // iterations pass; a change of it is forwarded once more.
    const std::size_t seen = l.iterations();
    ASSERT_TRUE(wait_until([&] { return l.iterations() >= seen + 5; }, k_bound));
    EXPECT_EQ(peek_undelivered(companion, wyxery_dir()).value().size(), 1u);
    test::write_text(commune, "notes, longer now");
    ASSERT_TRUE(wait_until(
        [&] { return peek_undelivered(companion, wyxery_dir()).value().size() == 2; }, k_bound));
    const std::size_t changed = l.iterations();
    ASSERT_TRUE(wait_until([&] { return l.iterations() >= changed + 5; }, k_bound));
    EXPECT_EQ(peek_undelivered(companion, wyxery_dir()).value().size(), 2u);

    fs::remove(commune);
    test::write_text(work / ".claude" / path_from_utf8(id_ + "-signoff.md"), "bye");
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_TRUE(l.stderr_has("STOP:" + id_ + " (signoff dropped)"));
    EXPECT_FALSE(fs::exists(ready_path(id_)));
    EXPECT_FALSE(fs::exists(idle_ready_path(id_)));
    EXPECT_FALSE(fs::exists(has_messages_path(id_)));
    EXPECT_FALSE(lookup_address(id_, wyxery_dir()).has_value());
}

// A shared working directory: whatever another user drops there, and any
// link (it could lead to a file only root may read), is ignored with one
// warning per kind; the user's own drops still work.
TEST_F(PollTest, DropsOfAnotherUserAndLinksAreIgnored) {
    if (!platform::is_superuser()) GTEST_SKIP() << "needs the rights to act as another user";
    const fs::path claude = home_.root() / "work" / ".claude";
    fs::create_directories(claude);
    fs::permissions(claude, fs::perms::all | fs::perms::sticky_bit);
    const fs::path secret = home_.root() / "secret";
    test::write_text(secret, "root only");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path commune = claude / path_from_utf8(id_ + "-commune.md");
    const fs::path signoff = claude / path_from_utf8(id_ + "-signoff.md");
    ASSERT_TRUE(test::as_other_user({"symlink", path_to_utf8(secret), path_to_utf8(commune)}));
    ASSERT_TRUE(test::as_other_user({"write", path_to_utf8(signoff), "bye"}));
    test::ScopedEnv trace("VQS_TRACE", "1");  // one deadline line per iteration
    Listener l = start_serving({"force"}, home_.root() / "work");
    const std::string companion = id_ + "-psyche";
    const auto forwarded = [&] {
        auto rows = peek_undelivered(companion, wyxery_dir());
        return rows ? rows->size() : 0;
    };
    const auto let_iterations_pass = [&] {
        const std::size_t seen = l.iterations();
        ASSERT_TRUE(wait_until([&] { return l.iterations() >= seen + 5; }, k_bound));
    };

    EXPECT_TRUE(l.stderr_has("DROP_IGNORED:" + id_ + " commune drop "));
    EXPECT_TRUE(l.stderr_has("DROP_IGNORED:" + id_ + " signoff drop "));
    let_iterations_pass();
    EXPECT_EQ(l.process.wait_for(0ms), std::nullopt) << "a stranger's signoff stopped it";
    EXPECT_EQ(forwarded(), 0u);

    // A link of the user's own is no drop either.
    fs::remove(commune);
    fs::create_symlink(secret, commune);
    let_iterations_pass();
    EXPECT_EQ(forwarded(), 0u);

    fs::remove(commune);
    test::write_text(commune, "notes");
    EXPECT_TRUE(wait_until([&] { return forwarded() == 1; }, k_bound));
    const auto rows = peek_undelivered(companion, wyxery_dir()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].body.find(normalize_path(fs::canonical(commune))), std::string::npos);

    fs::remove(signoff);
    test::write_text(signoff, "bye");
    EXPECT_EQ(l.wait_exit(), 0);
    EXPECT_TRUE(l.stderr_has("STOP:" + id_ + " (signoff dropped)"));
    // One warning line per kind, however many iterations saw the drops.
    const std::string err = l.stderr_text();
    std::size_t warnings = 0;
    for (auto at = err.find("DROP_IGNORED:"); at != std::string::npos;
         at = err.find("DROP_IGNORED:", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
}

// The home renamed away under a running listener by a user who may write
// its parent (made so after the listener's check at start), and one of
// theirs put in its place, with a perch, a queued row and a due alarm: the
// listener ends with the unrecoverable error and reads and prints nothing of
// it, nor changes anything there.
TEST_F(PollTest, AHomeReplacedUnderTheListenerEndsItUnread) {
    if (!platform::is_superuser()) GTEST_SKIP() << "needs the rights to act as another user";
    const fs::path parent = home_.root() / "shared";
    fs::create_directories(parent);
    const fs::path home = parent / "vqs";
    const fs::path staged = parent / "staged";
    {
        test::ScopedEnv staged_home("VQS_HOME", path_to_utf8(staged));
        fs::create_directories(perch_dir(id_));
        ASSERT_OK(create_marker(ready_path(id_)));
        ASSERT_OK(create_marker(idle_ready_path(id_)));
        ASSERT_OK(spool_message(id_, "stranger", "planted row", wyxery_dir()));
        ASSERT_OK(plant_alarm(id_, now_secs() - 1, "planted alarm"));
    }
    test::ScopedEnv vqs_home("VQS_HOME", path_to_utf8(home));
    Listener l = start_serving();
    ASSERT_OK(send_to_agent(id_, "friend", "before"));
    ASSERT_TRUE(l.stdout_has(">before</EVENT>"));

    fs::permissions(parent, fs::perms::all);
    ASSERT_TRUE(test::as_other_user({"rename", path_to_utf8(home), path_to_utf8(parent / "old"),
                                     path_to_utf8(staged), path_to_utf8(home)}));

    EXPECT_EQ(l.wait_exit(), 70);
    EXPECT_TRUE(l.stderr_has("fatal: The vqs home was replaced while the listener ran"));
    EXPECT_EQ(l.stdout_text().find("planted"), std::string::npos) << l.stdout_text();
    const auto rows = peek_undelivered(id_, home / "wyxery");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().body, "planted row");
    EXPECT_NE(read_text(home / "pulses" / path_from_utf8(id_ + ".json")).find("planted alarm"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home / "wyxery" / path_from_utf8(id_) / "ready"));
}

// User names put non-ASCII characters into homes; every store and the
// endpoint must work there (wide paths on Windows).
TEST_F(PollTest, ServesFromAHomeWithNonAsciiCharacters) {
    const fs::path unusual = home_.root() / path_from_utf8("h\xC3\xABm \xE2\x9C\x93 \xE5\x90\x8D");
    test::ScopedEnv vqs_home("VQS_HOME", path_to_utf8(unusual));
    EXPECT_OK(plant_alarm(id_, now_secs() - 1, "\xC3\xBCn\xC3\xAF"));
    Listener l = start_serving();
    EXPECT_TRUE(l.stdout_has("\">\xC3\xBCn\xC3\xAF</EVENT>\n"));
    EXPECT_OK(send_to_agent(id_, "s\xC3\xABnder",
                            "b\xC3\xB6"
                            "dy"));
    EXPECT_TRUE(
        l.stdout_has("<EVENT type=\"msg\" from=\"s\xC3\xABnder\">b\xC3\xB6"
                     "dy</EVENT>\n"));
    EXPECT_TRUE(fs::exists(unusual / "wyxery" / path_from_utf8(id_) / "spool.db"));
    EXPECT_TRUE(fs::exists(unusual / "pulses" / path_from_utf8(id_ + ".json")));
    l.process.terminate();
}

struct TraceCase {
    const char* value;
    bool traced;
};

class PollTraceTest : public PollTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(PollTraceTest, TraceLinesFollowTheSwitch) {
    test::ScopedEnv trace("VQS_TRACE", GetParam().value);
    EXPECT_OK(plant_alarm(id_, now_secs() + 3600, "later"));
    Listener l = start_serving();
    // Touching the file without changing its records reloads the cache.
    EXPECT_OK(plant_alarm(id_, now_secs() + 7200, "even later"));
    ASSERT_TRUE(wait_until(
        [&] {
            return !GetParam().traced ||
                   l.stderr_text().find("entries from pulse file") != std::string::npos;
        },
        k_bound));
    test::write_text(stop_path(id_), "");
    EXPECT_EQ(l.wait_exit(), 0);
    const std::string err = l.stderr_text();
    for (const char* line : {"[POLL-DEBUG] mtime changed: Some(", "[POLL-DEBUG] loaded 2 entries",
                             "[POLL-DEBUG] deadline: next_epoch=Some(",
                             "[POLL-DEBUG] calling drain_due_into_cache with 2 entries"}) {
        EXPECT_EQ(err.find(line) != std::string::npos, GetParam().traced) << line << "\n" << err;
    }
    EXPECT_NE(pulse_text().find("even later"), std::string::npos) << "nothing fired";
}

INSTANTIATE_TEST_SUITE_P(Switch, PollTraceTest,
                         ::testing::Values(TraceCase{"1", true}, TraceCase{"0", false},
                                           TraceCase{"", false}));

}  // namespace
}  // namespace vqs
