// vxhost play: a patch run live as a JACK client, one audio output port per patch output and one MIDI input.
//
// The engine runs inside JACK's process callback at JACK's rate, with JACK's period as its block size; nothing
// there allocates, locks, logs or waits. A later change of the period is followed through a small FIFO, so the
// sound goes on without a gap (a period shorter than the block adds at most one block of latency). The recording
// and the trace go through lock-free ring buffers to a writer thread, which writes them under their own names as
// they come: whatever ends the play (a full disk, the server gone, a kill), the take is a valid WAV to its last whole
// frame and the trace holds the events before that clock. A play that did not end as asked (the server went away,
// a file could not be written or keep up) says where the files stop and throws HostError (Io).
#pragma once

#include <optional>
#include <string>

#include "modules/module_locator.h"
#include "patch/patch.h"

namespace vx::host {

struct PlayOptions {
    std::optional<std::string> midiPath;   // a file played in real time from the start
    std::optional<std::string> recordPath; // what was played, as a 32-bit float WAV
    std::optional<std::string> tracePath;
    std::optional<double> seconds;         // else until Ctrl-C (or SIGTERM)
    bool connect = false;                  // to the system's playback ports
    std::string clientName = "vxhost";
    // Threads running the MIDI voices (the callback's and threads - 1 workers, at the server's real-time priority
    // when the system allows it); the sound is the same for any count.
    int threads = 1;
};

struct PlayReport {
    long periods = 0;
    long xruns = 0;
    double largestCallbackShare = 0.0; // the longest callback over the period's duration
    long allocations = -1;             // in the callback, when this build can count them
    long lostMidi = 0;                 // MIDI messages beyond what a period can hold (none with JACK's own buffers)
    long midiPerPeriod = 0;            // what a period holds
    long malformed = 0;                // MIDI messages dropped: a data byte of 0x80 or more, or no status byte
    int32_t blockSize = 0;
    double sampleRate = 0.0;
    int threads = 1;
    std::string describe() const;
};

// Throws HostError (Io) with a line on how to start a server when none is running.
PlayReport playLive(const PatchSpec& patch, const ModuleLocator& locator, const PlayOptions& options);

} // namespace vx::host
