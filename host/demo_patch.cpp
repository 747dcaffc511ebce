/*
 * Writes a small patch as JSON and passes its text to parsePatch, so the demo takes the same way
 * in as any patch given as text. Two x_mix modules run in a chain: "fade" ramps its mix pin up
 * between the two tones, and its output feeds Signal_A of "swap", which ramps the other way.
 */
#include "demo_patch.h"

#include <cmath>
#include <numbers>

namespace vx::host {

namespace {
constexpr double kRate = 44100.0;
constexpr int kLength = 3 * 44100;

// Two simple test tones as raw sample streams: a sine and a softer triangle a fifth above.
nlohmann::json tone(double hz, bool triangle) {
    nlohmann::json samples = nlohmann::json::array();
    for (int i = 0; i < kLength; ++i) {
        // fmod keeps phase within one cycle, from 0 up to 1. The triangle is 1 at phase 0, -1 at
        // 0.5.
        const double phase = std::fmod(hz * i / kRate, 1.0);
        const double value = triangle ? 4.0 * std::abs(phase - 0.5) - 1.0 : std::sin(2.0 * std::numbers::pi * phase);
        samples.push_back(static_cast<float>(0.4 * value));
    }
    return {{"samples", samples}};
}
} // namespace

PatchSpec demoPatch() {
    const nlohmann::json patch = {
        {"sample_rate", kRate},
        {"block_size", 512},
        {"length", kLength},
        {"modules",
         {{{"id", "fade"},
           {"plugin", "x_mix"},
           {"pins",
            {{"Signal_A", tone(220.0, false)},
             {"Signal_B", tone(330.0, true)},
             {"Mix +/-5", {{"ramp", {-5.0, 5.0}}}},
             {"Mix Mode", "Analogue"}}}},
          {{"id", "swap"},
           {"plugin", "x_mix"},
           {"pins",
            {{"Signal_B", tone(330.0, true)},
             {"Mix +/-5", {{"ramp", {5.0, -5.0}}}},
             {"Mix Mode", "Peak2"}}}}}},
        {"connections", {{{"from", "fade:Out"}, {"to", "swap:Signal_A"}}}},
        {"outputs", {"fade:Out", "swap:Out"}},
    };
    return parsePatch(patch.dump(), "(built-in demo patch)", ".");
}

} // namespace vx::host
