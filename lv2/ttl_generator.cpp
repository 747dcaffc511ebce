// Writes the bundle's Turtle files from what each module's describePin answers, so that they cannot drift from
// the modules:  vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_error.h"
#include "modules/instance.h"
#include "modules/module_library.h"
#include "list_ports.h"
#include "plugin_ports.h"
#include "port_roles.h"
#ifdef VX_LV2_MAIN_BUNDLE
#include "voice_plugin.h"
#endif

namespace {

using namespace vx::host;

// Builds a double-quoted Turtle literal. Quotes and backslashes get a backslash in front, and a
// tab becomes the two characters \t. A text such as say "hi" comes out as "say \"hi\"". Free text
// (names, comments, labels) goes through here, while symbols, units and URIs are written raw and
// must already be valid Turtle tokens.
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

// Turtle reads 69 as an integer and 69.0 as a decimal, so whole values get ".0" appended: 256
// becomes "256.0", while 0.1 stays as it is. A value the stream prints with an exponent is left
// alone, because the "e" already makes it a double. Nine significant digits are enough to bring
// any 32-bit float back unchanged.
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
    // Joins useful lines with single spaces until the text is longer than 60 characters, so the
    // result can span several lines of the about text. The length is tested after a whole line is
    // added, so no line is cut: lines of 40 and 30 characters give 71, and the loop stops there.
    // If no line qualifies, the fallback is returned.
    std::string text;
    for (std::size_t start = 0; start < about.size();) {
        // find gives npos on a last line without a newline. The min turns that into the end of the
        // text, and start then moves past the size, which ends the loop.
        const std::size_t end = std::min(about.find('\n', start), about.size());
        const std::string line = about.substr(start, end - start);
        start = end + 1;
        // Skips blank lines, lines that begin with "Ver", and headings, meaning lines whose first
        // colon is their last character. "Inputs:" is dropped, but "Note: uses volts" is kept. The
        // test for an empty line comes first, so size() - 1 is only reached with at least one
        // character.
        if (line.empty() || line.rfind("Ver", 0) == 0 || line.find(':') == line.size() - 1) continue;
        text += (text.empty() ? "" : " ") + line;
        if (text.size() > 60) break;
    }
    return text.empty() ? fallback : text;
}

// The project every plug-in belongs to (lv2:project): who keeps it, and where its manual is (the README beside
// the plug-ins in the bundle). Written into each plug-in's file, so that a host reading one file finds it.
constexpr const char* kProject = "urn:vx-modules:project";
// Uses the doap and foaf prefixes, so the caller must have written those to the same stream
// beforehand. README.md is a relative reference, resolved against the place of the Turtle file
// that holds it.
void writeProject(std::ostream& out) {
    out << "<" << kProject << ">\n    a doap:Project ;\n    doap:name \"vx-modules\" ;\n    doap:homepage <README.md> ;\n"
        << "    doap:maintainer [\n        a foaf:Person ;\n        foaf:name \"The vx-modules developers\"\n    ] .\n\n";
}

// Writes the complete Turtle file of one variant: prefixes, project, port groups, then the plug-in
// with its ports. The module is really loaded and instantiated, because its pins are what portsOf
// needs to build the port list. The caller checks the stream afterwards; nothing here reports a
// failed write.
void writePlugin(const vx::lv2::PluginVariant& variant, const std::string& moduleFolder, std::ostream& out) {
    const vx::lv2::PluginEntry& entry = *variant.entry;
    auto library = ModuleLibrary::load(moduleFolder + "/" + entry.deliverable + ".so");
    Instance instance(library);
    out << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";
    writeProject(out);
    // Each group becomes a subject of its own, named URI#group_SYMBOL. The ports below build the
    // same name from their group field, so the two spellings must be changed together.
    const auto groups = vx::lv2::groupsOf(variant);
    const std::string uri = variant.uri();
    for (const auto& group : groups)
        out << "<" << uri << "#group_" << group.symbol << ">\n    a " << group.type << " , pg:"
            << (group.output ? "OutputGroup" : "InputGroup") << " ;\n    lv2:symbol \"" << group.symbol
            << "\" ;\n    lv2:name " << quoted(group.name) << " .\n\n";
    // The suffixes keep the variants of one module apart in a host's list: a module called Foo
    // appears as "Foo (volts)" and "Foo (volts) (CV)", while the musician's variant carries the
    // name from its own table.
    const std::string name = variant.musician ? variant.musician->name
                                              : library->info().name + " (volts)" + (variant.cv ? " (CV)" : "");
    const std::string comment = variant.musician
                                    ? variant.musician->comment
                                    : description(library->info().aboutText, library->info().name) + ", in volts, for "
                                      "modular use (" + library->info().uniqueId + ")";
    // From here to the final full stop the output is one Turtle statement. Each further property
    // therefore writes its own " ;" before itself, which lets optional ones be left out without
    // leaving the punctuation wrong.
    out << "<" << uri << ">\n    a lv2:Plugin , lv2:" << entry.pluginClass << " ;\n    doap:name " << quoted(name)
        << " ;\n    rdfs:comment " << quoted(comment) << " ;\n    doap:license <https://spdx.org/licenses/MIT> ;\n";
    out << "    lv2:project <" << kProject << "> ;\n";
    out << "    lv2:minorVersion " << VX_VERSION_MINOR << " ;\n    lv2:microVersion " << VX_VERSION_PATCH << " ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    // The position in this vector is written as lv2:index, the number by which a host connects the
    // port. Reordering what portsOf returns therefore changes the plug-in's interface, not just
    // the look of the file.
    const auto ports = vx::lv2::portsOf(variant, instance.pins());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const vx::lv2::PortSpec& port = ports[i];
        using vx::lv2::PortKind;
        // The guard's counter is the one control port that is an output. Every other kind except
        // AudioOut is an input, so a new output kind has to be added to this test.
        const bool output = port.kind == PortKind::AudioOut || port.kind == PortKind::GuardCount;
        const char* type = port.kind == PortKind::AudioIn || port.kind == PortKind::AudioOut ? "AudioPort"
                           : port.kind == PortKind::CvIn                                     ? "CVPort"
                                                                                             : "ControlPort";
        out << (i == 0 ? "    lv2:port [\n" : " , [\n");
        out << "        a lv2:" << (output ? "OutputPort" : "InputPort") << " , lv2:" << type << " ;\n";
        out << "        lv2:index " << i << " ;\n        lv2:symbol \"" << port.symbol << "\" ;\n        lv2:name "
            << quoted(port.name);
        if (!port.comment.empty()) out << " ;\n        rdfs:comment " << quoted(port.comment);
        if (port.group) out << " ;\n        pg:group <" << uri << "#group_" << port.group << ">";
        // A designation that contains a colon is already a prefixed name and is written unchanged.
        // A bare one is a role within a port group, so "left" becomes pg:left.
        if (port.designation)
            out << " ;\n        lv2:designation " << (std::strchr(port.designation, ':') ? "" : "pg:") << port.designation;
        // Audio ports carry no range. Control and CV ports do, and the inputs among them also get
        // a default; the guard's counter is an output, so it has a minimum and maximum only.
        if (port.kind != PortKind::AudioIn && port.kind != PortKind::AudioOut) {
            if (port.kind != PortKind::GuardCount) out << " ;\n        lv2:default " << number(port.defaultValue);
            out << " ;\n        lv2:minimum " << number(port.minimum) << " ;\n        lv2:maximum " << number(port.maximum);
        }
        // Collected first so that they can be written as one comma-separated list under a single
        // lv2:portProperty, and so that a port with none of them writes no property at all.
        std::vector<std::string> properties;
        if (port.integer) properties.push_back("lv2:integer");
        if (port.toggled) properties.push_back("lv2:toggled");
        if (port.enumeration) properties.push_back("lv2:enumeration");
        if (port.logarithmic) properties.push_back("pprops:logarithmic");
        if (port.kind == PortKind::GuardCount) properties.push_back("pprops:notOnGUI");
        for (std::size_t k = 0; k < properties.size(); ++k)
            out << (k == 0 ? " ;\n        lv2:portProperty " : " , ") << properties[k];
        if (port.unit) out << " ;\n        units:unit units:" << port.unit;
        // The cast prints a point as an integer, 3 rather than 3.0, and would drop any fraction,
        // so scale points have to be whole numbers.
        for (std::size_t k = 0; k < port.points.size(); ++k)
            out << (k == 0 ? " ;\n        lv2:scalePoint " : " , ") << "[ rdfs:label " << quoted(port.points[k].label)
                << " ; rdf:value " << static_cast<long>(port.points[k].value) << " ]";
        out << "\n    ]";
    }
    out << " .\n";
}

#ifdef VX_LV2_MAIN_BUNDLE
// VX Voice, the instrument: a MIDI input, stereo out, and its controls (see voice_plugin.h).
void writeVoice(const std::string& moduleFolder, std::ostream& out) {
    // The voice has its own prefix list because it uses vocabularies the other plug-ins do not:
    // atom and midi for its event input, urid, log and work for the host features it names.
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";
    // urid:map is the only required feature, so a host without it cannot load the plug-in. Logging
    // and the worker schedule are optional, and the code behind the plug-in has to run without
    // them.
    out << "<" << vx::lv2::kVoiceUri << ">\n    a lv2:Plugin , lv2:InstrumentPlugin ;\n    doap:name \"VX Voice\" ;\n"
        << "    rdfs:comment \"Sixteen voices of two additive oscillators, the state-variable cascade with its envelope and "
           "the panner, played by MIDI\" ;\n    doap:license <https://spdx.org/licenses/MIT> ;\n"
        << "    lv2:minorVersion " << VX_VERSION_MINOR << " ;\n    lv2:microVersion " << VX_VERSION_PATCH << " ;\n"
        << "    lv2:requiredFeature urid:map ;\n    lv2:optionalFeature lv2:hardRTCapable , log:log , work:schedule ;\n"
        << "    lv2:extensionData work:interface ;\n";
    // Ports are numbered by their position in kVoicePorts, so inserting or moving an entry there
    // renumbers the ones after it.
    int index = 0;
    for (const auto& port : vx::lv2::kVoicePorts) {
        out << (index == 0 ? "    lv2:port [\n" : " , [\n") << "        a lv2:";
        // Each case finishes the type line that " a lv2:" began and must end with " ;" and a
        // newline, because the index follows directly. Kinds without a case of their own, such as
        // Toggle, Integer, Threads and Enumeration, are plain control inputs.
        switch (port.kind) {
        case vx::lv2::VoicePortKind::MidiIn:
            out << "InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n        atom:supports midi:MidiEvent ;\n"
                   "        lv2:designation lv2:control ;\n";
            break;
        case vx::lv2::VoicePortKind::AudioOut: out << "OutputPort , lv2:AudioPort ;\n"; break;
        case vx::lv2::VoicePortKind::LatencyOut:
            out << "OutputPort , lv2:ControlPort ;\n        lv2:designation lv2:latency ;\n"
                   "        lv2:portProperty lv2:reportsLatency , lv2:integer , pprops:notOnGUI ;\n";
            break;
        default: out << "InputPort , lv2:ControlPort ;\n"; break;
        }
        out << "        lv2:index " << index++ << " ;\n        lv2:symbol \"" << port.symbol << "\" ;\n        lv2:name "
            << quoted(port.name);
        // Leaves out the MIDI and audio ports, which have no single value. The latency output
        // stays in and gets a default and range like the controls.
        if (port.kind != vx::lv2::VoicePortKind::MidiIn && port.kind != vx::lv2::VoicePortKind::AudioOut) {
            out << " ;\n        lv2:default " << number(port.defaultValue) << " ;\n        lv2:minimum " << number(port.minimum)
                << " ;\n        lv2:maximum " << number(port.maximum);
        }
        // These tests on the kind exclude one another, so at most one of them writes properties. A
        // logarithmic port may add a second lv2:portProperty, which Turtle allows: repeated
        // predicates simply add up.
        if (port.kind == vx::lv2::VoicePortKind::Integer) out << " ;\n        lv2:portProperty lv2:integer";
        // How the voices are computed, not what they sound like: set once, never automated.
        if (port.kind == vx::lv2::VoicePortKind::Threads)
            out << " ;\n        lv2:portProperty lv2:integer , pprops:notAutomatic ;\n        rdfs:comment "
                << quoted("The threads that compute the voices: 1, the host's own, suits a DAW that runs its plug-ins in "
                          "parallel; more share the sounding voices out on as many cores. The sound is the same for any.");
        if (port.kind == vx::lv2::VoicePortKind::Toggle) out << " ;\n        lv2:portProperty lv2:toggled";
        if (port.logarithmic) out << " ;\n        lv2:portProperty pprops:logarithmic";
        if (port.unit) out << " ;\n        units:unit units:" << port.unit;
        // The choices are read from the module that owns the list, so labels and values match its
        // items. The module named by listModule must therefore be present in the module folder
        // when the generator runs.
        if (port.kind == vx::lv2::VoicePortKind::Enumeration) {
            Instance lister(ModuleLibrary::load(moduleFolder + "/" + port.listModule + ".so"));
            // Removes everything up to the first colon, so "osc:Wave Mode" gives "Wave Mode".
            // Without a colon, find returns npos, npos + 1 wraps round to 0, and the whole name is
            // kept.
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
    // The head goes out before any file is read, so a folder without presets still yields a valid
    // Turtle file. It declares the prefixes that both preset writers use.
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    std::vector<std::filesystem::path> names;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        if (file.path().extension() == ".json") names.push_back(file.path());
    // A directory iterator promises no order. Sorting by path keeps the generated files the same
    // from one run to the next.
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::filesystem::path, nlohmann::json>> files;
    for (const auto& name : names) {
        std::ifstream in(name);
        // Malformed JSON throws here. The exception passes through the preset writers to main,
        // which reports it and ends with exit code 6.
        files.emplace_back(name, nlohmann::json::parse(in));
    }
    return files;
}

// A preset's value given by name: the label of one of the port's scale points.
double pointValue(const std::vector<vx::lv2::ScalePoint>& points, const nlohmann::json& value, const std::string& where) {
    // Numbers are taken as port values directly, without comparing them with the port's range or
    // its points. Only strings are looked up, and they must equal a label exactly, so a string
    // given for a port without scale points ends in the error below.
    if (!value.is_string()) return value.get<double>();
    for (const vx::lv2::ScalePoint& point : points)
        if (point.label == value.get<std::string>()) return point.value;
    throw HostError(ErrorKind::PatchReference, where + ": no choice " + value.dump());
}

// Presets from files of two kinds: {"plugin": DELIVERABLE, "label": TEXT, "pins": {PIN: item text or volts}} for the
// plug-in in volts, and {"plugin": URI, "label": TEXT, "ports": {SYMBOL: value or choice label}} for a musician's
// plug-in. (VX Voice's come from its patch files: writeVoicePresets.)
void writePresets(const std::string& presetFolder, const std::string& moduleFolder, std::ostream& manifest,
                  std::ostream& out) {
    // Each file is first turned into a list of symbols and port values, and only then written.
    // Both kinds of preset share the output code at the end and differ only in how names are
    // resolved and which URI they apply to.
    for (const auto& [file, preset] : presetFiles(presetFolder, out)) {
        // at() throws when the key is missing, so a preset without "plugin" stops the run instead
        // of being skipped.
        const std::string plugin = preset.at("plugin"), where = file.string();
        std::string appliesTo;
        std::vector<std::pair<std::string, double>> values; // symbol, port value
        // The "ports" key alone decides the kind. With it, "plugin" is compared with the URIs of
        // all variants; without it, "plugin" must be a deliverable's name and the keys of "pins"
        // are the module's pin names.
        if (preset.contains("ports")) {
            const vx::lv2::PluginVariant* variant = nullptr;
            for (const auto& v : vx::lv2::kVariants)
                if (plugin == v.uri()) variant = &v;
            if (!variant) throw HostError(ErrorKind::PatchReference, where + ": no plug-in " + plugin);
            Instance instance(ModuleLibrary::load(moduleFolder + "/" + variant->entry->deliverable + ".so"));
            // The same port list that writePlugin uses, so a preset is checked against exactly the
            // symbols and choice labels that are published for the plug-in.
            const std::vector<vx::lv2::PortSpec> ports = vx::lv2::portsOf(*variant, instance.pins());
            for (const auto& [symbol, value] : preset.at("ports").items()) {
                const auto port = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.symbol == symbol; });
                if (port == ports.end()) throw HostError(ErrorKind::PatchReference, where + ": no port \"" + symbol + "\"");
                values.emplace_back(symbol, pointValue(port->points, value, where + ": " + symbol));
            }
            appliesTo = plugin;
        } else {
            const vx::lv2::PluginEntry* entry = nullptr;
            for (const auto& e : vx::lv2::kPlugins)
                if (plugin == e.deliverable) entry = &e;
            if (!entry) throw HostError(ErrorKind::PatchReference, where + ": no plug-in " + plugin);
            Instance instance(ModuleLibrary::load(moduleFolder + "/" + plugin + ".so"));
            for (const auto& [name, value] : preset.at("pins").items()) {
                const int index = instance.pinIndex(name);
                if (index < 0) throw HostError(ErrorKind::PatchReference, where + ": no pin \"" + name + "\"");
                const PinInfo& pin = instance.pins()[index];
                double portValue = 0.0;
                if (pin.isList()) {
                    // A list pin is set by its item text only. A number leaves item null and is
                    // rejected with the same error as an unknown text.
                    const ListItem* item = value.is_string() ? pin.findItem(value.get<std::string>()) : nullptr;
                    if (!item) throw HostError(ErrorKind::PatchReference, where + ": no item " + value.dump() + " of \"" + name + "\"");
                    // Converts the item's value to the port's scale. For an integer list the port
                    // value is the item value plus an offset: with an offset of 1, item value 0 is
                    // stored as 1. Lists without such an offset keep the item value.
                    portValue = item->value + vx::lv2::integerListOffset(pin).value_or(0);
                    // The Active pin is an exception: its port takes the item value itself, so the
                    // shifted result is replaced.
                    if (vx::lv2::isEnablePin(name.c_str())) portValue = item->value;
                } else {
                    portValue = value.get<double>();
                }
                // The pin table supplies the port symbol. A pin that has none there is written
                // under its own name.
                const char* symbol = vx::lv2::symbolOf(*entry, name.c_str());
                values.emplace_back(symbol ? symbol : name, portValue);
            }
            appliesTo = entry->uri;
        }
        // The file name without its extension becomes the preset's identity, so renaming a file
        // gives hosts a different preset even if its content is unchanged.
        const std::string uri = std::string("urn:vx-modules:preset:") + file.stem().string();
        // The manifest gets only a short entry that points to the file with the values. The name
        // presets.ttl here must match the file main opens for this function's output.
        manifest << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << appliesTo << "> ;\n"
                 << "    rdfs:seeAlso <presets.ttl> .\n\n";
        out << "<" << uri << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << appliesTo << "> ;\n    rdfs:label "
            << quoted(preset.at("label").get<std::string>());
        for (const auto& [symbol, value] : values)
            out << " ;\n    lv2:port [ lv2:symbol \"" << symbol << "\" ; pset:value " << number(value) << " ]";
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
            // Rejects a control whose symbol matches no voice port, so a misspelt name stops the
            // run rather than silently leaving the default in place.
            bool known = false;
            for (const auto& port : vx::lv2::kVoicePorts) known = known || symbol == port.symbol;
            if (!known) throw HostError(ErrorKind::PatchReference, file.string() + ": no control \"" + symbol + "\"");
        }
        // Every control, the defaults too: a preset sounds the same whatever was set before it.
        for (const auto& port : vx::lv2::kVoicePorts) {
            // Ports whose drive is None are left out of presets. The check above accepts their
            // symbols too, but a value given for one is not written.
            if (port.drive == vx::lv2::VoiceDrive::None) continue;
            // contains() has to come first: operator[] on a const JSON object requires the key to
            // exist.
            const double value = controls.contains(port.symbol) ? controls[port.symbol].get<double>() : port.defaultValue;
            // Narrowing to float writes the value a control port can really hold. 0.1, for
            // example, is written as 0.100000001.
            out << " ;\n    lv2:port [ lv2:symbol \"" << port.symbol << "\" ; pset:value " << number(static_cast<float>(value))
                << " ]";
        }
        out << " .\n\n";
    }
}

#endif

} // namespace

int main(int argc, char** argv) {
    // All four folders are required in every build, although the two preset folders are only read
    // when the main bundle is built.
    if (argc != 5) {
        std::cerr << "usage: vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER PRESET_FOLDER VOICE_PRESET_FOLDER\n";
        return 2;
    }
    const std::string modules = argv[1], bundle = argv[2], presets = argv[3], voicePresets = argv[4];
    try {
        // Stays open for the whole run, since every step below adds its entries to it: the loop
        // over the variants, the voice and both preset writers.
        std::ofstream manifest(bundle + "/manifest.ttl");
        manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
        for (const auto& variant : vx::lv2::kVariants) {
            // Gives each variant its own file. The musician's mixer, urn:vx-modules:mixer, goes to
            // mixer.ttl, and the x_mix module in volts to x_mix.ttl or x_mix_cv.ttl. The prefix is
            // cut off by length without being compared, so each musician URI has to begin with it.
            const std::string file = variant.musician ? std::string(variant.musician->uri).substr(std::strlen("urn:vx-modules:")) + ".ttl"
                                                      : std::string(variant.entry->deliverable) + (variant.cv ? "_cv.ttl" : ".ttl");
            // Both references are relative to the bundle, so it can be installed in any folder.
            // All variants name the same binary, and the host picks one by its URI.
            manifest << "<" << variant.uri() << ">\n    a lv2:Plugin ;\n    lv2:binary <vx_lv2_bridge.so> ;\n"
                     << "    rdfs:seeAlso <" << file << "> .\n\n";
            std::ofstream plugin(bundle + "/" + file);
            writePlugin(variant, modules, plugin);
            // A stream that failed to open ignores what is written to it and stays in the failed
            // state, so this one test after writing also covers a file that could not be created.
            if (!plugin) throw HostError(ErrorKind::Io, bundle + "/" + file + ": cannot write");
        }
#ifdef VX_LV2_MAIN_BUNDLE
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
#else
        (void)presets;
        (void)voicePresets;
#endif
        // Tested last because the preset writers also add to the manifest; an earlier test would
        // miss a failure in their entries.
        if (!manifest) throw HostError(ErrorKind::Io, bundle + "/manifest.ttl: cannot write");
    } catch (const HostError& e) {
        std::cerr << "vx_lv2_ttl: " << e.what() << "\n";
        // The error's kind decides the exit code, so a calling build script can tell the causes
        // apart. Files written before the error remain in the bundle folder.
        return e.exitCode();
    } catch (const std::exception& e) { // a preset file that is no JSON, or lacks a key
        std::cerr << "vx_lv2_ttl: " << e.what() << "\n";
        return 6;
    }
    return 0;
}
