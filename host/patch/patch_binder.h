// The binder of a patch: the state that patch_binding.cpp (modules, pin settings, connections, run order) and
// midi_binding.cpp (the MIDI section's voices and driven pins) share. Private to the host library.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_error.h"
#include "patch/patch_binding.h"

namespace vx::host::detail {

class Binder {
public:
    Binder(const PatchSpec& patch, BoundPatch& bound) : patch_(patch), bound_(bound) {}

    void bind(const ModuleLocator& locator, const RenderOverrides& overrides);

private:
    [[noreturn]] void fail(const std::string& where, const std::string& what,
                           ErrorKind kind = ErrorKind::PatchContent) const {
        throw HostError(kind, patch_.file + ": " + where + ": " + what);
    }

    // The module a reference names: one, or one per voice for a voice module.
    const std::vector<int32_t>& modulesOf(const PinRef& ref) const {
        const auto found = indexOfId_.find(ref.moduleId);
        if (found == indexOfId_.end())
            fail(ref.where, "unknown module id \"" + ref.moduleId + "\" in \"" + ref.text() + "\"",
                 ErrorKind::PatchReference);
        return found->second;
    }
    const PinInfo& findPin(int32_t module, const std::string& name, const std::string& where) const;
    BoundInput& inputOf(int32_t module, int32_t pin) { return bound_.modules[module].inputs[inputSlot_[module][pin]]; }
    BoundInput& inputOf(int32_t module, const PinInfo& pin) { return inputOf(module, pin.index); }
    BoundInput& inputOf(const DrivenPin& pin) { return inputOf(pin.module, pin.pin); }

    void loadModules(const ModuleLocator& locator);
    void addModule(const ModuleSpec& declared, int voice, std::map<std::string, std::shared_ptr<ModuleLibrary>>& libraries);
    // Sets an input from "pins": a value, changes at clocks, or a stream (samples, a ramp, a file) on a float pin.
    void applySetting(int32_t module, const PinSettingSpec& setting);
    // `value` as `pin` holds it from `clock`: volts as a sample value, an item's text as its list value.
    ValueChange staticValue(const PinInfo& pin, const SettingValue& value, const std::string& where, int32_t clock) const;
    std::vector<ValueChange> changesAt(const PinInfo& pin, const SettingAt& at) const;
    void streamInto(BoundInput& input, const SettingSamples& setting) const;
    void streamInto(BoundInput& input, const SettingRamp& ramp) const;
    void streamInto(BoundInput& input, const SettingWav& wav) const;
    void connect(const ConnectionSpec& connection);
    void connectOne(const ConnectionSpec& connection, int32_t fromModule, int32_t toModule);
    void sortModules();
    void warnBeyondLength();
    void bindMidi(const MidiSpec& midi);
    // Marks the input `ref` names in every module it stands for as driven by `driver`; answers the pins.
    std::vector<DrivenPin> drive(const PinRef& ref, const char* driver, bool floatOnly, bool voiceOnly);

    const PatchSpec& patch_;
    BoundPatch& bound_;
    const ModuleLocator* locator_ = nullptr;
    std::unordered_map<std::string, std::string> locatedPaths_; // plugin name -> library file, looked up once
    std::unordered_map<std::string, std::vector<int32_t>> indexOfId_;
    std::unordered_map<std::string, char> voiceIds_;
    std::vector<int32_t> voiceOf_;                // per module: its voice (1 .. count), or 0 for a shared module
    std::vector<std::vector<const char*>> driver_; // per module and input slot: what drives it, or null
    std::vector<std::vector<int32_t>> inputSlot_; // per module, the input slot of each pin (-1 for an output)
    std::vector<std::vector<char>> inputSet_;     // per module and input slot: given a setting in "pins"
    std::vector<std::vector<int32_t>> feeders_;   // per module, the modules connected into it
};
} // namespace vx::host::detail
