// Writes the bundle's Turtle files from what each module's describePin answers, so that they cannot drift from
// the modules:  vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_error.h"
#include "instance.h"
#include "module_library.h"
#include "list_ports.h"
#include "port_roles.h"
#include "voice_plugin.h"

namespace {

using namespace vx::host;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string symbolFor(const std::string& name, std::set<std::string>& used) {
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

std::string number(double value) {
    std::ostringstream out;
    out.precision(9);
    out << value;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The first line of the about text that says what the module does (not its name or version line).
std::string description(const std::string& about, const std::string& fallback) {
    std::string text;
    for (std::size_t start = 0; start < about.size();) {
        const std::size_t end = std::min(about.find('\n', start), about.size());
        const std::string line = about.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.rfind("Ver", 0) == 0 || line.find(':') == line.size() - 1) continue;
        text += (text.empty() ? "" : " ") + line;
        if (text.size() > 60) break;
    }
    return text.empty() ? fallback : text;
}

void writePlugin(const vx::lv2::PluginVariant& variant, const std::string& moduleFolder, std::ostream& out) {
    const vx::lv2::PluginEntry& entry = *variant.entry;
    auto library = ModuleLibrary::load(moduleFolder + "/" + entry.deliverable + ".so");
    Instance instance(library);
    out << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";
    out << "<" << variant.uri() << ">\n    a lv2:Plugin , lv2:" << entry.pluginClass << " ;\n    doap:name "
        << quoted(library->info().name + (variant.cv ? " (CV)" : "")) << " ;\n"
        << "    rdfs:comment " << quoted(description(library->info().aboutText, library->info().name) + " (" +
                                      library->info().uniqueId + ")") << " ;\n"
        << "    doap:license <https://spdx.org/licenses/MIT> ;\n"
        << "    lv2:minorVersion " << VX_VERSION_MINOR << " ;\n    lv2:microVersion " << VX_VERSION_PATCH << " ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    std::set<std::string> symbols;
    const auto& pins = instance.pins();
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const PinInfo& pin = pins[i];
        const bool audio = vx::lv2::isAudioPort(entry, pin.name.c_str(), pin.isInput(), pin.isList());
        const bool cv = vx::lv2::isCvInput(variant, pin.name.c_str());
        const char* fixed = vx::lv2::symbolOf(entry, pin.name.c_str());
        std::string symbol = fixed ? fixed : symbolFor(pin.name, symbols);
        symbols.insert(symbol);
        out << (i == 0 ? "    lv2:port [\n" : " , [\n");
        out << "        a lv2:" << (pin.isInput() ? "InputPort" : "OutputPort") << " , lv2:"
            << (audio ? "AudioPort" : cv ? "CVPort" : "ControlPort") << " ;\n";
        out << "        lv2:index " << pin.index << " ;\n        lv2:symbol \"" << symbol << "\" ;\n        lv2:name "
            << quoted(pin.name);
        if (pin.isList()) {
            int lowest = 0, highest = 0;
            for (std::size_t k = 0; k < pin.items.size(); ++k) {
                lowest = k == 0 ? pin.items[k].value : std::min(lowest, pin.items[k].value);
                highest = k == 0 ? pin.items[k].value : std::max(highest, pin.items[k].value);
            }
            const int defaultValue = static_cast<int>(pin.defaultValue);
            if (vx::lv2::isEnablePin(pin.name.c_str())) {
                // The host's bypass switch; ON when inserted (see isEnablePin).
                out << " ;\n        lv2:designation lv2:enabled ;\n        lv2:portProperty lv2:integer , lv2:toggled ;\n"
                       "        lv2:default 1 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1";
            } else if (const auto offset = vx::lv2::integerListOffset(pin)) {
                out << " ;\n        lv2:portProperty lv2:integer ;\n        lv2:default " << defaultValue + *offset
                    << " ;\n        lv2:minimum " << lowest + *offset << " ;\n        lv2:maximum " << highest + *offset;
            } else {
                out << " ;\n        lv2:portProperty lv2:integer , lv2:enumeration ;\n        lv2:default " << defaultValue
                    << " ;\n        lv2:minimum " << lowest << " ;\n        lv2:maximum " << highest;
                for (std::size_t k = 0; k < pin.items.size(); ++k)
                    out << (k == 0 ? " ;\n        lv2:scalePoint " : " , ") << "[ rdfs:label " << quoted(pin.items[k].text)
                        << " ; rdf:value " << pin.items[k].value << " ]";
            }
        } else if (cv) {
            // A CV port streams sample values, as an audio port does: volts / 10.
            const auto range = pin.voltRange();
            const double lower = range ? range->lower / 10.0 : -1.0, upper = range ? range->upper / 10.0 : 1.0;
            out << " ;\n        lv2:default " << number(std::clamp(pin.defaultValue, lower, upper)) << " ;\n        lv2:minimum "
                << number(lower) << " ;\n        lv2:maximum " << number(upper);
        } else if (!audio) {
            // Controls carry volts: the default text and the range text are already in volts.
            double lower = 0, upper = 0;
            const auto* role = vx::lv2::roleOf(entry, pin.name.c_str());
            if (const auto range = pin.voltRange()) {
                lower = range->lower;
                upper = range->upper;
            } else if (role) {
                lower = role->minimumVolts;
                upper = role->maximumVolts;
            } else {
                lower = -10;
                upper = 10;
            }
            const double volts = std::clamp(pin.defaultValue * 10.0, lower, upper);
            out << " ;\n        lv2:default " << number(volts) << " ;\n        lv2:minimum " << number(lower)
                << " ;\n        lv2:maximum " << number(upper);
            if (pin.name.find("(Hz)") != std::string::npos) out << " ;\n        units:unit units:hz";
        }
        out << "\n    ]";
    }
    // The bridge's own control, after the pins.
    out << " , [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " << pins.size()
        << " ;\n        lv2:symbol \"" << vx::lv2::kSmoothingSymbol << "\" ;\n        lv2:name \"Control smoothing\" ;\n"
        << "        rdfs:comment \"How long a control change takes as a linear ramp (0: at once, exactly as vxhost)\" ;\n"
        << "        lv2:default " << number(vx::lv2::kDefaultSmoothingMs) << " ;\n        lv2:minimum 0.0 ;\n"
        << "        lv2:maximum 100.0 ;\n        units:unit units:ms\n    ]";
    out << " .\n";
}

// VX Voice, the instrument: a MIDI input, stereo out, and its controls (see voice_plugin.h).
void writeVoice(const std::string& moduleFolder, std::ostream& out) {
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
    out << "<" << vx::lv2::kVoiceUri << ">\n    a lv2:Plugin , lv2:InstrumentPlugin ;\n    doap:name \"VX Voice\" ;\n"
        << "    rdfs:comment \"Sixteen voices of two additive oscillators, the state-variable cascade with its envelope and "
           "the panner, played by MIDI\" ;\n    doap:license <https://spdx.org/licenses/MIT> ;\n"
        << "    lv2:minorVersion " << VX_VERSION_MINOR << " ;\n    lv2:microVersion " << VX_VERSION_PATCH << " ;\n"
        << "    lv2:requiredFeature urid:map ;\n    lv2:optionalFeature lv2:hardRTCapable ;\n";
    int index = 0;
    for (const auto& port : vx::lv2::kVoicePorts) {
        out << (index == 0 ? "    lv2:port [\n" : " , [\n") << "        a lv2:";
        switch (port.kind) {
        case vx::lv2::VoicePortKind::MidiIn:
            out << "InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n        atom:supports midi:MidiEvent ;\n"
                   "        lv2:designation lv2:control ;\n";
            break;
        case vx::lv2::VoicePortKind::AudioOut: out << "OutputPort , lv2:AudioPort ;\n"; break;
        default: out << "InputPort , lv2:ControlPort ;\n"; break;
        }
        out << "        lv2:index " << index++ << " ;\n        lv2:symbol \"" << port.symbol << "\" ;\n        lv2:name "
            << quoted(port.name);
        if (port.kind != vx::lv2::VoicePortKind::MidiIn && port.kind != vx::lv2::VoicePortKind::AudioOut) {
            out << " ;\n        lv2:default " << number(port.defaultValue) << " ;\n        lv2:minimum " << number(port.minimum)
                << " ;\n        lv2:maximum " << number(port.maximum);
        }
        if (port.kind == vx::lv2::VoicePortKind::Integer) out << " ;\n        lv2:portProperty lv2:integer";
        if (port.kind == vx::lv2::VoicePortKind::Toggle) out << " ;\n        lv2:portProperty lv2:toggled";
        if (port.logarithmic) out << " ;\n        lv2:portProperty pprops:logarithmic";
        if (port.unit) out << " ;\n        units:unit units:" << port.unit;
        if (port.kind == vx::lv2::VoicePortKind::Enumeration) {
            Instance lister(ModuleLibrary::load(moduleFolder + "/" + port.listModule + ".so"));
            const std::string name = std::string(port.pin).substr(std::string(port.pin).find(':') + 1);
            const PinInfo& pin = lister.pins()[lister.pinIndex(name)];
            out << " ;\n        lv2:portProperty lv2:integer , lv2:enumeration";
            for (std::size_t k = 0; k < pin.items.size(); ++k)
                out << (k == 0 ? " ;\n        lv2:scalePoint " : " , ") << "[ rdfs:label " << quoted(pin.items[k].text)
                    << " ; rdf:value " << pin.items[k].value << " ]";
        }
        out << "\n    ]";
    }
    out << " .\n";
}

// The JSON files of a preset folder, read, by name; writes the head of their Turtle file to `out`.
std::vector<std::pair<std::filesystem::path, nlohmann::json>> presetFiles(const std::string& folder, std::ostream& out) {
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    std::vector<std::filesystem::path> names;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        if (file.path().extension() == ".json") names.push_back(file.path());
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::filesystem::path, nlohmann::json>> files;
    for (const auto& name : names) {
        std::ifstream in(name);
        files.emplace_back(name, nlohmann::json::parse(in));
    }
    return files;
}

// Presets from patch-like files: {"plugin": DELIVERABLE, "label": TEXT, "pins": {PIN: item text or volts}}.
void writePresets(const std::string& presetFolder, const std::string& moduleFolder, std::ostream& manifest,
                  std::ostream& out) {
    for (const auto& [file, preset] : presetFiles(presetFolder, out)) {
        const std::string deliverable = preset.at("plugin");
        const vx::lv2::PluginEntry* entry = nullptr;
        for (const auto& e : vx::lv2::kPlugins)
            if (deliverable == e.deliverable) entry = &e;
        if (!entry) throw HostError(ErrorKind::PatchReference, file.string() + ": no plug-in " + deliverable);
        Instance instance(ModuleLibrary::load(moduleFolder + "/" + deliverable + ".so"));
        const std::string uri = std::string("urn:vx-modules:preset:") + file.stem().string();
        manifest << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << entry->uri << "> ;\n"
                 << "    rdfs:seeAlso <presets.ttl> .\n\n";
        out << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << entry->uri << "> ;\n    rdfs:label "
            << quoted(preset.at("label").get<std::string>());
        for (const auto& [name, value] : preset.at("pins").items()) {
            const int index = instance.pinIndex(name);
            if (index < 0) throw HostError(ErrorKind::PatchReference, file.string() + ": no pin \"" + name + "\"");
            const PinInfo& pin = instance.pins()[index];
            double portValue = 0.0;
            if (pin.isList()) {
                const ListItem* item = value.is_string() ? pin.findItem(value.get<std::string>()) : nullptr;
                if (!item) throw HostError(ErrorKind::PatchReference, file.string() + ": no item " + value.dump() + " of \"" + name + "\"");
                portValue = item->value + vx::lv2::integerListOffset(pin).value_or(0);
                if (vx::lv2::isEnablePin(name.c_str())) portValue = item->value;
            } else {
                portValue = value.get<double>();
            }
            const char* symbol = vx::lv2::symbolOf(*entry, name.c_str());
            out << " ;\n    lv2:port [ lv2:symbol \"" << (symbol ? symbol : name.c_str()) << "\" ; pset:value "
                << number(portValue) << " ]";
        }
        out << " .\n\n";
    }
}

// VX Voice's presets, one from each patch file of `folder` (written by vx_voice_presets): its "_label" and the port
// values of its "_controls" ({SYMBOL: value}).
void writeVoicePresets(const std::string& folder, std::ostream& manifest, std::ostream& out) {
    for (const auto& [file, patch] : presetFiles(folder, out)) {
        const std::string uri = std::string("urn:vx-modules:voice-preset:") + file.stem().string();
        manifest << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << vx::lv2::kVoiceUri << "> ;\n"
                 << "    rdfs:seeAlso <voice-presets.ttl> .\n\n";
        out << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << vx::lv2::kVoiceUri << "> ;\n    rdfs:label "
            << quoted(patch.at("_label").get<std::string>());
        const nlohmann::json& controls = patch.at("_controls");
        for (const auto& [symbol, value] : controls.items()) {
            bool known = false;
            for (const auto& port : vx::lv2::kVoicePorts) known = known || symbol == port.symbol;
            if (!known) throw HostError(ErrorKind::PatchReference, file.string() + ": no control \"" + symbol + "\"");
        }
        // Every control, the defaults too: a preset sounds the same whatever was set before it.
        for (const auto& port : vx::lv2::kVoicePorts) {
            if (port.drive == vx::lv2::VoiceDrive::None) continue;
            const double value = controls.contains(port.symbol) ? controls[port.symbol].get<double>() : port.defaultValue;
            out << " ;\n    lv2:port [ lv2:symbol \"" << port.symbol << "\" ; pset:value " << number(static_cast<float>(value))
                << " ]";
        }
        out << " .\n\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER PRESET_FOLDER VOICE_PRESET_FOLDER\n";
        return 2;
    }
    const std::string modules = argv[1], bundle = argv[2], presets = argv[3], voicePresets = argv[4];
    try {
        std::ofstream manifest(bundle + "/manifest.ttl");
        manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
        for (const auto& variant : vx::lv2::kVariants) {
            const std::string file = std::string(variant.entry->deliverable) + (variant.cv ? "_cv.ttl" : ".ttl");
            manifest << "<" << variant.uri() << ">\n    a lv2:Plugin ;\n    lv2:binary <vx_lv2_bridge.so> ;\n"
                     << "    rdfs:seeAlso <" << file << "> .\n\n";
            std::ofstream plugin(bundle + "/" + file);
            writePlugin(variant, modules, plugin);
            if (!plugin) throw HostError(ErrorKind::Io, bundle + "/" + file + ": cannot write");
        }
        manifest << "<" << vx::lv2::kVoiceUri << ">\n    a lv2:Plugin ;\n    lv2:binary <vx_lv2_bridge.so> ;\n"
                 << "    rdfs:seeAlso <voice.ttl> .\n\n";
        std::ofstream voice(bundle + "/voice.ttl");
        writeVoice(modules, voice);
        if (!voice) throw HostError(ErrorKind::Io, bundle + "/voice.ttl: cannot write");
        std::ofstream presetFile(bundle + "/presets.ttl");
        writePresets(presets, modules, manifest, presetFile);
        if (!presetFile) throw HostError(ErrorKind::Io, bundle + "/presets.ttl: cannot write");
        std::ofstream voicePresetFile(bundle + "/voice-presets.ttl");
        writeVoicePresets(voicePresets, manifest, voicePresetFile);
        if (!voicePresetFile) throw HostError(ErrorKind::Io, bundle + "/voice-presets.ttl: cannot write");
        if (!manifest) throw HostError(ErrorKind::Io, bundle + "/manifest.ttl: cannot write");
    } catch (const HostError& e) {
        std::cerr << "vx_lv2_ttl: " << e.what() << "\n";
        return e.exitCode();
    } catch (const std::exception& e) { // a preset file that is no JSON, or lacks a key
        std::cerr << "vx_lv2_ttl: " << e.what() << "\n";
        return 6;
    }
    return 0;
}
