// libFuzzer target: Standard MIDI Files. Any bytes must give events or one HostError; events are then played
// through a small voice patch for a few blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "deliverables.h"
#include "run/engine.h"
#include "host_error.h"
#include "midi/midi_file.h"
#include "patch/patch.h"

namespace {
// The voices own osc and pan, while mix stands outside them, so controller 1 moves a pin of a
// shared module and controller 2 a pin of a voiced one. Glide, attack, release and smoothing are
// all above zero, which makes notes and controllers move pins over time.
const char* kVoicePatch = R"({"sample_rate": 48000, "block_size": 64,
  "modules": [{"id": "osc", "plugin": "audio_osc_a"}, {"id": "pan", "plugin": "panner"},
              {"id": "mix", "plugin": "x_mix"}],
  "connections": [{"from": "osc:Wave.Out", "to": "pan:Audio_In"}],
  "outputs": ["pan:Left"],
  "midi": {"voices": {"count": 3, "modules": ["osc", "pan"]}, "note": "osc:Pitch", "glide_ms": 1,
           "gate": {"pin": "pan:Volume", "attack_ms": 1, "release_ms": 2, "velocity": true},
           "on_note": {"osc:Active": "ON"}, "on_silent": {"osc:Active": "OFF"},
           "cc": [{"number": 1, "pin": "mix:Mix +/-5", "smooth_ms": 1}, {"number": 2, "pin": "osc:Phase/Width/Depth +/-10"}]}})";
} // namespace

// The file is parsed first, so bytes it refuses never cost an engine. Its rate of 48000.0 must
// equal the patch's sample_rate, or event clocks and render clocks would disagree. The 4096
// samples make 64 blocks of 64.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace vx::host;
    vx::fuzz::deliverables();
    try {
        const MidiFileEvents file = parseMidiFile(data, size, 48000.0, "fuzz.mid");
        const PatchSpec patch = parsePatch(kVoicePatch, "voice.json", "/nonexistent-fuzz-folder");
        RenderOverrides overrides;
        overrides.length = 4096;
        Engine engine(patch, ModuleLocator({VX_FUZZ_MODULE_DIR}), overrides);
        engine.scheduleEvents(file.events, file.endClock);
        engine.render([](const float* const*, int32_t) {});
    } catch (const HostError&) {
    }
    return 0;
}
