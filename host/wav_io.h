// Audio files through libsndfile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx::host {

// One channel of any file libsndfile reads, as floats (integer formats scaled to [-1, 1)).
// Throws HostError (Io) naming the file and why it cannot be read, or that the channel does not exist.
std::vector<float> readWavChannel(const std::string& path, int channel);

// A 32-bit float WAV (WAVE_FORMAT_EXTENSIBLE; RF64 from 4 GiB of data) written to a temporary file beside `path`
// and renamed onto it by commit(); a writer destroyed without commit() removes the temporary file, so a failed
// render leaves nothing behind. `expectedFrames` is the length when known (-1: not known).
class WavWriter {
public:
    WavWriter(const std::string& path, int channels, int sampleRate, int64_t expectedFrames = -1);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const float* interleaved, int64_t frames);
    void commit();

private:
    struct File;
    std::string path_;
    std::string temporary_;
    std::unique_ptr<File> file_;
};

// A text file written the same way: to a temporary file, renamed onto `path` by commit().
class AtomicTextFile {
public:
    explicit AtomicTextFile(const std::string& path);
    ~AtomicTextFile();
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    std::FILE* stream() { return stream_; }
    void commit();

private:
    std::string path_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
};

} // namespace vx::host
