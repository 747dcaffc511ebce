#include "files/wav_io.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_error.h"

namespace vx::host {

namespace {
[[noreturn]] void ioFail(const std::string& path, const std::string& why) {
    throw HostError(ErrorKind::Io, path + ": " + why);
}

void writeAll(OutputFile& out, const void* data, std::size_t size) {
    std::string why;
    if (out.writeSome(data, size, why) < size) ioFail(out.path(), "cannot write: " + why);
}

// Little-endian header fields, written in order.
template <std::size_t N>
struct HeaderBytes {
    std::array<uint8_t, N> bytes{};
    std::size_t at = 0;
    void u16(uint32_t v) {
        bytes[at++] = static_cast<uint8_t>(v & 0xFF);
        bytes[at++] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    void u32(uint64_t v) { u16(static_cast<uint32_t>(v & 0xFFFF)), u16(static_cast<uint32_t>((v >> 16) & 0xFFFF)); }
    void u64(uint64_t v) { u32(v & 0xFFFFFFFFu), u32(v >> 32); }
    void tag(const char* t) {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(t[i]);
    }
    // The "fmt " chunk of 32-bit float WAVE_FORMAT_EXTENSIBLE: the standard speaker mask for up to 18 channels, as
    // libsndfile writes it for files.
    void formatChunk(int channels, int sampleRate) {
        tag("fmt ");
        u32(40);
        u16(0xFFFE);
        u16(static_cast<uint32_t>(channels));
        u32(static_cast<uint32_t>(sampleRate));
        u32(static_cast<uint64_t>(sampleRate) * channels * 4);
        u16(static_cast<uint32_t>(channels * 4));
        u16(32);
        u16(22);
        u16(32);
        u32(channels == 1 ? 0x4u : channels <= 18 ? (1u << channels) - 1 : 0u);
        for (uint8_t b : {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}) bytes[at++] = b; // float
    }
};

// The header of a 32-bit float WAVE_FORMAT_EXTENSIBLE file of known length, for a stream that cannot seek back
// to fill it in.
std::array<uint8_t, 80> streamHeader(int channels, int sampleRate, int64_t frames) {
    HeaderBytes<80> h;
    const uint64_t data = static_cast<uint64_t>(frames) * channels * 4;
    const bool fits = data + 72 <= 0xFFFFFFFFu;
    h.tag("RIFF");
    h.u32(fits ? data + 72 : 0xFFFFFFFFu); // beyond 4 GiB: the streaming convention of an unknown size
    h.tag("WAVE");
    h.formatChunk(channels, sampleRate);
    h.tag("fact");
    h.u32(4);
    h.u32(fits ? static_cast<uint64_t>(frames) : 0xFFFFFFFFu);
    h.tag("data");
    h.u32(fits ? data : 0xFFFFFFFFu);
    return h.bytes;
}

// The header of a take: `dataBytes` of samples so far, or of a stream of unknown length (the streaming
// convention's sizes). Its first chunk keeps room for the 64-bit sizes, so that it turns into RF64 in place
// when the data passes 4 GiB.
constexpr std::size_t kTakeHeaderBytes = 104;
std::array<uint8_t, kTakeHeaderBytes> takeHeader(int channels, int sampleRate, uint64_t dataBytes, bool unknownLength) {
    HeaderBytes<kTakeHeaderBytes> h;
    const uint64_t riff = dataBytes + kTakeHeaderBytes - 8;
    const bool rf64 = !unknownLength && riff > 0xFFFFFFFFu;
    h.tag(rf64 ? "RF64" : "RIFF");
    h.u32(rf64 || unknownLength ? 0xFFFFFFFFu : riff);
    h.tag("WAVE");
    h.tag(rf64 ? "ds64" : "JUNK");
    h.u32(28);
    if (rf64) {
        h.u64(riff);
        h.u64(dataBytes);
        h.u64(dataBytes / (static_cast<uint64_t>(channels) * 4));
        h.u32(0);
    } else {
        h.at += 28;
    }
    h.formatChunk(channels, sampleRate);
    h.tag("data");
    h.u32(rf64 || unknownLength ? 0xFFFFFFFFu : dataBytes);
    return h.bytes;
}
} // namespace

std::vector<float> readWavChannel(const std::string& path, int channel, int64_t maxFrames) {
    // A FIFO without a writer would block for ever, a device never end: inputs are regular files.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) ioFail(path, std::string("cannot read the audio file: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) ioFail(path, "not a regular file; an input must be an audio file");
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) ioFail(path, std::string("cannot read the audio file: ") + sf_strerror(nullptr));
    if (channel < 0 || channel >= info.channels) {
        sf_close(file);
        ioFail(path, "has " + std::to_string(info.channels) + " channel(s); channel " + std::to_string(channel) +
                         " does not exist");
    }
    // Only what the render uses, a chunk at a time: a long file for a short render costs the short render's
    // samples, not the file.
    const sf_count_t wanted = info.frames < 0 ? maxFrames : std::min<sf_count_t>(info.frames, maxFrames);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(wanted, 0)));
    constexpr sf_count_t kChunk = 4096;
    std::vector<float> chunk(static_cast<std::size_t>(kChunk) * static_cast<std::size_t>(info.channels));
    while (static_cast<sf_count_t>(samples.size()) < wanted) {
        const sf_count_t ask = std::min<sf_count_t>(kChunk, wanted - static_cast<sf_count_t>(samples.size()));
        const sf_count_t got = sf_readf_float(file, chunk.data(), ask);
        if (got < 0) {
            sf_close(file);
            ioFail(path, "cannot read the audio file");
        }
        if (got == 0) break;
        for (sf_count_t i = 0; i < got; ++i) samples.push_back(chunk[static_cast<std::size_t>(i * info.channels + channel)]);
    }
    sf_close(file);
    return samples;
}

struct WavWriter::File {
    std::unique_ptr<OutputFile> out;
    SNDFILE* handle = nullptr; // a file; a stream is written straight to the descriptor
    int channels = 0;
    // Frames gathered into writes of about 256 KiB: a host block of 16 frames written as it comes costs a system
    // call each.
    std::vector<float> pending;
    std::size_t capacity = 0; // in floats, a whole number of frames

    void writeNow(const float* interleaved, int64_t frames) {
        if (frames <= 0) return;
        if (!handle) {
            // Streams take the samples as they are: little-endian IEEE floats, as this machine holds them.
            writeAll(*out, interleaved, static_cast<std::size_t>(frames) * channels * sizeof(float));
            return;
        }
        if (sf_writef_float(handle, interleaved, frames) != frames)
            ioFail(out->path(), std::string("cannot write the output file: ") + sf_strerror(handle));
    }
    void flush() {
        writeNow(pending.data(), static_cast<int64_t>(pending.size() / static_cast<std::size_t>(channels)));
        pending.clear();
    }
};

WavWriter::WavWriter(const std::string& path, int channels, int sampleRate, int64_t expectedFrames) : file_(new File) {
    file_->out = std::make_unique<OutputFile>(path);
    file_->channels = channels;
    const auto perFrame = static_cast<std::size_t>(std::max(channels, 1));
    file_->capacity = std::max<std::size_t>(1, 256 * 1024 / sizeof(float) / perFrame) * perFrame;
    file_->pending.reserve(file_->capacity);
    if (file_->out->isStream()) {
        if (expectedFrames < 0) ioFail(path, "a stream needs a length known before the first sample");
        const auto header = streamHeader(channels, sampleRate, expectedFrames);
        writeAll(*file_->out, header.data(), header.size());
        return;
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    // 32-bit float WAVE_FORMAT_EXTENSIBLE with the standard channel mask. Data of 4 GiB or more (or of a length
    // not known in advance) is written as RF64, whose sizes are 64-bit; a file of unknown length that stays small
    // is turned into a plain RIFF WAVE at the end. A file of known size carries no PEAK chunk: its time stamp
    // would make two identical renders differ.
    const bool small = expectedFrames >= 0 &&
                       static_cast<double>(expectedFrames) * channels * sizeof(float) < 4294967295.0 - 1024.0;
    info.format = (small ? SF_FORMAT_WAVEX : SF_FORMAT_RF64) | SF_FORMAT_FLOAT;
    file_->handle = sf_open_fd(file_->out->descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (!file_->handle) ioFail(path, std::string("cannot write the output file: ") + sf_strerror(nullptr));
    sf_command(file_->handle, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (expectedFrames < 0) sf_command(file_->handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() {
    if (file_->handle) sf_close(file_->handle);
}

void WavWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0) return;
    File& f = *file_;
    const std::size_t floats = static_cast<std::size_t>(frames) * static_cast<std::size_t>(f.channels);
    if (f.pending.size() + floats > f.capacity) f.flush();
    if (floats >= f.capacity) {
        f.writeNow(interleaved, frames);
        return;
    }
    f.pending.insert(f.pending.end(), interleaved, interleaved + floats);
}

void WavWriter::finish() {
    file_->flush();
    if (file_->handle) {
        const int status = sf_close(file_->handle);
        file_->handle = nullptr;
        if (status != 0) ioFail(file_->out->path(), "cannot write the output file");
    }
    file_->out->finish();
}

void WavWriter::publish() { file_->out->publish(); }

LiveWav::LiveWav(const std::string& path, int channels, int sampleRate)
    : out_(std::make_unique<OutputFile>(path, OutputFile::Placement::InPlace)), channels_(channels), sampleRate_(sampleRate) {
    const auto header = takeHeader(channels, sampleRate, 0, out_->isStream());
    writeAll(*out_, header.data(), header.size());
}

LiveWav::~LiveWav() = default;

bool LiveWav::append(const float* interleaved, int64_t frames) {
    if (!error_.empty()) return false;
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels_);
    bytes_ += out_->writeSome(interleaved, static_cast<std::size_t>(frames) * frameBytes, error_);
    if (!error_.empty()) cutTo(static_cast<int64_t>(bytes_ / frameBytes)); // a part of a frame is no frame
    else updateHeader();
    return error_.empty();
}

int64_t LiveWav::frames() const { return static_cast<int64_t>(bytes_ / (sizeof(float) * static_cast<std::size_t>(channels_))); }

void LiveWav::cutTo(int64_t frames) {
    if (out_->isStream() || frames < 0) return;
    const uint64_t bytes = static_cast<uint64_t>(frames) * sizeof(float) * static_cast<uint64_t>(channels_);
    if (bytes > bytes_) return;
    bytes_ = bytes;
    (void)ftruncate(out_->descriptor(), static_cast<off_t>(kTakeHeaderBytes + bytes_));
    updateHeader();
}

void LiveWav::updateHeader() {
    if (out_->isStream()) return;
    const auto header = takeHeader(channels_, sampleRate_, bytes_, false);
    (void)pwrite(out_->descriptor(), header.data(), header.size(), 0);
}

void LiveWav::finish() {
    if (error_.empty()) error_ = out_->sync();
}

} // namespace vx::host
