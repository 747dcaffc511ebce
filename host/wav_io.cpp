#include "wav_io.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_error.h"

namespace vx::host {

namespace {
[[noreturn]] void ioFail(const std::string& path, const std::string& why) {
    throw HostError(ErrorKind::Io, path + ": " + why);
}

// A unique name in the same folder, so that the final rename stays on one file system.
std::string temporaryBeside(const std::string& path, int& fd) {
    std::string pattern = path + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    if (fd < 0) ioFail(path, std::string("cannot create the output file: ") + std::strerror(errno));
    // mkstemp makes the file private; give it the permissions any other new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return std::string(name.data());
}

void renameOnto(const std::string& temporary, const std::string& path) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(temporary.c_str());
        ioFail(path, "cannot write the output file: " + why);
    }
}
} // namespace

std::vector<float> readWavChannel(const std::string& path, int channel) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) ioFail(path, std::string("cannot read the audio file: ") + sf_strerror(nullptr));
    if (channel < 0 || channel >= info.channels) {
        sf_close(file);
        ioFail(path, "has " + std::to_string(info.channels) + " channel(s); channel " + std::to_string(channel) +
                         " does not exist");
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (got < 0) ioFail(path, "cannot read the audio file");
    std::vector<float> samples(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) samples[i] = frames[i * info.channels + channel];
    return samples;
}

struct WavWriter::File {
    SNDFILE* handle = nullptr;
};

WavWriter::WavWriter(const std::string& path, int channels, int sampleRate, int64_t expectedFrames)
    : path_(path), file_(new File) {
    int fd = -1;
    temporary_ = temporaryBeside(path, fd);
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
    file_->handle = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file_->handle) {
        const std::string why = sf_strerror(nullptr);
        std::remove(temporary_.c_str());
        temporary_.clear();
        ioFail(path, "cannot write the output file: " + why);
    }
    sf_command(file_->handle, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (expectedFrames < 0) sf_command(file_->handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() {
    if (file_->handle) sf_close(file_->handle);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

void WavWriter::write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_->handle, interleaved, frames) != frames)
        ioFail(path_, std::string("cannot write the output file: ") + sf_strerror(file_->handle));
}

void WavWriter::commit() {
    const int status = sf_close(file_->handle);
    file_->handle = nullptr;
    if (status != 0) ioFail(path_, "cannot write the output file");
    renameOnto(temporary_, path_);
    temporary_.clear();
}

AtomicTextFile::AtomicTextFile(const std::string& path) : path_(path) {
    int fd = -1;
    temporary_ = temporaryBeside(path, fd);
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        close(fd);
        std::remove(temporary_.c_str());
        ioFail(path, "cannot write the file");
    }
}

AtomicTextFile::~AtomicTextFile() {
    if (stream_) std::fclose(stream_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

void AtomicTextFile::commit() {
    const bool failed = std::ferror(stream_) != 0;
    const int status = std::fclose(stream_);
    stream_ = nullptr;
    if (failed || status != 0) ioFail(path_, "cannot write the file");
    renameOnto(temporary_, path_);
    temporary_.clear();
}

} // namespace vx::host
