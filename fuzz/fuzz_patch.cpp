// libFuzzer target: patch files. Any bytes must give a patch or one HostError; a patch that names only
// deliverables by name is built and rendered for a few blocks, at two block sizes that must agree (see
// renderAtTwoBlockSizes).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "deliverables.h"
#include "run/engine.h"
#include "host_error.h"
#include "patch/patch.h"
#include "modules/module_locator.h"

namespace {
// Pins a module reads once per call, as the README says (the oscillator's pitch at PitchMod Accuracy Low, its
// frequency limit, its sync restart; the filter's resonance): a stream into one of them may sound different when
// the calls are split differently, and is no fault.
bool readOncePerCall(const std::string& plugin, const std::string& pin) {
    if (plugin == "audio_osc_a" || plugin == "audio_osc_a_hq") return pin == "Pitch" || pin == "Sync" || pin == "Freq Limit (Hz)";
    return plugin == "svar_filter_cascade" && pin == "Res 0-10v";
}

// Whether `module`'s pin may stream: connected, set as samples, a ramp or a file, or moved by the MIDI section
// along a line (a glide, an envelope's segments or a steal's fade, a smoothed controller).
bool mayStream(const vx::host::PatchSpec& patch, const std::string& module, const std::string& pin) {
    using namespace vx::host;
    auto is = [&](const PinRef& ref) { return ref.moduleId == module && ref.pinName == pin; };
    for (const ConnectionSpec& connection : patch.connections)
        if (is(connection.to)) return true;
    for (const ModuleSpec& declared : patch.modules)
        for (const PinSettingSpec& setting : declared.pins)
            if (declared.id == module && setting.pinName == pin && !std::holds_alternative<SettingValue>(setting.value) &&
                !std::holds_alternative<SettingAt>(setting.value))
                return true;
    if (!patch.midi) return false;
    const MidiSpec& midi = *patch.midi;
    if (midi.note && is(*midi.note) && midi.glideMs > 0.0) return true;
    // An envelope streams while a segment or a steal's fade moves it.
    auto moves = [&](const MidiEnvelopeSpec& e) {
        return is(e.pin) && (e.attackMs > 0.0 || e.decayMs > 0.0 || e.releaseMs > 0.0 || midi.stealMs > 0.0);
    };
    if (midi.gate && moves(*midi.gate)) return true;
    for (const MidiEnvelopeSpec& envelope : midi.envelopes)
        if (moves(envelope)) return true;
    for (const MidiControllerSpec& controller : midi.controllers)
        if (is(controller.pin) && controller.smoothMs > 0.0) return true;
    return false;
}

std::vector<std::vector<float>> renderAt(const vx::host::PatchSpec& patch, vx::host::RenderOverrides overrides, int32_t block) {
    overrides.blockSize = block;
    vx::host::Engine engine(patch, vx::host::ModuleLocator({VX_FUZZ_MODULE_DIR}), overrides);
    std::vector<std::vector<float>> out(static_cast<std::size_t>(engine.channelCount()));
    engine.render([&](const float* const* channels, int32_t frames) {
        for (std::size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), channels[c], channels[c] + frames);
    });
    return out;
}

// The patch rendered at its own block size (at most 512) and at another (7, or 512 for a small one): what the
// host delivers must not depend on how it splits the render. The two agree within the call-split tolerance of the
// README (the oscillator's phase rounding, a few parts in 10^7 of full scale, allowed here 10^-4 of the channel's
// peak to cover the filters' gain), unless a pin read once per call streams, or a render blows up (samples
// beyond 1000, or not finite: the filter then restarts at a call's start). A fault aborts, with the sample.
void renderAtTwoBlockSizes(const vx::host::PatchSpec& patch, const vx::host::RenderOverrides& overrides) {
    const int32_t own = std::min<int32_t>(patch.blockSize, 512), other = own >= 64 ? 7 : 512;
    const auto first = renderAt(patch, overrides, own);
    for (const vx::host::ModuleSpec& module : patch.modules)
        for (const char* pin : {"Pitch", "Sync", "Freq Limit (Hz)", "Res 0-10v"})
            if (readOncePerCall(module.plugin, pin) && mayStream(patch, module.id, pin)) return;
    const auto second = renderAt(patch, overrides, other);
    for (std::size_t c = 0; c < first.size(); ++c) {
        double peak = 0.0;
        for (const auto* channel : {&first[c], &second[c]})
            for (float v : *channel) {
                if (!std::isfinite(v) || std::fabs(v) > 1000.0f) return;
                peak = std::max(peak, static_cast<double>(std::fabs(v)));
            }
        const double tolerance = 1e-4 * std::max(1.0, peak);
        for (std::size_t i = 0; i < first[c].size(); ++i)
            if (std::fabs(static_cast<double>(first[c][i]) - second[c][i]) > tolerance) {
                std::fprintf(stderr, "block sizes %d and %d differ: channel %zu sample %zu: %.9g against %.9g\n", own, other,
                             c, i, first[c][i], second[c][i]);
                std::abort();
            }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace vx::host;
    vx::fuzz::deliverables();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const PatchSpec patch = parsePatch(text, "fuzz.json", "/nonexistent-fuzz-folder");
        // A plugin given as a path could load any library on the machine; the fuzzer keeps to our modules.
        for (const ModuleSpec& module : patch.modules)
            if (module.plugin.find('/') != std::string::npos) return 0;
        RenderOverrides overrides;
        overrides.length = 2048;
        renderAtTwoBlockSizes(patch, overrides);
    } catch (const HostError&) {
    }
    return 0;
}
