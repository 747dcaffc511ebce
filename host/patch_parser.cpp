#include <fstream>
#include <sstream>

#include "host_error.h"
#include "patch.h"

namespace vx::host {

using nlohmann::json;

namespace {

// Deeper nesting than any patch needs; bounding it keeps hostile files from exhausting the stack.
constexpr int kMaxDepth = 64;

class Reader {
public:
    explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw HostError(ErrorKind::PatchContent, file_ + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    // Every key of `object` must be one of `known`, or start with "_" (a comment).
    void checkKeys(const json& object, const std::string& where, std::initializer_list<const char*> known) const {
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
        std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.size() > 40) text = text.substr(0, 37) + "...";
        return std::string(value.type_name()) + " " + text;
    }

    PinRef pinRef(const json& value, const std::string& where) const {
        const std::string text = string(value, where);
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            fail(where, "\"" + text + "\" is not a pin reference \"MODULE_ID:PIN NAME\"");
        return {text.substr(0, colon), text.substr(colon + 1), where};
    }

private:
    std::string file_;
};

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

} // namespace

PatchSpec parsePatch(const std::string& text, const std::string& fileName, const std::filesystem::path& baseFolder) {
    Reader reader(fileName);
    json root;
    try {
        root = json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxDepth) throw HostError(ErrorKind::PatchSyntax, "");
            return true;
        });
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
        if (detail != std::string::npos) what = what.substr(detail);
        throw HostError(ErrorKind::PatchSyntax, fileName + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                              ": invalid JSON: " + what);
    } catch (const json::out_of_range& e) {
        throw HostError(ErrorKind::PatchSyntax, fileName + ": invalid JSON: " + e.what());
    } catch (const HostError&) {
        throw HostError(ErrorKind::PatchSyntax,
                        fileName + ": invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    if (!root.is_object()) reader.fail("", "the patch must be a JSON object, found " + Reader::describe(root));
    reader.checkKeys(root, "", {"sample_rate", "block_size", "length", "seconds", "modules", "connections", "outputs"});

    PatchSpec patch;
    patch.file = fileName;
    patch.baseFolder = baseFolder;

    if (auto it = root.find("sample_rate"); it != root.end()) {
        if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 1.0e7)
            reader.fail("sample_rate", "expected a positive number of Hz up to 10000000, found " + Reader::describe(*it));
        patch.sampleRate = it->get<double>();
    }
    if (auto it = root.find("block_size"); it != root.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65536)
            reader.fail("block_size", "expected a whole number of samples from 1 to 65536, found " +
                                          Reader::describe(*it));
        patch.blockSize = static_cast<int32_t>(it->get<int64_t>());
    }
    const bool hasLength = root.contains("length"), hasSeconds = root.contains("seconds");
    if (hasLength && hasSeconds) reader.fail("", "give either \"length\" or \"seconds\", not both");
    if (!hasLength && !hasSeconds) reader.fail("", "missing \"length\" (in samples) or \"seconds\"");
    if (hasLength) {
        const json& value = root["length"];
        if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > INT32_MAX)
            reader.fail("length", "expected a whole number of samples from 1 to 2147483647, found " +
                                      Reader::describe(value));
        patch.length = value.get<int64_t>();
    } else {
        const json& value = root["seconds"];
        if (!value.is_number() || !(value.get<double>() > 0.0) || value.get<double>() > 1.0e6)
            reader.fail("seconds", "expected a positive number of seconds, found " + Reader::describe(value));
        patch.seconds = value.get<double>();
    }

    const json& modules = reader.require(root, "modules", "");
    if (!modules.is_array() || modules.empty())
        reader.fail("modules", "expected a non-empty array of modules, found " + Reader::describe(modules));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::string where = "modules[" + std::to_string(i) + "]";
        const json& entry = modules[i];
        if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
        reader.checkKeys(entry, where, {"id", "plugin", "pins", "reset"});
        ModuleSpec module;
        module.where = where;
        module.id = reader.string(reader.require(entry, "id", where), where + ".id");
        if (module.id.empty() || module.id.find(':') != std::string::npos)
            reader.fail(where + ".id", "a module id must be non-empty and contain no \":\"");
        for (const ModuleSpec& other : patch.modules)
            if (other.id == module.id)
                reader.fail(where + ".id", "duplicate module id \"" + module.id + "\" (also " + other.where + ")");
        module.plugin = reader.string(reader.require(entry, "plugin", where), where + ".plugin");
        if (module.plugin.empty()) reader.fail(where + ".plugin", "empty plugin name");
        if (auto pins = entry.find("pins"); pins != entry.end()) {
            if (!pins->is_object()) reader.fail(where + ".pins", "expected an object, found " + Reader::describe(*pins));
            for (const auto& [name, value] : pins->items()) {
                if (!name.empty() && name[0] == '_') continue;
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
                if (!module.resets.empty() && value <= module.resets.back())
                    reader.fail(place, "reset clocks must be strictly ascending");
                module.resets.push_back(value);
            }
        }
        patch.modules.push_back(std::move(module));
    }

    if (auto connections = root.find("connections"); connections != root.end()) {
        if (!connections->is_array())
            reader.fail("connections", "expected an array, found " + Reader::describe(*connections));
        for (std::size_t i = 0; i < connections->size(); ++i) {
            const std::string where = "connections[" + std::to_string(i) + "]";
            const json& entry = (*connections)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where, {"from", "to"});
            patch.connections.push_back({reader.pinRef(reader.require(entry, "from", where), where + ".from"),
                                         reader.pinRef(reader.require(entry, "to", where), where + ".to")});
        }
    }

    const json& outputs = reader.require(root, "outputs", "");
    if (!outputs.is_array() || outputs.empty())
        reader.fail("outputs", "expected a non-empty array of output pins, found " + Reader::describe(outputs));
    for (std::size_t i = 0; i < outputs.size(); ++i)
        patch.outputs.push_back(reader.pinRef(outputs[i], "outputs[" + std::to_string(i) + "]"));
    return patch;
}

PatchSpec loadPatchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HostError(ErrorKind::Io, path + ": cannot open the patch file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw HostError(ErrorKind::Io, path + ": cannot read the patch file");
    std::filesystem::path base = std::filesystem::path(path).parent_path();
    if (base.empty()) base = ".";
    return parsePatch(text.str(), path, base);
}

} // namespace vx::host
