// `wyx bridge` in the wyx program: the bridge runs in the program beside it
// (k_bridge_program_name), which replaces this one in the same process, with
// the same command line, streams and pid. So only the bridge's process loads
// the NATS client; every other command starts without it.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/wyxery/home.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

#ifndef VQS_BRIDGE_PROGRAM_DIR
#error "VQS_BRIDGE_PROGRAM_DIR: where an installed wyx finds the bridge's program"
#endif

namespace vqs {

bool bridge_available() {
    return true;
}

int run_bridge(const BridgeOptions& options) {
    const auto self = platform::executable_path();
    if (!self) {
        (void)platform::write_stderr(
            "wyx bridge: cannot find the running program: " + self.error().message + "\n");
        return 1;
    }
    // Installed, it is in the package's program folder; in a build tree,
    // beside wyx. One that another user could have put there or changed (a
    // wyx run from a folder under /tmp, say) is never run.
    const std::filesystem::path dir = self->parent_path();
    const std::vector<std::filesystem::path> places = {
        dir / VQS_BRIDGE_PROGRAM_DIR / k_bridge_program_name, dir / k_bridge_program_name};
    std::string looked;
    for (const auto& place : places) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(place, ec)) {
            looked += (looked.empty() ? "" : ", ") + path_to_utf8(place.lexically_normal());
            continue;
        }
        if (Status trusted = check_trusted_file(place); !trusted) {
            (void)platform::write_stderr("wyx bridge: not running " + path_to_utf8(place) + ": " +
                                         trusted.error().message + "\n");
            looked += (looked.empty() ? "" : ", ") + path_to_utf8(place.lexically_normal()) +
                      " (refused)";
            continue;
        }
        const Status replaced = platform::replace_program(place, options.command_line);
        (void)platform::write_stderr("wyx bridge: cannot start " + path_to_utf8(place) + ": " +
                                     replaced.error().message + "\n");
        return 1;
    }
    (void)platform::write_stderr("wyx bridge: the bridge's program is missing (looked for " +
                                 looked + "); reinstall vqs\n");
    return 1;
}

}  // namespace vqs
