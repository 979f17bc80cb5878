// Console stop events and standard streams on POSIX: SIGINT/SIGTERM/SIGHUP/
// SIGQUIT through a self-pipe to one waiting thread; the standard descriptors,
// SIGPIPE, stdio buffering and writes.
#include "platform/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/posix/error.hpp"

namespace vqs::platform {
namespace {

std::atomic<bool> g_registered{false};
std::atomic<std::atomic<bool>*> g_flag{nullptr};
// Set when configure_standard_streams found no standard output and put the
// null device in its place.
std::atomic<bool> g_stdout_filled{false};
// The pipe's write end, used by the signal handler; -1 until registration.
std::atomic<int> g_wake_fd{-1};

// SIGQUIT is the nearest counterpart of Windows' Ctrl-Break.
constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs on whichever thread the kernel picks for the signal, so it only does
// what is async-signal-safe: one non-blocking write to the self-pipe. A full
// pipe already holds a pending wake-up, so a failed write loses nothing.
extern "C" void on_stop_signal(int) {
    const int saved_errno = errno;
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

// The one waiting thread: every byte read is one stop event.
void wait_for_stop_events(int read_fd) {
    char buffer[64];
    while (true) {
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (auto* flag = g_flag.load()) flag->store(true);
    }
    ::close(read_fd);
}

Status write_stream(FILE* stream, std::string_view text, const char* name) {
    // No descriptor behind the stream (closed before start-up): the text has
    // nowhere to go and that is not an error.
    if (::fileno(stream) < 0) return {};
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    const bool flushed = std::fflush(stream) == 0;
    if (written == text.size() && flushed) return {};
    const int error = errno;
    std::clearerr(stream);
    if (error == EBADF) return {};
    if (error == EPIPE) {
        return Error(ErrorKind::broken_pipe,
                     posix::from_errno(std::string("write to ") + name, error).message);
    }
    return posix::from_errno(std::string("write to ") + name, error);
}

}  // namespace

Status register_console_stop(std::atomic<bool>& flag) {
    if (g_registered.exchange(true)) {
        return Error(ErrorKind::already_exists,
                     "a console stop handler is already registered in this process");
    }

    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        g_registered.store(false);
        return posix::from_errno("create console stop pipe", error);
    }
    // Only the write end is non-blocking: the handler must never block, the
    // waiting thread should.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);

    g_flag.store(&flag);
    try {
        std::thread(wait_for_stop_events, fds[0]).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        g_flag.store(nullptr);
        g_registered.store(false);
        return Error(ErrorKind::other, std::string("start console stop thread: ") + e.what());
    }
    g_wake_fd.store(fds[1]);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : k_stop_signals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            return posix::from_errno("install console stop handler", errno);
        }
    }
    return {};
}

void configure_standard_streams() {
    // A process started without 0, 1 or 2 would hand those numbers to the
    // next pipe, socket or file it opens, and its own output would land
    // there. The null device fills each gap (the lowest free number is the
    // gap itself); output to it counts as written, as for a missing stream.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) g_stdout_filled.store(true);
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    // A reader that went away must show as a failed write (EPIPE) that the
    // caller handles, not end the process by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // POSIX streams do no newline translation; only the buffering is set.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool terminal_sequences_work() {
    return true;
}

bool standard_output_usable() {
    if (g_stdout_filled.load()) return false;
    return ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

Status write_stdout(std::string_view text) {
    return write_stream(stdout, text, "standard output");
}

Status write_stderr(std::string_view text) {
    return write_stream(stderr, text, "standard error");
}

bool is_terminal(StandardStream stream) {
    const int fd = stream == StandardStream::input    ? STDIN_FILENO
                   : stream == StandardStream::output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return ::isatty(fd) == 1;
}

Result<std::string> read_stdin(std::size_t limit) {
    std::string text;
    char buffer[65536];
    while (text.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t n = ::read(STDIN_FILENO, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EBADF) break;
            return posix::from_errno("read standard input", errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace vqs::platform
