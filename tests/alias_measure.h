// The alias-to-signal ratio of a periodic tone, measured as tools/pictures/analysis.py measures it for the
// published figures: the mean taken away, a Kaiser window of beta 26, the power within 12 bins of each harmonic
// (DC excluded) against the power outside them.
#pragma once

#include <cstddef>
#include <vector>

namespace vx::test {

double aliasToSignalDb(const std::vector<float>& signal, std::size_t from, std::size_t points, double rate, double f0);

} // namespace vx::test
