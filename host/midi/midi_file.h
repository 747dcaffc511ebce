// Standard MIDI Files (format 0 and 1) read into messages at sample clocks through the file's tempo map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_binding.h"

namespace vx::host {

struct MidiFileEvents {
    std::vector<MidiEvent> events; // channel messages, by clock (ties in track, then file order)
    int32_t endClock = 0;          // where the last track ends
};

// Throws HostError (Io) naming `name` and what is wrong: not a MIDI file, truncated, malformed, format 2, or a
// time beyond 2^31 samples.
MidiFileEvents parseMidiFile(const uint8_t* data, std::size_t size, double sampleRate, const std::string& name);
// Files are at most 64 MiB.
MidiFileEvents readMidiFile(const std::string& path, double sampleRate);

} // namespace vx::host
