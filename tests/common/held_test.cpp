// The hold of unchecked frames against real SQLite files in a private home.
#include "common/spool/held.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace vqs {
namespace {

// Row order is kept, so comparing the result also checks the order in which the hold lists its
// messages.
std::vector<std::string> bodies_of(const std::vector<HeldMessage>& rows) {
    std::vector<std::string> bodies;
    for (const auto& row : rows) bodies.push_back(row.body);
    return bodies;
}

// Gives "sender:body" per row, so a message without a sender shows as ":two". Peeking leaves the
// rows undelivered, which lets a test call this repeatedly. A failed peek is recorded as a test
// failure and yields an empty list.
std::vector<std::string> spooled_bodies(std::string_view id) {
    auto rows = peek_undelivered(id, wyxery_dir());
    EXPECT_OK(rows);
    std::vector<std::string> bodies;
    if (rows) {
        for (const auto& row : *rows) bodies.push_back(row.from_id + ":" + row.body);
    }
    return bodies;
}

// Runs `sql` on the hold's file through a connection of the test's own.
void exec_on(const std::filesystem::path& file, std::string_view sql) {
    // A fatal assertion returns from this helper alone; the calling test is marked failed but
    // carries on.
    auto db = sqlite::Database::open(file);
    ASSERT_OK(db);
    ASSERT_OK(db->exec(sql));
}

std::filesystem::path held_file(std::string_view id) {
    return perch_dir(id) / "held.db";
}

TEST(HeldTest, KeepsFramesApartFromTheSpoolOwnerOnly) {
    test::TestHome home;
    // Even under a mask that would open new files to everyone.
    const auto mask = platform::set_creation_mask(0);
    const std::string text = "__REPLY_TO__:bob\nhello\n";
    const auto before = now_secs();
    auto stored = hold_frames("a", wyxery_dir(), {text, "plain"});
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    platform::set_creation_mask(mask);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, (std::vector<bool>{true, true}));

    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u);
    // The header line is parsed into the sender and the body loses its final newline. The second
    // text has neither, so its sender is empty and its body unchanged.
    EXPECT_EQ((*rows)[0].from_id, "bob");
    EXPECT_EQ((*rows)[0].body, "hello");
    // The size is that of the full frame text, here 17 bytes of header line plus 6 of body line,
    // 23 in all, not the 5 of the stored body. The byte bound is measured in these sizes.
    EXPECT_EQ((*rows)[0].size, static_cast<std::int64_t>(text.size()));
    // The clock may tick during the call, so the timestamp is checked against a range and not one
    // value.
    EXPECT_GE((*rows)[0].received_at, before);
    EXPECT_LE((*rows)[0].received_at, now_secs());
    EXPECT_EQ((*rows)[1].from_id, "");
    EXPECT_EQ((*rows)[1].body, "plain");
    // Nothing reaches the spool, nor its marker.
    EXPECT_TRUE(spooled_bodies("a").empty());
    EXPECT_FALSE(std::filesystem::exists(has_messages_path("a")));

    if (platform::os_family() == platform::OsFamily::posix) {
        for (const char* name : {"held.db", "held.db-wal", "held.db-shm"}) {
            const auto file = perch_dir("a") / name;
            // SQLite can remove its -wal and -shm files when the last connection closes, so their
            // absence is normal.
            if (!std::filesystem::exists(file)) continue;
            EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << file;
        }
        EXPECT_EQ(
            std::filesystem::status(perch_dir("a")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
    }
}

TEST(HeldTest, AtTheMessageBoundFurtherFramesAreRefused) {
    test::TestHome home;
    std::vector<std::string> texts;
    for (std::int64_t i = 0; i < k_held_max_messages - 1; ++i) texts.push_back(std::to_string(i));
    auto stored = hold_frames("a", wyxery_dir(), {texts.begin(), texts.end()});
    ASSERT_OK(stored);
    // The result has one flag per text, in input order. A refusal is a false flag inside a
    // successful result, not an error.
    EXPECT_EQ(std::count(stored->begin(), stored->end(), true), k_held_max_messages - 1);

    // The last place is taken by the first text; the second is refused.
    stored = hold_frames("a", wyxery_dir(), {"last", "one too many"});
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, (std::vector<bool>{true, false}));
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), k_held_max_messages);
    // The newest message is last, so rows come back in the order they were held.
    EXPECT_EQ(rows->back().body, "last");

    // Room again once the hold is dropped.
    auto dropped = drop_held("a", wyxery_dir());
    ASSERT_OK(dropped);
    // The count returned is the number of messages discarded, which here is the full bound.
    EXPECT_EQ(*dropped, static_cast<std::size_t>(k_held_max_messages));
    stored = hold_frames("a", wyxery_dir(), {"after the drop"});
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, std::vector<bool>{true});
}

// Each text is judged alone and in order, so a refusal does not stop later, smaller ones. After
// four texts 10 bytes remain: the quarter is refused, the ten-byte text lands exactly on the
// bound, and the single byte would exceed it. The sums are exact only while k_held_max_bytes is
// divisible by four.
TEST(HeldTest, AtTheByteBoundLargeFramesAreRefusedSmallOnesStillFit) {
    test::TestHome home;
    const std::string quarter(static_cast<std::size_t>(k_held_max_bytes / 4), 'x');
    const std::string rest(static_cast<std::size_t>(k_held_max_bytes / 4) - 10, 'y');
    // 3/4 + (1/4 - 10 bytes) fit; another quarter does not; ten bytes do.
    auto stored = hold_frames(
        "a", wyxery_dir(), {quarter, quarter, quarter, rest, quarter, std::string(10, 'z'), "1"});
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, (std::vector<bool>{true, true, true, true, false, true, false}));
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    std::int64_t bytes = 0;
    for (const auto& row : *rows) bytes += row.size;
    EXPECT_EQ(bytes, k_held_max_bytes);
}

TEST(HeldTest, ReleaseQueuesEveryHeldMessageOnceAndEmptiesTheHold) {
    test::TestHome home;
    ASSERT_OK(hold_frames("a", wyxery_dir(), {"__REPLY_TO__:bob\none\n", "two"}));
    auto released = release_held("a", wyxery_dir());
    ASSERT_OK(released);
    EXPECT_EQ(*released, 2u);
    // The sender parsed when the frame was held travels with it into the spool, and the held order
    // becomes the queue order.
    EXPECT_EQ(spooled_bodies("a"), (std::vector<std::string>{"bob:one", ":two"}));
    EXPECT_TRUE(std::filesystem::exists(has_messages_path("a")));
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->empty());

    // Releasing an empty hold succeeds with zero and adds nothing to the spool.
    released = release_held("a", wyxery_dir());
    ASSERT_OK(released);
    EXPECT_EQ(*released, 0u);
    EXPECT_EQ(spooled_bodies("a").size(), 2u);
}

TEST(HeldTest, AReleaseThatCannotEmptyTheHoldQueuesTwiceRatherThanNever) {
    test::TestHome home;
    ASSERT_OK(hold_frames("a", wyxery_dir(), {"one", "two"}));
    // Queued, then the hold refuses to let go of its rows: the release fails
    // but the messages are in the spool and still held.
    exec_on(held_file("a"),
            "CREATE TRIGGER keep BEFORE DELETE ON held BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The spool and the hold are separate database files. The messages are queued first and
    // deleted from the hold second, so a failure between the two steps can repeat a message but
    // not lose it.
    auto released = release_held("a", wyxery_dir());
    ASSERT_FALSE(released.ok());
    EXPECT_NE(released.error().message.find("still held"), std::string::npos)
        << released.error().message;
    EXPECT_EQ(spooled_bodies("a"), (std::vector<std::string>{":one", ":two"}));
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    EXPECT_EQ(bodies_of(*rows), (std::vector<std::string>{"one", "two"}));

    // With the trigger gone the same rows are queued a second time: the spool does not recognise
    // them as repeats, hence four entries.
    exec_on(held_file("a"), "DROP TRIGGER keep");
    released = release_held("a", wyxery_dir());
    ASSERT_OK(released);
    EXPECT_EQ(spooled_bodies("a"), (std::vector<std::string>{":one", ":two", ":one", ":two"}));
}

TEST(HeldTest, AReleaseTheSpoolRefusesLeavesEverythingHeld) {
    test::TestHome home;
    ASSERT_OK(hold_frames("a", wyxery_dir(), {"one", "two"}));
    // This has to come first, since it creates the spool's messages table that the trigger is
    // attached to. It also provides an earlier message that must survive the failed release.
    ASSERT_OK(spool_message("a", "x", "queued before", wyxery_dir()));
    // The second insert fails: the first must not stay queued on its own.
    exec_on(spool_db_path_in(wyxery_dir(), "a"),
            "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'two' "
            "BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto released = release_held("a", wyxery_dir());
    ASSERT_FALSE(released.ok());
    // The trigger fires on "two" only, after "one" was inserted, so the absence of "one" shows
    // that the batch is queued in a single transaction.
    EXPECT_EQ(spooled_bodies("a"), std::vector<std::string>{"x:queued before"});
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    EXPECT_EQ(bodies_of(*rows), (std::vector<std::string>{"one", "two"}));
}

TEST(HeldTest, ConcurrentReleasesQueueEachMessageOnce) {
    test::TestHome home;
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.push_back("m" + std::to_string(i));
    ASSERT_OK(hold_frames("a", wyxery_dir(), {texts.begin(), texts.end()}));
    std::vector<std::size_t> counts(4, 0);
    std::vector<std::thread> threads;
    // The base is resolved once and copied into each thread, so the threads do not look up the
    // home themselves.
    const auto base = wyxery_dir();
    for (std::size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&counts, t, base] {
            auto released = release_held("a", base);
            // Each thread writes its own slot, so no lock is needed. A release that fails counts
            // as zero.
            if (released) counts[t] = *released;
        });
    }
    for (auto& thread : threads) thread.join();
    std::size_t total = 0;
    for (const std::size_t n : counts) total += n;
    // The split between threads is left open. The sum shows that no message was claimed twice or
    // left behind, and the row count below checks the same in the spool itself.
    EXPECT_EQ(total, texts.size());
    EXPECT_EQ(spooled_bodies("a").size(), texts.size());
}

TEST(HeldTest, DropDiscardsEverythingAndQueuesNothing) {
    test::TestHome home;
    // Dropping before anything was held is a success with a count of zero, not an error about a
    // hold that does not exist yet.
    auto dropped = drop_held("a", wyxery_dir());
    ASSERT_OK(dropped);
    EXPECT_EQ(*dropped, 0u);
    ASSERT_OK(hold_frames("a", wyxery_dir(), {"one", "two", "three"}));
    dropped = drop_held("a", wyxery_dir());
    ASSERT_OK(dropped);
    EXPECT_EQ(*dropped, 3u);
    auto rows = list_held("a", wyxery_dir());
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(spooled_bodies("a").empty());
}

// The limit counts code points, not bytes: 60 two-byte characters, 120 bytes, are shown whole. The
// dots appear only when something was cut, so 61 four-byte characters become 240 bytes plus three
// dots, with no character split.
TEST(HeldStart, ShowsTheFirstSixtyCodePoints) {
    const auto repeat = [](std::string_view piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    const struct {
        std::string body;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {repeat("x", 60), repeat("x", 60)},
        {repeat("x", 61), repeat("x", 60) + "..."},
        {repeat("\xc3\xa9", 60), repeat("\xc3\xa9", 60)},                          // two bytes each
        {repeat("\xf0\x9f\x99\x82", 61), repeat("\xf0\x9f\x99\x82", 60) + "..."},  // four
    };
    for (const auto& c : cases) EXPECT_EQ(held_start(c.body), c.shown) << c.body;
}

}  // namespace
}  // namespace vqs
