// Suggestions for a name that matched nothing: what the user most likely meant.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vx::host {

// Edits (insert, delete, replace; letters compared without case) that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b);

// The candidate the user most likely meant by `typed`: one that contains it (without case) first, otherwise
// the closest spelling; empty when there are no candidates.
std::string nearestName(const std::string& typed, const std::vector<std::string>& candidates);

} // namespace vx::host
