// The ports of each plug-in of the bundle, in index order, as the bridge drives them and the Turtle generator
// writes them: one list, so that the two cannot disagree. A port either feeds or reads a module pin (audio, CV,
// a control with its mapping to volts, a list with its mapping to item values) or is one of the bridge's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/pin_info.h"
#include "port_roles.h"

namespace vx::lv2 {

enum class PortKind {
    AudioIn,
    AudioOut,
    CvIn,       // a stream (volts / 10) added to its pin's control (the CvBase port of the same pin)
    Control,    // a float pin's value, through the port's mapping
    List,       // a list pin's item, through the port's item table or integer offset
    Smoothing,  // the bridge's: milliseconds a control change or a list switch takes
    Bypass,     // the bridge's, lv2:enabled: 0 passes the input (a crossfade over the smoothing time)
    Guard,      // the bridge's: 1 clamps the outputs to the ceiling and turns non-finite samples into 0
    GuardCount, // the bridge's output: samples the guard changed since activation
};

struct ScalePoint {
    std::string label;
    double value;
};

struct PortSpec {
    PortKind kind = PortKind::Control;
    int32_t pin = -1; // the module pin it feeds or reads; -1 for the bridge's own ports
    std::string symbol = {}, name = {}, comment = {};
    Mapping mapping = Mapping::Volts;
    double scale = 1.0, offset = 0.0; // Mapping::Linear: volts = value * scale + offset
    double minimum = 0.0, maximum = 1.0, defaultValue = 0.0;
    double unconnected = 0.0; // what a control reads while the host connects nothing to it
    const char* unit = nullptr; // an lv2 units: name
    bool integer = false, toggled = false, enumeration = false, logarithmic = false;
    std::vector<ScalePoint> points = {};
    std::vector<int16_t> items = {}; // a list port's value k is items[k]; empty: the value minus listOffset
    int listOffset = 0;
    const char* group = nullptr; // a port group symbol (groupsOf)
    const char* designation = nullptr; // an lv2: designation, or a pg: role within the group
};

struct PortGroup {
    const char* symbol;
    const char* name;
    const char* type; // pg:StereoGroup, pg:InputGroup ...
    bool output;
};

// The output ceiling of the guard: +12 dBFS.
inline constexpr double kGuardCeilingDb = 12.0;
inline const float kGuardCeiling = 3.98107171f; // 10^(12/20)

// The bridge's pieces while a ramp or fade is under way: a module that reads a pin once per call then sees it
// move in steps this short.
inline constexpr int32_t kRampPiece = 16;

std::vector<PortSpec> portsOf(const PluginVariant& variant, const std::vector<host::PinInfo>& pins);
std::vector<PortGroup> groupsOf(const PluginVariant& variant);

// A control port's value as volts for its pin at `rate` (Hz).
double toVolts(const PortSpec& port, double value, double rate);

// A list port's value as the pin's item value (clamped to the list's range of values).
int16_t toItem(const PortSpec& port, double value);

} // namespace vx::lv2
