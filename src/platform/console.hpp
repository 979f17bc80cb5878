// Console control events and the standard streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs::platform {

// Registers the process-wide console stop handler: every console control
// event (Ctrl-C, Ctrl-Break, close, logoff, shutdown on Windows; SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on POSIX, handled by one waiting thread) sets `flag` to
// true and counts as handled, so the process is not ended. Succeeds once per
// process; later calls fail and change nothing. `flag` must outlive the process.
Status register_console_stop(std::atomic<bool>& flag);

// The process's first step, before anything opens a descriptor: standard
// input, output and error that are missing are opened on the null device
// (POSIX), so no later pipe or socket takes their numbers; a write to a
// reader that went away fails (EPIPE) instead of ending the process by
// SIGPIPE; standard output is put in line-flushed binary mode (no CRLF
// translation) and standard error unbuffered. On Windows a standard output
// or error that is a console is switched to UTF-8 output (code page 65001)
// and to terminal sequences (ENABLE_VIRTUAL_TERMINAL_PROCESSING) for the
// process's lifetime, both put back as they were at exit; files and pipes
// are left alone, their bytes pass unchanged. Safe to call more than once.
void configure_standard_streams();

// False when standard output or error is a console that cannot take
// terminal sequences (a Windows console older than Windows 10's, or one
// that refused the mode; it would show them as text): status lines then go
// without colour. Files, pipes and POSIX terminals pass them as bytes: true.
// Answered from what configure_standard_streams found.
bool terminal_sequences_work();

// False when the process has no standard output to write to: it was
// started without one (closed; configure_standard_streams then put the null
// device in its place) or with a handle that is not valid (Windows).
// Output to such a stream reaches nobody although the writes succeed.
bool standard_output_usable();

// Writes all of `text` to standard output / standard error and flushes.
// A stream the process does not have at all counts as success. A pipe whose
// reader went away (`wyx ... | head -1`) fails with ErrorKind::broken_pipe.
Status write_stdout(std::string_view text);
Status write_stderr(std::string_view text);

enum class StandardStream { input, output, error };

// True when the stream is connected to a terminal (a console on Windows),
// false for a pipe, a file, the null device or a missing stream.
bool is_terminal(StandardStream stream);

// Reads standard input to its end, at most `limit` bytes plus one (so a
// caller sees that there was more). A missing stream reads as empty.
Result<std::string> read_stdin(std::size_t limit);

}  // namespace vqs::platform
