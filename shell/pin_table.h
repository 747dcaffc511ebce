// A module's pins as data: one row per pin, in index order, and describePin answered from the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx_abi.h"

namespace vx::shell {

struct PinSpec {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* defaultText; // null on outputs
    const char* listOrRange; // list text, range text, or null
    int32_t flags;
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
