/*
 * Turns a patch, with or without a MIDI file, into a WAV file and an optional trace, and returns
 * the measured levels of each channel. The length is settled first, since the engine is built with
 * it; the MIDI events and thread count then go to the engine before its first block. From there
 * the engine drives: it hands finished samples to a callback that interleaves, measures and writes
 * them, and the running totals become the summary.
 */
#include "run/render.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "host_error.h"
#include "midi/midi_file.h"
#include "files/output_file.h"
#include "files/wav_io.h"

namespace vx::host {

std::string RenderSummary::describe(const std::string& outputPath) const {
    char line[128];
    std::snprintf(line, sizeof line, ": %d frames (%.3f s at %g Hz), %zu channel(s)", frames,
                  sampleRate > 0 ? frames / sampleRate : 0.0, sampleRate, channels.size());
    std::string text = outputPath + line;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::snprintf(line, sizeof line, "; ch%zu peak %.4f rms %.4f", c, channels[c].peak, channels[c].rms);
        text += line;
    }
    return text;
}

RenderSummary renderToFile(const PatchSpec& patch, const ModuleLocator& locator, const RenderRequest& request) {
    std::unique_ptr<AtomicTextFile> traceFile;
    std::unique_ptr<TraceWriter> trace;
    if (request.tracePath) {
        traceFile = std::make_unique<AtomicTextFile>(*request.tracePath);
        trace = std::make_unique<TraceWriter>(traceFile->stream());
    }
    // The override wins over the patch. The MIDI reader and the length calculation both get this
    // one rate, so their clocks count the same samples.
    const double rate = request.overrides.sampleRate.value_or(patch.sampleRate);
    std::optional<MidiFileEvents> midi;
    if (request.midiPath) {
        if (!patch.midi) throw HostError(ErrorKind::PatchContent, patch.file + ": --midi needs a \"midi\" section in the patch");
        midi = readMidiFile(*request.midiPath, rate);
    }
    RenderOverrides overrides = request.overrides;
    // A length is worked out only when neither the overrides nor the patch gives one, in samples
    // or in seconds, and the patch has a MIDI section.
    if (!overrides.length && !patch.length && !patch.seconds && patch.midi) {
        overrides.length = patch.midi->untilTheLastReleaseEnds(rate, midi ? midi->endClock : 0, request.tailSeconds);
        // The limit at 48000 Hz is about 44739 s, or 12.4 hours. Checked here, an overlong render
        // stops before the engine is built or the WAV writer created.
        if (*overrides.length > INT32_MAX)
            throw HostError(request.midiPath ? ErrorKind::Io : ErrorKind::PatchContent, (request.midiPath ? *request.midiPath : patch.file) +
                                               ": the MIDI with its release and tail lasts " + std::to_string(*overrides.length) +
                                               " samples at " + std::to_string(std::lround(rate)) +
                                               " Hz; at most 2147483647 are rendered (give --length, or a lower --rate)");
    }
    Engine engine(patch, locator, overrides, trace.get());
    for (const std::string& warning : engine.warnings()) std::fprintf(stderr, "vxhost: warning: %s\n", printableLine(warning).c_str());
    // These join the patch's own events, which go first at equal clocks. At the end clock the
    // voices are told to release, so a note the file never ends does not sound on.
    if (midi) engine.scheduleEvents(std::move(midi->events), midi->endClock);
    engine.setThreads(request.threads);
    const int channels = engine.channelCount();
    WavWriter wav(request.outputPath, channels, static_cast<int>(std::lround(engine.sampleRate())), engine.length());

    // The callback gets at most one block of frames per call, and fewer when a block is split or
    // is the last, so this one buffer serves them all.
    std::vector<float> interleaved(static_cast<std::size_t>(engine.blockSize()) * channels);
    std::vector<double> squares(channels, 0.0);
    RenderSummary summary;
    summary.frames = engine.length();
    summary.sampleRate = engine.sampleRate();
    summary.channels.resize(channels);

    const auto start = std::chrono::steady_clock::now();
    bool progressShown = false;
    // The count starts from 0 at the first rendered sample, whatever the patch's start clock, so
    // it ends at 100%.
    auto progress = [&](int64_t frames) {
        if (!request.showProgress) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed < 1.0 && !progressShown) return;
        progressShown = true;
        std::fprintf(stderr, "\rrendering %5.1f%%", 100.0 * static_cast<double>(frames) / static_cast<double>(engine.length()));
        std::fflush(stderr);
    };
    // The callback runs on this thread even when the voices run on several, so the totals it
    // updates need no lock.
    engine.render(
        [&](const float* const* buffers, int32_t frames) {
            for (int c = 0; c < channels; ++c) {
                ChannelSummary& s = summary.channels[c];
                for (int32_t i = 0; i < frames; ++i) {
                    const float v = buffers[c][i];
                    interleaved[static_cast<std::size_t>(i) * channels + c] = v;
                    s.peak = std::max(s.peak, static_cast<double>(std::fabs(v)));
                    squares[c] += static_cast<double>(v) * v;
                }
            }
            wav.write(interleaved.data(), frames);
        },
        progress);
    if (progressShown) std::fprintf(stderr, "\r%20s\r", "");
    // Two samples of 0.6 and 0.8 have squares adding up to 1.0, so their RMS is sqrt(1.0 / 2),
    // about 0.707.
    for (int c = 0; c < channels; ++c) summary.channels[c].rms = std::sqrt(squares[c] / engine.length());
    // Nothing is put in place unless everything succeeded: both files finished first, then both published.
    if (traceFile) traceFile->finish();
    wav.finish();
    if (traceFile) traceFile->publish();
    wav.publish();
    return summary;
}

} // namespace vx::host
