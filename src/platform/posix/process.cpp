// Processes on POSIX: getpid, kill(pid, 0), /proc for the process table and
// the running executable, posix_spawnp for a run with captured output.
#include "platform/process.hpp"
#include "platform/posix/spawn_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <sstream>

#include "platform/posix/error.hpp"
#include "support/text.hpp"

extern char** environ;

namespace vqs::platform {
namespace {

// readlink(2) into a string, growing the buffer until the target fits.
std::optional<std::string> read_link(const std::string& link) {
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The whole content of a small /proc file; none on any failure. A process
// may end at any moment: open, read, or both can fail (ENOENT, ESRCH), and a
// read can come back short or empty. None of that is an error of the caller.
std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// One /proc/<pid> entry. The stat line is "pid (comm) state ppid ...", where
// comm may itself hold spaces and parentheses: it ends at the LAST ')'.
// None when the process vanished or the entry cannot be read whole.
std::optional<ProcessEntry> read_proc_entry(const std::string& table, std::uint32_t pid) {
    const std::string dir = table + "/" + std::to_string(pid);
    const auto stat = read_proc_file(dir + "/stat");
    if (!stat) return std::nullopt;
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    std::int64_t parent = 0;
    if (!(rest >> state >> parent) || parent < 0 || parent > UINT32_MAX) return std::nullopt;

    ProcessEntry entry;
    entry.pid = pid;
    entry.parent_pid = static_cast<std::uint32_t>(parent);
    // comm is cut to 15 bytes; the exe link has the whole name when we may
    // read it (our own user's processes; not kernel threads).
    if (auto target = read_link(dir + "/exe")) {
        constexpr std::string_view k_deleted = " (deleted)";
        if (target->size() > k_deleted.size() && target->ends_with(k_deleted)) {
            target->resize(target->size() - k_deleted.size());
        }
        entry.exe_name = path_to_utf8(std::filesystem::path(*target).filename());
    }
    if (entry.exe_name.empty()) {
        entry.exe_name =
            path_to_utf8(std::filesystem::path(stat->substr(open + 1, close - open - 1)));
    }
    return entry;
}

int wait_retrying(pid_t pid, int& status) {
    pid_t rc = -1;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

}  // namespace

bool is_superuser() {
    return ::geteuid() == 0;
}

Status become_user(std::uint32_t uid, std::uint32_t gid) {
    // Groups first: after setuid the rights to change them are gone.
    if (::setgroups(0, nullptr) != 0) return posix::from_errno("setgroups", errno);
    if (::setgid(static_cast<gid_t>(gid)) != 0) return posix::from_errno("setgid", errno);
    if (::setuid(static_cast<uid_t>(uid)) != 0) return posix::from_errno("setuid", errno);
    return {};
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

const char* executable_suffix() {
    return "";
}

std::optional<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is more than Linux lets a process open
        // (fs.nr_open): that raise fails and the soft limit stays.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool process_alive(std::uint32_t pid) {
    // kill(0, ...) and kill(-n, ...) address process groups, never one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool process_running(std::uint32_t pid) {
    if (!process_alive(pid)) return false;
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // Without /proc (not Linux) the liveness probe is all there is.
    if (!stat) return process_alive(pid);
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return true;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
    return process_snapshot_from("/proc");
}

std::optional<std::vector<ProcessEntry>> process_snapshot_from(const std::filesystem::path& table) {
    DIR* proc = ::opendir(table.c_str());
    if (proc == nullptr) return std::nullopt;
    std::vector<std::uint32_t> pids;
    while (const dirent* item = ::readdir(proc)) {
        if (const auto pid = parse_pid(item->d_name)) pids.push_back(*pid);
    }
    ::closedir(proc);

    std::vector<ProcessEntry> entries;
    entries.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        // A process that ended between the listing and the read is skipped.
        if (auto entry = read_proc_entry(table.native(), pid)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    const int read_end = pipe_fds[0];
    const int write_end = pipe_fds[1];

    const posix::CStringArray argv(posix::argv_texts(program, args));

    pid_t pid = -1;
    int spawn_error = 0;
    {
        posix::SpawnSetup setup;
        spawn_error = setup.error();
        if (spawn_error == 0) {
            ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0);
            ::posix_spawn_file_actions_adddup2(setup.actions(), write_end, STDOUT_FILENO);
            ::posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null",
                                               O_WRONLY, 0);
            spawn_error = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                         argv.data(), environ);
        }
    }
    ::close(write_end);
    if (spawn_error != 0) {
        ::close(read_end);
        return std::nullopt;
    }

    CapturedRun run;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_end);

    int status = 0;
    if (wait_retrying(pid, status) != 0) return std::nullopt;
    run.exit_code = posix::exit_code_of(status).value_or(-1);
    return run;
}

Result<std::filesystem::path> executable_path() {
    if (auto target = read_link("/proc/self/exe")) return std::filesystem::path(*target);
    return posix::from_errno("readlink /proc/self/exe", errno);
}

Result<FileIdentity> executable_identity() {
    return file_identity("/proc/self/exe");
}

}  // namespace vqs::platform
