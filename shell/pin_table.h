// A module's pins as data: one row per pin, in index order, and describePin answered from the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx_abi.h"

namespace vx::shell {

// How this project's LV2 bridge presents a pin; a module for other hosts leaves it out. List pins are integer
// control ports with one scale point per item, and float outputs are audio ports, whatever the role says.
enum class PortRole : uint8_t { Control, Audio };
struct PortSpec {
    const char* symbol = nullptr; // DAW projects store settings by symbol: it never changes once released
    PortRole role = PortRole::Control;
    float minimumVolts = 0.0f; // a control whose pin has no range text spans these
    float maximumVolts = 0.0f;
    bool cv = false; // in the plug-in's #cv variant this control is a CV port, streaming sample by sample
};
// A signal: it streams, port data is copied sample by sample.
constexpr PortSpec audioPort(const char* symbol) { return {symbol, PortRole::Audio}; }
// A setting in volts: a change is told to the module at the first sample of the run that sees it.
constexpr PortSpec controlPort(const char* symbol, float minimumVolts, float maximumVolts, bool cv = false) {
    return {symbol, PortRole::Control, minimumVolts, maximumVolts, cv};
}
constexpr PortSpec listPort(const char* symbol) { return {symbol}; }

struct PinSpec {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* defaultText; // null on outputs
    const char* listOrRange; // list text, range text, or null
    int32_t flags;
    PortSpec port = {};
};

// Fills `properties` for pin `index` from row `index` and the address of the field bound to it; answers false,
// leaving `properties` alone, past the last row.
template <std::size_t N>
bool describeFromTable(const PinSpec (&table)[N], void* const (&fields)[N], int32_t index,
                       SEPinProperties& properties) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) return false;
    const PinSpec& row = table[index];
    properties.variableAddress = fields[index];
    properties.direction = row.direction;
    properties.datatype = row.datatype;
    properties.name = row.name;
    properties.defaultValue = row.defaultText;
    properties.listOrRange = row.listOrRange;
    properties.flags = row.flags;
    return true;
}

} // namespace vx::shell
