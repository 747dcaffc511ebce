// Rendering a patch into a WAV file (and optionally a trace), with nothing left behind on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run/engine.h"

namespace vx::host {

struct ChannelSummary {
    double peak = 0.0;
    double rms = 0.0;
};

struct RenderSummary {
    int32_t frames = 0;
    double sampleRate = 0.0;
    std::vector<ChannelSummary> channels;
    std::string describe(const std::string& outputPath) const; // one line for people
};

struct RenderRequest {
    std::string outputPath;
    std::optional<std::string> tracePath;
    RenderOverrides overrides;
    bool showProgress = false; // on stderr, for renders longer than a second
    // A Standard MIDI File for the patch's MIDI section. Without a length in the patch or the overrides, the render
    // lasts until the last release has ended, plus `tailSeconds`.
    std::optional<std::string> midiPath;
    double tailSeconds = MidiSpec::kTailSeconds;
    // Threads running the voice copies (Scheduler::setThreads); the file is the same for any count.
    int threads = 1;
};

RenderSummary renderToFile(const PatchSpec& patch, const ModuleLocator& locator, const RenderRequest& request);

} // namespace vx::host
