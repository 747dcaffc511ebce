#include "midi/midi_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "host_error.h"

namespace vx::host {

namespace {

constexpr std::size_t kMaxFileBytes = 64u << 20;

class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size, const std::string& name) : data_(data), size_(size), name_(name) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw HostError(ErrorKind::Io, name_ + ": " + what + " (at byte " + std::to_string(at_) + ")");
    }
    bool done() const { return at_ >= size_; }
    std::size_t at() const { return at_; }
    uint8_t byte() {
        if (at_ >= size_) fail("truncated MIDI file");
        return data_[at_++];
    }
    uint32_t be(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | byte();
        return value;
    }
    // A variable-length quantity: at most four bytes, seven bits each.
    uint32_t vlq() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = byte();
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return value;
        }
        fail("malformed MIDI file: a variable-length number longer than four bytes");
    }
    void skip(std::size_t count) {
        if (count > size_ - at_) fail("truncated MIDI file");
        at_ += count;
    }
    bool tag(const char* four) {
        if (size_ - at_ < 4) return false;
        return std::equal(four, four + 4, data_ + at_);
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    const std::string& name_;
};

struct TimedMessage {
    uint64_t tick;
    int track;
    std::size_t order;
    MidiEvent event;
};

} // namespace

MidiFileEvents parseMidiFile(const uint8_t* data, std::size_t size, double sampleRate, const std::string& name) {
    Bytes in(data, size, name);
    if (!in.tag("MThd")) throw HostError(ErrorKind::Io, name + ": not a Standard MIDI File (no \"MThd\" header)");
    in.skip(4);
    const uint32_t headerLength = in.be(4);
    if (headerLength < 6) in.fail("malformed MIDI file: header shorter than 6 bytes");
    const uint32_t format = in.be(2), tracks = in.be(2), division = in.be(2);
    in.skip(headerLength - 6);
    if (format > 1) in.fail("MIDI file format " + std::to_string(format) + " is not supported (only 0 and 1)");
    if (division == 0) in.fail("malformed MIDI file: a time division of 0");
    double ticksPerSecond = 0.0; // SMPTE divisions count ticks per second; otherwise ticks per quarter note
    if (division & 0x8000) {
        const int fps = -static_cast<int8_t>(division >> 8);
        const int perFrame = static_cast<int>(division & 0xFF);
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0)
            in.fail("malformed MIDI file: a bad SMPTE time division (" + std::to_string(fps) + " frames a second, " +
                    std::to_string(perFrame) + " ticks a frame; the rates are 24, 25, 29.97 and 30)");
        ticksPerSecond = (fps == 29 ? 29.97 : fps) * perFrame;
    }

    std::vector<TimedMessage> messages;
    std::map<uint64_t, uint32_t> tempo; // tick -> microseconds per quarter note (the last one at a tick stands)
    uint64_t endTick = 0;
    for (uint32_t t = 0; t < tracks; ++t) {
        while (!in.done() && !in.tag("MTrk")) { // chunks of other types are skipped
            in.skip(4);
            in.skip(in.be(4));
        }
        if (in.done())
            in.fail("truncated MIDI file: " + std::to_string(tracks) + " tracks announced, " + std::to_string(t) + " found");
        in.skip(4);
        const uint32_t length = in.be(4);
        if (length > size - in.at()) in.fail("truncated MIDI file: a track runs past the end of the file");
        const std::size_t trackEnd = in.at() + length;
        uint64_t tick = 0;
        uint8_t running = 0;
        while (in.at() < trackEnd) {
            tick += in.vlq();
            const uint8_t first = in.byte();
            if (first == 0xFF) { // meta event: type, length, data
                const uint8_t type = in.byte();
                const uint32_t bytes = in.vlq();
                if (type == 0x51 && bytes == 3) {
                    const uint32_t perQuarter = in.be(3);
                    if (perQuarter == 0) in.fail("malformed MIDI file: a tempo of 0 microseconds a quarter note");
                    tempo[tick] = perQuarter;
                } else if (type == 0x2F) {
                    in.skip(bytes);
                    break;
                } else {
                    in.skip(bytes);
                }
                running = 0;
                continue;
            }
            if (first == 0xF0 || first == 0xF7) { // system exclusive: skipped
                in.skip(in.vlq());
                running = 0;
                continue;
            }
            uint8_t status = first;
            int have = 0;
            uint8_t data[2] = {0, 0};
            if (first < 0x80) { // running status: this byte is the first data byte
                if (running == 0) in.fail("malformed MIDI file: a data byte with no status before it");
                status = running;
                data[have++] = first;
            } else if (first >= 0xF0) {
                in.fail("malformed MIDI file: system message " + std::to_string(first) + " inside a track");
            }
            running = status;
            const int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            while (have < count) {
                const uint8_t b = in.byte();
                if (b >= 0x80) in.fail("malformed MIDI file: a status byte where a data byte belongs");
                data[have++] = b;
            }
            MidiEvent event;
            event.size = static_cast<uint8_t>(1 + count);
            event.bytes[0] = status;
            event.bytes[1] = data[0];
            event.bytes[2] = data[1];
            messages.push_back({tick, static_cast<int>(t), messages.size(), event});
        }
        if (in.at() > trackEnd) in.fail("malformed MIDI file: an event runs past the end of its track");
        in.skip(trackEnd - in.at());
        endTick = std::max(endTick, tick);
    }

    std::stable_sort(messages.begin(), messages.end(), [](const TimedMessage& a, const TimedMessage& b) {
        return a.tick < b.tick;
    });
    // Ticks to seconds through the tempo map (120 beats a minute until the first tempo event): each change's tick
    // with the time it falls at, so that every message is one search.
    struct TempoPoint {
        uint64_t tick;
        double microseconds; // from tick 0 to this change
        uint32_t perQuarter;
    };
    std::vector<TempoPoint> points{{0, 0.0, 500000}};
    for (const auto& [at, value] : tempo) {
        const TempoPoint& last = points.back();
        points.push_back({at, last.microseconds + static_cast<double>(at - last.tick) * last.perQuarter, value});
    }
    auto seconds = [&](uint64_t tick) {
        if (ticksPerSecond > 0.0) return static_cast<double>(tick) / ticksPerSecond;
        auto after = std::upper_bound(points.begin(), points.end(), tick,
                                      [](uint64_t t, const TempoPoint& p) { return t < p.tick; });
        const TempoPoint& p = *(after - 1);
        return (p.microseconds + static_cast<double>(tick - p.tick) * p.perQuarter) / (1.0e6 * division);
    };
    auto clockOf = [&](uint64_t tick) {
        const double clock = std::round(seconds(tick) * sampleRate);
        if (!(clock <= 2147483647.0)) in.fail("the MIDI file lasts longer than 2^31 samples");
        return static_cast<int32_t>(clock);
    };
    MidiFileEvents out;
    out.events.reserve(messages.size());
    for (const TimedMessage& m : messages) {
        MidiEvent event = m.event;
        event.clock = clockOf(m.tick);
        out.events.push_back(event);
    }
    out.endClock = clockOf(endTick);
    return out;
}

MidiFileEvents readMidiFile(const std::string& path, double sampleRate) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw HostError(ErrorKind::Io, path + ": " + (std::filesystem::exists(path, error) ? "not a regular file"
                                                                                         : "no such MIDI file"));
    std::ifstream file(path, std::ios::binary);
    if (!file) throw HostError(ErrorKind::Io, path + ": cannot open the MIDI file");
    std::vector<uint8_t> bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > kMaxFileBytes)
            throw HostError(ErrorKind::Io, path + ": larger than 64 MiB; not a MIDI file this host reads");
    }
    if (file.bad()) throw HostError(ErrorKind::Io, path + ": cannot read the MIDI file");
    return parseMidiFile(bytes.data(), bytes.size(), sampleRate, path);
}

} // namespace vx::host
