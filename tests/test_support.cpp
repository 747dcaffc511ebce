/*
 * Drives module libraries for the tests, either inside the test process or through shell commands.
 * A Rig binds one instance to a library from the shared cache, registers itself to receive the
 * instance's events, and turns pin names into indexes through pin() before touching buffers, lists
 * or notifications. Shell work goes through runCommand, which the vxhost runner and the DAW lookup
 * both use. Whole patches are rendered by the engine in this process, with audio and trace
 * collected in memory.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>

#include "run/engine.h"

namespace vx::test {

std::shared_ptr<host::ModuleLibrary> moduleLibrary(const std::string& deliverable) {
    // Holds a reference to each library until the process exits, so rigs for the same deliverable
    // share one load. If load throws, the entry stays null and the next call tries again.
    static std::map<std::string, std::shared_ptr<host::ModuleLibrary>> loaded;
    auto& library = loaded[deliverable];
    if (!library) library = host::ModuleLibrary::load(std::string(VX_TEST_MODULE_DIR) + "/" + deliverable + ".so");
    return library;
}

std::string fixturePath(const std::string& name) { return std::string(VX_TEST_FIXTURE_DIR) + "/" + name; }

// bound_ is declared after reports and sleepRequests, so both are already constructed when the
// instance receives this as its event receiver, and they outlive it on destruction.
Rig::Rig(const std::string& deliverable, int32_t blockSize, float sampleRate)
    : bound_(std::make_unique<host::BoundInstance>(moduleLibrary(deliverable), this, sampleRate, blockSize)) {
    bound_->open();
}

int32_t Rig::pin(const std::string& name) const {
    const int32_t index = bound_->instance().pinIndex(name);
    EXPECT_GE(index, 0) << "no pin named " << name;
    return index;
}

std::vector<float>& Rig::buffer(const std::string& name) { return bound_->storage(pin(name)); }

void Rig::fill(const std::string& name, float value) {
    auto& b = buffer(name);
    std::fill(b.begin(), b.end(), value);
}

void Rig::setList(const std::string& name, int16_t value) { instance().setListValue(pin(name), value); }

void Rig::notifyAll(const std::vector<std::string>& streaming) {
    for (const host::PinInfo& p : instance().pins()) {
        if (!p.isInput()) continue;
        const bool streams = std::find(streaming.begin(), streaming.end(), p.name) != streaming.end();
        instance().notify(p.index, streams ? VX_PIN_STREAMING : VX_PIN_STATIC, 0, 0);
    }
}

void Rig::notify(const std::string& name, int32_t state, int32_t clock, int32_t offset) {
    instance().clearSleep();
    instance().notify(pin(name), state, clock, offset);
}

void Rig::process(int32_t offset, int32_t count, int32_t clock) {
    // The instance's counter is treated as a running total, so only its growth during this call is
    // added: 2 before and 3 after adds 1.
    const int32_t before = instance().sleepRequests();
    instance().process(offset, count, clock);
    sleepRequests += instance().sleepRequests() - before;
}

CommandResult runVxhost(const std::string& arguments) { return runCommand(std::string(VX_TEST_VXHOST) + " " + arguments); }

std::string dawSessionCommand(const TempFolder& temp) {
#ifdef VX_TEST_SANITIZED
    return "";
#endif
    // A pattern without a match stays literal and fails the -x test. The sort compares whole paths
    // as text, folder included, and the last one wins.
    const CommandResult found = runCommand(
        R"(IFS=:; for d in $PATH; do for f in "$d"/ardour*-lua; do [ -x "$f" ] && echo "$f"; done; done | sort | tail -n 1)");
    const std::string tool = found.output.substr(0, found.output.find('\n'));
    if (tool.empty()) return "";
    const std::string program = std::filesystem::path(tool).filename().string(); // ardour7-lua: config in ardour7/
    const std::string config = temp.file("config/" + program.substr(0, program.find('-')));
    // ofstream creates the file but not its folders, so they must exist first.
    std::filesystem::create_directories(config);
    std::ofstream(config + "/config") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour><Config>"
                                         "<Option name=\"hide-dummy-backend\" value=\"0\"/></Config></Ardour>\n";
    // Callers append the tool's arguments. The temp folder must outlive the command, since both
    // variables point into it.
    return "XDG_CONFIG_HOME='" + temp.file("config") + "' HOME='" + temp.path().string() + "' timeout 120 '" + tool + "'";
}

std::string whyNoDaw() {
#ifdef VX_TEST_SANITIZED
    return "the DAW cannot load plug-ins built with the address sanitizer";
#endif
    return "ardour not installed (no ardour*-lua on PATH): apt-get install ardour";
}

CommandResult runCommand(const std::string& shellCommand) {
    // The redirection binds to the last command in the string, so in a pipeline only the final
    // stage has its standard error captured.
    const std::string command = shellCommand + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string output;
    // fgets returns at most 4095 characters at a time; longer lines arrive in pieces and are
    // joined by the appending.
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1, as a failed popen does.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
}

std::vector<std::vector<float>> readWavChannels(const std::string& path, int* sampleRate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // On failure the result is empty and sampleRate is left untouched.
    if (!file) return {};
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (sampleRate) *sampleRate = info.samplerate;
    std::vector<std::vector<float>> channels(info.channels);
    // Samples are interleaved by frame: in stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int c = 0; c < info.channels; ++c) channels[c].push_back(frames[i * info.channels + c]);
    return channels;
}

Rendered renderInProcess(const std::string& patchJson, const host::RenderOverrides& overrides) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* traceFile = open_memstream(&text, &size);
    Rendered out;
    {
        // The inner scope destroys the engine, then the trace writer it points to, before the
        // stream beneath them is closed.
        host::TraceWriter trace(traceFile);
        host::Engine engine(host::parsePatch(patchJson, "test.json", "."), host::ModuleLocator({VX_TEST_MODULE_DIR}),
                            overrides, &trace);
        out.channels.resize(static_cast<std::size_t>(engine.channelCount()));
        engine.render([&](const float* const* buffers, int32_t frames) {
            for (std::size_t c = 0; c < out.channels.size(); ++c)
                out.channels[c].insert(out.channels[c].end(), buffers[c], buffers[c] + frames);
        });
    }
    // text and size are only dependable after a flush or close, and the buffer then belongs to the
    // caller, hence the free below.
    std::fclose(traceFile);
    out.trace.assign(text, size);
    std::free(text);
    return out;
}

} // namespace vx::test
