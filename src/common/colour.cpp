// The colour rule for everything this program writes.
#include "common/colour.hpp"

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace vqs {

bool colour_allowed(ColourUse use, const std::optional<std::string>& no_color,
                    const std::optional<std::string>& term, bool stream_is_terminal) {
    if (no_color && !no_color->empty()) return false;
    if (use == ColourUse::listener_status) return true;
    return stream_is_terminal && term != "dumb";
}

bool colour_wanted(ColourUse use, platform::StandardStream stream) {
    // A console that cannot take terminal sequences would print them as text.
    if (!platform::terminal_sequences_work()) return false;
    const bool terminal = use == ColourUse::command_output && platform::is_terminal(stream);
    return colour_allowed(use, platform::get_env("NO_COLOR"), platform::get_env("TERM"), terminal);
}

}  // namespace vqs
