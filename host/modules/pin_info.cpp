/*
 * Turns the raw texts of a pin description into checked values. readPinDescription() checks the
 * record, copies its texts and parses them by data type: list pins through parseListText() and
 * parseInteger(), float pins through parseNumber(). The parsers answer nullopt for bad text, and
 * readPinDescription() turns that into a HostError naming the pin. The PinInfo lookups then work
 * on the stored copies.
 */
#include "modules/pin_info.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include "host_error.h"

namespace vx::host {

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

namespace {
// The whole trimmed text must be a number: "12" gives 12, while "12a" stops at the a and gives
// nullopt. Empty text is refused first, because strtol would leave end on the terminator and 0
// would pass.
std::optional<long> parseInteger(const std::string& text) {
    const std::string trimmed = trimBlanks(text);
    if (trimmed.empty()) return std::nullopt;
    // strtol reports overflow through errno and does not clear it on success, so a stale value
    // would refuse good text.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(trimmed.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const std::string& text) {
    const std::string trimmed = trimBlanks(text);
    if (trimmed.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}
} // namespace

// Values are positions unless written: "Off,On=5,Auto" gives 0, 5 and 2, since a written value
// does not move the count. An empty text, a trailing comma or "=3" leaves an item without text,
// and the whole list is refused.
std::optional<std::vector<ListItem>> parseListText(const std::string& listText) {
    std::vector<ListItem> items;
    std::size_t start = 0;
    for (int32_t position = 0;; ++position) {
        const std::size_t comma = listText.find(',', start);
        const std::string raw = listText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ListItem item;
        item.text = trimBlanks(raw);
        item.value = position;
        // "TEXT=N" gives the item the value N; an "=" not followed by an integer is part of the text.
        const std::size_t equals = raw.rfind('=');
        if (equals != std::string::npos) {
            const auto value = parseInteger(raw.substr(equals + 1));
            // A number outside 16 bits leaves the item whole: "A=40000" keeps that text and takes
            // its position as value.
            if (value && *value >= INT16_MIN && *value <= INT16_MAX) {
                item.text = trimBlanks(raw.substr(0, equals));
                item.value = static_cast<int32_t>(*value);
            }
        }
        if (item.text.empty()) return std::nullopt;
        items.push_back(std::move(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Case counts, and the first of equal texts wins. The pointer reaches into items, so it must not
// be used after they change.
const ListItem* PinInfo::findItem(const std::string& text) const {
    const std::string wanted = trimBlanks(text);
    for (const ListItem& item : items)
        if (item.text == wanted) return &item;
    return nullptr;
}

std::string PinInfo::itemTexts() const {
    std::string joined;
    for (const ListItem& item : items) {
        if (!joined.empty()) joined += ", ";
        joined += '"' + item.text + '"';
    }
    return joined;
}

PinInfo readPinDescription(int32_t index, const SEPinProperties& properties, const std::string& where) {
    const std::string place = where + ": pin " + std::to_string(index);
    // This always throws, so the code after a check may rely on it, as the dereference of items
    // below does.
    auto fail = [&](const std::string& why) { throw HostError(ErrorKind::Module, place + ": " + why); };

    PinInfo pin;
    pin.index = index;
    if (!properties.name) fail("description has no name");
    pin.name = properties.name;
    if (properties.direction != DR_IN && properties.direction != DR_OUT)
        fail("\"" + pin.name + "\" has unknown direction " + std::to_string(properties.direction));
    if (properties.datatype != DT_LIST && properties.datatype != DT_FSAMPLE)
        fail("\"" + pin.name + "\" has unknown data type " + std::to_string(properties.datatype));
    if (!properties.variableAddress) fail("\"" + pin.name + "\" binds no variable");
    pin.direction = properties.direction;
    pin.datatype = properties.datatype;
    pin.flags = properties.flags;
    pin.variableAddress = properties.variableAddress;
    if (properties.defaultValue) pin.defaultText = properties.defaultValue;
    if (properties.listOrRange) pin.listOrRange = properties.listOrRange;

    if (pin.isList()) {
        if (!pin.listOrRange) fail("list pin \"" + pin.name + "\" has no list text");
        auto items = parseListText(*pin.listOrRange);
        if (!items) fail("list text of \"" + pin.name + "\" does not parse: \"" + *pin.listOrRange + "\"");
        pin.items = std::move(*items);
        if (pin.defaultText) {
            const auto value = parseInteger(*pin.defaultText);
            if (!value || *value < INT16_MIN || *value > INT16_MAX)
                fail("default of list pin \"" + pin.name + "\" is not an item value: \"" + *pin.defaultText + "\"");
            pin.defaultValue = static_cast<double>(*value);
        }
    } else if (pin.defaultText) {
        const auto volts = parseNumber(*pin.defaultText);
        if (!volts) fail("default of \"" + pin.name + "\" is not a number: \"" + *pin.defaultText + "\"");
        // A default of "5" is stored as 0.5 here, where a list pin's "5" stays 5.0.
        pin.defaultValue = voltsToSample(*volts);
    }
    return pin;
}

std::optional<PinInfo::VoltRange> PinInfo::voltRange() const {
    if (isList() || !listOrRange) return std::nullopt;
    double upper = 0.0, lower = 0.0;
    // The text has the upper bound first: "10,-10" gives lower -10 and upper 10. The negated test
    // also refuses NaN.
    if (std::sscanf(listOrRange->c_str(), "%lf,%lf", &upper, &lower) != 2 || !(lower < upper)) return std::nullopt;
    return VoltRange{lower, upper};
}

} // namespace vx::host
