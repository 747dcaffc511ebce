// A pin as the module described it, and what the host reads out of its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vx_abi.h"

namespace vx::host {

struct ListItem {
    std::string text; // as the host compares it: blanks and tabs around it trimmed, "=N" removed
    int32_t value = 0;
};

struct PinInfo {
    int32_t index = 0;
    std::string name;
    int32_t direction = DR_IN;
    int32_t datatype = DT_FSAMPLE;
    std::optional<std::string> defaultText;
    std::optional<std::string> listOrRange;
    int32_t flags = 0;
    void* variableAddress = nullptr; // the instance's field; null in the tables instances share (Instance::listValue)

    std::vector<ListItem> items; // list pins only
    // What an input that is neither set nor connected takes: the default text in volts / 10 (float pins) or the
    // item value (list pins); 0 without a default text.
    double defaultValue = 0.0;

    // A float pin's range from its range text "UPPER,LOWER,..." (volts; the first two numbers), when it has one
    // that spans something (lower < upper).
    struct VoltRange {
        double lower, upper;
    };
    std::optional<VoltRange> voltRange() const;

    bool isInput() const { return direction == DR_IN; }
    bool isList() const { return datatype == DT_LIST; }
    const ListItem* findItem(const std::string& text) const;
    std::string itemTexts() const; // "Balanced, Analogue, ..." for error messages
};

// Reads one description record; throws HostError (Module) with `where` and the reason when it is malformed:
// a null name, an unknown direction or type, a list text or default that does not parse.
PinInfo readPinDescription(int32_t index, const SEPinProperties& properties, const std::string& where);

// Splits a list text into items, reading "TEXT=N" as the value N; answers nullopt when an item is empty.
std::optional<std::vector<ListItem>> parseListText(const std::string& listText);

// Trims blanks and tabs at both ends.
std::string trimBlanks(const std::string& text);

// Sample value of a number of volts: divided in double, rounded once to float.
inline float voltsToSample(double volts) { return static_cast<float>(volts / 10.0); }

} // namespace vx::host
