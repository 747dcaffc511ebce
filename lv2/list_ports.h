// How a list pin appears as an LV2 port. A list whose item texts are whole numbers at a constant distance from
// their values ("1" .. "256" for the values 0 .. 255) is a plain integer range: the port carries the number the
// item shows, the pin takes its value. Any other list is an enumeration of its items.
#pragma once

#include <charconv>
#include <optional>

#include "modules/pin_info.h"

namespace vx::lv2 {

// text - value for an integer list (the same for every item), or nothing for an enumeration.
inline std::optional<int> integerListOffset(const host::PinInfo& pin) {
    if (!pin.isList() || pin.items.size() < 3) return std::nullopt;
    std::optional<int> offset;
    for (const host::ListItem& item : pin.items) {
        int number = 0;
        const char* end = item.text.data() + item.text.size();
        const auto [at, error] = std::from_chars(item.text.data(), end, number);
        if (error != std::errc() || at != end) return std::nullopt;
        if (offset && *offset != number - item.value) return std::nullopt;
        offset = number - item.value;
    }
    return offset;
}

} // namespace vx::lv2
