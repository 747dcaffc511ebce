/*
 * Writes each event as one line of JSON straight to the C stream. Module and pin texts are pasted
 * in as they come, so they must already be JSON literals from jsonString(); only a shared table's
 * name is escaped here. The stream is neither flushed nor closed by this code.
 */
#include "trace_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "vx_abi.h"

namespace vx::host {

// Bytes that are not valid UTF-8 become U+FFFD instead of making dump() throw, and the indent of
// -1 keeps the result on one line.
std::string TraceWriter::jsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TraceWriter::notify(int32_t clock, const std::string& module, const std::string& pin, int32_t index,
                         int32_t state, double value, bool isList) {
    std::fprintf(out_, "{\"clock\":%d,\"module\":%s,\"event\":\"notify\",\"pin\":%s,\"index\":%d,\"state\":%d,", clock,
                 module.c_str(), pin.c_str(), index, state);
    // A list value is printed as a whole number, so 3.0 becomes 3; other finite values get nine
    // significant digits, enough to restore a float exactly.
    if (isList)
        std::fprintf(out_, "\"value\":%d}\n", static_cast<int>(value));
    else if (std::isfinite(value))
        std::fprintf(out_, "\"value\":%.9g}\n", value);
    else // JSON has no NaN or infinity
        std::fprintf(out_, "\"value\":null}\n");
}

void TraceWriter::outputState(int32_t clock, const std::string& module, const std::string& pin, int32_t state) {
    std::fprintf(out_, "{\"clock\":%d,\"module\":%s,\"event\":\"output_state\",\"pin\":%s,\"state\":\"%s\"}\n", clock,
                 module.c_str(), pin.c_str(), state == VX_OUTPUT_STREAMING ? "streaming" : "static");
}

void TraceWriter::sleep(int32_t clock, const std::string& module) {
    std::fprintf(out_, "{\"clock\":%d,\"module\":%s,\"event\":\"sleep\"}\n", clock, module.c_str());
}

void TraceWriter::reset(int32_t clock, const std::string& module) {
    std::fprintf(out_, "{\"clock\":%d,\"module\":%s,\"event\":\"reset\"}\n", clock, module.c_str());
}

void TraceWriter::sharedTable(int32_t clock, const std::string& module, const std::string& name, int32_t floats,
                              bool fill) {
    std::fprintf(out_, "{\"clock\":%d,\"module\":%s,\"event\":\"shared_table\",\"name\":%s,\"floats\":%d,\"fill\":%s}\n",
                 clock, module.c_str(), jsonString(name).c_str(), floats, fill ? "true" : "false");
}

} // namespace vx::host
