/*
 * Turns a module's pins into the ports a plug-in variant shows, and turns port values back into
 * what the module takes. portsOf builds the list from the pins themselves, in volts, or from the
 * variant's own table; either way the bridge's ports follow those of the pins. A port's place in
 * the vector is the index the bridge connects it by, so the order of building is part of the
 * result. The mapping, listOffset and items stored in a PortSpec are what toVolts and toItem later
 * read, so both halves must change together. No state is kept between calls.
 */
#include "plugin_ports.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <set>
#include <stdexcept>

#include "list_ports.h"

namespace vx::lv2 {

namespace {

using host::PinInfo;

// A symbol from a pin name for pins the table gives none: lower case, runs of other characters as one "_".
std::string symbolFor(const std::string& name, std::set<std::string>& used) {
    // Other characters at the start add nothing, and one "_" at the end is dropped: "1. In (L)"
    // becomes "1_in_l", then "p_1_in_l", since an LV2 symbol may not begin with a digit. A repeat
    // of a symbol already in used gets "_2", then "_3".
    std::string symbol;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            symbol += static_cast<char>(std::tolower(u));
        else if (!symbol.empty() && symbol.back() != '_')
            symbol += '_';
    }
    while (!symbol.empty() && symbol.back() == '_') symbol.pop_back();
    if (symbol.empty() || std::isdigit(static_cast<unsigned char>(symbol[0]))) symbol = "p_" + symbol;
    std::string unique = symbol;
    for (int n = 2; used.count(unique); ++n) unique = symbol + "_" + std::to_string(n);
    used.insert(unique);
    return unique;
}

// The bridge's own ports, after the pins' (their indices are part of saved sessions: new ones go last).
void addBridgePorts(std::vector<PortSpec>& ports, bool guardOn) {
    PortSpec smoothing{.kind = PortKind::Smoothing, .symbol = kSmoothingSymbol, .name = "Smoothing",
                       .comment = "How long a control change or a switch takes, as a ramp or a fade (0: at once, "
                                  "exactly as vxhost)",
                       .minimum = 0, .maximum = 100, .defaultValue = kDefaultSmoothingMs, .unit = "ms"};
    PortSpec bypass{.kind = PortKind::Bypass, .symbol = "enabled", .name = "Enabled",
                    .comment = "Off passes the input (the first input to every output; a generator goes silent), "
                               "with a crossfade over the smoothing time",
                    .defaultValue = 1, .unconnected = 1, .integer = true, .toggled = true, .designation = "lv2:enabled"};
    PortSpec guard{.kind = PortKind::Guard, .symbol = "guard", .name = "Output guard",
                   .comment = "Holds every output within +12 dBFS and turns samples that are not numbers into 0",
                   .defaultValue = guardOn ? 1.0 : 0.0, .integer = true, .toggled = true};
    PortSpec count{.kind = PortKind::GuardCount, .symbol = "guarded", .name = "Guarded samples",
                   .comment = "Output samples the guard changed since the plug-in started", .maximum = 1e9};
    // The order here is the order of the port indices. The loop goes over pointers because the
    // elements of a braced list are const and could not be moved from.
    for (PortSpec* p : {&smoothing, &bypass, &guard, &count}) ports.push_back(std::move(*p));
}

void listPoints(PortSpec& port, const PinInfo& pin) {
    for (const host::ListItem& item : pin.items) port.points.push_back({item.text, static_cast<double>(item.value)});
}

std::vector<PortSpec> voltPorts(const PluginVariant& variant, const std::vector<PinInfo>& pins) {
    const PluginEntry& entry = *variant.entry;
    std::vector<PortSpec> ports;
    std::set<std::string> used;
    for (const PinInfo& pin : pins) {
        PortSpec port;
        port.pin = pin.index;
        port.name = pin.name;
        const char* fixed = symbolOf(entry, pin.name.c_str());
        port.symbol = fixed ? fixed : symbolFor(pin.name, used);
        // Symbols from the table are entered too, so that a later generated one steps aside for
        // them.
        used.insert(port.symbol);
        if (!pin.isInput()) {
            port.kind = PortKind::AudioOut;
        } else if (pin.isList()) {
            port.kind = PortKind::List;
            port.integer = true;
            // Starts from the first item because the items need not be sorted; a list without
            // items gets the range 0 to 0.
            port.minimum = port.maximum = pin.items.empty() ? 0 : pin.items[0].value;
            for (const host::ListItem& item : pin.items) {
                port.minimum = std::min<double>(port.minimum, item.value);
                port.maximum = std::max<double>(port.maximum, item.value);
            }
            port.defaultValue = port.unconnected = pin.defaultValue;
            const auto offset = integerListOffset(pin);
            if (isEnablePin(pin.name.c_str())) {
                port.toggled = true;
                // Only the default changes: unconnected keeps the pin's own default.
                port.defaultValue = 1; // a plug-in sounds when inserted (see isEnablePin)
            } else if (offset) {
                // The whole port scale shifts and toItem subtracts the same offset. With items 0
                // to 15 and offset 1 the port runs from 1 to 16, and 1 selects item 0. The
                // unconnected value shifts as well, since the bridge passes it through toItem like
                // any other.
                port.listOffset = *offset;
                port.minimum += *offset;
                port.maximum += *offset;
                port.defaultValue += *offset;
                port.unconnected = port.defaultValue;
            } else {
                port.enumeration = true;
                listPoints(port, pin);
            }
        } else if (isAudioPort(entry, pin.name.c_str(), true, false)) {
            port.kind = PortKind::AudioIn;
        } else {
            // The pin's own range wins, then the role's; -10 to 10 V is the fallback.
            double lower = -10, upper = 10;
            if (const auto range = pin.voltRange()) {
                lower = range->lower;
                upper = range->upper;
            } else if (const shell::PortSpec* role = roleOf(entry, pin.name.c_str())) {
                lower = role->minimumVolts;
                upper = role->maximumVolts;
            }
            if (isCvInput(variant, pin.name.c_str())) {
                // A CV port streams sample values, as an audio port does: volts / 10, added to its control.
                port.kind = PortKind::CvIn;
                port.minimum = lower / 10.0;
                port.maximum = upper / 10.0;
                port.group = "cv";
            } else {
                port.kind = PortKind::Control;
                port.minimum = lower;
                port.maximum = upper;
                // The pin's default is on the sample scale, so 0.5 becomes 5 V, held within the
                // range found above.
                port.defaultValue = port.unconnected = std::clamp(pin.defaultValue * 10.0, lower, upper);
                if (pin.name.find("(Hz)") != std::string::npos) port.unit = "hz";
            }
        }
        ports.push_back(std::move(port));
    }
    addBridgePorts(ports, false);
    if (variant.cv) {
        // The controls the CV inputs add to, after the bridge's ports. Unconnected they are 0, so that a host that
        // knows only the CV ports hears the CV alone, as in the first releases.
        for (const PinInfo& pin : pins) {
            if (!isCvInput(variant, pin.name.c_str())) continue;
            // Looks up by pin index, which works because the first loop added exactly one port per
            // pin, in pin order. The reference may dangle after push_back, so base takes all it
            // needs before that.
            const PortSpec& cv = ports[pin.index];
            PortSpec base{.kind = PortKind::Control, .pin = pin.index, .symbol = cv.symbol + "_base",
                          .name = pin.name + " (base)",
                          .comment = "The value the CV input adds to, in volts",
                          .minimum = cv.minimum * 10.0, .maximum = cv.maximum * 10.0,
                          .defaultValue = std::clamp(pin.defaultValue * 10.0, cv.minimum * 10.0, cv.maximum * 10.0)};
            ports.push_back(std::move(base));
        }
    }
    return ports;
}

// Ports follow the table's order, and a pin the table does not name gets no port. A table that
// names a pin or listed item the module lacks throws, which makes the bridge's instantiate return
// null.
std::vector<PortSpec> musicianPorts(const PluginVariant& variant, const std::vector<PinInfo>& pins) {
    const MusicianEntry& entry = *variant.musician;
    std::vector<PortSpec> ports;
    for (const MusicianPort& m : entry.ports) {
        if (!m.pin) continue;
        const auto pin = std::find_if(pins.begin(), pins.end(), [&](const PinInfo& p) { return p.name == m.pin; });
        if (pin == pins.end()) throw std::logic_error(std::string(entry.uri) + ": no pin \"" + m.pin + "\"");
        PortSpec port{.pin = pin->index, .symbol = m.symbol, .name = m.name, .comment = m.comment ? m.comment : "",
                      .mapping = m.mapping, .scale = m.scale, .offset = m.offset, .minimum = m.minimum,
                      .maximum = m.maximum, .defaultValue = m.defaultValue, .unconnected = m.defaultValue,
                      .unit = m.unit, .toggled = m.toggled, .logarithmic = m.logarithmic, .group = m.group,
                      .designation = m.role};
        if (!pin->isInput()) {
            port.kind = PortKind::AudioOut;
        } else if (pin->isList()) {
            port.kind = PortKind::List;
            port.integer = true;
            if (m.toggled) {
                port.maximum = 1;
                // OFF must come first: the port's 0 or 1 is an index into items.
                for (const char* text : {"OFF", "ON"}) port.items.push_back(static_cast<int16_t>(pin->findItem(text)->value));
            } else if (m.items[0].text) {
                port.enumeration = true;
                for (const MusicianItem& item : m.items) {
                    if (!item.text) break;
                    const host::ListItem* found = pin->findItem(item.text);
                    if (!found) throw std::logic_error(std::string(entry.uri) + ": no item " + item.text);
                    // The port carries the position, not the item's value, so the point is added
                    // before items grows. With item values 4 and 7 the points are 0 and 1, and
                    // toItem turns 1 into 7.
                    port.points.push_back({item.label, static_cast<double>(port.items.size())});
                    port.items.push_back(static_cast<int16_t>(found->value));
                }
                port.maximum = static_cast<double>(port.items.size() - 1);
            } else {
                // The table's range is already on the port's scale, so only the offset is stored;
                // 0 means port values are item values.
                port.listOffset = integerListOffset(*pin).value_or(0);
            }
        } else if (isAudioPort(*variant.entry, m.pin, true, false)) {
            port.kind = PortKind::AudioIn;
        } else {
            port.kind = PortKind::Control;
            if (m.toggled) port.maximum = 1;
        }
        ports.push_back(std::move(port));
    }
    addBridgePorts(ports, true);
    return ports;
}

} // namespace

std::vector<PortSpec> portsOf(const PluginVariant& variant, const std::vector<PinInfo>& pins) {
    return variant.musician ? musicianPorts(variant, pins) : voltPorts(variant, pins);
}

std::vector<PortGroup> groupsOf(const PluginVariant& variant) {
    std::vector<PortGroup> groups;
    // The key "cv" must match the group voltPorts gives its CV ports.
    if (variant.cv) groups.push_back({"cv", "Modulation", "pg:InputGroup", false});
    if (variant.musician && std::string(variant.musician->deliverable) == "panner")
        groups.push_back({"out", "Stereo out", "pg:StereoGroup", true});
    return groups;
}

// Expects a finite value, which the bridge checks before calling.
double toVolts(const PortSpec& port, double value, double rate) {
    switch (port.mapping) {
    case Mapping::Volts: return value;
    case Mapping::Linear: return value * port.scale + port.offset;
    case Mapping::CutoffHz: {
        // At a sixth of the rate the sine is 0.5 and the result 10 V, hence the limit. At 48 kHz,
        // 8000 Hz gives 10 V and 1000 Hz about 1.31 V; the same frequency gives fewer volts at a
        // higher rate.
        const double hz = std::clamp(value, 0.0, rate / 6.0);
        return std::min(10.0, 20.0 * std::sin(std::numbers::pi * hz / rate));
    }
    // One volt per 12 steps: 69 gives 5 V, 81 gives 6 V.
    case Mapping::Note: return 5.0 + (value - 69.0) / 12.0;
    // The bottom of the range is exact silence, not a small rest: with a minimum of -60, -60 gives
    // 0 V where the formula would give 0.01 V. 0 gives 10 V, -20 gives 1 V.
    case Mapping::Decibels: return value <= port.minimum ? 0.0 : 10.0 * std::pow(10.0, value / 20.0);
    }
    return value;
}

int16_t toItem(const PortSpec& port, double value) {
    if (!port.items.empty()) {
        // NaN passes through clamp unchanged and must not reach the cast to an index, so the
        // default replaces it. Values beyond the ends pick the first or last item.
        const double k = std::isnan(value) ? port.defaultValue : std::nearbyint(value);
        return port.items[static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(port.items.size() - 1)))];
    }
    // Rounds, then takes off the offset: port value 3 with offset 1 is item 2. The clamp comes
    // before the cast because converting a double outside int16_t's range is undefined; NaN
    // becomes 0.
    const double clamped = std::clamp(std::nearbyint(value) - port.listOffset, -32768.0, 32767.0);
    return static_cast<int16_t>(std::isnan(clamped) ? 0.0 : clamped);
}

} // namespace vx::lv2
