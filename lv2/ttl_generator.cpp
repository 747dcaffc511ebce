// Writes the bundle's Turtle files from what each module's describePin answers, so that they cannot drift from
// the modules:  vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "host_error.h"
#include "instance.h"
#include "module_library.h"
#include "port_roles.h"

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

void writePlugin(const vx::lv2::PluginEntry& entry, const std::string& moduleFolder, std::ostream& out) {
    auto library = ModuleLibrary::load(moduleFolder + "/" + entry.deliverable + ".so");
    Instance instance(library);
    out << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    out << "<" << entry.uri << ">\n    a lv2:Plugin ;\n    doap:name " << quoted(library->info().name) << " ;\n"
        << "    rdfs:comment " << quoted(library->info().uniqueId) << " ;\n"
        << "    doap:license <https://spdx.org/licenses/MIT> ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    std::set<std::string> symbols;
    const auto& pins = instance.pins();
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const PinInfo& pin = pins[i];
        const bool audio = vx::lv2::isAudioPort(entry, pin.name.c_str(), pin.isInput(), pin.isList());
        out << (i == 0 ? "    lv2:port [\n" : " , [\n");
        out << "        a lv2:" << (pin.isInput() ? "InputPort" : "OutputPort") << " , lv2:"
            << (audio ? "AudioPort" : "ControlPort") << " ;\n";
        out << "        lv2:index " << pin.index << " ;\n        lv2:symbol \"" << symbolFor(pin.name, symbols)
            << "\" ;\n        lv2:name " << quoted(pin.name);
        if (pin.isList()) {
            int lowest = 0, highest = 0;
            for (std::size_t k = 0; k < pin.items.size(); ++k) {
                lowest = k == 0 ? pin.items[k].value : std::min(lowest, pin.items[k].value);
                highest = k == 0 ? pin.items[k].value : std::max(highest, pin.items[k].value);
            }
            out << " ;\n        lv2:portProperty lv2:integer , lv2:enumeration ;\n        lv2:default "
                << static_cast<int>(pin.defaultValue) << " ;\n        lv2:minimum " << lowest
                << " ;\n        lv2:maximum " << highest;
            for (std::size_t k = 0; k < pin.items.size(); ++k)
                out << (k == 0 ? " ;\n        lv2:scalePoint " : " , ") << "[ rdfs:label " << quoted(pin.items[k].text)
                    << " ; rdf:value " << pin.items[k].value << " ]";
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
        }
        out << "\n    ]";
    }
    out << " .\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vx_lv2_ttl MODULE_FOLDER BUNDLE_FOLDER\n";
        return 2;
    }
    const std::string modules = argv[1], bundle = argv[2];
    try {
        std::ofstream manifest(bundle + "/manifest.ttl");
        manifest << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
        for (const auto& entry : vx::lv2::kPlugins) {
            manifest << "<" << entry.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <vx_lv2_bridge.so> ;\n"
                     << "    rdfs:seeAlso <" << entry.deliverable << ".ttl> .\n\n";
            std::ofstream plugin(bundle + "/" + entry.deliverable + ".ttl");
            writePlugin(entry, modules, plugin);
            if (!plugin) throw HostError(ErrorKind::Io, bundle + "/" + entry.deliverable + ".ttl: cannot write");
        }
        if (!manifest) throw HostError(ErrorKind::Io, bundle + "/manifest.ttl: cannot write");
    } catch (const HostError& e) {
        std::cerr << "vx_lv2_ttl: " << e.what() << "\n";
        return e.exitCode();
    }
    return 0;
}
