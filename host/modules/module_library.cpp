/*
 * Turns a module library file, or entry points linked into the program, into a ModuleLibrary whose
 * description has been read. load() checks the file and its ELF headers before the dynamic loader
 * sees it, looks up two functions and ends in describe(), as linked() does. A failed check throws
 * through fail(), so the caller gets no half-made library. The object owns the loader's handle, so
 * a loaded library's entry points may be called only while a shared_ptr to it lives.
 */
#include "modules/module_library.h"

#if !defined(__EMSCRIPTEN__)
#include <dlfcn.h>
#include <elf.h>
#endif
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "host_error.h"

namespace vx::host {

namespace {
[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw HostError(ErrorKind::Module, path + ": " + why);
}

std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

#if !defined(__EMSCRIPTEN__)

// The dynamic loader maps a library's segments as the headers describe them; a file cut short maps pages past its
// end, and touching them kills the host with SIGBUS. So the headers are checked against the file's size first.
// Answers why the file is unusable, or an empty text.
std::string elfProblem(const std::string& path, std::uintmax_t size) {
    // Only the headers are read, the file header first: a large file that is no library is told at once.
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(sizeof(Elf64_Ehdr), 0);
    if (size < sizeof(Elf64_Ehdr)) return "not an ELF shared library";
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return "cannot be read";
    if (bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 ||
        bytes[EI_MAG2] != ELFMAG2 || bytes[EI_MAG3] != ELFMAG3)
        return "not an ELF shared library";
    // A 32-bit file lays its header out differently, so the class is settled before the bytes are
    // read as Elf64_Ehdr.
    if (bytes[EI_CLASS] != ELFCLASS64) return "not a 64-bit ELF library";
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Subtracting avoids a sum of offset and length that could wrap past 2^64. With size 1000,
    // offset 900 and length 200, 200 <= 100 is false and the range is refused.
    auto within = [&](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)))
        return "truncated or malformed ELF file (program headers)";
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    if (!in.read(reinterpret_cast<char*>(segments.data()), static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr))))
        return "cannot be read";
    for (const Elf64_Phdr& segment : segments) {
        // p_filesz counts the bytes taken from the file; a larger p_memsz is zero-filled memory
        // and needs none.
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz))
            return "truncated ELF file: a segment ends past the end of the file";
    }
    // An offset of 0 means the file has no section table, which loading does not need.
    if (header.e_shoff != 0 && !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize))
        return "truncated ELF file (section headers)";
    return {};
}
#endif
} // namespace

std::shared_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path) {
#if defined(__EMSCRIPTEN__)
    fail(path, "cannot be loaded: this build has no dynamic loader (its modules are linked in)");
#else
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail(path, "no such module library");
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
    if (const std::string problem = elfProblem(path, static_cast<std::uintmax_t>(st.st_size)); !problem.empty())
        fail(path, "cannot be loaded as a module library: " + problem);

    // The private constructor rules out make_shared. From here on a throw destroys the library,
    // which closes a handle already opened.
    std::shared_ptr<ModuleLibrary> library(new ModuleLibrary());
    library->path_ = path;
    // A path without a slash would make the loader search its own folders instead of opening this file.
    const std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps modules that export the same two names apart.
    library->handle_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle_) {
        const char* why = dlerror();
        fail(path, std::string("cannot be loaded as a module library: ") + (why ? why : "unknown loader error"));
    }
    library->getModuleProperties_ =
        reinterpret_cast<VxGetModulePropertiesFn>(dlsym(library->handle_, "getModuleProperties"));
    library->makeModule_ = reinterpret_cast<VxMakeModuleFn>(dlsym(library->handle_, "makeModule"));
    // Tested first, or a library with neither function would be reported as lacking only
    // getModuleProperties.
    if (!library->getModuleProperties_ && !library->makeModule_)
        fail(path, "exports neither getModuleProperties nor makeModule: not a module library");
    if (!library->getModuleProperties_) fail(path, "does not export getModuleProperties");
    if (!library->makeModule_) fail(path, "does not export makeModule");
    library->describe();
    return library;
#endif
}

// handle_ stays null, so the destructor closes nothing, and the name takes the path's place in
// messages. getModuleProperties must not be null: describe() calls it at once.
std::shared_ptr<ModuleLibrary> ModuleLibrary::linked(const std::string& name, VxGetModulePropertiesFn getModuleProperties,
                                                     VxMakeModuleFn makeModule) {
    std::shared_ptr<ModuleLibrary> library(new ModuleLibrary());
    library->path_ = name;
    library->getModuleProperties_ = getModuleProperties;
    library->makeModule_ = makeModule;
    library->describe();
    return library;
}

void ModuleLibrary::describe() {
    // Zeroed first, so a name or id the library leaves unset is null and caught below.
    ModuleDescription description{};
    if (getModuleProperties_(0, &description) == 0)
        fail(path_, "getModuleProperties(0) answered 0: the library describes no module");
    if (!description.name || !description.uniqueId)
        fail(path_, "getModuleProperties(0) left the module's name or unique id empty");
    info_.name = description.name;
    info_.uniqueId = description.uniqueId;
    info_.aboutText = textOrEmpty(description.aboutText);
    info_.sdkVersion = description.sdkVersion;
}

ModuleLibrary::~ModuleLibrary() {
#if !defined(__EMSCRIPTEN__)
    if (handle_) dlclose(handle_);
#endif
}

} // namespace vx::host
