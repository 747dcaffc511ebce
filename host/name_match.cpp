/*
 * Picks a suggestion by comparing a typed name with candidates. nearestName() scores them, using
 * editDistance() where the typed text is not contained, and keeps the lowest score; on a tie the
 * earlier candidate stays.
 */
#include "name_match.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vx::host {

namespace {
std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}
} // namespace

// One row of the distance table is overwritten in place, and diagonal saves the value up and to
// the left before it is lost. For "ad" and "abd" the row goes from 0 1 2 3 over 1 0 1 2 to 2 1 1
// 1, so the answer is 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string nearestName(const std::string& typed, const std::vector<std::string>& candidates) {
    std::string nearest;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    const std::string typedLower = lower(typed);
    for (const std::string& candidate : candidates) {
        // A name the user typed a part of is the likeliest meaning; otherwise the closest spelling.
        const bool contains = lower(candidate).find(typedLower) != std::string::npos;
        // The + 1 reserves 0 for containment: for "osc", "esc" scores 2 and "Oscillator" 0.
        const std::size_t d = contains ? 0 : editDistance(typed, candidate) + 1;
        if (d < best) best = d, nearest = candidate;
    }
    return nearest;
}

} // namespace vx::host
