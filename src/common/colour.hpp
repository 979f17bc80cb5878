// Whether text written to a standard stream may carry colour sequences.
#pragma once

#include <optional>
#include <string>

#include "platform/console.hpp"

namespace vqs {

// Who writes: the listener's status and warning lines (their bytes are what
// hosts read, so only an explicit request changes them), or a command's
// own output for people.
enum class ColourUse { listener_status, command_output };

// The one rule, on given facts: NO_COLOR set and not empty means no colour
// anywhere. Otherwise the listener's lines keep their colour whatever the
// stream; a command's own output has colour only on a terminal whose TERM
// is not "dumb".
bool colour_allowed(ColourUse use, const std::optional<std::string>& no_color,
                    const std::optional<std::string>& term, bool stream_is_terminal);

// colour_allowed with this process's environment and `stream` as it is now.
bool colour_wanted(ColourUse use, platform::StandardStream stream);

}  // namespace vqs
