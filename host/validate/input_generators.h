// What the validator feeds a module: kinds of float input, from silence to NaN bursts, and list values, from
// the items to values no list can deliver.
#pragma once

#include <cstdint>
#include <random>
#include <utility>

#include "modules/pin_info.h"

namespace vx::host {

enum class SignalKind { Silence, Noise, Dc, Sweep, Tiny, Huge, Max, Infinite, NotANumber, NanBurst };

struct SignalKindInfo {
    SignalKind kind;
    const char* name;
    bool finiteInRange; // finite and within +/-10 V: the output must be finite too
};
extern const SignalKindInfo kSignalKinds[10];

// `count` samples of the kind from sample clock `clock` on.
void fillSignal(SignalKind kind, float* buffer, int32_t count, int64_t clock, std::mt19937_64& random);

// Whether every value of the kind lies within the pin's nominal range.
bool withinRange(const PinInfo& pin, SignalKind kind);

// The nominal range of a float pin as sample values: its range text's bounds, or +/-10 V.
std::pair<double, double> nominalRange(const PinInfo& pin);

// One of the list's items, or (hostile, one time in four) a value the list cannot deliver: -1, the item count,
// the item count + 1, -32768 or 32767.
int16_t randomListValue(const PinInfo& pin, std::mt19937_64& random, bool hostile);

} // namespace vx::host
