// Shared pieces of the tests: where the built libraries are, a rig that drives one instance through the host
// API with buffers of its own, and a way to run vxhost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules/bound_instance.h"
#include "modules/instance.h"
#include "modules/module_library.h"
#include "patch/patch_binding.h"

namespace vx::test {

std::shared_ptr<host::ModuleLibrary> moduleLibrary(const std::string& deliverable);
std::string fixturePath(const std::string& name);

struct OutputReport {
    int32_t pin;
    int32_t clock;
    int32_t state;
};

// One instance with a buffer of `blockSize` samples per float pin, opened and ready to be notified.
class Rig : public host::InstanceEvents {
public:
    explicit Rig(const std::string& deliverable, int32_t blockSize = 64, float sampleRate = 44100.0f);

    host::Instance& instance() { return bound_->instance(); }
    int32_t pin(const std::string& name) const; // fails the test for an unknown name
    std::vector<float>& buffer(const std::string& name);
    void fill(const std::string& name, float value);
    void setList(const std::string& name, int16_t value);

    // Every input in index order at clock 0: lists and float pins keep what the rig holds; `streaming` names the
    // float inputs notified as streaming (2), all others static (0).
    void notifyAll(const std::vector<std::string>& streaming = {});
    void notify(const std::string& name, int32_t state, int32_t clock, int32_t offset);
    void process(int32_t offset, int32_t count, int32_t clock);

    std::vector<OutputReport> reports;
    int32_t sleepRequests = 0;

    void outputStateChanged(int32_t pinIndex, int32_t clock, int32_t state) override {
        reports.push_back({pinIndex, clock, state});
    }
    void sleepRequested() override {}
    void sharedTableRequested(const std::string&, int32_t, bool) override {}

private:
    std::unique_ptr<host::BoundInstance> bound_;
};

struct CommandResult {
    int exitCode;
    std::string output; // stdout and stderr together
};

// Runs a shell command, its standard error with its output.
CommandResult runCommand(const std::string& command);
// Runs vxhost with `arguments` (already quoted for the shell).
CommandResult runVxhost(const std::string& arguments);

// A fresh folder under the system's temporary folder, removed when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    void write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// The start of a shell command that runs the DAW's headless session tool (the newest ardour*-lua on PATH) with a
// private configuration in `temp` that shows its dummy audio backend (nothing of the user's is read), bounded to
// two minutes; empty when no such tool is installed, or when this build is sanitized (the DAW cannot load it).
std::string dawSessionCommand(const TempFolder& temp);
// Why dawSessionCommand gave nothing, for the skip message.
std::string whyNoDaw();

std::vector<std::vector<float>> readWavChannels(const std::string& path, int* sampleRate = nullptr);

// A patch rendered in this process through the host library: its channels and its trace (JSON Lines).
struct Rendered {
    std::vector<std::vector<float>> channels;
    std::string trace;
};
Rendered renderInProcess(const std::string& patchJson, const host::RenderOverrides& overrides = {});

} // namespace vx::test
