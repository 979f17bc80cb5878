// Starting a child process with its output sent to files, for tools and
// tests that drive a program from outside (wait with a bound, interrupt,
// terminate).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vqs/result.hpp>

namespace vqs::platform {

// How one standard stream of a child is set up.
enum class StreamSetup {
    normal,       // the file given in ChildOptions, else the null device
    closed,       // the child starts without this stream at all
    broken_pipe,  // a pipe whose other end is already closed (a reader that went away)
};

struct ChildOptions {
    // Standard output / error go to these files (created or truncated);
    // absent means the null device. Files, not pipes: a reader can poll them
    // while the child runs. The same path for both gives the child one
    // shared stream, as a host that merges them does.
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
    StreamSetup stdin_setup = StreamSetup::normal;
    StreamSetup stdout_setup = StreamSetup::normal;
    StreamSetup stderr_setup = StreamSetup::normal;
    std::optional<std::filesystem::path> working_directory;
    // The child's whole environment; absent means this process's environment.
    std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

class ChildProcess {
public:
    ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Terminates the child if it still runs, then reaps it.
    ~ChildProcess();

    static Result<ChildProcess> start(const std::filesystem::path& executable,
                                      const std::vector<std::string>& args,
                                      const ChildOptions& options = {});

    std::uint32_t pid() const;

    // Sends the console interrupt (SIGINT). Fails where a process cannot
    // interrupt another (ErrorKind::other on Windows).
    Status interrupt();

    // Closes the child's console as the console host does when its window
    // is closed, and returns once that is over. Windows: the child's console
    // handlers run on a thread of their own (kernelbase's CtrlRoutine with
    // CTRL_CLOSE_EVENT, the entry the host starts); once they return, or
    // after the 5 s Windows allows, the child is ended with
    // STATUS_CONTROL_C_EXIT unless it has ended by itself. POSIX: SIGHUP, a
    // terminal's hang-up. Fails once the child has ended.
    Status close_console();

    // Waits up to `timeout` for the child to end; its exit code (128 + N
    // after signal N on POSIX), or none when it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Ends the child at once (SIGKILL / TerminateProcess) and reaps it.
    void terminate();

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vqs::platform
