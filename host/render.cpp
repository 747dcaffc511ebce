/*
 * Renders a patch into a WAV file and measures the peak and RMS of each channel as the samples
 * pass. The engine pushes its output, a stretch at a time, into a callback that interleaves,
 * measures and writes it. Committing comes after the render has returned, so an exception on the
 * way leaves both the trace and the WAV uncommitted.
 */
#include "render.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "wav_io.h"

namespace vx::host {

// The path is joined outside the fixed buffer, so a long one cannot cut the figures short. A rate
// of zero gives 0.000 s instead of a division by zero.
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
    // Declared before the engine, which gets a raw pointer to the writer: locals are destroyed in
    // reverse order, so the writer and its stream outlive the engine.
    std::unique_ptr<AtomicTextFile> traceFile;
    std::unique_ptr<TraceWriter> trace;
    if (request.tracePath) {
        traceFile = std::make_unique<AtomicTextFile>(*request.tracePath);
        trace = std::make_unique<TraceWriter>(traceFile->stream());
    }
    Engine engine(patch, locator, request.overrides, trace.get());
    const int channels = engine.channelCount();
    WavWriter wav(request.outputPath, channels, static_cast<int>(std::lround(engine.sampleRate())));

    std::vector<float> interleaved(static_cast<std::size_t>(engine.blockSize()) * channels);
    std::vector<double> squares(channels, 0.0);
    RenderSummary summary;
    summary.frames = engine.length();
    summary.sampleRate = engine.sampleRate();
    summary.channels.resize(channels);

    const auto start = std::chrono::steady_clock::now();
    bool progressShown = false;
    auto progress = [&](int32_t clock) {
        if (!request.showProgress) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed < 1.0 && !progressShown) return;
        progressShown = true;
        std::fprintf(stderr, "\rrendering %5.1f%%", 100.0 * clock / engine.length());
        std::fflush(stderr);
    };
    engine.render(
        [&](const float* const* buffers, int32_t frames) {
            for (int c = 0; c < channels; ++c) {
                ChannelSummary& s = summary.channels[c];
                for (int32_t i = 0; i < frames; ++i) {
                    const float v = buffers[c][i];
                    // With two channels, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
                    interleaved[static_cast<std::size_t>(i) * channels + c] = v;
                    s.peak = std::max(s.peak, static_cast<double>(std::fabs(v)));
                    squares[c] += static_cast<double>(v) * v;
                }
            }
            wav.write(interleaved.data(), frames);
        },
        progress);
    // Twenty blanks are enough to wipe "rendering 100.0%", which has 16 characters.
    if (progressShown) std::fprintf(stderr, "\r%20s\r", "");
    for (int c = 0; c < channels; ++c) summary.channels[c].rms = std::sqrt(squares[c] / engine.length());
    if (traceFile) traceFile->commit();
    wav.commit();
    return summary;
}

} // namespace vx::host
