// The alarm cache: deadlines, firing into the own spool, the drain's trace
// lines, and no alarm lost or fired twice while planters race the listener.
#include "wyx/new_alarm/due.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/pulse_file.hpp>
#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

// Plants args[2] alarms due now, messages "{args[1]}-{n}", for listener args[0].
VQS_CHILD_MODE(plant_due_alarms) {
    if (args.size() != 3) return 2;
    // With the arguments race, child1 and 15 this plants child1-0 to child1-14. The names are
    // unique across planters, which lets the parent count how often each alarm fired.
    const int count = std::stoi(args[2]);
    for (int n = 0; n < count; ++n) {
        EXPECT_OK(plant_alarm(args[0], now_secs(), args[1] + "-" + std::to_string(n)));
    }
    return 0;
}

class DueTest : public ::testing::Test {
protected:
    // A new fixture is built for each test, so the home is set up before the test's body runs and
    // is torn down after it.
    test::TestHome home_;

    // The race test calls this round after round and again at the end, so the read must leave the
    // rows in the spool. A failed read is recorded as a test failure and gives an empty list, so
    // value() is not called on an error.
    static std::vector<SpoolMessage> spooled(std::string_view id) {
        auto rows = peek_undelivered(id, wyxery_dir());
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
        return rows.ok() ? rows.value() : std::vector<SpoolMessage>{};
    }

    // The message of a fired alarm: what follows the body's "): ".
    static std::string fired_message(const std::string& body) {
        // The first match is the body's own delimiter, so a message that holds "): " itself comes
        // back whole: from "(target=T1; fired=F2): say (hi): x" this returns "say (hi): x". A body
        // without the delimiter gives an empty string, which then fails the caller's comparison.
        const auto at = body.find("): ");
        return at == std::string::npos ? std::string() : body.substr(at + 3);
    }
};

// Restores the system's zone however the test ends.
struct UtcForTest {
    // A fixed offset of 0 lets a test spell out a whole timestamp, such as
    // 1969-12-31T23:59:59+00:00 for epoch -1, whatever zone the machine is in.
    UtcForTest() { platform::set_utc_offset_override(0); }
    ~UtcForTest() { platform::set_utc_offset_override(std::nullopt); }
};

TEST_F(DueTest, TraceSwitch) {
    // Tracing is off when the variable is unset, empty or exactly "0". The value is not read as a
    // number, so "00" turns it on. An absent value here stands for an unset variable.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        test::ScopedEnv trace("VQS_TRACE", value);
        EXPECT_EQ(is_trace_enabled(), enabled);
    }
}

TEST_F(DueTest, NextDueEpochIsTheSmallestFutureEpoch) {
    const std::int64_t now = now_secs();
    // The past record is skipped and the smallest of the rest wins, wherever it stands in the
    // list: now + 2 comes after now + 10 here.
    EXPECT_EQ(next_due_epoch({{"a", now - 5}, {"b", now + 10}, {"c", now + 2}}), now + 2);
    // A record due this very second is not a future deadline.
    EXPECT_EQ(next_due_epoch({{"a", now}, {"b", now - 1}}), std::nullopt);
    EXPECT_EQ(next_due_epoch({}), std::nullopt);
}

TEST_F(DueTest, SplitDueFiresDueRecordsInOrderAndKeepsTheRest) {
    const std::int64_t now = now_secs();
    // The split reads the clock itself, at or after the now taken above, so "past" and "now" are
    // due whatever second it sees. "soon" lies two seconds ahead so that a tick in between does
    // not make it due.
    const auto split =
        split_due({{"past", now - 5}, {"soon", now + 2}, {"now", now}, {"later", now + 10}}, "me");

    // Due and waiting records alternate in the input; both halves must keep the order they had
    // there.
    EXPECT_EQ(split.remaining, (std::vector<AlarmRecord>{{"soon", now + 2}, {"later", now + 10}}));
    EXPECT_EQ(split.fired, (std::vector<AlarmRecord>{{"past", now - 5}, {"now", now}}));
    const auto rows = spooled("me");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.from_id, "me");
        // The two times in the body depend on the clock and the zone, so the start and the end are
        // checked and the middle is left open.
        EXPECT_TRUE(row.body.starts_with("TIMED PULSE (target=")) << row.body;
    }
    EXPECT_TRUE(rows[0].body.ends_with("): past")) << rows[0].body;
    EXPECT_TRUE(rows[1].body.ends_with("): now")) << rows[1].body;
}

TEST_F(DueTest, FiredAlarmBody) {
    // The message goes in unescaped, its own "): " included. Readers can still split the body
    // because the first delimiter comes before the message.
    EXPECT_EQ(fired_alarm_body("T1", "F2", "say (hi): x"),
              "TIMED PULSE (target=T1; fired=F2): say (hi): x");
}

TEST_F(DueTest, EmptyDrainWritesNothingAndTracesTwoLines) {
    // Nothing was planted for this listener, so there is no pulse file, and a drain of an empty
    // cache must not create one.
    const fs::path path = pulse_file_path("idle");
    std::vector<AlarmRecord> cache;
    for (const bool trace : {false, true}) {
        // The run without tracing unsets the variable explicitly, so a value set in the
        // developer's shell cannot add trace lines.
        test::ScopedEnv env("VQS_TRACE", trace ? std::optional<std::string>("1") : std::nullopt);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(drain_due_into_cache(cache, "idle", path));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, trace ? "[DRAIN-DEBUG] called with 0 entries\n"
                               "[DRAIN-DEBUG] cache empty, returning early\n"
                             : "");
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(DueTest, DrainWithNothingDueLeavesTheFileAlone) {
    // An hour ahead, so the alarm cannot fall due however slowly the test runs.
    const std::int64_t future = now_secs() + 3600;
    EXPECT_OK(plant_alarm("calm", future, "later"));
    const fs::path path = pulse_file_path("calm");
    const std::string before_text = test::read_text(path);
    auto snapshot = load_pulse_file(path);

    test::ScopedEnv env("VQS_TRACE", "1");
    testing::internal::CaptureStderr();
    // The second the drain reads lies between this reading and the one after the call; the loop
    // below tries each second in that range.
    const std::int64_t before_now = now_secs();
    EXPECT_FALSE(drain_due_into_cache(snapshot.records, "calm", path));
    const std::int64_t after_now = now_secs();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(snapshot.records, (std::vector<AlarmRecord>{{"later", future}}));
    // A rewrite with the same content would pass the text comparison below, but it would change
    // the file's time, which the listener takes as a sign to reload.
    EXPECT_EQ(platform::last_write_time(path), snapshot.modified);
    EXPECT_EQ(test::read_text(path), before_text);
    EXPECT_TRUE(spooled("calm").empty());

    // The clock line carries whatever second the drain read.
    const std::string entries = ", entries: [(" + std::to_string(future) + ", \"later\")]\n";
    bool matched = false;
    for (std::int64_t now = before_now; now <= after_now; ++now) {
        matched = matched || err ==
                                 "[DRAIN-DEBUG] called with 1 entries\n"
                                 "[DRAIN-DEBUG] now_secs()=" +
                                     std::to_string(now) + entries +
                                     "[DRAIN-DEBUG] fired=0, remaining=1\n";
    }
    EXPECT_TRUE(matched) << err;
}

TEST_F(DueTest, TraceShowsMessagesInDebugNotation) {
    const std::int64_t future = now_secs() + 3600;
    std::vector<AlarmRecord> cache = {
        {"a", future}, {"q\"b\\n\nr\rt\t\x01\x1b\x7f \xC2\x85 \xC3\xA9", future + 1}};
    test::ScopedEnv env("VQS_TRACE", "yes");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(drain_due_into_cache(cache, "dbg", pulse_file_path("dbg")));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string expected = ", entries: [(" + std::to_string(future) + ", \"a\"), (" +
                                 std::to_string(future + 1) +
                                 ", \"q\\\"b\\\\n\\nr\\rt\\t\\u{1}\\u{1b}\\u{7f} \\u{85} "
                                 "\xC3\xA9\")]\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

TEST_F(DueTest, TwoDueAlarmsGiveTwoRowsInFileOrder) {
    const std::int64_t now = now_secs();
    // The waiting alarm is planted between the two due ones, so the drain has to take records from
    // both sides of it and still spool "first" before "second".
    EXPECT_OK(plant_alarm("pair", now - 2, "first"));
    EXPECT_OK(plant_alarm("pair", now + 3600, "later"));
    EXPECT_OK(plant_alarm("pair", now - 1, "second"));
    const fs::path path = pulse_file_path("pair");
    auto cache = load_pulse_file(path).records;

    // True says that something fired. The cache and the file must then agree on what is left, so
    // the caller can go on with the cache without a reload.
    EXPECT_TRUE(drain_due_into_cache(cache, "pair", path));

    const std::vector<AlarmRecord> left = {{"later", now + 3600}};
    EXPECT_EQ(cache, left);
    EXPECT_EQ(test::read_text(path), pulse_file_text(left));
    const auto rows = spooled("pair");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(fired_message(rows[0].body), "first");
    EXPECT_EQ(fired_message(rows[1].body), "second");
    EXPECT_EQ(rows[0].from_id, "pair");
}

// A listener prints what fired before the pulse file loses it: fire_due
// hands each due alarm to the caller's delivery and leaves the file as it
// was; the write-back, run later, keeps what was planted in between. An
// alarm whose delivery failed stays.
TEST_F(DueTest, FireDueDeliversThroughTheCallerAndLeavesTheFileUntilTheCallerWritesIt) {
    const std::int64_t now = now_secs();
    EXPECT_OK(plant_alarm("later", now - 2, "due"));
    EXPECT_OK(plant_alarm("later", now - 1, "refused"));
    EXPECT_OK(plant_alarm("later", now + 3600, "kept"));
    const fs::path path = pulse_file_path("later");
    auto cache = load_pulse_file(path).records;
    const std::string before = test::read_text(path);

    std::vector<std::string> delivered;
    // The streak belongs to the caller and is passed to each firing, so that it can remember
    // whether a failure has already been reported.
    FireErrorStreak streak;
    testing::internal::CaptureStderr();
    const SplitDue split =
        fire_due(cache, "later", streak, [&](std::string_view from, std::string_view body) {
            EXPECT_EQ(from, "later");
            if (body.ends_with("refused")) return Status(Error(ErrorKind::other, "no room"));
            delivered.emplace_back(body);
            return Status();
        });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[FIRE-ERROR] spool write failed for later: no room\n");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(fired_message(delivered[0]), "due");
    EXPECT_EQ(split.fired, (std::vector<AlarmRecord>{{"due", now - 2}}));
    // The refused alarm goes back among the remaining ones at its old place, ahead of "kept",
    // although its time has passed; that is how a later drain gets to try it again.
    EXPECT_EQ(split.remaining,
              (std::vector<AlarmRecord>{{"refused", now - 1}, {"kept", now + 3600}}));
    EXPECT_EQ(test::read_text(path), before) << "the file is the caller's to write";
    EXPECT_TRUE(spooled("later").empty()) << "the delivery is the caller's";

    // This alarm is planted after the split was made, so split.remaining knows nothing of it.
    // Writing that list out as it stands would lose the alarm; the write-back has to merge in what
    // the file holds by now.
    EXPECT_OK(plant_alarm("later", now + 7200, "planted meanwhile"));
    const auto written = write_back_after_firing(path, split.remaining, split.fired);
    const std::vector<AlarmRecord> left = {
        {"refused", now - 1}, {"kept", now + 3600}, {"planted meanwhile", now + 7200}};
    // The returned records must match the file, because the listener takes them as its new cache.
    EXPECT_EQ(written.records, left);
    EXPECT_EQ(load_pulse_file(path).records, left);
}

TEST_F(DueTest, UnwritableSpoolReportsOnceAndKeepsTheAlarmUntilItFires) {
    // A plain file where the perch belongs: the spool cannot be opened.
    const fs::path blocker = wyxery_dir() / "stuck";
    test::write_text(blocker, "not a directory");
    EXPECT_OK(plant_alarm("stuck", now_secs() - 1, "kept"));
    const fs::path path = pulse_file_path("stuck");
    const std::string planted = test::read_text(path);
    auto cache = load_pulse_file(path).records;
    // One streak runs through all the firings of this test. With a fresh one for each drain, the
    // second failure would be printed again.
    FireErrorStreak streak;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(drain_due_into_cache(cache, "stuck", path, streak));
    // Same failure, same streak: this drain must stay silent, which the line count below checks.
    EXPECT_FALSE(drain_due_into_cache(cache, "stuck", path, streak));
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string prefix = "[FIRE-ERROR] spool write failed for stuck: ";
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    // A line with no error text would be the prefix and its line feed, prefix.size() + 1
    // characters; anything longer holds a reason.
    EXPECT_GT(err.size(), prefix.size() + 1) << "the store's error text follows";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "once per streak: " << err;
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].message, "kept");
    EXPECT_EQ(test::read_text(path), planted);

    // The spool comes back: the alarm fires at the next drain and leaves.
    fs::remove(blocker);
    // The failed drains left the alarm in the cache, so it fires here without a reload. The
    // success also ends the streak, which the last part of the test depends on.
    EXPECT_TRUE(drain_due_into_cache(cache, "stuck", path, streak));
    EXPECT_TRUE(cache.empty());
    // When the last alarm has gone the file stays, holding an empty list.
    EXPECT_EQ(test::read_text(path), "[]");
    const auto rows = spooled("stuck");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fired_message(rows[0].body), "kept");

    // A new streak of failures is reported again.
    fs::remove_all(wyxery_dir() / "stuck");
    test::write_text(blocker, "not a directory");
    testing::internal::CaptureStderr();
    // Had the successful drain not reset the streak, this failure would count as already reported
    // and nothing would be printed.
    EXPECT_FALSE(fire_alarm({"again", now_secs()}, "stuck", streak).ok());
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(prefix));
}

TEST_F(DueTest, FiringEpochZeroAtUtc) {
    UtcForTest utc;
    test::ScopedEnv env("VQS_TRACE", "1");
    testing::internal::CaptureStderr();
    EXPECT_OK(fire_alarm({"m", 0}, "zero"));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err,
              "[FIRE] epoch=0 target=1970-01-01T00:00:00+00:00 message=m\n"
              "[FIRE] spooled to zero\n");
    const auto rows = spooled("zero");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "zero");
    const std::string prefix = "TIMED PULSE (target=1970-01-01T00:00:00+00:00; fired=";
    // Must hold before the substr below, which throws when its start lies past the end of the
    // body.
    ASSERT_TRUE(rows[0].body.starts_with(prefix)) << rows[0].body;
    // fired= is a whole-second UTC time such as 2026-12-17T03:09:11+00:00.
    const std::string fired = rows[0].body.substr(prefix.size());
    // The time is 25 characters and "): m" is 4, so a fraction of a second or another form of
    // offset would change the length. Offset 10 is the T between date and time, and 19 is where
    // the zone begins.
    ASSERT_EQ(fired.size(), std::string("2026-12-17T03:09:11+00:00): m").size()) << fired;
    EXPECT_EQ(fired.substr(10, 1), "T");
    EXPECT_EQ(fired.substr(19), "+00:00): m");
}

TEST_F(DueTest, NegativeEpochStillFires) {
    UtcForTest utc;
    EXPECT_OK(fire_alarm({"before 1970", -1}, "neg"));
    const auto rows = spooled("neg");
    ASSERT_EQ(rows.size(), 1u);
    // Either the local time or, where the system has none, the raw epoch.
    const bool local = rows[0].body.starts_with("TIMED PULSE (target=1969-12-31T23:59:59+00:00; ");
    const bool raw = rows[0].body.starts_with("TIMED PULSE (target=-1; ");
    EXPECT_TRUE(local || raw) << rows[0].body;
    EXPECT_EQ(fired_message(rows[0].body), "before 1970");
}

// Planters in threads and in other processes race a listener that loads,
// fires and writes back: each alarm must reach the spool exactly once.
TEST_F(DueTest, NoPlantedAlarmIsLostOrFiredTwice) {
    const std::string id = "race";
    const fs::path path = pulse_file_path(id);
    constexpr int k_threads = 3;
    constexpr int k_children = 3;
    constexpr int k_per_planter = 15;

    std::atomic<int> threads_done{0};
    std::vector<std::thread> planters;
    for (int t = 0; t < k_threads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The counter goes
        // up after the thread's last plant has returned, so a count of k_threads means these
        // threads have nothing left to plant.
        planters.emplace_back([t, &id, &threads_done] {
            for (int n = 0; n < k_per_planter; ++n) {
                EXPECT_OK(plant_alarm(id, now_secs(),
                                      "thread" + std::to_string(t) + "-" + std::to_string(n)));
            }
            ++threads_done;
        });
    }
    std::vector<platform::ChildProcess> children;
    for (int c = 0; c < k_children; ++c) {
        auto child = platform::ChildProcess::start(
            test::self_executable(), {"--vqs-child", "plant_due_alarms", id,
                                      "child" + std::to_string(c), std::to_string(k_per_planter)});
        ASSERT_OK(child);
        children.push_back(std::move(child).value());
    }

    // The listener side, as the poll loop does it: reload when the file's
    // time differs from the remembered one, then drain.
    std::vector<AlarmRecord> cache;
    std::optional<platform::FileTime> remembered;
    FireErrorStreak streak;
    // Exit codes are kept once seen, so a child that has ended is not waited for again on later
    // rounds.
    std::vector<std::optional<int>> exits(children.size());
    const auto all_planted = [&] {
        if (threads_done.load() != k_threads) return false;
        for (std::size_t c = 0; c < children.size(); ++c) {
            // A wait of zero milliseconds just asks whether the child has ended; blocking here
            // would stop the listener while the planters are still racing it.
            if (!exits[c]) exits[c] = children[c].wait_for(std::chrono::milliseconds(0));
            if (!exits[c]) return false;
        }
        return true;
    };
    // Three threads and three children with 15 alarms each make 90.
    const int expected_total = (k_threads + k_children) * k_per_planter;
    const bool settled = test::wait_until(
        [&] {
            // Asked before the file is looked at: if all planting was over by then, no new alarm
            // can appear between the checks that follow. Asked last, it could turn true just after
            // a plant that this round had not seen.
            const bool planted = all_planted();
            const auto current = platform::last_write_time(path);
            if (current != remembered) {
                auto snapshot = load_pulse_file(path);
                cache = std::move(snapshot.records);
                // The time kept is the one that came with the loaded records, not current, because
                // a plant may land between the two readings.
                remembered = snapshot.modified;
            }
            const SplitDue split = fire_due(cache, id, streak, spool_delivery(id));
            if (!split.fired.empty()) {
                auto written = write_back_after_firing(path, split.remaining, split.fired);
                // The write-back returns the records together with their time. Taking both keeps
                // alarms planted during the firing in the cache and saves a reload of the
                // listener's own write.
                cache = std::move(written.records);
                remembered = written.modified;
            }
            // After a write-back the remembered time normally differs from current, so it takes
            // one more quiet round to settle. The comparison is "at least", so an alarm fired
            // twice does not hang the wait but is caught by the counts below; a lost one runs into
            // the 60 seconds.
            return planted && cache.empty() && current == remembered &&
                   static_cast<int>(spooled(id).size()) >= expected_total;
        },
        std::chrono::seconds(60));
    // A std::thread must be joined before it is destroyed, so this comes before the checks,
    // whether or not the wait succeeded.
    for (auto& planter : planters) planter.join();
    EXPECT_TRUE(settled);
    // A child that had not ended in time still has no code here, which does not equal 0 and so
    // fails as well.
    for (const auto& code : exits) EXPECT_EQ(code, 0);

    // Counting by message tells the two faults apart: a lost alarm leaves fewer than 90 keys, one
    // fired twice gives a count of 2.
    std::map<std::string, int> seen;
    for (const auto& row : spooled(id)) ++seen[fired_message(row.body)];
    EXPECT_EQ(static_cast<int>(seen.size()), expected_total);
    for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
    // Spot checks by name, the last alarm of each thread and below the first of each child, such
    // as thread2-14 and child0-0, so that 90 unexpected messages could not pass.
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(
            seen.count("thread" + std::to_string(t) + "-" + std::to_string(k_per_planter - 1)), 1u);
    }
    for (int c = 0; c < k_children; ++c) {
        EXPECT_EQ(seen.count("child" + std::to_string(c) + "-0"), 1u);
    }
    EXPECT_EQ(test::read_text(path), "[]");
}

}  // namespace
}  // namespace vqs
