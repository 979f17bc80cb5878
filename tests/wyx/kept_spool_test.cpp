// The listener's kept spool connection, in process, against a real spool file
// that a second connection writes to as other processes would.
#include "wyx/poll/kept_spool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"

namespace vqs {
namespace {

namespace fs = std::filesystem;

struct Troubles {
    std::vector<KeptSpool::Trouble> seen;
    std::size_t count(KeptSpool::Trouble t) const {
        std::size_t n = 0;
        for (const auto s : seen) n += s == t ? 1 : 0;
        return n;
    }
};

class KeptSpoolTest : public ::testing::Test {
protected:
    KeptSpool make(KeptSpool::OnOpen on_open = {}) {
        return KeptSpool(
            id_, wyxery_dir(),
            [this](KeptSpool::Trouble t, const Error&) { troubles_.seen.push_back(t); }, {},
            std::move(on_open));
    }

    // A delivery that records the texts it was handed.
    DeliverRows<std::string> printing() {
        return [this](const std::vector<std::string>& texts, std::size_t& n) {
            for (const auto& text : texts) {
                printed_.push_back(text);
                ++n;
            }
        };
    }

    std::vector<SpoolMessage> pending() const {
        auto rows = peek_undelivered(id_, wyxery_dir());
        return rows ? rows.value() : std::vector<SpoolMessage>{};
    }

    test::TestHome home_;
    std::string id_ = "kept";
    std::vector<std::string> printed_;
    Troubles troubles_;
};

// What a look remembers must not outlive a commit: another connection's
// moves data_version, the object's own writes forget it themselves.
TEST_F(KeptSpoolTest, EveryCommitEndsTheQuietAndItsRowsAreTaken) {
    KeptSpool spool = make();
    EXPECT_FALSE(spool.quiet()) << "nothing looked at yet";
    ASSERT_OK(spool.take_ready(printing()));
    // One more look remembers the header after the take's own commit.
    ASSERT_OK(spool.take_ready(printing()));
    EXPECT_TRUE(spool.quiet());

    struct Write {
        const char* name;
        std::function<void(KeptSpool&, const std::string&)> write;
    };
    const std::vector<Write> writes = {
        {"another connection",
         [this](KeptSpool&, const std::string& body) {
             ASSERT_OK(spool_message(id_, "other", body, wyxery_dir()));
         }},
        {"queue",
         [](KeptSpool& s, const std::string& body) {
             ASSERT_OK(s.queue({{"own", body}}));
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        printed_.clear();
        w.write(spool, w.name);
        EXPECT_FALSE(spool.quiet());
        auto taken = spool.take_ready(printing());
        ASSERT_OK(taken);
        EXPECT_EQ(*taken, 1u);
        ASSERT_EQ(printed_.size(), 1u);
        EXPECT_NE(printed_[0].find(w.name), std::string::npos);
        ASSERT_OK(spool.take_ready(printing()));
        EXPECT_TRUE(spool.quiet());
    }
    EXPECT_TRUE(pending().empty());
}

TEST_F(KeptSpoolTest, AnAlarmQueuedWithTheTakePrintsAfterTheRowsBeforeIt) {
    KeptSpool spool = make();
    ASSERT_OK(spool.take_ready(printing()));
    ASSERT_OK(spool_message(id_, "a", "earlier", wyxery_dir()));
    bool stored = false;
    auto taken = spool.take_after_queueing({id_, "alarm"}, printing(), stored);
    ASSERT_OK(taken);
    EXPECT_TRUE(stored);
    ASSERT_EQ(printed_.size(), 2u);
    EXPECT_EQ(printed_[1], "__REPLY_TO__:" + id_ + "\nalarm");
    EXPECT_FALSE(spool.quiet()) << "its own commit ends the quiet";
    EXPECT_TRUE(pending().empty());
}

TEST_F(KeptSpoolTest, UndeliveredTakeIsSkippedOnlyWhileNothingWasCommitted) {
    KeptSpool spool = make();
    ASSERT_OK(spool.take_undelivered(printing()));
    ASSERT_OK(spool.queue({{"own", "queued"}}));
    ASSERT_OK(spool.take_undelivered(printing()));
    ASSERT_EQ(printed_.size(), 1u) << "its own queue is not skipped";
    ASSERT_OK(spool_message(id_, "other", "outside", wyxery_dir()));
    ASSERT_OK(spool.take_undelivered(printing()));
    ASSERT_EQ(printed_.size(), 2u);
}

// Rows printed at once and recorded as history leave no pending row, so the
// quiet a look found survives the record; a commit of anyone else before it
// does not.
TEST_F(KeptSpoolTest, RecordedHistoryKeepsTheQuietButNotAnothersCommitBeforeIt) {
    sqlite::Database* kept = nullptr;
    KeptSpool spool = make([&kept](sqlite::Database& db) { kept = &db; });
    const auto synchronous = [&kept]() -> std::optional<std::int64_t> {
        auto query = kept->prepare("PRAGMA synchronous");
        if (!query || !query->step()) return std::nullopt;
        return query->column_int64(0);
    };
    ASSERT_OK(spool.take_ready(printing()));
    ASSERT_OK(spool.take_ready(printing()));
    ASSERT_OK(spool.take_undelivered(printing()));
    ASSERT_TRUE(spool.quiet());

    ASSERT_NE(kept, nullptr);
    const auto before = synchronous();
    ASSERT_EQ(before, 2) << "the spool's commits are FULL";
    ASSERT_OK(spool.record_delivered({{"a", "printed"}}));
    EXPECT_TRUE(spool.quiet());
    // Only the history's own commit skips the flush.
    EXPECT_EQ(synchronous(), before);
    ASSERT_OK(spool.take_undelivered(printing()));
    EXPECT_TRUE(printed_.empty());

    ASSERT_OK(spool_message(id_, "other", "outside", wyxery_dir()));
    ASSERT_OK(spool.record_delivered({{"a", "printed again"}}));
    EXPECT_FALSE(spool.quiet());
    ASSERT_OK(spool.take_undelivered(printing()));
    EXPECT_EQ(printed_, std::vector<std::string>{"__REPLY_TO__:other\noutside"});
    const auto history = list_delivered(id_, wyxery_dir(), 0, std::nullopt);
    ASSERT_OK(history);
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ(history->at(0).body, "printed");
    EXPECT_EQ(history->at(1).body, "outside");
    EXPECT_EQ(history->at(2).body, "printed again");
}

// A spool whose marks cannot be committed (as on a full disk): the rows are
// printed once, delivery pauses with one report, and the marks are committed
// once the spool takes writes again, so the rows never come twice. The
// refusal is a temporary trigger on the kept connection that aborts every
// UPDATE of the messages while a row sits in the table `refuse_writes`,
// which the test fills and empties through a connection of its own.
TEST_F(KeptSpoolTest, AFailedCommitPausesDeliveryWithOneReportAndPrintsNothingTwice) {
    {
        auto db = open_spool(id_, wyxery_dir());
        ASSERT_OK(db);
        ASSERT_OK(db->exec("CREATE TABLE refuse_writes (x INTEGER)"));
    }
    auto refuse = [this](bool on) {
        auto db = open_spool(id_, wyxery_dir());
        ASSERT_OK(db);
        ASSERT_OK(
            db->exec(on ? "INSERT INTO refuse_writes VALUES (1)" : "DELETE FROM refuse_writes"));
    };
    KeptSpool spool = make([](sqlite::Database& db) {
        ASSERT_OK(
            db.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.messages "
                    "WHEN EXISTS (SELECT 1 FROM main.refuse_writes) "
                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    });
    ASSERT_OK(spool_message(id_, "a", "one", wyxery_dir()));
    ASSERT_OK(spool_message(id_, "b", "two", wyxery_dir()));
    refuse(true);

    for (int turn = 0; turn < 4; ++turn) {
        EXPECT_FALSE(spool.take_ready(printing()).ok());
        EXPECT_FALSE(spool.take_undelivered(printing()).ok());
        EXPECT_TRUE(spool.delivery_paused());
    }
    EXPECT_EQ(printed_.size(), 2u) << "printed once, not at every turn";
    EXPECT_EQ(troubles_.count(KeptSpool::Trouble::paused), 1u);
    EXPECT_EQ(pending().size(), 2u) << "kept while the marks fail";

    refuse(false);
    ASSERT_OK(spool.take_ready(printing()));
    EXPECT_FALSE(spool.delivery_paused());
    EXPECT_EQ(troubles_.count(KeptSpool::Trouble::recovered), 1u);
    EXPECT_EQ(printed_.size(), 2u) << "the printed rows are marked, not printed again";
    EXPECT_TRUE(pending().empty());

    // Delivery goes on as before.
    ASSERT_OK(spool_message(id_, "c", "three", wyxery_dir()));
    ASSERT_OK(spool.take_ready(printing()));
    EXPECT_EQ(printed_.size(), 3u);
}

// The rows a paused delivery owes marks to belong to its file: once another
// file is put in its place, the new file's rows (whose ids start over) are
// printed, never marked for rows they are not.
TEST_F(KeptSpoolTest, APausedDeliveryOwesNothingToASpoolMadeAnew) {
    {
        auto db = open_spool(id_, wyxery_dir());
        ASSERT_OK(db);
        ASSERT_OK(db->exec("CREATE TABLE refuse_writes (x INTEGER)"));
        ASSERT_OK(db->exec("INSERT INTO refuse_writes VALUES (1)"));
    }
    KeptSpool spool = make([](sqlite::Database& db) {
        (void)db.exec(
            "CREATE TEMP TRIGGER IF NOT EXISTS refuse BEFORE UPDATE ON main.messages "
            "WHEN EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'refuse_writes') "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    ASSERT_OK(spool_message(id_, "a", "old one", wyxery_dir()));
    EXPECT_FALSE(spool.take_ready(printing()).ok());
    ASSERT_TRUE(spool.delivery_paused());

    // Moved aside (kept, so its identity cannot pass to the new file), and
    // another spool made in its place.
    const fs::path file = perch_dir_in(wyxery_dir(), id_) / "spool.db";
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::rename(file.string() + suffix, file.string() + ".old" + suffix, ec);
        if (ec && std::string_view(suffix).empty()) {
            GTEST_SKIP() << "a file held open cannot be renamed here (Windows)";
        }
    }
    ASSERT_OK(spool_message(id_, "b", "new one", wyxery_dir()));

    ASSERT_OK(spool.take_ready(printing()));
    EXPECT_FALSE(spool.delivery_paused());
    EXPECT_EQ(printed_,
              (std::vector<std::string>{"__REPLY_TO__:a\nold one", "__REPLY_TO__:b\nnew one"}));
    EXPECT_TRUE(pending().empty());
}

// A damaged spool is reported once per streak, not at every use; a working
// one again ends the streak.
TEST_F(KeptSpoolTest, AnUnreadableSpoolIsReportedOncePerStreak) {
    const fs::path file = perch_dir_in(wyxery_dir(), id_) / "spool.db";
    fs::create_directories(file.parent_path());
    test::write_text(file, std::string(8192, 'x'));
    KeptSpool spool = make();
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_FALSE(spool.take_ready(printing()).ok());
        EXPECT_FALSE(spool.queue({{"a", "lost?"}}).ok());
    }
    EXPECT_EQ(troubles_.count(KeptSpool::Trouble::unreadable), 1u);

    fs::remove(file);
    ASSERT_OK(spool_message(id_, "a", "fresh", wyxery_dir()));
    ASSERT_OK(spool.take_ready(printing()));
    EXPECT_EQ(printed_.size(), 1u);
    EXPECT_EQ(troubles_.count(KeptSpool::Trouble::recovered), 1u);
}

}  // namespace
}  // namespace vqs
