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
    Bytes(const uint8_t* data, std::size_t size, const std::string& name, std::size_t at = 0)
        : data_(data), size_(size), name_(name), at_(at) {}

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
    const std::string& name_;
    std::size_t at_;
};

// Where a track's events lie in the file.
struct TrackSpan {
    std::size_t begin, end;
};

// The channel messages of one track, one at a time, straight from the file's bytes: a big file costs its events
// as they are kept (8 bytes each), not a copy of them on the way. Tempo changes go to `tempo` when given.
class TrackReader {
public:
    TrackReader(const uint8_t* data, std::size_t size, const std::string& name, TrackSpan span,
                std::map<uint64_t, uint32_t>* tempo)
        : in_(data, size, name, span.begin), end_(span.end), tempo_(tempo) {}

    // The next channel message and its tick; false at the track's end (tick() is then where it ends).
    bool next(MidiEvent& event) {
        while (!ended_ && in_.at() < end_) {
            tick_ += in_.vlq();
            const uint8_t first = in_.byte();
            if (first == 0xFF) { // meta event: type, length, data
                const uint8_t type = in_.byte();
                const uint32_t bytes = in_.vlq();
                if (type == 0x51 && bytes == 3) {
                    const uint32_t perQuarter = in_.be(3);
                    if (perQuarter == 0) in_.fail("malformed MIDI file: a tempo of 0 microseconds a quarter note");
                    if (tempo_) (*tempo_)[tick_] = perQuarter;
                } else {
                    in_.skip(bytes);
                    ended_ = type == 0x2F;
                }
                running_ = 0;
                continue;
            }
            if (first == 0xF0 || first == 0xF7) { // system exclusive: skipped
                in_.skip(in_.vlq());
                running_ = 0;
                continue;
            }
            uint8_t status = first;
            int have = 0;
            uint8_t data[2] = {0, 0};
            if (first < 0x80) { // running status: this byte is the first data byte
                if (running_ == 0) in_.fail("malformed MIDI file: a data byte with no status before it");
                status = running_;
                data[have++] = first;
            } else if (first >= 0xF0) {
                in_.fail("malformed MIDI file: system message " + std::to_string(first) + " inside a track");
            }
            running_ = status;
            const int count = channelDataBytes(status);
            while (have < count) {
                const uint8_t b = in_.byte();
                if (b >= 0x80) in_.fail("malformed MIDI file: a status byte where a data byte belongs");
                data[have++] = b;
            }
            event.size = static_cast<uint8_t>(1 + count);
            event.bytes[0] = status;
            event.bytes[1] = data[0];
            event.bytes[2] = data[1];
            return true;
        }
        if (in_.at() > end_) in_.fail("malformed MIDI file: an event runs past the end of its track");
        return false;
    }
    uint64_t tick() const { return tick_; }

private:
    Bytes in_;
    std::size_t end_;
    std::map<uint64_t, uint32_t>* tempo_;
    uint64_t tick_ = 0;
    uint8_t running_ = 0;
    bool ended_ = false;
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

    // First pass: where the tracks are, the tempo map, the number of messages and where the last track ends;
    // every fault of the file is found here.
    std::vector<TrackSpan> spans;
    std::map<uint64_t, uint32_t> tempo; // tick -> microseconds per quarter note (the last one at a tick stands)
    uint64_t endTick = 0;
    std::size_t messages = 0;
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
        spans.push_back({in.at(), in.at() + length});
        TrackReader track(data, size, name, spans.back(), &tempo);
        for (MidiEvent event; track.next(event);) ++messages;
        endTick = std::max(endTick, track.tick());
        in.skip(length);
    }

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

    // Second pass: the tracks merged by tick (ties in track, then file order), each message at its clock.
    std::vector<TrackReader> readers;
    readers.reserve(spans.size());
    struct Head {
        uint64_t tick;
        std::size_t track;
        MidiEvent event;
    };
    auto later = [](const Head& a, const Head& b) { return a.tick != b.tick ? a.tick > b.tick : a.track > b.track; };
    std::vector<Head> heads; // a heap: the earliest message of every track that has one left
    for (std::size_t t = 0; t < spans.size(); ++t) {
        readers.emplace_back(data, size, name, spans[t], nullptr);
        Head head{0, t, {}};
        if (readers.back().next(head.event)) {
            head.tick = readers.back().tick();
            heads.push_back(head);
        }
    }
    std::make_heap(heads.begin(), heads.end(), later);
    MidiFileEvents out;
    out.events.reserve(messages);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        Head& head = heads.back();
        head.event.clock = clockOf(head.tick);
        out.events.push_back(head.event);
        if (readers[head.track].next(head.event)) {
            head.tick = readers[head.track].tick();
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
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
    bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(std::filesystem::file_size(path, error), kMaxFileBytes + 1)));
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
