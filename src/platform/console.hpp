// Console control events and the standard streams.
#pragma once

#include <atomic>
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
// translation) and standard error unbuffered. Safe to call more than once.
void configure_standard_streams();

// False when the process has no standard output to write to: it was
// started without one (closed; configure_standard_streams then put the null
// device in its place) or with a handle that is not valid (Windows).
// Output to such a stream reaches nobody although the writes succeed.
bool standard_output_usable();

// Writes all of `text` to standard output / standard error and flushes.
// A stream the process does not have at all counts as success.
Status write_stdout(std::string_view text);
Status write_stderr(std::string_view text);

}  // namespace vqs::platform
