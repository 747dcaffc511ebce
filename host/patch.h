// A patch file as read: the modules, their pin settings, the connections and the outputs, each with the place
// in the file it came from. Pin names and values are checked later, against the modules' own descriptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx::host {

struct PinSettingSpec {
    std::string pinName;
    nlohmann::json value;
    std::string where; // e.g. modules[1].pins."Mix Mode"
};

struct ModuleSpec {
    std::string id;
    std::string plugin;
    std::vector<PinSettingSpec> pins;
    std::vector<int32_t> resets; // sample clocks at which the host asks the instance to reset, ascending
    std::string where;
};

// "MODULE_ID:PIN NAME", split at the first colon.
struct PinRef {
    std::string moduleId;
    std::string pinName;
    std::string where;
    std::string text() const { return moduleId + ":" + pinName; }
};

struct ConnectionSpec {
    PinRef from;
    PinRef to;
};

struct PatchSpec {
    std::string file;                 // as the user named it, for messages
    std::filesystem::path baseFolder; // relative paths in the patch are taken from here
    double sampleRate = 44100.0;
    int32_t blockSize = 1024;
    std::optional<int64_t> length;
    std::optional<double> seconds;
    std::vector<ModuleSpec> modules;
    std::vector<ConnectionSpec> connections;
    std::vector<PinRef> outputs;
};

// Reads a patch from JSON text; throws HostError (Patch) naming `fileName`, the place and what is wrong.
PatchSpec parsePatch(const std::string& text, const std::string& fileName, const std::filesystem::path& baseFolder);
// Reads a patch file; throws HostError (Io) when it cannot be read, (Patch) when it is wrong.
PatchSpec loadPatchFile(const std::string& path);

} // namespace vx::host
