/*
 * Formats each host event as one JSON object on a line of its own and hands it to a C stream or a
 * TraceSink, whichever the constructor was given. The event methods choose a format and pass it to
 * line(), which does the formatting and the output. Module and pin names go in as they come,
 * without added quotes, so they must already be literals made by jsonString().
 */
#include "files/trace_writer.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>

#include <nlohmann/json.hpp>

#include "vx_abi.h"

namespace vx::host {

// Quotes and escapes the text, so a"b becomes "a\"b". Invalid UTF-8 is replaced by U+FFFD; the
// library's default would throw.
std::string TraceWriter::jsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TraceWriter::line(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int size = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (size < 0) return;
    // vsnprintf() answers the length the whole line needs without its terminator, so 1023
    // characters fit and 1024 do not. A line that fits reaches a sink in a single write; a longer
    // one is not passed to a sink at all, so it never sees a cut line.
    if (static_cast<std::size_t>(size) < sizeof text) {
        if (sink_)
            sink_->write(text, static_cast<std::size_t>(size));
        else
            std::fwrite(text, 1, static_cast<std::size_t>(size), out_);
    } else if (out_) { // a line longer than the stack buffer (very long names): the file takes it whole
        // The first pass used up the argument list, so it is started again.
        va_start(arguments, format);
        std::vfprintf(out_, format, arguments);
        va_end(arguments);
    }
}

void TraceWriter::write(const char* text, std::size_t size) {
    if (sink_)
        sink_->write(text, size);
    else
        std::fwrite(text, 1, size, out_);
}

// A list value is written as an integer. Others get nine significant digits, enough to read any
// 32-bit float back exactly: 0.1f appears as 0.100000001.
void TraceWriter::notify(int64_t clock, const std::string& module, const std::string& pin, int32_t index,
                         int32_t state, double value, bool isList) {
    if (isList)
        line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"notify\",\"pin\":%s,\"index\":%d,\"state\":%d,\"value\":%d}\n",
             clock, module.c_str(), pin.c_str(), index, state, static_cast<int>(value));
    else if (std::isfinite(value))
        line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"notify\",\"pin\":%s,\"index\":%d,\"state\":%d,\"value\":%.9g}\n",
             clock, module.c_str(), pin.c_str(), index, state, value);
    else // JSON has no NaN or infinity
        line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"notify\",\"pin\":%s,\"index\":%d,\"state\":%d,\"value\":null}\n",
             clock, module.c_str(), pin.c_str(), index, state);
}

// Any state other than VX_OUTPUT_STREAMING is written as "static".
void TraceWriter::outputState(int64_t clock, const std::string& module, const std::string& pin, int32_t state) {
    line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"output_state\",\"pin\":%s,\"state\":\"%s\"}\n", clock, module.c_str(),
         pin.c_str(), state == VX_OUTPUT_STREAMING ? "streaming" : "static");
}

void TraceWriter::sleep(int64_t clock, const std::string& module) {
    line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"sleep\"}\n", clock, module.c_str());
}

void TraceWriter::reset(int64_t clock, const std::string& module) {
    line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"reset\"}\n", clock, module.c_str());
}

void TraceWriter::sharedTable(int64_t clock, const std::string& module, const std::string& name, int32_t floats,
                              bool fill) {
    // Unlike the module, the name is escaped here, so it must be passed raw.
    line("{\"clock\":%" PRId64 ",\"module\":%s,\"event\":\"shared_table\",\"name\":%s,\"floats\":%d,\"fill\":%s}\n", clock,
         module.c_str(), jsonString(name).c_str(), floats, fill ? "true" : "false");
}

// Bytes are written in decimal: 0x90 0x3C 0x64 gives [144,60,100]. Only the first three bytes of a
// longer message are kept, and an empty one writes no line.
void TraceWriter::midi(int64_t clock, const uint8_t* bytes, int size) {
    const int b0 = size > 0 ? bytes[0] : 0, b1 = size > 1 ? bytes[1] : 0, b2 = size > 2 ? bytes[2] : 0;
    if (size >= 3)
        line("{\"clock\":%" PRId64 ",\"event\":\"midi\",\"bytes\":[%d,%d,%d]}\n", clock, b0, b1, b2);
    else if (size == 2)
        line("{\"clock\":%" PRId64 ",\"event\":\"midi\",\"bytes\":[%d,%d]}\n", clock, b0, b1);
    else if (size == 1)
        line("{\"clock\":%" PRId64 ",\"event\":\"midi\",\"bytes\":[%d]}\n", clock, b0);
}

void TraceWriter::noteOn(int64_t clock, int voice, int note, int velocity) {
    line("{\"clock\":%" PRId64 ",\"event\":\"note_on\",\"voice\":%d,\"note\":%d,\"velocity\":%d}\n", clock, voice, note, velocity);
}

void TraceWriter::noteOff(int64_t clock, int voice) {
    line("{\"clock\":%" PRId64 ",\"event\":\"note_off\",\"voice\":%d}\n", clock, voice);
}

// Shares the note_off event name, so a reader pairing note_on with note_off needs no special case;
// `stolen` tells the two apart.
void TraceWriter::noteStolen(int64_t clock, int voice, int note) {
    line("{\"clock\":%" PRId64 ",\"event\":\"note_off\",\"voice\":%d,\"note\":%d,\"stolen\":true}\n", clock, voice, note);
}

void TraceWriter::silent(int64_t clock, int voice) {
    line("{\"clock\":%" PRId64 ",\"event\":\"silent\",\"voice\":%d}\n", clock, voice);
}

} // namespace vx::host
