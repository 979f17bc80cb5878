// Edit distance (optimal string alignment) for command suggestions.
#include "cli/suggest.hpp"

#include <algorithm>

namespace vqs::cli {

// Fills a table whose cell (i, j) is the distance between the first i bytes of a and the first j
// of b, so the last cell is the answer; the name search runs it for each candidate.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t rows = a.size() + 1;
    const std::size_t cols = b.size() + 1;
    std::vector<std::size_t> d(rows * cols, 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * cols + j]; };
    for (std::size_t i = 0; i < rows; ++i) at(i, 0) = i;
    for (std::size_t j = 0; j < cols; ++j) at(0, j) = j;
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < cols; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            // The i and j guards keep i - 2 and j - 2 from wrapping. For "ab" and "ba" cell (2, 2)
            // becomes 0 + 1 = 1 instead of 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(rows - 1, cols - 1);
}

std::optional<std::string> nearest_name(std::string_view typed,
                                        const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const auto& name : names) {
        const std::size_t distance = edit_distance(typed, name);
        // The second bound makes a one-byte text match only itself, and an empty text nothing.
        if (distance < best_distance && distance < typed.size()) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace vqs::cli
