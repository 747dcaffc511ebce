/*
 * Reads a JSON patch file into a PatchSpec, with its MIDI section, and reports the first fault as
 * a HostError. loadPatchFile checks and reads the file; parsePatch feeds the text through PatchSax
 * to build the tree, then walks it section by section. A single Reader goes along to the helpers,
 * which pass it the place they have reached so that its errors can name it. Form, ranges and
 * ordering are settled here, while pin settings are stored as raw JSON and references to modules
 * and pins are not looked up.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <unordered_set>
#include <sstream>

#include "host_error.h"
#include "patch.h"

namespace vx::host {

using nlohmann::json;

namespace {

// Deeper nesting than any patch needs; bounding it keeps hostile files from exhausting the stack.
constexpr int kMaxDepth = 64;
// The channels a WAV file of ours can hold.
constexpr std::size_t kMaxOutputs = 1024;
// Larger than any patch needs (a "samples" list of a million values is about 10 MiB).
constexpr std::streamoff kMaxPatchBytes = std::streamoff{64} << 20;

// Holds nothing but the file name. Callers build the place as they descend, such as
// "modules[2].id", and pass it in, so one Reader serves the whole parse and its methods can all be
// const.
class Reader {
public:
    explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

    // As this does not return, a caller can write `if (bad) reader.fail(...)` and treat the value
    // as checked on the next line. An empty place drops out along with its colon, which suits
    // faults of the whole document.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw HostError(ErrorKind::PatchContent, file_ + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    // Every key of `object` must be one of `known`, or start with "_" (a comment).
    void checkKeys(const json& object, const std::string& where, std::initializer_list<const char*> known) const {
        // The default json object is a std::map, so of several unknown keys the error names the
        // first in sorted order, not the first in the file.
        for (const auto& [key, value] : object.items()) {
            if (!key.empty() && key[0] == '_') continue;
            bool found = false;
            for (const char* k : known) found = found || key == k;
            if (found) continue;
            std::string list;
            for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + "\"" + k + "\"";
            fail(where, "unknown key \"" + key + "\" (expected " + list + ")");
        }
    }

    // The reference points into `object`, so it must not outlive the document. A key that holds
    // null counts as present and is left to the caller's type check.
    const json& require(const json& object, const char* key, const std::string& where) const {
        auto found = object.find(key);
        if (found == object.end()) fail(where, std::string("missing \"") + key + "\"");
        return *found;
    }

    std::string string(const json& value, const std::string& where) const {
        if (!value.is_string()) fail(where, "expected a string, found " + describe(value));
        return value.get<std::string>();
    }

    static std::string describe(const json& value) {
        // With the replace handler, invalid UTF-8 is substituted; the default handler would throw
        // in the middle of building an error message.
        std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        // A text of 41 characters or more becomes 37 plus three dots, so a huge array does not
        // flood the message.
        if (text.size() > 40) text = text.substr(0, 37) + "...";
        return std::string(value.type_name()) + " " + text;
    }

    PinRef pinRef(const json& value, const std::string& where) const {
        const std::string text = string(value, where);
        // The split is at the first colon, so a pin name may contain one: "osc:A:B" gives module
        // "osc" and pin "A:B". Both "osc:" and ":A" fail, as one half would be empty.
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            fail(where, "\"" + text + "\" is not a pin reference \"MODULE_ID:PIN NAME\"");
        return {text.substr(0, colon), text.substr(colon + 1), where};
    }

private:
    std::string file_;
};

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// Both bounds are inclusive. The range in the message comes from the caller's `what`, so changing
// a bound means changing that text as well.
double number(const Reader& reader, const json& value, const std::string& where, double lowest, double highest,
              const char* what) {
    if (!value.is_number() || !(value.get<double>() >= lowest) || !(value.get<double>() <= highest))
        reader.fail(where, std::string("expected ") + what + ", found " + Reader::describe(value));
    return value.get<double>();
}

// Reads "on_note" and "on_silent", objects whose keys are themselves pin references. The entries
// come out sorted by key, and an empty object gives an empty list.
std::vector<MidiSettingSpec> settings(const Reader& reader, const json& value, const std::string& where) {
    if (!value.is_object()) reader.fail(where, "expected an object of \"MODULE:PIN\": SETTING, found " + Reader::describe(value));
    std::vector<MidiSettingSpec> out;
    for (const auto& [key, setting] : value.items()) {
        if (!key.empty() && key[0] == '_') continue;
        const std::string place = where + "." + quoted(key);
        // Keeps out the nested forms. Any scalar passes, true and null included, and is handed on
        // without a look at what the pin accepts.
        if (setting.is_object() || setting.is_array()) reader.fail(place, "expected an item, a number or volts");
        // pinRef takes a JSON value, so the key is wrapped in one to go through the same checks as
        // a reference written as a value.
        out.push_back({reader.pinRef(json(key), place), setting});
    }
    return out;
}

// Demands "voices" and treats each other section as optional; one left out keeps its field in
// MidiSpec at the default. It checks form and range, not whether the module ids and pins named
// here exist in the patch.
MidiSpec parseMidi(const Reader& reader, const json& midi) {
    MidiSpec spec;
    spec.where = "midi";
    if (!midi.is_object()) reader.fail("midi", "expected an object, found " + Reader::describe(midi));
    reader.checkKeys(midi, "midi",
                     {"voices", "note", "bend_semitones", "glide_ms", "gate", "on_note", "on_silent", "cc", "events"});
    const json& voices = reader.require(midi, "voices", "midi");
    if (!voices.is_object()) reader.fail("midi.voices", "expected {\"count\": N, \"modules\": [IDS]}");
    reader.checkKeys(voices, "midi.voices", {"count", "modules"});
    const json& count = reader.require(voices, "count", "midi.voices");
    // The count is not compared with the number of module ids below; each is checked on its own.
    if (!count.is_number_integer() || count.get<int64_t>() < 1 || count.get<int64_t>() > 64)
        reader.fail("midi.voices.count", "expected a whole number of voices from 1 to 64, found " + Reader::describe(count));
    spec.voiceCount = static_cast<int>(count.get<int64_t>());
    const json& modules = reader.require(voices, "modules", "midi.voices");
    if (!modules.is_array() || modules.empty())
        reader.fail("midi.voices.modules", "expected a non-empty array of module ids");
    for (std::size_t i = 0; i < modules.size(); ++i)
        spec.voiceModules.push_back(reader.string(modules[i], "midi.voices.modules[" + std::to_string(i) + "]"));
    if (auto it = midi.find("note"); it != midi.end()) spec.note = reader.pinRef(*it, "midi.note");
    if (auto it = midi.find("bend_semitones"); it != midi.end())
        spec.bendSemitones = number(reader, *it, "midi.bend_semitones", 0.0, 96.0, "semitones from 0 to 96");
    if (auto it = midi.find("glide_ms"); it != midi.end())
        spec.glideMs = number(reader, *it, "midi.glide_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
    if (auto it = midi.find("gate"); it != midi.end()) {
        const json& gate = *it;
        if (!gate.is_object()) reader.fail("midi.gate", "expected an object, found " + Reader::describe(gate));
        reader.checkKeys(gate, "midi.gate", {"pin", "attack_ms", "release_ms", "volts", "velocity"});
        // Filled on the side and stored in spec.gate at the end, so a gate in the record has a
        // pin. Keys left out keep the defaults of MidiGateSpec.
        MidiGateSpec g;
        g.pin = reader.pinRef(reader.require(gate, "pin", "midi.gate"), "midi.gate.pin");
        if (gate.contains("attack_ms"))
            g.attackMs = number(reader, gate["attack_ms"], "midi.gate.attack_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
        if (gate.contains("release_ms"))
            g.releaseMs = number(reader, gate["release_ms"], "midi.gate.release_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
        if (gate.contains("volts")) g.volts = number(reader, gate["volts"], "midi.gate.volts", -100.0, 100.0, "volts from -100 to 100");
        if (gate.contains("velocity")) {
            if (!gate["velocity"].is_boolean()) reader.fail("midi.gate.velocity", "expected true or false");
            g.velocity = gate["velocity"].get<bool>();
        }
        spec.gate = g;
    }
    if (auto it = midi.find("on_note"); it != midi.end()) spec.onNote = settings(reader, *it, "midi.on_note");
    if (auto it = midi.find("on_silent"); it != midi.end()) spec.onSilent = settings(reader, *it, "midi.on_silent");
    if (auto it = midi.find("cc"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.cc", "expected an array of controllers");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.cc[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where, {"number", "pin", "volts", "smooth_ms", "initial"});
            MidiControllerSpec c;
            const json& n = reader.require(entry, "number", where);
            // 127 is the highest value of a 7-bit MIDI data byte. Two entries with the same number
            // are both kept.
            if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 127)
                reader.fail(where + ".number", "expected a controller number from 0 to 127, found " + Reader::describe(n));
            c.number = static_cast<int>(n.get<int64_t>());
            c.pin = reader.pinRef(reader.require(entry, "pin", where), where + ".pin");
            if (entry.contains("volts")) {
                const json& v = entry["volts"];
                if (!v.is_array() || v.size() != 2) reader.fail(where + ".volts", "expected [LOW_VOLTS, HIGH_VOLTS]");
                // The two ends are not compared, so [10, 0] is accepted and gives a range that
                // runs downward.
                c.lowVolts = number(reader, v[0], where + ".volts[0]", -1.0e6, 1.0e6, "volts");
                c.highVolts = number(reader, v[1], where + ".volts[1]", -1.0e6, 1.0e6, "volts");
            }
            if (entry.contains("smooth_ms"))
                c.smoothMs = number(reader, entry["smooth_ms"], where + ".smooth_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
            // Held to the general voltage bounds and not to the controller's own "volts" range.
            if (entry.contains("initial")) c.initialVolts = number(reader, entry["initial"], where + ".initial", -1.0e6, 1.0e6, "volts");
            spec.controllers.push_back(c);
        }
    }
    if (auto it = midi.find("events"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.events", "expected an array of [CLOCK, [BYTES]]");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.events[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            // The order matters: || stops at the first true test, so entry[1] is touched only in
            // an array of two. [0, [144, 60, 100]] passes, while [0, []] and a list of four bytes
            // fail.
            if (!entry.is_array() || entry.size() != 2 || !entry[1].is_array() || entry[1].empty() || entry[1].size() > 3)
                reader.fail(where, "expected [CLOCK, [STATUS, DATA...]] with one to three bytes");
            if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
                reader.fail(where, "expected a whole-number sample clock, found " + Reader::describe(entry[0]));
            MidiEventSpec event;
            event.clock = entry[0].get<int64_t>();
            event.where = where;
            // Equal clocks pass, so two notes of a chord can share one: [0, [144, 60, 100]], then
            // [0, [144, 64, 100]]. Events at the same clock keep their file order.
            if (!spec.events.empty() && event.clock < spec.events.back().clock)
                reader.fail(where, "event clocks must not go down");
            for (const json& byte : entry[1]) {
                // The bounds make the cast to uint8_t exact. Whether the first byte is a valid
                // status is not examined.
                if (!byte.is_number_integer() || byte.get<int64_t>() < 0 || byte.get<int64_t>() > 255)
                    reader.fail(where, "expected bytes from 0 to 255, found " + Reader::describe(byte));
                event.bytes.push_back(static_cast<uint8_t>(byte.get<int64_t>()));
            }
            spec.events.push_back(std::move(event));
        }
    }
    return spec;
}

} // namespace

namespace {
// A key given twice in one object: JSON parsers keep the last one silently, which hides a mistake.
struct DuplicateKey {
    // Held by value because the exception travels out of the parser to the handler in parsePatch.
    std::string key;
};
// An empty type of its own, so that the handler can tell this stop from the library's exceptions.
struct TooDeep {};

// The library's own document builder, watching two things as it goes: the nesting depth (bounded, so a hostile
// file cannot exhaust the stack) and the keys of every open object (each once). Unlike a parse callback, it
// never looks back over what it has built, so a patch of thousands of modules parses in linear time.
class PatchSax : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    // Passing `true` has the base class throw its parse errors. parsePatch relies on that, as it
    // does not look at what sax_parse returns.
    explicit PatchSax(json& root) : nlohmann::detail::json_sax_dom_parser<json>(root, true) {}

    // Hides the base function, which is not virtual; sax_parse calls this one because it is
    // compiled for the type of the handler it is given. The same holds for the four functions
    // below.
    bool start_object(std::size_t elements) {
        deeper();
        // Pushed per object and popped in end_object, so back() is the set of the innermost open
        // object. The same key may thus recur at another level or in a sibling object, as "id"
        // does in each module.
        keys_.emplace_back();
        return json_sax_dom_parser::start_object(elements);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t elements) {
        deeper();
        return json_sax_dom_parser::start_array(elements);
    }
    bool end_array() {
        // Undoes the step of start_array. The counter therefore holds the levels open now and not
        // the containers seen so far, so a long flat list of modules does not use up the limit.
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool key(std::string& name) {
        // The key goes in before the base stores it, so a repeat is caught before its value could
        // replace the first. Keys starting with "_" are not exempt: two equal comment keys in one
        // object fail too.
        if (!keys_.back().insert(name).second) throw DuplicateKey{name};
        return json_sax_dom_parser::key(name);
    }

private:
    void deeper() {
        // The counter is raised first, so 64 nested levels pass and opening one more throws.
        if (++depth_ > kMaxDepth) throw TooDeep{};
    }
    int depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
};
} // namespace

// Builds the whole tree first, so a syntax error anywhere in the text is reported ahead of any
// fault in the content. The sections are then read in a fixed order, and the first fault throws.
PatchSpec parsePatch(const std::string& text, const std::string& fileName, const std::filesystem::path& baseFolder) {
    Reader reader(fileName);
    json root;
    try {
        // The builder writes into root by reference, so root is declared outside the try block and
        // outlives it.
        PatchSax builder(root);
        json::sax_parse(text, &builder);
    } catch (const DuplicateKey& duplicate) {
        // substr(7) removes `string `, the type name and space that describe puts in front, so for
        // the key "id" the message shows just "id" in its quotes.
        throw HostError(ErrorKind::PatchContent, fileName + ": the key " + Reader::describe(json(duplicate.key)).substr(7) +
                                                     " is given twice in one object");
    } catch (const json::parse_error& e) {
        // Line and column of the byte where parsing stopped.
        std::size_t line = 1, column = 1;
        // The position is 1-based: for byte 1 the loop does not run and the result is 1:1. The min
        // keeps the loop within the text when the fault lies at its end, as with an unclosed
        // brace.
        const std::size_t end = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string what = e.what();
        const auto detail = what.find("syntax error");
        // Cuts the exception id and position that the library writes ahead of this marker. If the
        // marker is missing, the message is used as it is.
        if (detail != std::string::npos) what = what.substr(detail);
        throw HostError(ErrorKind::PatchSyntax, fileName + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                              ": invalid JSON: " + what);
    } catch (const json::out_of_range& e) {
        // A literal such as 1e999, too large for a double, ends here. There is no byte offset in
        // this exception to turn into a line and column.
        throw HostError(ErrorKind::PatchSyntax, fileName + ": invalid JSON: " + e.what());
    } catch (const TooDeep&) {
        throw HostError(ErrorKind::PatchSyntax,
                        fileName + ": invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    if (!root.is_object()) reader.fail("", "the patch must be a JSON object, found " + Reader::describe(root));
    // Names such as "_comment" pass at this level too, as checkKeys skips a leading underscore.
    reader.checkKeys(root, "", {"sample_rate", "block_size", "length", "seconds", "modules", "connections", "outputs", "midi"});

    PatchSpec patch;
    patch.file = fileName;
    patch.baseFolder = baseFolder;

    if (auto it = root.find("sample_rate"); it != root.end()) {
        if (!it->is_number() || !(it->get<double>() >= 1.0) || it->get<double>() > 1.0e7)
            reader.fail("sample_rate", "expected a number of Hz from 1 to 10000000, found " + Reader::describe(*it));
        patch.sampleRate = it->get<double>();
    }
    if (auto it = root.find("block_size"); it != root.end()) {
        // 256.0 is refused, as a number written with a fraction is a float to the library. One
        // above the int64_t range but stored unsigned converts to a negative and fails the lower
        // bound.
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65536)
            reader.fail("block_size", "expected a whole number of samples from 1 to 65536, found " +
                                          Reader::describe(*it));
        patch.blockSize = static_cast<int32_t>(it->get<int64_t>());
    }
    // Tests presence and not type, so a null under either key still counts as given and is refused
    // further down.
    const bool hasLength = root.contains("length"), hasSeconds = root.contains("seconds");
    if (hasLength && hasSeconds) reader.fail("", "give either \"length\" or \"seconds\", not both");
    // A played patch may leave the length to its MIDI events (vxhost render --midi, vxhost play).
    if (!hasLength && !hasSeconds && !root.contains("midi"))
        reader.fail("", "missing \"length\" (in samples) or \"seconds\"");
    if (hasLength) {
        // Indexing a const object with an absent key is undefined, so this rests on the contains
        // call above.
        const json& value = root["length"];
        if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > INT32_MAX)
            reader.fail("length", "expected a whole number of samples from 1 to 2147483647, found " +
                                      Reader::describe(value));
        patch.length = value.get<int64_t>();
    } else if (hasSeconds) {
        const json& value = root["seconds"];
        // Fractions are welcome here, as in 0.5; zero and anything over a million seconds are
        // refused.
        if (!value.is_number() || !(value.get<double>() > 0.0) || value.get<double>() > 1.0e6)
            reader.fail("seconds", "expected a positive number of seconds, found " + Reader::describe(value));
        patch.seconds = value.get<double>();
    }

    const json& modules = reader.require(root, "modules", "");
    if (!modules.is_array() || modules.empty())
        reader.fail("modules", "expected a non-empty array of modules, found " + Reader::describe(modules));
    // Maps each id to its index in patch.modules, so finding a duplicate takes one lookup and not
    // a scan of the modules read before.
    std::unordered_map<std::string, std::size_t> idPlaces;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::string where = "modules[" + std::to_string(i) + "]";
        const json& entry = modules[i];
        if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
        reader.checkKeys(entry, where, {"id", "plugin", "pins", "reset"});
        ModuleSpec module;
        module.where = where;
        module.id = reader.string(reader.require(entry, "id", where), where + ".id");
        // An id with a colon could not be referred to, as pinRef ends the module part at the first
        // one.
        if (module.id.empty() || module.id.find(':') != std::string::npos)
            reader.fail(where + ".id", "a module id must be non-empty and contain no \":\"");
        // The size before the push is the index this module is about to get. If the id is taken,
        // emplace changes nothing and `at` gives the earlier module, so a clash between entries 0
        // and 3 reports modules[3].id and mentions modules[0].
        if (const auto [at, fresh] = idPlaces.emplace(module.id, patch.modules.size()); !fresh)
            reader.fail(where + ".id", "duplicate module id \"" + module.id + "\" (also " + patch.modules[at->second].where + ")");
        module.plugin = reader.string(reader.require(entry, "plugin", where), where + ".plugin");
        if (module.plugin.empty()) reader.fail(where + ".plugin", "empty plugin name");
        if (auto pins = entry.find("pins"); pins != entry.end()) {
            if (!pins->is_object()) reader.fail(where + ".pins", "expected an object, found " + Reader::describe(*pins));
            for (const auto& [name, value] : pins->items()) {
                if (!name.empty() && name[0] == '_') continue;
                // The setting is stored as it stands in the JSON, whatever its type, with its
                // place for errors that come up once the pin is known.
                module.pins.push_back({name, value, where + ".pins." + quoted(name)});
            }
        }
        if (auto resets = entry.find("reset"); resets != entry.end()) {
            if (!resets->is_array()) reader.fail(where + ".reset", "expected an array of sample clocks");
            for (std::size_t r = 0; r < resets->size(); ++r) {
                const json& clock = (*resets)[r];
                const std::string place = where + ".reset[" + std::to_string(r) + "]";
                if (!clock.is_number_integer() || clock.get<int64_t>() < 0 || clock.get<int64_t>() > INT32_MAX)
                    reader.fail(place, "expected a whole-number sample clock, found " + Reader::describe(clock));
                const auto value = static_cast<int32_t>(clock.get<int64_t>());
                // Equal clocks are refused as well: 0, 500 passes and 500, 500 does not. The empty
                // test guards back() on the first entry.
                if (!module.resets.empty() && value <= module.resets.back())
                    reader.fail(place, "reset clocks must be strictly ascending");
                module.resets.push_back(value);
            }
        }
        // The push may move earlier modules to new storage, which is why idPlaces holds indices
        // and not pointers.
        patch.modules.push_back(std::move(module));
    }

    // A patch without "connections" is valid and leaves the list empty; "outputs" has no such
    // leeway.
    if (auto connections = root.find("connections"); connections != root.end()) {
        if (!connections->is_array())
            reader.fail("connections", "expected an array, found " + Reader::describe(*connections));
        for (std::size_t i = 0; i < connections->size(); ++i) {
            const std::string where = "connections[" + std::to_string(i) + "]";
            const json& entry = (*connections)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where, {"from", "to"});
            // The two references are evaluated left to right within the braces, so "from" is
            // reported first if both are wrong. Repeated connections are not filtered out.
            patch.connections.push_back({reader.pinRef(reader.require(entry, "from", where), where + ".from"),
                                         reader.pinRef(reader.require(entry, "to", where), where + ".to")});
        }
    }

    const json& outputs = reader.require(root, "outputs", "");
    if (!outputs.is_array() || outputs.empty())
        reader.fail("outputs", "expected a non-empty array of output pins, found " + Reader::describe(outputs));
    // Checked before the loop, so an oversized list is refused as a whole and not at its 1025th
    // entry.
    if (outputs.size() > kMaxOutputs)
        reader.fail("outputs", std::to_string(outputs.size()) + " outputs; a WAV file holds at most " +
                                   std::to_string(kMaxOutputs) + " channels");
    for (std::size_t i = 0; i < outputs.size(); ++i)
        patch.outputs.push_back(reader.pinRef(outputs[i], "outputs[" + std::to_string(i) + "]"));
    if (auto midi = root.find("midi"); midi != root.end()) patch.midi = parseMidi(reader, *midi);
    return patch;
}

PatchSpec loadPatchFile(const std::string& path) {
    // A regular file of at most 64 MiB: a folder, a FIFO or a device (/dev/zero) is no patch file.
    struct stat info {};
    // Looking at the path before opening it matters for a FIFO, where the open itself can wait for
    // a writer, and for a device such as /dev/zero, whose data has no end.
    if (stat(path.c_str(), &info) != 0)
        throw HostError(ErrorKind::Io, path + ": cannot open the patch file: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw HostError(ErrorKind::Io, path + ": is a folder, not a patch file");
    if (!S_ISREG(info.st_mode)) throw HostError(ErrorKind::Io, path + ": not a regular file; a patch is a JSON file");
    // A file of exactly 64 MiB, 67108864 bytes, is still accepted.
    if (info.st_size > kMaxPatchBytes)
        throw HostError(ErrorKind::Io, path + ": larger than 64 MiB; not a patch file vxhost reads");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HostError(ErrorKind::Io, path + ": cannot open the patch file: " + std::strerror(errno));
    std::ostringstream text;
    // For an empty file this inserts no characters and sets failbit on text. str() then gives an
    // empty string, which parsePatch reports as invalid JSON.
    text << in.rdbuf();
    if (in.bad()) throw HostError(ErrorKind::Io, path + ": cannot read the patch file: " + std::strerror(errno));
    // Measures what was read, in case the file grew after stat. When failbit is set tellp returns
    // -1, so an empty file passes this test.
    if (text.tellp() > kMaxPatchBytes) throw HostError(ErrorKind::Io, path + ": larger than 64 MiB; not a patch file vxhost reads");
    std::filesystem::path base = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path; "." makes the working directory explicit for
    // whoever resolves names against baseFolder.
    if (base.empty()) base = ".";
    return parsePatch(text.str(), path, base);
}

} // namespace vx::host
