// What the home knows of a listener id, found without creating anything: the
// reading commands and the send warning use it, so that a typo in an id
// leaves no perch, spool or pulse file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqs::cli {

struct IdTraces {
    // The home's path; none when there is no home yet.
    std::optional<std::filesystem::path> home;
    bool perch = false;       // wyxery/<id>: made by a listener or a queued message
    bool spool = false;       // wyxery/<id>/spool.db
    bool held = false;        // wyxery/<id>/held.db
    bool pulse_file = false;  // pulses/<id>.json
    bool registered = false;  // a row in the agent registry

    bool seen() const { return perch || pulse_file || registered; }
};

// Looks at the home as it is. An existing home is first checked as every
// command checks it (FatalError when it is not safe to use); a missing one
// is not made.
IdTraces id_traces(std::string_view id);

// The home's pulses directory when the home exists (checked as above),
// else none. Never creates it.
std::optional<std::filesystem::path> existing_pulse_dir();

// The ids the home knows (perches and pulse files), sorted, each once; for
// shell completion. Creates nothing; an unusable home gives none.
std::vector<std::string> known_ids();

}  // namespace vqs::cli
