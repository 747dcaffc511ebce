// A parsed patch bound to its modules: every module loaded and described, every pin setting read against the
// pin it names (volts to sample values, item texts to list values), every connection checked, and the run order
// found. This is the last place that knows the patch file's format: what leaves it is typed values and indices,
// and every error it throws names the place in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
#include "module_locator.h"
#include "patch.h"

namespace vx::host {

struct RenderOverrides {
    std::optional<double> sampleRate;
    std::optional<int32_t> blockSize;
    std::optional<int64_t> length;
};

enum class InputKind { Static, Samples, Ramp, Wav, Connected };

// A static value from a clock on: a sample value for a float pin, an item value for a list pin.
struct ValueChange {
    int32_t clock = 0;
    float sample = 0.0f;
    int16_t listValue = 0;
};

// Where a connection starts: a module (index in BoundPatch::modules) and one of its output pins.
struct OutputRef {
    int32_t module = 0;
    int32_t pin = 0;
};

struct BoundInput {
    int32_t pin = 0;
    bool isList = false;
    InputKind kind = InputKind::Static;
    std::vector<ValueChange> changes; // Static: the first at clock 0, then strictly ascending
    std::vector<float> samples;       // Samples (the last one holds after the list), Wav (silence after the file)
    double rampFrom = 0.0, rampTo = 0.0; // Ramp, in volts
    std::vector<OutputRef> sources;   // Connected: summed
};

struct BoundModule {
    std::string id;
    std::string plugin;
    std::unique_ptr<Instance> instance; // made and described, not yet given a rate or opened
    std::vector<BoundInput> inputs;     // one per input pin, in pin index order
    std::vector<int32_t> resets;        // clocks of reset requests, ascending
};

struct BoundPatch {
    double sampleRate = 44100.0;
    int32_t blockSize = 1024;
    int32_t length = 0;
    std::vector<BoundModule> modules; // in the patch file's order
    std::vector<int32_t> runOrder;    // every module after the modules that feed it; independent ones in file order
    std::vector<OutputRef> outputs;   // the output file's channels
};

// Throws HostError naming the patch file and the place in it.
BoundPatch bindPatch(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides = {});

} // namespace vx::host
