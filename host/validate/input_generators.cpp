/*
 * Makes test input for modules: sample streams from silence to NaN, and list values that may fall
 * outside the list. The patterned signals depend on the absolute clock, so consecutive calls join
 * up, while noise and list choices draw on the caller's generator. nominalRange() gives a pin's
 * limits in sample units, and withinRange() tests a signal kind against them.
 */
#include "validate/input_generators.h"

#include <cmath>
#include <limits>

namespace vx::host {

const SignalKindInfo kSignalKinds[10] = {
    {SignalKind::Silence, "silence", true},        {SignalKind::Noise, "noise", true},
    {SignalKind::Dc, "dc", true},                  {SignalKind::Sweep, "sweep", true},
    {SignalKind::Tiny, "FLT_MIN and denormals", true}, {SignalKind::Huge, "+/-1e30", false},
    {SignalKind::Max, "+/-FLT_MAX", false},        {SignalKind::Infinite, "+/-Inf", false},
    {SignalKind::NotANumber, "NaN", false},        {SignalKind::NanBurst, "a NaN burst, then noise", false},
};

void fillSignal(SignalKind kind, float* buffer, int32_t count, int64_t clock, std::mt19937_64& random) {
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t n = clock + i;
        float v = 0.0f;
        switch (kind) {
        case SignalKind::Silence: v = 0.0f; break;
        case SignalKind::Noise: v = noise(random); break;
        case SignalKind::Dc: v = 0.5f; break;
        // Ramps from -1 towards 1 over 20000 samples, then jumps back: n = 15000 gives 0.5 and n =
        // 20000 gives -1.
        case SignalKind::Sweep: v = static_cast<float>(std::fmod(n * 1.0e-4, 2.0) - 1.0); break;
        case SignalKind::Tiny: {
            const float tiny[] = {std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::denorm_min(), -1.0e-40f, 1.0e-42f};
            v = tiny[n % 5];
            break;
        }
        case SignalKind::Huge: v = n % 2 ? 1.0e30f : -1.0e30f; break;
        case SignalKind::Max: v = n % 2 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max(); break;
        case SignalKind::Infinite:
            v = n % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            break;
        case SignalKind::NotANumber: v = std::numeric_limits<float>::quiet_NaN(); break;
        // Only clock 3 is NaN, so a stretch that starts later is plain noise.
        case SignalKind::NanBurst: v = n == 3 ? std::numeric_limits<float>::quiet_NaN() : noise(random); break;
        }
        buffer[i] = v;
    }
}

std::pair<double, double> nominalRange(const PinInfo& pin) {
    // Ten volts correspond to a sample value of 1.0, so -5 to 5 V gives -0.5 to 0.5.
    if (const auto range = pin.voltRange()) return {range->lower / 10.0, range->upper / 10.0};
    return {-1.0, 1.0};
}

// For limits of 0 and 1, Dc at 0.5 fits, but Noise and Sweep do not because they reach down to -1.
bool withinRange(const PinInfo& pin, SignalKind kind) {
    const auto [lower, upper] = nominalRange(pin);
    switch (kind) {
    case SignalKind::Silence:
    case SignalKind::Tiny: return lower <= 0.0 && upper >= 0.0;
    case SignalKind::Dc: return lower <= 0.5 && upper >= 0.5;
    case SignalKind::Noise:
    case SignalKind::Sweep: return lower <= -1.0 && upper >= 1.0;
    default: return false;
    }
}

int16_t randomListValue(const PinInfo& pin, std::mt19937_64& random, bool hostile) {
    // The pin must have at least one item, since size() - 1 would wrap around on an empty list.
    std::uniform_int_distribution<std::size_t> item(0, pin.items.size() - 1);
    if (!hostile || random() % 4 != 0) return static_cast<int16_t>(pin.items[item(random)].value);
    const auto count = static_cast<int16_t>(pin.items.size());
    // About one hostile draw in four gets here; with three items the choices are -1, 3, 4 and the
    // two int16_t extremes.
    const int16_t values[] = {-1, count, static_cast<int16_t>(count + 1), INT16_MIN, INT16_MAX};
    return values[random() % 5];
}

} // namespace vx::host
