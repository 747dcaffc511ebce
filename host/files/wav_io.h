// Audio files through libsndfile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/output_file.h"

namespace vx::host {

// One channel of any file libsndfile reads, as floats (integer formats scaled to [-1, 1)), at most `maxFrames` of
// them (what the render uses; the rest of the file is never read). Throws HostError (Io) naming the file and why it
// cannot be read (a FIFO or a device is refused), or that the channel does not exist.
std::vector<float> readWavChannel(const std::string& path, int channel, int64_t maxFrames = INT64_MAX);

// A 32-bit float WAV (WAVE_FORMAT_EXTENSIBLE; RF64 from 4 GiB of data) written through an OutputFile: nothing is
// in place before commit(), and a writer destroyed without commit() leaves nothing behind. `expectedFrames` is the
// length when known (-1: not known); a stream (a FIFO, a device, "-") needs it, since its header comes first.
class WavWriter {
public:
    WavWriter(const std::string& path, int channels, int sampleRate, int64_t expectedFrames = -1);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const float* interleaved, int64_t frames);
    // Everything written (throws HostError naming the reason); then publish() puts the file in place.
    void finish();
    void publish();
    void commit() {
        finish();
        publish();
    }

private:
    struct File;
    std::unique_ptr<File> file_;
};

// A take of a live play: a 32-bit float WAV written under its own name as it comes, its header brought up to date
// after every write, so that what was recorded stays a valid file whatever ends the play (a full disk, a server
// gone, a kill). The data may pass 4 GiB (the header turns into RF64 in place). A stream ("-", a FIFO, /dev/null) is
// written front to back with the sizes of a stream of unknown length.
class LiveWav {
public:
    // Throws HostError (Io) when the file cannot be made.
    LiveWav(const std::string& path, int channels, int sampleRate);
    ~LiveWav();
    LiveWav(const LiveWav&) = delete;
    LiveWav& operator=(const LiveWav&) = delete;

    // False once a write failed: the file then keeps the whole frames that reached it, and error() says why.
    bool append(const float* interleaved, int64_t frames);
    // Keeps the first `frames` frames only (nothing for a stream, which cannot go back).
    void cutTo(int64_t frames);
    int64_t frames() const;
    const std::string& error() const { return error_; }
    const std::string& path() const { return out_->path(); }
    // On disk (a failure shows in error()).
    void finish();

private:
    void updateHeader();
    std::unique_ptr<OutputFile> out_;
    int channels_;
    int sampleRate_;
    uint64_t bytes_ = 0; // of samples written
    std::string error_;
};

} // namespace vx::host
