/*
 * Finds the library file for a module name. standard builds the folder list from the option, then
 * the environment variable, then the built-in folder, and locate takes the first match in that
 * order. A name with a slash is a path and bypasses the list.
 */
#include "module_locator.h"

#include <cstdlib>
#include <system_error>

#include "host_error.h"

#ifndef VX_MODULE_DIR
#define VX_MODULE_DIR ""
#endif

namespace vx::host {

ModuleLocator ModuleLocator::standard(const std::optional<std::string>& modulesOption) {
    std::vector<std::string> folders;
    if (modulesOption) folders.push_back(*modulesOption);
    if (const char* path = std::getenv("VXHOST_MODULE_PATH")) {
        std::string list = path;
        std::size_t start = 0;
        // The test is <= because a trailing colon puts start exactly at the end, where substr
        // still gives an empty string. Empty pieces are dropped: "/a::/b" yields /a and /b.
        while (start <= list.size()) {
            const std::size_t colon = list.find(':', start);
            const std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!folder.empty()) folders.push_back(folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (std::string(VX_MODULE_DIR).size() > 0) folders.push_back(VX_MODULE_DIR);
    return ModuleLocator(std::move(folders));
}

std::string ModuleLocator::locate(const std::string& name, const std::filesystem::path& relativeTo) const {
    // The path is returned without checking that the file exists, so a missing one shows up when
    // it is loaded.
    if (name.find('/') != std::string::npos) {
        std::filesystem::path path(name);
        if (path.is_relative() && !relativeTo.empty()) path = relativeTo / path;
        return path.string();
    }
    // With an error code, a folder that cannot be examined counts as no match instead of throwing.
    std::error_code ignored;
    for (const std::string& folder : folders_) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / (name + ".so");
        if (std::filesystem::is_regular_file(candidate, ignored)) return candidate.string();
    }
    std::string searched;
    for (const std::string& folder : folders_) searched += (searched.empty() ? "" : ", ") + folder;
    throw HostError(ErrorKind::Module, "unknown module \"" + name + "\": no " + name + ".so in " +
                                           (searched.empty() ? "any module folder" : searched));
}

} // namespace vx::host
