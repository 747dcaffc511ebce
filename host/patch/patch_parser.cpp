/*
 * Turns a JSON patch file into a PatchSpec, or throws a HostError that names the file and, where
 * one is known, the place in it. loadPatchFile vets and reads the file, then parsePatch builds the
 * JSON tree through readDocument and hands its sections to readTiming, readModule, readWiring and
 * parseMidi. Type and range are checked before a value is converted, and the first fault ends the
 * parse, so no partly filled PatchSpec gets out. Whether the named modules and pins exist is not
 * checked; the place strings stored beside the values let a later step report that.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <unordered_set>
#include <sstream>

#include "host_error.h"
#include "patch/patch.h"
#include "patch/patch_reader.h"

namespace vx::host {

using detail::Reader;
using detail::parseMidi;
using detail::quoted;
using nlohmann::json;

namespace {

// Deeper nesting than any patch needs; bounding it keeps hostile files from exhausting the stack.
constexpr int kMaxDepth = 64;
// The channels a WAV file of ours can hold.
constexpr std::size_t kMaxOutputs = 1024;
// Larger than any patch needs (a "samples" list of a million values is about 10 MiB).
constexpr std::streamoff kMaxPatchBytes = std::streamoff{64} << 20;

} // namespace

namespace {
// A key given twice in one object: JSON parsers keep the last one silently, which hides a mistake.
struct DuplicateKey {
    // A copy of the name, since the exception leaves the parser's callback and readDocument quotes
    // the key in its error.
    std::string key;
};
// Carries nothing, as the limit is a constant that readDocument puts in the message itself.
struct TooDeep {};

// The library's own document builder, watching two things as it goes: the nesting depth (bounded, so a hostile
// file cannot exhaust the stack) and the keys of every open object (each once). Unlike a parse callback, it
// never looks back over what it has built, so a patch of thousands of modules parses in linear time.
class PatchSax : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    // The `true` makes the base class throw on a parse error. Without it sax_parse would just
    // return false, and readDocument, which ignores that result, would go on with a half-built
    // document.
    explicit PatchSax(json& root) : nlohmann::detail::json_sax_dom_parser<json>(root, true) {}

    // The base functions are not virtual, so these hide them. They are reached because sax_parse
    // is a template over the handler's type; a handler passed as a pointer to the base would skip
    // the depth and key checks.
    bool start_object(std::size_t elements) {
        deeper();
        // One key set per open object, the last belonging to the innermost. In {"a": {"a": 1}} the
        // two keys land in different sets and pass, while {"a": 1, "a": 2} fails.
        keys_.emplace_back();
        return json_sax_dom_parser::start_object(elements);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t elements) {
        // Arrays count toward the depth but get no key set, as they hold no keys; an object inside
        // an array pushes its own.
        deeper();
        return json_sax_dom_parser::start_array(elements);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool key(std::string& name) {
        // A key comes between start_object and end_object, so keys_ is not empty here. Comment
        // keys count too: two "_note" keys in one object are refused.
        if (!keys_.back().insert(name).second) throw DuplicateKey{name};
        return json_sax_dom_parser::key(name);
    }

private:
    void deeper() {
        // Runs before the base opens the container. Objects and arrays share the counter: the 64th
        // open level passes and the 65th throws.
        if (++depth_ > kMaxDepth) throw TooDeep{};
    }
    int depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
};

// The JSON document of a patch file, or a PatchSyntax (or PatchContent) error naming the place that broke it.
json readDocument(const std::string& text, const std::string& fileName) {
    json root;
    try {
        PatchSax builder(root);
        json::sax_parse(text, &builder);
    } catch (const DuplicateKey& duplicate) {
        // describe puts the type name first, as in `string "id"`; cutting the 7 characters of
        // `string ` leaves the quoted key, shortened if it is long.
        throw HostError(ErrorKind::PatchContent, fileName + ": the key " + Reader::describe(json(duplicate.key)).substr(7) +
                                                     " is given twice in one object");
    } catch (const json::parse_error& e) {
        // Line and column of the byte where parsing stopped.
        std::size_t line = 1, column = 1;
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
        // Drops the library's prefix, whose own position would repeat the line and column given
        // here. A message without the marker stays whole.
        if (detail != std::string::npos) what = what.substr(detail);
        throw HostError(ErrorKind::PatchSyntax, fileName + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                              ": invalid JSON: " + what);
    } catch (const json::out_of_range& e) {
        // Raised for a number too large for a double, such as 1e999. This exception type carries
        // no byte position, so the error names just the file.
        throw HostError(ErrorKind::PatchSyntax, fileName + ": invalid JSON: " + e.what());
    } catch (const TooDeep&) {
        throw HostError(ErrorKind::PatchSyntax,
                        fileName + ": invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return root;
}

// "sample_rate", "block_size", and "length" or "seconds".
void readTiming(const Reader& reader, const json& root, PatchSpec& patch) {
    if (auto it = root.find("sample_rate"); it != root.end()) {
        // Whole and fractional numbers both pass. The negated comparison also turns away NaN,
        // which a plain `< 1.0` would let through.
        if (!it->is_number() || !(it->get<double>() >= 1.0) || it->get<double>() > 1.0e7)
            reader.fail("sample_rate", "expected a number of Hz from 1 to 10000000, found " + Reader::describe(*it));
        patch.sampleRate = it->get<double>();
    }
    if (auto it = root.find("block_size"); it != root.end()) {
        // The type follows from how the number is written: 512 passes, 512.0 does not. A number
        // from 2^63 to 2^64 - 1 is stored unsigned and turns negative as int64_t, so the lower
        // bound refuses it. Within these bounds the cast to int32_t loses nothing.
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65536)
            reader.fail("block_size", "expected a whole number of samples from 1 to 65536, found " +
                                          Reader::describe(*it));
        patch.blockSize = static_cast<int32_t>(it->get<int64_t>());
    }
    // Presence alone counts here: "length": null is a length given, and fails on its type below.
    // With neither key but a "midi" section, both fields keep their defaults.
    const bool hasLength = root.contains("length"), hasSeconds = root.contains("seconds");
    if (hasLength && hasSeconds) reader.fail("", "give either \"length\" or \"seconds\", not both");
    // A played patch may leave the length to its MIDI events (vxhost render --midi, vxhost play).
    if (!hasLength && !hasSeconds && !root.contains("midi"))
        reader.fail("", "missing \"length\" (in samples) or \"seconds\"");
    if (hasLength) {
        // On a const json, operator[] cannot add a missing key, and reading one is undefined;
        // hasLength has made sure that it is there.
        const json& value = root["length"];
        if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > INT32_MAX)
            reader.fail("length", "expected a whole number of samples from 1 to 2147483647, found " +
                                      Reader::describe(value));
        patch.length = value.get<int64_t>();
    } else if (hasSeconds) {
        const json& value = root["seconds"];
        if (!value.is_number() || !(value.get<double>() > 0.0) || value.get<double>() > 1.0e6)
            reader.fail("seconds", "expected a positive number of seconds, found " + Reader::describe(value));
        patch.seconds = value.get<double>();
    }
}

// {"at": [[CLOCK, VALUE], ...]}: clocks from 0, strictly ascending; the values are the pin's to check.
SettingAt readAt(const Reader& reader, const json& entries, const std::string& where) {
    if (!entries.is_array() || entries.empty()) reader.fail(where, "expected a non-empty array of [CLOCK, VALUE] pairs");
    SettingAt at;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        const json& entry = entries[i];
        if (!entry.is_array() || entry.size() != 2) reader.fail(place, "expected a pair [CLOCK, VALUE]");
        if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
            reader.fail(place, "expected a whole-number sample clock, found " + entry[0].dump());
        const auto clock = static_cast<int32_t>(entry[0].get<int64_t>());
        if (i == 0 && clock != 0) reader.fail(place, "the first clock must be 0");
        // The i > 0 test keeps back() off an empty list. Clocks 0, 100, 100 fail at the third
        // pair, since a repeated clock would give one moment two values.
        if (i > 0 && clock <= at.entries.back().clock) reader.fail(place, "clocks must be strictly ascending");
        // The place goes along so that a fault found later in the value can still be named.
        at.entries.push_back({clock, Reader::settingValue(entry[1]), place});
    }
    return at;
}

// {"samples": [...]}: each a sample value that a float holds.
SettingSamples readSamples(const Reader& reader, const json& samples, const std::string& where) {
    if (!samples.is_array() || samples.empty()) reader.fail(where, "expected a non-empty array of sample values");
    SettingSamples out;
    out.samples.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        if (!samples[i].is_number()) reader.fail(place, "expected a number, found " + samples[i].dump());
        // JSON numbers are held as doubles, and 1e39 is finite there but infinite as a float, so
        // the finite test has to follow the narrowing. Mere rounding passes.
        const float sample = static_cast<float>(samples[i].get<double>());
        if (!std::isfinite(sample)) reader.fail(place, "expected a sample value that is a finite float, found " + samples[i].dump());
        out.samples.push_back(sample);
    }
    return out;
}

// {"wav": FILE, "channel": N}, the file taken from `baseFolder` when its name is relative.
SettingWav readWav(const Reader& reader, const json& setting, const std::string& where, const std::filesystem::path& baseFolder) {
    const json& file = setting["wav"];
    if (!file.is_string() || file.get<std::string>().empty()) reader.fail(where + ".wav", "expected the name of an audio file");
    SettingWav wav;
    if (auto c = setting.find("channel"); c != setting.end()) {
        // The audio file is not opened here, so a channel that it lacks goes unnoticed at this
        // point. Without "channel" the default of SettingWav stands.
        if (!c->is_number_integer() || c->get<int64_t>() < 0 || c->get<int64_t>() > 1024)
            reader.fail(where + ".channel", "expected a channel number from 0");
        wav.channel = static_cast<int>(c->get<int64_t>());
    }
    wav.path = file.get<std::string>();
    // With the base folder "songs", "kick.wav" becomes "songs/kick.wav"; an absolute path stays as
    // given.
    if (wav.path.is_relative()) wav.path = baseFolder / wav.path;
    wav.where = where + ".wav";
    return wav;
}

// A pin's setting: a value, or an object of one form ("at", "samples", "ramp" or "wav") and its own keys.
PinSetting readPinSetting(const Reader& reader, const json& value, const std::string& where,
                          const std::filesystem::path& baseFolder) {
    // Whatever is not an object, arrays and null included, is wrapped by kind and left to be
    // judged against the pin.
    if (!value.is_object()) return Reader::settingValue(value);
    std::vector<std::string> keys; // comments left out
    for (const auto& [key, v] : value.items())
        if (key.empty() || key[0] != '_') keys.push_back(key);
    // Each form passes its own key list, so a mix such as {"at": ..., "ramp": ...} is refused at
    // "ramp" instead of having one half silently ignored.
    auto only = [&](std::initializer_list<const char*> allowed) {
        for (const std::string& key : keys) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || key == a;
            if (!ok) reader.fail(where, "unexpected key \"" + key + "\" in this pin setting");
        }
    };
    if (value.contains("at")) {
        only({"at"});
        return readAt(reader, value["at"], where + ".at");
    }
    if (value.contains("samples")) {
        only({"samples"});
        return readSamples(reader, value["samples"], where + ".samples");
    }
    if (value.contains("ramp")) {
        only({"ramp"});
        const json& ramp = value["ramp"];
        if (!ramp.is_array() || ramp.size() != 2 || !ramp[0].is_number() || !ramp[1].is_number())
            reader.fail(where + ".ramp", "expected [FROM_VOLTS, TO_VOLTS]");
        return SettingRamp{ramp[0].get<double>(), ramp[1].get<double>(), where + ".ramp"};
    }
    if (value.contains("wav")) {
        only({"wav", "channel"});
        return readWav(reader, value, where, baseFolder);
    }
    // Reached with no keys for {} or an object of comments, and also for "channel" without "wav".
    // fail does not return, so no value has to follow.
    reader.fail(where, keys.empty() ? "empty pin setting"
                                    : "unknown pin setting \"" + keys.front() + "\" (expected \"at\", \"samples\", \"ramp\" or \"wav\")");
}

// modules[i]: its id (unique among `patch`'s modules so far, whose places idPlaces keeps), plugin, pin settings
// and reset clocks.
ModuleSpec readModule(const Reader& reader, const json& entry, const std::string& where, const PatchSpec& patch,
                      std::unordered_map<std::string, std::size_t>& idPlaces) {
    if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
    reader.checkKeys(entry, where, {"id", "plugin", "pins", "reset"});
    ModuleSpec module;
    module.where = where;
    module.id = reader.string(reader.require(entry, "id", where), where + ".id");
    // pinRef splits a reference at its first colon, so with an id "a:b" the reference "a:b:Out"
    // would be read as module "a", pin "b:Out".
    if (module.id.empty() || module.id.find(':') != std::string::npos)
        reader.fail(where + ".id", "a module id must be non-empty and contain no \":\"");
    // The size is the index this module will take, since parsePatch appends it on return. emplace
    // leaves an existing entry alone, so on a duplicate `at` leads to the earlier module.
    if (const auto [at, fresh] = idPlaces.emplace(module.id, patch.modules.size()); !fresh)
        reader.fail(where + ".id", "duplicate module id \"" + module.id + "\" (also " + patch.modules[at->second].where + ")");
    module.plugin = reader.string(reader.require(entry, "plugin", where), where + ".plugin");
    if (module.plugin.empty()) reader.fail(where + ".plugin", "empty plugin name");
    if (auto pins = entry.find("pins"); pins != entry.end()) {
        if (!pins->is_object()) reader.fail(where + ".pins", "expected an object, found " + Reader::describe(*pins));
        // The default json object is a std::map, so the pins arrive sorted by name and not in file
        // order.
        for (const auto& [name, value] : pins->items()) {
            if (!name.empty() && name[0] == '_') continue;
            const std::string place = where + ".pins." + quoted(name);
            module.pins.push_back({name, readPinSetting(reader, value, place, patch.baseFolder), place});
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
            // The first reset may fall at any clock, unlike the first entry of an "at" list.
            if (!module.resets.empty() && value <= module.resets.back())
                reader.fail(place, "reset clocks must be strictly ascending");
            module.resets.push_back(value);
        }
    }
    return module;
}

// "connections" and "outputs".
void readWiring(const Reader& reader, const json& root, PatchSpec& patch) {
    if (auto connections = root.find("connections"); connections != root.end()) {
        if (!connections->is_array())
            reader.fail("connections", "expected an array, found " + Reader::describe(*connections));
        for (std::size_t i = 0; i < connections->size(); ++i) {
            const std::string where = "connections[" + std::to_string(i) + "]";
            const json& entry = (*connections)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where, {"from", "to"});
            // Braced initialisers run left to right, so when both ends are faulty "from" is the
            // one reported.
            patch.connections.push_back({reader.pinRef(reader.require(entry, "from", where), where + ".from"),
                                         reader.pinRef(reader.require(entry, "to", where), where + ".to")});
        }
    }

    const json& outputs = reader.require(root, "outputs", "");
    if (!outputs.is_array() || outputs.empty())
        reader.fail("outputs", "expected a non-empty array of output pins, found " + Reader::describe(outputs));
    if (outputs.size() > kMaxOutputs)
        reader.fail("outputs", std::to_string(outputs.size()) + " outputs; a WAV file holds at most " +
                                   std::to_string(kMaxOutputs) + " channels");
    for (std::size_t i = 0; i < outputs.size(); ++i)
        patch.outputs.push_back(reader.pinRef(outputs[i], "outputs[" + std::to_string(i) + "]"));
}

} // namespace

PatchSpec parsePatch(const std::string& text, const std::string& fileName, const std::filesystem::path& baseFolder) {
    Reader reader(fileName);
    const json root = readDocument(text, fileName);
    if (!root.is_object()) reader.fail("", "the patch must be a JSON object, found " + Reader::describe(root));
    // Done before any section is read, so a misspelt "blocksize" is an error and not a silent
    // default.
    reader.checkKeys(root, "", {"sample_rate", "block_size", "length", "seconds", "modules", "connections", "outputs", "midi"});

    PatchSpec patch;
    patch.file = fileName;
    // Must be set before the modules are read: readModule passes it on for relative audio file
    // names.
    patch.baseFolder = baseFolder;
    readTiming(reader, root, patch);

    const json& modules = reader.require(root, "modules", "");
    if (!modules.is_array() || modules.empty())
        reader.fail("modules", "expected a non-empty array of modules, found " + Reader::describe(modules));
    std::unordered_map<std::string, std::size_t> idPlaces;
    // readModule finishes before push_back adds its result, so it sees modules 0 to i - 1, and i
    // is the index that idPlaces records.
    for (std::size_t i = 0; i < modules.size(); ++i)
        patch.modules.push_back(readModule(reader, modules[i], "modules[" + std::to_string(i) + "]", patch, idPlaces));

    readWiring(reader, root, patch);
    if (auto midi = root.find("midi"); midi != root.end()) patch.midi = parseMidi(reader, *midi);
    return patch;
}

PatchSpec loadPatchFile(const std::string& path) {
    // A regular file of at most 64 MiB: a folder, a FIFO or a device (/dev/zero) is no patch file.
    struct stat info {};
    // stat examines the path without opening it, whereas opening a FIFO for reading can block
    // until a writer appears. It follows symbolic links, so a link to a regular file passes.
    if (stat(path.c_str(), &info) != 0)
        throw HostError(ErrorKind::Io, path + ": cannot open the patch file: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw HostError(ErrorKind::Io, path + ": is a folder, not a patch file");
    if (!S_ISREG(info.st_mode)) throw HostError(ErrorKind::Io, path + ": not a regular file; a patch is a JSON file");
    if (info.st_size > kMaxPatchBytes)
        throw HostError(ErrorKind::Io, path + ": larger than 64 MiB; not a patch file vxhost reads");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HostError(ErrorKind::Io, path + ": cannot open the patch file: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw HostError(ErrorKind::Io, path + ": cannot read the patch file: " + std::strerror(errno));
    // Repeats the limit on what was really read, as the file can grow after stat. An empty file
    // inserts nothing, which sets failbit on text and makes tellp return -1; it passes here and
    // fails in the parse as invalid JSON.
    if (text.tellp() > kMaxPatchBytes) throw HostError(ErrorKind::Io, path + ": larger than 64 MiB; not a patch file vxhost reads");
    std::filesystem::path base = std::filesystem::path(path).parent_path();
    // "song.json" has no parent path, so its folder is the working directory; "songs/a.json" gives
    // "songs".
    if (base.empty()) base = ".";
    return parsePatch(text.str(), path, base);
}

} // namespace vx::host
