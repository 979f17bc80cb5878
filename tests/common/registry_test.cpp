// The agent registry on a real SQLite file in a private home.
#include "common/registry/registry.hpp"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/process.hpp"

namespace vqs {
namespace {

// Writes a row directly, bypassing register_agent, for values it never writes.
void insert_raw(const std::filesystem::path& base, const std::string& values_sql) {
    // A fatal assertion in here ends only this helper; the calling test carries on and fails at
    // its own checks. `values_sql` is a complete tuple in parentheses, with its text values
    // already quoted.
    auto db = open_registry(base);
    ASSERT_OK(db);
    ASSERT_OK(
        db->exec("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES " + values_sql));
}

// Returns the first column of the first row as text. A statement that does not compile, a failed
// step and an empty result all give none, so a comparison with the expected text fails in each of
// these cases.
std::optional<std::string> query_text(sqlite::Database& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != sqlite::StepResult::row) return std::nullopt;
    return stmt->column_text(0);
}

TEST(RegistryTest, CreatesTableWithExactTextAndSettings) {
    test::TestHome home;
    const auto base = wyxery_dir();
    auto db = open_registry(base);
    ASSERT_OK(db);
    EXPECT_TRUE(std::filesystem::exists(base / ".registry"));
    // SQLite stores the statement without its IF NOT EXISTS clause.
    EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name = 'agents'"),
              "CREATE TABLE agents (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            address TEXT NOT NULL,\n"
              "            pid INTEGER NOT NULL,\n"
              "            started TEXT NOT NULL\n"
              "        )");
    // WAL mode is stored in the database file, whereas the busy timeout below belongs to one
    // connection and has to be set at each open.
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db->busy_wait(), sqlite::k_busy_timeout);
}

TEST(RegistryTest, OpeningTwiceKeepsRows) {
    test::TestHome home;
    const auto base = wyxery_dir();
    ASSERT_OK(register_agent("a", "127.0.0.1:1000", base));
    // Opening runs the table's creation again, which must leave an existing table and its rows
    // alone.
    ASSERT_OK(open_registry(base));
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:1000");
}

TEST(RegistryTest, RegisterRecordsAddressPidAndTimestamp) {
    test::TestHome home;
    const auto base = wyxery_dir();
    ASSERT_OK(register_agent("a", "127.0.0.1:4242", base));
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:4242");
    // The pid is not an argument: registering records the calling process.
    EXPECT_EQ(lookup_pid("a", base), platform::current_pid());
    auto rows = list_agents(base);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The time itself varies, so only its form and the zone label are checked.
    EXPECT_TRUE(std::regex_match((*rows)[0].started,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
        << (*rows)[0].started;
}

TEST(RegistryTest, RegisterTwiceReplacesTheWholeRow) {
    test::TestHome home;
    const auto base = wyxery_dir();
    // A row as another process might have left it, with values that differ from the new ones in
    // each column but the id. Any column left over would show.
    insert_raw(base, "('a', '127.0.0.1:1', 1, 'old')");
    ASSERT_OK(register_agent("a", "127.0.0.1:2", base));
    ASSERT_OK(register_agent("a", "[::1]:3", base));
    auto rows = list_agents(base);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, "a");
    EXPECT_EQ((*rows)[0].address, "[::1]:3");
    EXPECT_EQ((*rows)[0].pid, platform::current_pid());
    EXPECT_NE((*rows)[0].started, "old");
}

TEST(RegistryTest, LookupsOfMissingIdGiveNone) {
    test::TestHome home;
    const auto base = wyxery_dir();
    // With a row present the registry exists, so the misses below come from the id and not from a
    // missing file.
    ASSERT_OK(register_agent("present", "127.0.0.1:1", base));
    EXPECT_EQ(lookup_address("absent", base), std::nullopt);
    EXPECT_EQ(lookup_pid("absent", base), std::nullopt);
    // Ids are compared exactly.
    EXPECT_EQ(lookup_address("Present", base), std::nullopt);
}

TEST(RegistryTest, LookupsReadWithoutCreatingAnything) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const auto file = registry_db_path_in(base);
    EXPECT_EQ(lookup_agent("a", base), std::nullopt);
    EXPECT_EQ(lookup_address("a", base), std::nullopt);
    EXPECT_EQ(lookup_pid("a", base), std::nullopt);
    // With an error code, `exists` reports a problem there instead of throwing.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(file, ec)) << "a lookup created the registry";

    ASSERT_OK(register_agent("a", "127.0.0.1:7", base));
    // The misses from before the file existed must not be remembered: the same thread now finds
    // the row.
    const auto row = lookup_agent("a", base);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->address, "127.0.0.1:7");
    EXPECT_EQ(row->pid, platform::current_pid());
    EXPECT_EQ(lookup_agent("b", base), std::nullopt);
}

TEST(RegistryTest, UnopenableRegistry) {
    test::TestHome home;
    // SQLite does not create missing directories, so no open can succeed here. The lookups turn
    // that into none, while registering, unregistering and listing report the error.
    const auto base = home.root() / "no" / "such" / "dir";
    EXPECT_EQ(lookup_address("a", base), std::nullopt);
    EXPECT_EQ(lookup_pid("a", base), std::nullopt);
    EXPECT_EQ(lookup_agent("a", base), std::nullopt);
    EXPECT_FALSE(register_agent("a", "127.0.0.1:1", base).ok());
    EXPECT_FALSE(unregister_agent("a", base).ok());
    EXPECT_FALSE(list_agents(base).ok());
}

TEST(RegistryTest, LookupPidAcceptsOnlyUnsigned32BitIntegers) {
    test::TestHome home;
    const auto base = wyxery_dir();
    struct Case {
        const char* id;
        const char* pid_sql;
        std::optional<std::uint32_t> expected;
    };
    // The values sit around the limits of 32 bits. 4294967296 is 2^32 and would become 0 if it
    // were cut to 32 bits. An INTEGER column keeps 'abc' as text and 12.5 as a real, since neither
    // converts without loss, so the column's type must be checked as well.
    const Case cases[] = {
        {"zero", "0", 0u},
        {"max", "4294967295", 4294967295u},
        {"negative", "-1", std::nullopt},
        {"too_large", "4294967296", std::nullopt},
        {"huge", "9223372036854775807", std::nullopt},
        {"text", "'abc'", std::nullopt},
        {"real", "12.5", std::nullopt},
    };
    for (const Case& c : cases) {
        insert_raw(base, std::string("('") + c.id + "', '127.0.0.1:1', " + c.pid_sql + ", 'x')");
    }
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_pid(c.id, base), c.expected) << c.id;
        // The address lookup does not care about the pid column.
        EXPECT_EQ(lookup_address(c.id, base), "127.0.0.1:1") << c.id;
        // Nor does the whole-row lookup: it reads a bad pid as none.
        const auto row = lookup_agent(c.id, base);
        ASSERT_TRUE(row.has_value()) << c.id;
        EXPECT_EQ(row->address, "127.0.0.1:1") << c.id;
        EXPECT_EQ(row->pid, c.expected) << c.id;
    }
    auto rows = list_agents(base);
    ASSERT_OK(rows);
    // A row with a bad pid is still listed, with none as its pid.
    ASSERT_EQ(rows->size(), std::size(cases));
    for (const auto& row : *rows) {
        for (const Case& c : cases) {
            // The list comes in id order and the table does not, so rows are matched by id.
            if (row.id == c.id) {
                EXPECT_EQ(row.pid, c.expected) << c.id;
            }
        }
    }
}

TEST(RegistryTest, LookupAddressOfNonTextGivesNone) {
    test::TestHome home;
    const auto base = wyxery_dir();
    // A TEXT column turns numbers into text, but keeps a blob a blob.
    insert_raw(base, "('n', X'3132', 1, 'x')");
    // The blob's bytes spell `12`, so reading the column without looking at its type would return
    // that as an address.
    EXPECT_EQ(lookup_address("n", base), std::nullopt);
}

TEST(RegistryTest, UnregisterRemovesRowAndMissingIdSucceeds) {
    test::TestHome home;
    const auto base = wyxery_dir();
    // Nothing has been registered yet, and removing an unknown id still counts as success. The
    // repeated removal at the end shows the same for a row that is already gone.
    EXPECT_OK(unregister_agent("never", base));
    ASSERT_OK(register_agent("a", "127.0.0.1:1", base));
    ASSERT_OK(register_agent("b", "127.0.0.1:2", base));
    EXPECT_OK(unregister_agent("a", base));
    EXPECT_EQ(lookup_address("a", base), std::nullopt);
    EXPECT_EQ(lookup_address("b", base), "127.0.0.1:2");
    EXPECT_OK(unregister_agent("a", base));
}

// A sender that found a row dead removes that row only: a listener that has
// registered in its place since keeps its own.
TEST(RegistryTest, UnregisterRowRemovesOnlyTheRowFound) {
    const std::uint32_t self = platform::current_pid();
    struct Case {
        const char* name;
        std::string id;
        std::string address;
        std::uint32_t pid;
        bool removed;
    };
    // The first case matches the row in full; each of the others differs in exactly one of id,
    // address and pid, and that one difference must be enough to keep the row.
    const Case cases[] = {
        {"the same row", "a", "127.0.0.1:1", self, true},
        {"another address", "a", "127.0.0.1:2", self, false},
        {"another pid", "a", "127.0.0.1:1", self + 1, false},
        {"another id", "b", "127.0.0.1:1", self, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so a row removed in one is not missing in the next.
        test::TestHome home;
        const auto base = wyxery_dir();
        ASSERT_OK(register_agent("a", "127.0.0.1:1", base));
        // Finding no matching row is a success too, so only the lookup that follows shows whether
        // the row went.
        EXPECT_OK(unregister_agent_row(c.id, c.address, c.pid, base));
        EXPECT_EQ(!lookup_address("a", base).has_value(), c.removed);
    }
}

// A thread's lookups share one kept connection: each still sees what was
// committed since the last one, and it follows the base it is given.
TEST(RegistryTest, KeptLookupsSeeEveryCommitAndFollowTheBase) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const auto other = home.root() / "other";
    std::filesystem::create_directories(other);
    ASSERT_OK(register_agent("a", "127.0.0.1:1", base));
    // The same id under another base with another address, so an answer from the wrong file is
    // recognisable.
    ASSERT_OK(register_agent("a", "127.0.0.1:9", other));
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:1");
    ASSERT_OK(register_agent("a", "127.0.0.1:2", base));
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:2");
    EXPECT_EQ(lookup_address("a", other), "127.0.0.1:9");
    // Back to the first base after the switch: the answer must come from that file again.
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:2");
    ASSERT_OK(unregister_agent("a", base));
    EXPECT_EQ(lookup_agent("a", base), std::nullopt);
}

// Between lookups the kept connection holds no read transaction: a
// checkpoint can take the whole log and start it over.
TEST(RegistryTest, KeptLookupsHoldNoTransactionBetweenLookups) {
    test::TestHome home;
    const auto base = wyxery_dir();
    ASSERT_OK(register_agent("a", "127.0.0.1:1", base));
    // One lookup that finds a row and one that does not. Both must finish their statement, because
    // a SELECT left unreset would keep its read transaction open.
    ASSERT_EQ(lookup_address("a", base), "127.0.0.1:1");
    ASSERT_EQ(lookup_agent("absent", base), std::nullopt);
    ASSERT_OK(register_agent("b", "127.0.0.1:2", base));
    auto db = open_registry(base);
    ASSERT_OK(db);
    // A TRUNCATE checkpoint needs all readers to be done with the log before it can cut the file
    // to zero bytes. Its result row starts with a busy flag, 0 when nothing blocked it.
    auto checkpoint = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_OK(checkpoint);
    ASSERT_OK(checkpoint->step());
    EXPECT_EQ(checkpoint->column_int64(0), 0) << "the checkpoint was blocked by a reader";
    std::error_code ec;
    // On an error `file_size` returns its largest value and not 0, so a missing log file would
    // fail this check as well.
    EXPECT_EQ(std::filesystem::file_size(registry_db_path_in(base).string() + "-wal", ec), 0u);
    EXPECT_EQ(lookup_address("b", base), "127.0.0.1:2");
}

// A registry deleted and made anew under the kept connection: the next
// lookup reads the new file, not the deleted one.
TEST(RegistryTest, KeptLookupsReadARegistryMadeAnew) {
    test::TestHome home;
    const auto base = wyxery_dir();
    ASSERT_OK(register_agent("a", "127.0.0.1:1", base));
    ASSERT_EQ(lookup_address("a", base), "127.0.0.1:1");
    const auto file = registry_db_path_in(base);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::remove(file.string() + suffix, ec);
        if (ec) GTEST_SKIP() << "an open registry cannot be deleted here (Windows)";
    }
    // Makes a new file at the same path. The address ends in 2 where the deleted one ended in 1,
    // which shows the file that a lookup read.
    ASSERT_OK(register_agent("a", "127.0.0.1:2", base));
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:2");
    close_kept_registry_connection();
    // With the kept connection closed, this lookup has to open one anew and must agree with the
    // one before.
    EXPECT_EQ(lookup_address("a", base), "127.0.0.1:2");
}

TEST(RegistryTest, ListAgentsIsOrderedById) {
    test::TestHome home;
    const auto base = wyxery_dir();
    // A registry without agents gives an empty list and not an error.
    auto empty = list_agents(base);
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
    for (const char* id : {"m", "b", "z", "a"}) {
        ASSERT_OK(register_agent(id, std::string("127.0.0.1:") + id, base));
    }
    auto rows = list_agents(base);
    ASSERT_OK(rows);
    std::string order;
    for (const auto& row : *rows) {
        order += row.id;
        // Each address was built from its id, so this fails if columns of different rows were
        // mixed.
        EXPECT_EQ(row.address, "127.0.0.1:" + row.id);
    }
    EXPECT_EQ(order, "abmz");
}

}  // namespace
}  // namespace vqs
