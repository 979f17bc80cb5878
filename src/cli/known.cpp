// Traces of listener ids in the home, read without creating anything.
#include "cli/known.hpp"

#include <algorithm>
#include <system_error>

#include "cli/listener_id.hpp"
#include "common/registry/registry.hpp"
#include "common/wyxery/home.hpp"
#include "support/text.hpp"

namespace vqs::cli {
namespace {

namespace fs = std::filesystem;

// The error_code form does not throw on a failed lookup. A path that cannot be examined counts as
// absent.
bool present(const fs::path& p) {
    std::error_code ignored;
    return fs::exists(p, ignored);
}

// The checked home, or none when nothing is there yet.
std::optional<fs::path> existing_home() {
    if (!present(home_location())) return std::nullopt;
    return home_dir();  // an existing home is checked, never created
}

}  // namespace

// Without a home every flag keeps its default of false. An exception from the check of an existing
// home passes through to the caller, unlike in known_ids().
IdTraces id_traces(std::string_view id) {
    IdTraces traces;
    traces.home = existing_home();
    if (!traces.home) return traces;
    const fs::path wyxery = *traces.home / "wyxery";
    const fs::path perch = wyxery / path_from_utf8(id);
    traces.perch = present(perch);
    traces.spool = present(spool_db_path_in(wyxery, id));
    traces.held = present(perch / "held.db");
    traces.pulse_file =
        present(*traces.home / "pulses" / path_from_utf8(std::string(id) + ".json"));
    // The registry is asked only when its database file is there; without one `registered` stays
    // false.
    if (present(registry_db_path_in(wyxery))) {
        traces.registered = lookup_address(id, wyxery).has_value();
    }
    return traces;
}

std::optional<fs::path> existing_pulse_dir() {
    const auto home = existing_home();
    if (!home || !present(*home / "pulses")) return std::nullopt;
    return *home / "pulses";
}

std::vector<std::string> known_ids() {
    std::vector<std::string> ids;
    // Shell completion has nowhere to show an error, so a home that fails its check is treated
    // here like a missing one.
    const auto home = []() -> std::optional<fs::path> {
        try {
            return existing_home();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    if (!home) return ids;
    std::error_code error;
    // With an error_code the constructor gives an empty range for a directory that is missing, so
    // a home without perches goes on to the pulse files.
    for (const auto& entry : fs::directory_iterator(*home / "wyxery", error)) {
        std::error_code kind_error;
        if (!entry.is_directory(kind_error)) continue;
        const std::string name = path_to_utf8(entry.path().filename());
        // Drops entries that no command would accept as an id.
        if (validate_listener_id(name)) ids.push_back(name);
    }
    for (const auto& entry : fs::directory_iterator(*home / "pulses", error)) {
        // Only the last extension counts: "bob.json" gives the id "bob", while its lock
        // "bob.json.lock" has the extension ".lock" and is passed over.
        if (entry.path().extension() != ".json") continue;
        const std::string name = path_to_utf8(entry.path().stem());
        if (validate_listener_id(name)) ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    // unique removes only neighbouring repeats, hence the sort before it. An id with both a perch
    // and a pulse file was collected twice.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace vqs::cli
