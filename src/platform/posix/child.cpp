// Child processes on POSIX: posix_spawn with output files, SIGINT/SIGKILL,
// and a bounded wait by polling waitpid(WNOHANG).
#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/error.hpp"
#include "platform/posix/spawn_setup.hpp"
#include "support/backoff.hpp"
#include "support/text.hpp"

// Starts a child with posix_spawn, signals it and collects its exit through waitpid. start turns
// the options into file actions, spawns, and wraps the pid in an Impl; later signals and waits
// first go through poll_exit, which remembers the exit once the child is reaped. Destroying a
// handle or assigning over it kills and reaps the child it holds. Nothing here locks, so calls on
// one object must not overlap.
extern char** environ;

namespace vqs::platform {

struct ChildProcess::Impl {
    pid_t pid = -1;
    bool reaped = false;
    int exit_code = 0;

    // Records the exit of a reaped child (128 + N after signal N).
    void record(int status) {
        reaped = true;
        exit_code = posix::exit_code_of(status).value_or(-1);
    }

    // One waitpid; true once the child has been reaped.
    bool poll_exit(bool block) {
        // A second waitpid on a reaped pid could collect a different child that was given the same
        // number.
        if (reaped) return true;
        int status = 0;
        pid_t rc = -1;
        do {
            rc = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (rc < 0 && errno == EINTR);
        // With WNOHANG a result of 0 means the child is still running; it matches neither branch,
        // so reaped stays false.
        if (rc == pid) {
            record(status);
        } else if (rc < 0) {
            // ECHILD: someone else reaped it (or SIGCHLD is ignored); it is gone.
            reaped = true;
            // The real status is lost; recording -1 lets wait_for finish instead of polling until
            // its timeout.
            exit_code = -1;
        }
        return reaped;
    }
};

namespace {}  // namespace

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from object is left with a null impl_: pid gives 0 and terminate does nothing.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Must come before the move, which would drop the old Impl and its pid while that child
        // still runs.
        terminate();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    terminate();
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args,
                                         const ChildOptions& options) {
    // With a working directory the child resolves a relative executable path
    // after its chdir; make it absolute against ours first.
    std::filesystem::path program = executable;
    // From /srv, "bin/tool" becomes "/srv/bin/tool"; a bare "tool" has no parent path and is
    // passed on unchanged.
    if (options.working_directory && program.is_relative() && program.has_parent_path()) {
        std::error_code ec;
        program = std::filesystem::absolute(program, ec);
        if (ec) program = executable;
    }

    const posix::CStringArray argv(posix::argv_texts(program.native(), args));

    const posix::CStringArray envp(options.environment
                                       ? posix::environment_texts(*options.environment)
                                       : std::vector<std::string>{});

    posix::SpawnSetup setup;
    if (setup.error() != 0) return posix::from_errno("prepare child process", setup.error());
    auto& actions = *setup.actions();
    // Pipe ends this process holds for broken streams; closed after the start.
    std::vector<int> parent_ends;
    const auto close_parent_ends = [&] {
        for (const int fd : parent_ends) ::close(fd);
    };
    int rc = 0;
    // Queues the action for one stream. The first failure stays in rc and turns later calls into
    // no-ops, so one check after the last action is enough.
    const auto set_up = [&](int fd, StreamSetup how, const char* target, int flags) {
        if (rc != 0) return;
        if (how == StreamSetup::closed) {
            rc = ::posix_spawn_file_actions_addclose(&actions, fd);
        } else if (how == StreamSetup::broken_pipe) {
            // With the far end closed, the child's writes fail as a broken pipe and its reads from
            // standard input meet end of file. O_CLOEXEC keeps the original descriptors out of the
            // new program; the dup2 copy lacks that flag and survives.
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                rc = errno;
                return;
            }
            // The child gets the end it uses (write for output, read for
            // input); the other end is closed now, before the child runs.
            const bool input = fd == STDIN_FILENO;
            const int used = input ? ends[0] : ends[1];
            ::close(input ? ends[1] : ends[0]);
            // The dup2 runs only during the spawn, so this end has to stay open until then.
            parent_ends.push_back(used);
            rc = ::posix_spawn_file_actions_adddup2(&actions, used, fd);
        } else {
            rc = ::posix_spawn_file_actions_addopen(&actions, fd, target, flags, 0666);
        }
    };
    set_up(STDIN_FILENO, options.stdin_setup, "/dev/null", O_RDONLY);
    const int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
    set_up(STDOUT_FILENO, options.stdout_setup,
           options.stdout_file ? options.stdout_file->c_str() : "/dev/null", out_flags);
    // Opening one file twice would give two offsets, and the streams would overwrite each other;
    // duplicating standard output shares one offset. Paths are compared as written, so "log" and
    // "./log" do not count as the same file.
    const bool merged = options.stdout_file && options.stderr_file &&
                        *options.stdout_file == *options.stderr_file &&
                        options.stdout_setup == StreamSetup::normal &&
                        options.stderr_setup == StreamSetup::normal;
    if (merged) {
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        set_up(STDERR_FILENO, options.stderr_setup,
               options.stderr_file ? options.stderr_file->c_str() : "/dev/null", out_flags);
    }
    // File actions run in the order added, so with the directory change last, relative output
    // paths still resolve against this process's directory.
    if (rc == 0 && options.working_directory) {
        rc = ::posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    }
    if (rc != 0) {
        close_parent_ends();
        return posix::from_errno("prepare child process", rc);
    }

    // Allocated before the spawn, so a failed allocation cannot leave a running child without an
    // owner.
    auto impl = std::make_unique<Impl>();
    // posix_spawn returns its error number rather than setting errno. Without an environment
    // option the child gets this process's own variables.
    rc = ::posix_spawn(&impl->pid, program.c_str(), &actions, setup.attributes(), argv.data(),
                       options.environment ? envp.data() : environ);
    close_parent_ends();
    if (rc != 0) return posix::from_errno("start " + path_to_utf8(program), rc);
    return ChildProcess(std::move(impl));
}

std::uint32_t ChildProcess::pid() const {
    return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0;
}

// An exit noticed here is recorded, so wait_for can still return the code after this call fails.
Status ChildProcess::interrupt() {
    // Once reaped, the pid may already name another process: never signal it.
    if (!impl_ || impl_->poll_exit(false)) {
        return Error(ErrorKind::not_found, "the child process has ended");
    }
    if (::kill(impl_->pid, SIGINT) != 0) return posix::from_errno("interrupt child", errno);
    return {};
}

Status ChildProcess::close_console() {
    if (!impl_ || impl_->poll_exit(false)) {
        return Error(ErrorKind::not_found, "the child process has ended");
    }
    if (::kill(impl_->pid, SIGHUP) != 0) return posix::from_errno("hang up child", errno);
    return {};
}

// Polls before the first pause, so a zero timeout still reports a child that has already ended.
// None means no child is held or the wait ran out; the child is then left running, and a later
// call can wait again.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (!impl_) return std::nullopt;
    Backoff backoff(std::chrono::steady_clock::now() + timeout);
    while (!impl_->poll_exit(false)) {
        if (!backoff.pause()) return std::nullopt;
    }
    return impl_->exit_code;
}

void ChildProcess::terminate() {
    if (!impl_ || impl_->poll_exit(false)) return;
    ::kill(impl_->pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no timeout. It reaps the child,
    // leaving no zombie, and impl_ keeps the exit code.
    impl_->poll_exit(true);
}

}  // namespace vqs::platform
