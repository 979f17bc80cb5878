// "Did you mean": the known name nearest to a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqs::cli {

// Edits between two texts: insertions, deletions, substitutions and swaps
// of two neighbouring bytes, one each.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name of `names` nearest to `typed`, when it is near enough to be what
// was meant (at most 2 edits, and fewer than the typed text has bytes); the
// first of equally near ones.
std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string>& names);

}  // namespace vqs::cli
