// The trace: JSON Lines, one object per host-visible event, in the order the events occur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vx::host {

// Where trace lines go. A sink for the audio thread must neither block nor allocate.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void write(const char* text, std::size_t size) = 0;
};

class TraceWriter {
public:
    explicit TraceWriter(std::FILE* out) : out_(out) {}
    explicit TraceWriter(TraceSink& sink) : sink_(&sink) {}

    // Texts are written as JSON strings; callers pass names escaped once with jsonString().
    void notify(int64_t clock, const std::string& module, const std::string& pin, int32_t index, int32_t state,
                double value, bool isList);
    void outputState(int64_t clock, const std::string& module, const std::string& pin, int32_t state);
    void sleep(int64_t clock, const std::string& module);
    void reset(int64_t clock, const std::string& module);
    void sharedTable(int64_t clock, const std::string& module, const std::string& name, int32_t floats, bool fill);
    // The MIDI section: a message as received, and what the voices did with it (voices are numbered from 1).
    void midi(int64_t clock, const uint8_t* bytes, int size);
    void noteOn(int64_t clock, int voice, int note, int velocity);
    void noteOff(int64_t clock, int voice);
    // A voice taken from `note` for another one (a note_off that says which note it ended).
    void noteStolen(int64_t clock, int voice, int note);
    void silent(int64_t clock, int voice);

    // Whole lines written elsewhere (another TraceWriter's), as they are.
    void write(const char* text, std::size_t size);

    // A JSON string literal of `text`, quotes included.
    static std::string jsonString(const std::string& text);

private:
    // One line, formatted on the stack: nothing is allocated, so the audio thread may trace.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* out_ = nullptr;
    TraceSink* sink_ = nullptr;
};

} // namespace vx::host
