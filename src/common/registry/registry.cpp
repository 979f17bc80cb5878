// The agent registry: wyxery/.registry, one row per agent id.
#include "common/registry/registry.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "platform/process.hpp"

namespace vqs {
namespace {

// SQLite keeps this text in sqlite_master, where other tools read it back;
// it stays byte for byte as every listener of this home writes it.
constexpr std::string_view k_create_agents = R"(CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        ))";

constexpr std::string_view k_insert_agent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view k_select_address = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view k_select_pid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view k_select_endpoint = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view k_delete_agent = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view k_delete_agent_row =
    "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
constexpr std::string_view k_select_all =
    "SELECT id, address, pid, started FROM agents ORDER BY id";

// A stored pid counts only when it fits an unsigned 32-bit process id; rows
// written by hand or by a broken writer must not turn into a bogus probe.
std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

// The registry connection a thread keeps for its lookups; the lookup
// statements stay prepared on it (prepare_cached). Opening is most of a
// lookup's cost: the file, its log and shared memory opened and mapped, the
// schema read. One thread only (the connection has no mutex of its own).
class KeptLookups {
public:
    // `sql` prepared on a connection to `file`, opened when there is none
    // or it was to another file or that file moved; none when the registry
    // cannot be read (no file, no table: no row to find).
    std::optional<sqlite::StatementInUse> statement(const std::filesystem::path& file,
                                                    std::string_view sql) {
        if (db_ && (file_ != file || db_->has_moved())) close();
        if (!db_) {
            // A lookup only reads: the file as it is, nothing created.
            auto opened = sqlite::Database::open_existing(file, sqlite::k_busy_timeout);
            if (!opened) return std::nullopt;
            db_ = std::move(*opened);
            file_ = file;
        }
        auto prepared = db_->prepare_cached(sql);
        if (!prepared) {
            close();
            return std::nullopt;
        }
        return std::optional<sqlite::StatementInUse>(std::move(*prepared));
    }

    void close() {
        db_.reset();
        file_.clear();
    }

private:
    std::filesystem::path file_;
    std::optional<sqlite::Database> db_;
};

// Kept per thread (as the outbox connection of the send path is):
// lookup_agent and its siblings are free functions of its interface that
// any thread may call, so the connection they keep (see KeptLookups) is
// kept per thread; it never crosses threads and
// close_kept_registry_connection() lets go of it.
KeptLookups& kept_lookups() {
    thread_local KeptLookups kept;
    return kept;
}

// Runs a one-parameter statement and reads its first row.
template <class Read>
auto lookup_one(std::string_view sql, std::string_view id, const std::filesystem::path& base,
                Read read) -> decltype(read(std::declval<const sqlite::Statement&>())) {
    KeptLookups& kept = kept_lookups();
    decltype(read(std::declval<const sqlite::Statement&>())) found = std::nullopt;
    bool failed = false;
    {
        auto stmt = kept.statement(registry_db_path_in(base), sql);
        if (!stmt) return std::nullopt;
        failed = !(*stmt)->bind(1, id);
        if (!failed) {
            auto step = (*stmt)->step();
            failed = !step;
            if (step && *step == sqlite::StepResult::row) found = read(**stmt);
        }
        // The read transaction ends here, whatever happened: none stays
        // open between lookups to hold back other connections' checkpoints.
        failed = !(*stmt)->reset() || failed;
    }
    // A connection that failed is not trusted again (closed once the
    // statement's use above has ended).
    if (failed) {
        kept.close();
        return std::nullopt;
    }
    return found;
}

}  // namespace

Result<sqlite::Database> open_registry(const std::filesystem::path& base) {
    const std::filesystem::path file = registry_db_path_in(base);
    if (auto prepared = prepare_store_file(file); !prepared) return prepared.error();
    auto db = sqlite::Database::open(file);
    if (!db) return db.error();
    // On failure the connection closes with `db` going out of scope.
    if (auto s = db->use_wal(sqlite::k_busy_timeout); !s) return s.error();
    if (auto s = db->exec(k_create_agents); !s) return s.error();
    return db;
}

Status register_agent(std::string_view id, std::string_view address,
                      const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return db.error();
    const std::string started = local_timestamp();
    const auto pid = static_cast<std::int64_t>(platform::current_pid());
    auto stmt = db->prepare(k_insert_agent);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind(1, id); !s) return s;
    if (auto s = stmt->bind(2, address); !s) return s;
    if (auto s = stmt->bind(3, pid); !s) return s;
    if (auto s = stmt->bind(4, std::string_view(started)); !s) return s;
    auto step = stmt->step();
    if (!step) return step.error();
    return {};
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& base) {
    return lookup_one(k_select_address, id, base,
                      [](const sqlite::Statement& stmt) { return stmt.column_text(0); });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& base) {
    return lookup_one(k_select_pid, id, base,
                      [](const sqlite::Statement& stmt) { return as_pid(stmt.column_int64(0)); });
}

std::optional<AgentEndpoint> lookup_agent(std::string_view id, const std::filesystem::path& base) {
    return lookup_one(k_select_endpoint, id, base,
                      [](const sqlite::Statement& stmt) -> std::optional<AgentEndpoint> {
                          auto address = stmt.column_text(0);
                          if (!address) return std::nullopt;
                          return AgentEndpoint{std::move(*address), as_pid(stmt.column_int64(1))};
                      });
}

void close_kept_registry_connection() {
    kept_lookups().close();
}

Status unregister_agent(std::string_view id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return db.error();
    auto stmt = db->prepare(k_delete_agent);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind(1, id); !s) return s;
    auto step = stmt->step();
    if (!step) return step.error();
    return {};
}

Status unregister_agent_row(std::string_view id, std::string_view address, std::uint32_t pid,
                            const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return db.error();
    auto stmt = db->prepare(k_delete_agent_row);
    if (!stmt) return stmt.error();
    if (auto s = stmt->bind(1, id); !s) return s;
    if (auto s = stmt->bind(2, address); !s) return s;
    if (auto s = stmt->bind(3, static_cast<std::int64_t>(pid)); !s) return s;
    auto step = stmt->step();
    if (!step) return step.error();
    return {};
}

Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return db.error();
    auto stmt = db->prepare(k_select_all);
    if (!stmt) return stmt.error();
    std::vector<AgentRow> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step) return step.error();
        if (*step == sqlite::StepResult::done) break;
        // Text columns of another type show as empty rather than hiding the row.
        rows.push_back(AgentRow{stmt->column_text(0).value_or(""),
                                stmt->column_text(1).value_or(""), as_pid(stmt->column_int64(2)),
                                stmt->column_text(3).value_or("")});
    }
    return rows;
}

bool agent_alive(const AgentRow& row) {
    return row.pid && platform::process_alive(*row.pid);
}

}  // namespace vqs
