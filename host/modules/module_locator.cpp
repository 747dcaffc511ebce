/*
 * Turns a module name into a loaded library in two steps: locate() answers a string, and load()
 * makes a ModuleLibrary from it. With a linked list only that list is searched; otherwise the
 * folders are tried in their stored order and the first one with the file wins. When nothing
 * matches, the known names go to nearestName() for a suggestion in the error.
 */
#include "modules/module_locator.h"

#include <cstdlib>
#include <system_error>

#include <algorithm>

#include "host_error.h"
#include "modules/module_library.h"
#include "name_match.h"


namespace vx::host {

ModuleLocator ModuleLocator::standard(const std::optional<std::string>& modulesOption) {
    std::vector<std::string> folders;
    if (modulesOption) folders.push_back(*modulesOption);
    if (const char* path = std::getenv("VXHOST_MODULE_PATH")) {
        std::string list = path;
        std::size_t start = 0;
        // Empty parts are skipped: "/a::/b" gives /a, then nothing at index 3, then /b. The <=
        // admits the empty part after a trailing colon, where substr() at the end is still valid.
        while (start <= list.size()) {
            const std::size_t colon = list.find(':', start);
            const std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!folder.empty()) folders.push_back(folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // Next to the program: ../lib/vx-modules as installed, ../modules in the build tree. Never a compiled-in path,
    // so an installed or moved tree finds its own modules.
    std::error_code error;
    // When the link cannot be read, the search goes on without the two program folders.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two steps up, from the file to its folder to the prefix: /opt/vx/bin/vxhost gives
        // /opt/vx, and so /opt/vx/lib/vx-modules.
        const std::filesystem::path prefix = program.parent_path().parent_path();
        folders.push_back((prefix / "lib" / "vx-modules").string());
        folders.push_back((prefix / "modules").string());
    }
    return ModuleLocator(std::move(folders));
}

std::vector<std::string> ModuleLocator::librariesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // increment() resets error, so an entry whose type cannot be read is skipped and the walk goes
    // on; a failed increment ends it with the files found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".so" && it->is_regular_file(error)) files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    return files;
}

namespace {
// What locate() answers for a linked module: no file can be named so.
constexpr const char* kLinkedPrefix = "linked:";
} // namespace

std::string ModuleLocator::locate(const std::string& name, const std::filesystem::path& relativeTo) const {
    if (!linked_.empty()) {
        std::vector<std::string> known;
        for (const LinkedModule& module : linked_) {
            if (name == module.name) return kLinkedPrefix + name;
            known.push_back(module.name);
        }
        const std::string nearest = nearestName(name, known);
        throw HostError(ErrorKind::Module, "unknown module \"" + name + "\": not linked into this program" +
                                               (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"));
    }
    if (name.find('/') != std::string::npos) {
        std::filesystem::path path(name);
        if (path.is_relative() && !relativeTo.empty()) path = relativeTo / path;
        // Not checked for existence here; load() reports a missing file.
        return path.string();
    }
    std::error_code ignored;
    for (const std::string& folder : folders_) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / (name + ".so");
        if (std::filesystem::is_regular_file(candidate, ignored)) return candidate.string();
    }
    std::string searched;
    std::vector<std::string> known;
    for (const std::string& folder : folders_) {
        searched += (searched.empty() ? "" : ", ") + folder;
        for (const std::string& file : librariesIn(folder)) known.push_back(std::filesystem::path(file).stem().string());
    }
    const std::string nearest = nearestName(name, known);
    throw HostError(ErrorKind::Module, "unknown module \"" + name + "\": no " + name + ".so in " +
                                           (searched.empty() ? "any module folder" : searched) +
                                           (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"? (vxhost list shows them all)"));
}

// Takes what locate() answered. Nothing is cached: each call makes a new ModuleLibrary with pin
// tables of its own, so instances meant to share them need the same pointer.
std::shared_ptr<ModuleLibrary> ModuleLocator::load(const std::string& located) const {
    for (const LinkedModule& module : linked_)
        if (located == kLinkedPrefix + std::string(module.name))
            return ModuleLibrary::linked(module.name, module.getModuleProperties, module.makeModule);
    return ModuleLibrary::load(located);
}

} // namespace vx::host
