#include "patch/patch_binding.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>

#include "host_error.h"
#include "name_match.h"
#include "patch/patch_binder.h"
#include "files/wav_io.h"

namespace vx::host {
namespace detail {

void Binder::bind(const ModuleLocator& locator, const RenderOverrides& overrides) {
    bound_.sampleRate = overrides.sampleRate.value_or(patch_.sampleRate);
    bound_.blockSize = overrides.blockSize.value_or(patch_.blockSize);
    bound_.startClock = overrides.startClock.value_or(0);
    if (!overrides.startClock)
        if (const char* start = std::getenv("VX_TEST_START_CLOCK")) bound_.startClock = std::max(0LL, std::atoll(start));
    int64_t samples = 0;
    if (overrides.endless)
        samples = kEndless;
    else if (overrides.length)
        samples = *overrides.length;
    else if (patch_.length)
        samples = *patch_.length;
    else if (patch_.seconds)
        samples = std::llround(*patch_.seconds * bound_.sampleRate);
    else
        fail("", "no length: give \"length\" or \"seconds\", or render with --length or --midi");
    if (samples < 1 || (samples > INT32_MAX && !overrides.endless))
        fail(patch_.length ? "length" : "seconds", "the length comes to " + std::to_string(samples) +
                                                     " samples; it must be from 1 to 2147483647");
    bound_.length = samples;

    loadModules(locator);
    for (std::size_t i = 0; i < patch_.modules.size(); ++i) {
        const std::vector<int32_t>& copies = indexOfId_.at(patch_.modules[i].id);
        for (const PinSettingSpec& setting : patch_.modules[i].pins) applySetting(copies.front(), setting);
        // Every voice's copy takes the first one's settings (a file is read once).
        for (std::size_t k = 1; k < copies.size(); ++k) {
            bound_.modules[copies[k]].inputs = bound_.modules[copies.front()].inputs;
            inputSet_[copies[k]] = inputSet_[copies.front()];
        }
    }
    for (const ConnectionSpec& connection : patch_.connections) connect(connection);
    warnBeyondLength();
    for (const PinRef& ref : patch_.outputs) {
        std::vector<OutputRef> channel;
        for (int32_t m : modulesOf(ref)) {
            const PinInfo& pin = findPin(m, ref.pinName, ref.where);
            if (pin.isInput())
                fail(ref.where, "\"" + ref.text() + "\" is an input pin; outputs must be output pins", ErrorKind::PatchReference);
            channel.push_back({m, pin.index});
        }
        bound_.outputs.push_back(std::move(channel));
    }
    if (patch_.midi) bindMidi(*patch_.midi);
    sortModules();
}

const PinInfo& Binder::findPin(int32_t module, const std::string& name, const std::string& where) const {
    const BoundModule& m = bound_.modules[module];
    const auto& pins = m.instance->pins();
    for (const PinInfo& pin : pins)
        if (pin.name == name) return pin;
    std::vector<std::string> names;
    for (const PinInfo& pin : pins) names.push_back(pin.name);
    const std::string nearest = nearestName(name, names);
    fail(where, "unknown pin \"" + name + "\" of module \"" + m.id + "\" (" + m.plugin + ")" +
                    (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"),
         ErrorKind::PatchReference);
}

void Binder::loadModules(const ModuleLocator& locator) {
    locator_ = &locator;
    std::map<std::string, std::shared_ptr<ModuleLibrary>> libraries;
    int voiceCount = 1;
    if (patch_.midi) {
        voiceCount = patch_.midi->voiceCount;
        for (std::size_t i = 0; i < patch_.midi->voiceModules.size(); ++i) {
            const std::string& id = patch_.midi->voiceModules[i];
            const std::string where = "midi.voices.modules[" + std::to_string(i) + "]";
            bool known = false;
            for (const ModuleSpec& declared : patch_.modules) known = known || declared.id == id;
            if (!known) fail(where, "unknown module id \"" + id + "\"", ErrorKind::PatchReference);
            if (!voiceIds_.emplace(id, 1).second) fail(where, "module \"" + id + "\" is listed twice");
        }
    }
    for (const ModuleSpec& declared : patch_.modules) {
        // A voice's copy of module M is named M#N in the trace: a module of that name would be taken for it.
        if (const std::size_t hash = declared.id.rfind('#'); hash != std::string::npos && hash + 1 < declared.id.size() &&
            declared.id.find_first_not_of("0123456789", hash + 1) == std::string::npos && voiceIds_.count(declared.id.substr(0, hash)))
            fail(declared.where + ".id", "module id \"" + declared.id + "\" is how the trace names a voice's copy of \"" +
                                             declared.id.substr(0, hash) + "\"; choose another id");
        const bool voice = voiceIds_.count(declared.id) != 0;
        for (int copy = 1; copy <= (voice ? voiceCount : 1); ++copy) addModule(declared, voice ? copy : 0, libraries);
    }
}

void Binder::addModule(const ModuleSpec& declared, int voice, std::map<std::string, std::shared_ptr<ModuleLibrary>>& libraries) {
    BoundModule module;
    module.id = voice ? declared.id + "#" + std::to_string(voice) : declared.id;
    module.plugin = declared.plugin;
    module.resets = declared.resets;
    module.voice = voice;
    try {
        auto located = locatedPaths_.find(declared.plugin);
        if (located == locatedPaths_.end())
            located = locatedPaths_.emplace(declared.plugin, locator_->locate(declared.plugin, patch_.baseFolder)).first;
        auto& library = libraries[located->second];
        if (!library) library = locator_->load(located->second);
        module.instance = std::make_unique<Instance>(library);
    } catch (const HostError& e) {
        throw HostError(e.kind(), patch_.file + ": " + declared.where + ".plugin: " + e.what());
    }
    std::vector<int32_t> slots;
    for (const PinInfo& pin : module.instance->pins()) {
        if (!pin.isInput()) {
            slots.push_back(-1);
            continue;
        }
        slots.push_back(static_cast<int32_t>(module.inputs.size()));
        BoundInput input;
        input.pin = pin.index;
        input.isList = pin.isList();
        input.changes.push_back(pin.isList() ? ValueChange{0, 0.0f, static_cast<int16_t>(pin.defaultValue)}
                                             : ValueChange{0, static_cast<float>(pin.defaultValue), 0});
        module.inputs.push_back(std::move(input));
    }
    indexOfId_[declared.id].push_back(static_cast<int32_t>(bound_.modules.size()));
    voiceOf_.push_back(voice);
    inputSet_.emplace_back(module.inputs.size(), 0);
    driver_.emplace_back(module.inputs.size(), nullptr);
    inputSlot_.push_back(std::move(slots));
    feeders_.emplace_back();
    bound_.modules.push_back(std::move(module));
}

ValueChange Binder::staticValue(const PinInfo& pin, const json& value, const std::string& where, int32_t clock) const {
    if (pin.isList()) {
        if (value.is_string()) {
            const ListItem* item = pin.findItem(value.get<std::string>());
            if (!item)
                fail(where, "unknown list item \"" + value.get<std::string>() + "\" of pin \"" + pin.name +
                                "\"; valid items: " + pin.itemTexts(),
                     ErrorKind::PatchReference);
            return {clock, 0.0f, static_cast<int16_t>(item->value)};
        }
        if (value.is_number_integer() && value.get<int64_t>() >= INT16_MIN && value.get<int64_t>() <= INT16_MAX)
            return {clock, 0.0f, static_cast<int16_t>(value.get<int64_t>())};
        fail(where, "expected an item of \"" + pin.name + "\" (" + pin.itemTexts() +
                        ") or a whole number from -32768 to 32767, found " + value.dump());
    }
    if (!value.is_number()) fail(where, "expected a number of volts, found " + value.dump());
    const double volts = value.get<double>();
    if (!std::isfinite(volts) || !std::isfinite(voltsToSample(volts)))
        fail(where, "expected volts whose sample value (volts / 10) is a finite float, found " + value.dump());
    return {clock, voltsToSample(volts), 0};
}

void Binder::applySetting(int32_t module, const PinSettingSpec& setting) {
    const PinInfo& pin = findPin(module, setting.pinName, setting.where);
    if (!pin.isInput()) fail(setting.where, "\"" + pin.name + "\" is an output pin; only inputs can be set", ErrorKind::PatchReference);
    BoundInput& input = inputOf(module, pin);
    inputSet_[module][inputSlot_[module][pin.index]] = 1;
    const json& value = setting.value;
    if (!value.is_object()) {
        input.changes = {staticValue(pin, value, setting.where, 0)};
        return;
    }
    std::vector<std::string> keys;
    for (const auto& [key, v] : value.items())
        if (key.empty() || key[0] != '_') keys.push_back(key);
    auto only = [&](std::initializer_list<const char*> allowed) {
        for (const std::string& key : keys) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || key == a;
            if (!ok) fail(setting.where, "unexpected key \"" + key + "\" in this pin setting");
        }
    };
    const std::string kind = keys.empty() ? std::string() : keys.front();
    if (value.contains("at")) {
        only({"at"});
        const json& entries = value["at"];
        const std::string where = setting.where + ".at";
        if (!entries.is_array() || entries.empty()) fail(where, "expected a non-empty array of [CLOCK, VALUE] pairs");
        input.changes.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string place = where + "[" + std::to_string(i) + "]";
            const json& entry = entries[i];
            if (!entry.is_array() || entry.size() != 2) fail(place, "expected a pair [CLOCK, VALUE]");
            if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
                fail(place, "expected a whole-number sample clock, found " + entry[0].dump());
            const auto clock = static_cast<int32_t>(entry[0].get<int64_t>());
            if (i == 0 && clock != 0) fail(place, "the first clock must be 0");
            if (i > 0 && clock <= input.changes.back().clock) fail(place, "clocks must be strictly ascending");
            input.changes.push_back(staticValue(pin, entry[1], place, clock));
        }
        return;
    }
    if (pin.isList()) fail(setting.where, "a list pin takes an item, a number or {\"at\": ...}");
    if (value.contains("samples")) {
        only({"samples"});
        const json& samples = value["samples"];
        if (!samples.is_array() || samples.empty())
            fail(setting.where + ".samples", "expected a non-empty array of sample values");
        input.kind = InputKind::Samples;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!samples[i].is_number())
                fail(setting.where + ".samples[" + std::to_string(i) + "]", "expected a number, found " + samples[i].dump());
            const float sample = static_cast<float>(samples[i].get<double>());
            if (!std::isfinite(sample))
                fail(setting.where + ".samples[" + std::to_string(i) + "]",
                     "expected a sample value that is a finite float, found " + samples[i].dump());
            input.samples.push_back(sample);
        }
    } else if (value.contains("ramp")) {
        only({"ramp"});
        const json& ramp = value["ramp"];
        if (!ramp.is_array() || ramp.size() != 2 || !ramp[0].is_number() || !ramp[1].is_number())
            fail(setting.where + ".ramp", "expected [FROM_VOLTS, TO_VOLTS]");
        input.kind = InputKind::Ramp;
        input.rampFrom = ramp[0].get<double>();
        input.rampTo = ramp[1].get<double>();
        // Every sample lies between the two ends: finite floats at both ends (and a finite span) keep them all finite.
        if (!std::isfinite(voltsToSample(input.rampFrom)) || !std::isfinite(voltsToSample(input.rampTo)) ||
            !std::isfinite(input.rampTo - input.rampFrom))
            fail(setting.where + ".ramp", "expected volts whose sample values (volts / 10) are finite floats");
    } else if (value.contains("wav")) {
        only({"wav", "channel"});
        const json& file = value["wav"];
        if (!file.is_string() || file.get<std::string>().empty())
            fail(setting.where + ".wav", "expected the name of an audio file");
        int channel = 0;
        if (value.contains("channel")) {
            const json& c = value["channel"];
            if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() > 1024)
                fail(setting.where + ".channel", "expected a channel number from 0");
            channel = static_cast<int>(c.get<int64_t>());
        }
        std::filesystem::path path(file.get<std::string>());
        if (path.is_relative()) path = patch_.baseFolder / path;
        try {
            input.samples = readWavChannel(path.string(), channel, bound_.length);
        } catch (const HostError& e) {
            throw HostError(e.kind(), patch_.file + ": " + setting.where + ".wav: " + e.what());
        }
        input.kind = InputKind::Wav;
    } else {
        fail(setting.where, kind.empty() ? "empty pin setting" : "unknown pin setting \"" + kind +
                                                                      "\" (expected \"at\", \"samples\", \"ramp\" or \"wav\")");
    }
}

// Inside a voice a connection stays in the voice; from a voice into a shared module it comes from every voice
// (and the sources are summed); from a shared module into a voice it feeds every voice.
void Binder::connect(const ConnectionSpec& connection) {
    const std::vector<int32_t>& from = modulesOf(connection.from);
    const std::vector<int32_t>& to = modulesOf(connection.to);
    if (from.size() > 1 && to.size() > 1) {
        for (std::size_t k = 0; k < from.size(); ++k) connectOne(connection, from[k], to[k]);
        return;
    }
    for (int32_t f : from)
        for (int32_t t : to) connectOne(connection, f, t);
}

void Binder::connectOne(const ConnectionSpec& connection, int32_t fromModule, int32_t toModule) {
    const PinInfo& from = findPin(fromModule, connection.from.pinName, connection.from.where);
    const PinInfo& to = findPin(toModule, connection.to.pinName, connection.to.where);
    if (from.isInput())
        fail(connection.from.where, "\"" + connection.from.text() + "\" is an input pin; connections start at outputs", ErrorKind::PatchReference);
    if (!to.isInput())
        fail(connection.to.where, "\"" + connection.to.text() + "\" is an output pin; connections end at inputs", ErrorKind::PatchReference);
    if (to.isList()) fail(connection.to.where, "\"" + connection.to.text() + "\" is a list pin and cannot be connected", ErrorKind::PatchGraph);
    BoundInput& input = inputOf(toModule, to);
    if (inputSet_[toModule][inputSlot_[toModule][to.index]])
        fail(connection.to.where, "\"" + connection.to.text() + "\" is both set in \"pins\" and connected", ErrorKind::PatchGraph);
    for (const OutputRef& source : input.sources)
        if (source.module == fromModule && source.pin == from.index)
            fail(connection.to.where, "\"" + connection.from.text() + "\" is connected to \"" + connection.to.text() +
                                          "\" twice", ErrorKind::PatchGraph);
    input.kind = InputKind::Connected;
    input.sources.push_back({fromModule, from.index});
    feeders_[toModule].push_back(fromModule);
}

void Binder::sortModules() {
    const std::size_t count = bound_.modules.size();
    std::vector<int32_t> waiting(count, 0);
    std::vector<std::vector<int32_t>> fed(count);
    for (std::size_t m = 0; m < count; ++m) {
        std::vector<int32_t> feeders = feeders_[m];
        std::sort(feeders.begin(), feeders.end());
        feeders.erase(std::unique(feeders.begin(), feeders.end()), feeders.end());
        waiting[m] = static_cast<int32_t>(feeders.size());
        for (int32_t f : feeders) fed[f].push_back(static_cast<int32_t>(m));
    }
    // Of the modules ready to run, the first in the file runs next, so that independent modules run in the
    // file's order.
    std::priority_queue<int32_t, std::vector<int32_t>, std::greater<>> ready;
    for (std::size_t m = 0; m < count; ++m)
        if (waiting[m] == 0) ready.push(static_cast<int32_t>(m));
    while (!ready.empty()) {
        const int32_t m = ready.top();
        ready.pop();
        bound_.runOrder.push_back(m);
        for (int32_t next : fed[m])
            if (--waiting[next] == 0) ready.push(next);
    }
    if (bound_.runOrder.size() < count) {
        std::string cycle;
        for (std::size_t m = 0; m < count; ++m)
            if (waiting[m] > 0) cycle += (cycle.empty() ? "\"" : ", \"") + bound_.modules[m].id + "\"";
        fail("connections", "the connections form a cycle through modules " + cycle, ErrorKind::PatchGraph);
    }
}

// Changes and resets the render never reaches are most likely a mistake (a clock in milliseconds, say): said,
// not refused.
void Binder::warnBeyondLength() {
    for (std::size_t i = 0; i < patch_.modules.size(); ++i) {
        const ModuleSpec& declared = patch_.modules[i];
        const int32_t first = indexOfId_.at(declared.id).front(); // the first voice stands for every voice
        const BoundModule& module = bound_.modules[first];
        if (!module.resets.empty() && module.resets.back() >= bound_.length)
            bound_.warnings.push_back(patch_.file + ": " + declared.where + ".reset: clock " + std::to_string(module.resets.back()) +
                                      " lies beyond the length (" + std::to_string(bound_.length) + " samples)");
        for (const PinSettingSpec& setting : declared.pins) {
            const BoundInput& input = inputOf(first, findPin(first, setting.pinName, setting.where));
            if (input.kind == InputKind::Static && input.changes.back().clock >= bound_.length)
                bound_.warnings.push_back(patch_.file + ": " + setting.where + ".at: clock " +
                                          std::to_string(input.changes.back().clock) + " lies beyond the length (" +
                                          std::to_string(bound_.length) + " samples)");
        }
    }
}

} // namespace detail

BoundPatch bindPatch(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides) {
    BoundPatch bound;
    detail::Binder(patch, bound).bind(locator, overrides);
    return bound;
}

} // namespace vx::host
