// Finds a module library by its deliverable name: --modules DIR first, then each folder of
// $VXHOST_MODULE_PATH (colon separated), then next to the program (../lib/vx-modules installed, ../modules in the
// build tree). A name containing "/" is a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::host {

class ModuleLocator {
public:
    // The search folders from the option, the environment and the program's own place.
    static ModuleLocator standard(const std::optional<std::string>& modulesOption);
    explicit ModuleLocator(std::vector<std::string> folders) : folders_(std::move(folders)) {}

    // The library's path; throws HostError (Module) naming what was searched. A path is taken relative to
    // `relativeTo` when that is given.
    std::string locate(const std::string& name, const std::filesystem::path& relativeTo = {}) const;
    const std::vector<std::string>& folders() const { return folders_; }
    // The *.so files of a folder, sorted (none when it cannot be read).
    static std::vector<std::string> librariesIn(const std::string& folder);

private:
    std::vector<std::string> folders_;
};

} // namespace vx::host
