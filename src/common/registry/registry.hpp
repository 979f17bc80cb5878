// The agent registry: one SQLite database per home (wyxery/.registry) mapping
// agent ids to loopback endpoint addresses and process ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "common/sqlite/sqlite.hpp"

namespace vqs {

Result<sqlite::Database> open_registry(const std::filesystem::path& base);

// INSERT OR REPLACE with this process's id and local_timestamp().
Status register_agent(std::string_view id, std::string_view address,
                      const std::filesystem::path& base);

// Lookups turn every failure into none.
//
// A thread's lookups go through one connection it keeps open to the registry
// it last looked in, so a process that sends again and again does not open,
// configure and close the database for each message. Each lookup is still a
// read transaction of its own and sees every row committed before it; none
// is held between lookups. A file replaced or deleted since is noticed
// before the next lookup, which then opens the file now there.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& base);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& base);

// Both of a row at once, through one connection (the send path's lookup).
struct AgentEndpoint {
    std::string address;
    std::optional<std::uint32_t> pid;  // none when the stored value is no process id
};
std::optional<AgentEndpoint> lookup_agent(std::string_view id, const std::filesystem::path& base);

// Closes the connection this thread keeps for its lookups (the next lookup
// opens one again). While it is open the registry's log and shared memory
// stay beside it, and on Windows the files cannot be removed: a thread
// about to remove a home calls this first.
void close_kept_registry_connection();

Status unregister_agent(std::string_view id, const std::filesystem::path& base);

// Deletes the row of `id` only while it still holds exactly this address
// and pid (one statement): a sender that found a row dead must not remove
// the row a new listener has put in its place meanwhile.
Status unregister_agent_row(std::string_view id, std::string_view address, std::uint32_t pid,
                            const std::filesystem::path& base);

// Every row, ordered by id, for listing tools. A pid that is not a valid
// process id is reported as none.
struct AgentRow {
    std::string id;
    std::string address;
    std::optional<std::uint32_t> pid;
    std::string started;
};
Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& base);

// Whether the row's process is alive: false for a row without a valid pid.
bool agent_alive(const AgentRow& row);

}  // namespace vqs
