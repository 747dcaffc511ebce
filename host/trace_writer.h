// The trace: JSON Lines, one object per host-visible event, in the order the events occur.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vx::host {

class TraceWriter {
public:
    explicit TraceWriter(std::FILE* out) : out_(out) {}

    // Texts are written as JSON strings; callers pass names escaped once with jsonString().
    void notify(int32_t clock, const std::string& module, const std::string& pin, int32_t index, int32_t state,
                double value, bool isList);
    void outputState(int32_t clock, const std::string& module, const std::string& pin, int32_t state);
    void sleep(int32_t clock, const std::string& module);
    void reset(int32_t clock, const std::string& module);
    void sharedTable(int32_t clock, const std::string& module, const std::string& name, int32_t floats, bool fill);

    // A JSON string literal of `text`, quotes included.
    static std::string jsonString(const std::string& text);

private:
    std::FILE* out_;
};

} // namespace vx::host
