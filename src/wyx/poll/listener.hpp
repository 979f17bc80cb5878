// The state a running listener owns, shared by its start-up and its poll loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include "common/registry/plugin_index.hpp"
#include "common/sqlite/sqlite.hpp"
#include "platform/fs.hpp"
#include "wyx/new_alarm/due.hpp"
#include "wyx/poll/endpoint.hpp"
#include "wyx/poll/home_watch.hpp"
#include "wyx/poll/kept_spool.hpp"

namespace vqs::detail {

using Clock = std::chrono::steady_clock;

// One state of a dropped file: a drop left in place is forwarded once per
// change of it, not once per iteration.
struct DropStamp {
    std::uintmax_t size = 0;
    std::optional<platform::FileTime> modified;
    friend bool operator==(const DropStamp&, const DropStamp&) = default;
};

struct Listener {
    const PollOptions* options = nullptr;
    std::string id;
    std::filesystem::path wyxery;
    std::filesystem::path perch;
    std::filesystem::path ready;
    // The perch's `.idle-ready` and `.stop`, which the loop looks at on every
    // iteration: resolved once, like `ready`, so that an iteration does not
    // walk the home's directories again for each.
    std::filesystem::path idle_ready;
    std::filesystem::path stop;
    std::filesystem::path info;
    std::filesystem::path pulse_path;

    // False when the process has no usable standard output: the listener
    // then runs as if its agent were always busy, queueing everything.
    bool output_usable = true;

    MessageEndpoint endpoint;
    // The registry, held open from just before the endpoint registers until
    // the listener ends. Senders open it for every lookup; while some
    // connection stays open, its WAL and shared memory stay in place instead
    // of being created, recovered and deleted by each of them (and by the
    // registering connection). It never holds a transaction.
    std::optional<sqlite::Database> registry_held;
    // Set by the console handler (when this listener's registration was the
    // process's first) and read once per iteration.
    std::atomic<bool>* stop_flag = nullptr;
    std::unique_ptr<std::atomic<bool>> unregistered_stop_flag;

    std::optional<Clock::time_point> pulse_deadline;
    std::optional<Clock::time_point> spool_deadline;
    std::vector<AlarmRecord> alarm_cache;
    std::optional<platform::FileTime> remembered_mtime;
    // The time of a pulse file last found unreadable (not unparsable),
    // already warned about; it is read again at every iteration.
    std::optional<platform::FileTime> unreadable_pulse_time;
    FireErrorStreak fire_streak;
    std::optional<std::filesystem::path> working_directory;
    // The drop files looked for in the working directory, in the order of the
    // loop's drop kinds; built at the first look.
    std::vector<std::filesystem::path> drop_files;

    // The own spool, through the connection the listener keeps open.
    KeptSpool spool;
    // The plugin index as last parsed by the handoff check.
    PluginIndexCache plugin_index;
    // The "commune" drop last forwarded; none while there is none.
    std::optional<DropStamp> commune_forwarded;
    // The home and perch the listener started with, and the owner check of
    // the drops.
    HomeWatch home_watch;
    DropGuard drop_guard;
};

// The loop's base wait: interval_ms, capped at the largest wait a single
// readiness wait takes (2147483647 ms).
std::int64_t clamped_interval_ms(const PollOptions& options);

// Runs the start-up steps. Gives the exit status when the listener must stop
// before its loop (duplicate, endpoint failure, delivery with
// exit_after_delivery), otherwise the listener ready for its loop.
std::variant<int, std::unique_ptr<Listener>> start_listener(const PollOptions& options);

// Runs the poll loop of a started listener until it stops; its exit status.
// Every orderly stop drains the endpoint into the spool first.
int run_loop(Listener& l);

}  // namespace vqs::detail
