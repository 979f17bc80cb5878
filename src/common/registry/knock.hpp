// A knock: a connection to an agent's listener that carries no byte. It
// tells the listener that its spool has news (a row queued by another
// process), so it looks now instead of at the end of its wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vqs {

// Knocks on the registered endpoint of `id` below `base`: connects, checks
// that the listening socket is this user's (or that the system names no
// owners), and closes without writing. Best effort and silent: no row, a
// dead process, a refused connection or another user's socket only mean
// that the listener finds the news at its next look. True when knocked.
bool knock_agent(std::string_view id, const std::filesystem::path& base);

// Knocks on `address` the same way, when `pid` (the process that said it
// listens there) is alive. True when knocked.
bool knock_endpoint(std::string_view address, std::optional<std::uint32_t> pid);

}  // namespace vqs
