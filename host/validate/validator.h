// vxhost validate: a battery of hostile but legal host behaviour run against a module library, working only
// from the library's own pin descriptions. Every random test takes its seed from the options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vx::host {

struct ValidateOptions {
    uint64_t seed = 20261222;
    bool full = false; // quick: a few seconds per module; full: at least 10^5 notifications per module
};

struct ValidationResult {
    std::string module;
    std::string test;
    enum class Outcome { Pass, Fail, Skip, Info } outcome;
    std::string detail; // what was covered, or the smallest failing case
};

// Runs the battery on the library at `path`; `report` gets one result per test as it finishes. Answers the number
// of failed tests. A library that cannot be loaded is one failed test naming the reason.
int validateModule(const std::string& path, const ValidateOptions& options,
                   const std::function<void(const ValidationResult&)>& report);

} // namespace vx::host
