/*
 * Turns a parsed patch into typed, index-based state in a BoundPatch, in one pass driven by bind.
 * The length is settled first because reading a WAV file and the late-clock warnings depend on it;
 * modules come next, because settings, connections and outputs are resolved against their pins.
 * The steps share vectors that run parallel to bound_.modules, plus indexOfId_, which leads from
 * an id in the file to one module index or one per voice. Settings precede connections, so that an
 * input given both can be refused, and the run order is computed last from the recorded feeders.
 * Errors leave as HostError.
 */
#include "patch/patch_binding.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>
#include <variant>

#include "host_error.h"
#include "name_match.h"
#include "patch/patch_binder.h"
#include "files/wav_io.h"

namespace vx::host {
namespace detail {
namespace {

// Inherits every lambda passed in and merges their call operators into one overload set for
// std::visit. Where a plain lambda and a generic one match equally well, the plain one wins, so a
// generic case serves as the fallback.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>; // clang before 17 deduces no aggregate's arguments

} // namespace

// Meant to run once per Binder: the steps append to bound_ and to the parallel vectors and clear
// nothing beforehand.
void Binder::bind(const ModuleLocator& locator, const RenderOverrides& overrides) {
    bound_.sampleRate = overrides.sampleRate.value_or(patch_.sampleRate);
    bound_.blockSize = overrides.blockSize.value_or(patch_.blockSize);
    bound_.startClock = overrides.startClock.value_or(0);
    // The environment is consulted only when the caller gave no start clock. Text that is no
    // number reads as 0, and a negative number is raised to 0.
    if (!overrides.startClock)
        if (const char* start = std::getenv("VX_TEST_START_CLOCK")) bound_.startClock = std::max(0LL, std::atoll(start));
    int64_t samples = 0;
    // The first source present wins: an endless session, the caller's length, the patch's length
    // in samples, then its seconds. Seconds are converted at the bound rate, so a rate override
    // changes the sample count: 2 seconds give 88200 samples at 44100 but 96000 at 48000.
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
    // kEndless is far above INT32_MAX, so only the endless flag lets it through the upper limit.
    if (samples < 1 || (samples > INT32_MAX && !overrides.endless))
        fail(patch_.length ? "length" : "seconds", "the length comes to " + std::to_string(samples) +
                                                     " samples; it must be from 1 to 2147483647");
    bound_.length = samples;

    // Every module is added here, before anything is resolved. bound_.modules does not grow
    // afterwards in the steps below, so indices and references into it hold.
    loadModules(locator);
    for (std::size_t i = 0; i < patch_.modules.size(); ++i) {
        const std::vector<int32_t>& copies = indexOfId_.at(patch_.modules[i].id);
        for (const PinSettingSpec& setting : patch_.modules[i].pins) applySetting(copies.front(), setting);
        // Every voice's copy takes the first one's settings (a file is read once).
        for (std::size_t k = 1; k < copies.size(); ++k) {
            // This replaces the whole input vector, including kinds, changes and streams. It has
            // to happen before connections are made, or it would wipe the sources already recorded
            // in a copy. The copies come from the same declaration, so their input slots line up.
            bound_.modules[copies[k]].inputs = bound_.modules[copies.front()].inputs;
            // The flags must travel with the inputs; otherwise connectOne would accept a
            // connection into a later voice's pin that "pins" has already set.
            inputSet_[copies[k]] = inputSet_[copies.front()];
        }
    }
    // Runs after all settings, because connectOne refuses an input whose inputSet_ flag is up and
    // applySetting makes no opposite check.
    for (const ConnectionSpec& connection : patch_.connections) connect(connection);
    warnBeyondLength();
    for (const PinRef& ref : patch_.outputs) {
        // One reference makes one channel, whatever the number of voices: an output of a module
        // with 4 voices puts 4 entries in this channel, which are summed.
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

// Compares names exactly and returns the first match. Only on failure does it collect the pin
// names, to offer the nearest one in the message. It never returns without a pin, so callers need
// no check.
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

// Collects the voice module ids first, since the second loop needs them to decide how many copies
// to add. Copies of one module get neighbouring indices: with modules A, B, C and only B a voice
// module of 3 voices, A is 0, B is 1 to 3 and C is 4.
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
            // emplace reports false for an id already present, which is how a repeated entry is
            // caught.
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

// Creates one module or one voice's copy and appends one entry to each parallel vector. A new
// per-module vector must be extended here too, or its indices drift from bound_.modules.
void Binder::addModule(const ModuleSpec& declared, int voice, std::map<std::string, std::shared_ptr<ModuleLibrary>>& libraries) {
    BoundModule module;
    module.id = voice ? declared.id + "#" + std::to_string(voice) : declared.id;
    module.plugin = declared.plugin;
    module.resets = declared.resets;
    module.voice = voice;
    try {
        // Two caches work here: a plugin name is located once, and a library file is loaded once
        // even if several names lead to it. Each copy still gets an Instance of its own.
        auto located = locatedPaths_.find(declared.plugin);
        if (located == locatedPaths_.end())
            located = locatedPaths_.emplace(declared.plugin, locator_->locate(declared.plugin, patch_.baseFolder)).first;
        auto& library = libraries[located->second];
        if (!library) library = locator_->load(located->second);
        module.instance = std::make_unique<Instance>(library);
    } catch (const HostError& e) {
        // The kind is kept and the place in the patch file is put in front, since errors from
        // locating, loading or instantiating know nothing of the patch.
        throw HostError(e.kind(), patch_.file + ": " + declared.where + ".plugin: " + e.what());
    }
    // Maps pin index to input slot, as a module's inputs skip its output pins. For pins input,
    // output, input the slots are 0, -1, 1. The lookup subscripts by pin index, so it relies on
    // pins() listing pins in index order.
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
        // Every input starts with one change at clock 0 holding the pin's default, so an input
        // nobody mentions still has a value. The default is stored as it is, not passed through
        // voltsToSample as a setting is.
        input.changes.push_back(pin.isList() ? ValueChange{0, 0.0f, static_cast<int16_t>(pin.defaultValue)}
                                             : ValueChange{0, static_cast<float>(pin.defaultValue), 0});
        module.inputs.push_back(std::move(input));
    }
    // The size before the push_back below is the index this module is about to get, so this line
    // must stay ahead of it.
    indexOfId_[declared.id].push_back(static_cast<int32_t>(bound_.modules.size()));
    voiceOf_.push_back(voice);
    inputSet_.emplace_back(module.inputs.size(), 0);
    driver_.emplace_back(module.inputs.size(), nullptr);
    inputSlot_.push_back(std::move(slots));
    feeders_.emplace_back();
    bound_.modules.push_back(std::move(module));
}

// Reads the same kind of value in two ways, depending on the pin: a list pin takes an item's text
// or a whole number, a float pin only a number, in volts. The field of ValueChange that does not
// apply stays 0.
ValueChange Binder::staticValue(const PinInfo& pin, const SettingValue& value, const std::string& where, int32_t clock) const {
    // Both alternatives of the variant carry the text as written, which the error messages quote.
    const std::string& written = std::visit([](const auto& v) -> const std::string& { return v.written; }, value);
    const auto* number = std::get_if<SettingNumber>(&value);
    if (pin.isList()) {
        if (const auto* text = std::get_if<SettingText>(&value)) {
            const ListItem* item = pin.findItem(text->text);
            if (!item)
                fail(where, "unknown list item \"" + text->text + "\" of pin \"" + pin.name + "\"; valid items: " + pin.itemTexts(),
                     ErrorKind::PatchReference);
            return {clock, 0.0f, static_cast<int16_t>(item->value)};
        }
        // A whole number is taken as the list value itself, so 3 gives listValue 3 without a
        // lookup among the items. The range check comes first because the cast to int16_t would
        // otherwise change the value.
        if (number && number->whole && number->value >= INT16_MIN && number->value <= INT16_MAX)
            return {clock, 0.0f, static_cast<int16_t>(number->value)};
        fail(where, "expected an item of \"" + pin.name + "\" (" + pin.itemTexts() +
                        ") or a whole number from -32768 to 32767, found " + written);
    }
    if (!number) fail(where, "expected a number of volts, found " + written);
    // The converted value is checked as well as the number, because a finite double can be too
    // large for a float. 5 volts are stored as 0.5.
    if (!std::isfinite(number->value) || !std::isfinite(voltsToSample(number->value)))
        fail(where, "expected volts whose sample value (volts / 10) is a finite float, found " + written);
    return {clock, voltsToSample(number->value), 0};
}

// Keeps the order of the entries and neither sorts nor checks their clocks; warnBeyondLength
// relies on the last one being the latest.
std::vector<ValueChange> Binder::changesAt(const PinInfo& pin, const SettingAt& at) const {
    std::vector<ValueChange> changes;
    changes.reserve(at.entries.size());
    for (const SettingAt::Entry& entry : at.entries) changes.push_back(staticValue(pin, entry.value, entry.where, entry.clock));
    return changes;
}

void Binder::streamInto(BoundInput& input, const SettingSamples& setting) const {
    input.kind = InputKind::Samples;
    input.samples = setting.samples;
}

void Binder::streamInto(BoundInput& input, const SettingRamp& ramp) const {
    // Every sample lies between the two ends: finite floats at both ends (and a finite span) keep them all finite.
    if (!std::isfinite(voltsToSample(ramp.fromVolts)) || !std::isfinite(voltsToSample(ramp.toVolts)) ||
        !std::isfinite(ramp.toVolts - ramp.fromVolts))
        fail(ramp.where, "expected volts whose sample values (volts / 10) are finite floats");
    // The ends are stored in volts, unlike static values, which are already converted to sample
    // values.
    input.kind = InputKind::Ramp;
    input.rampFrom = ramp.fromVolts;
    input.rampTo = ramp.toVolts;
}

void Binder::streamInto(BoundInput& input, const SettingWav& wav) const {
    try {
        // Uses bound_.length, so bind must have settled the length before any setting is applied.
        input.samples = readWavChannel(wav.path.string(), wav.channel, bound_.length);
    } catch (const HostError& e) {
        throw HostError(e.kind(), patch_.file + ": " + wav.where + ": " + e.what());
    }
    input.kind = InputKind::Wav;
}

void Binder::applySetting(int32_t module, const PinSettingSpec& setting) {
    const PinInfo& pin = findPin(module, setting.pinName, setting.where);
    if (!pin.isInput()) fail(setting.where, "\"" + pin.name + "\" is an output pin; only inputs can be set", ErrorKind::PatchReference);
    BoundInput& input = inputOf(module, pin);
    // Recorded per input slot rather than pin index, and read later by connectOne.
    inputSet_[module][inputSlot_[module][pin.index]] = 1;
    // A value or a list of changes replaces the default set by addModule and leaves the kind
    // Static. The generic case takes the remaining setting types, and the stream's type selects
    // the streamInto overload, which sets the kind.
    std::visit(Overloaded{[&](const SettingValue& value) { input.changes = {staticValue(pin, value, setting.where, 0)}; },
                          [&](const SettingAt& at) { input.changes = changesAt(pin, at); },
                          [&](const auto& stream) {
                              if (pin.isList()) fail(setting.where, "a list pin takes an item, a number or {\"at\": ...}");
                              streamInto(input, stream);
                          }},
               setting.value);
}

// Inside a voice a connection stays in the voice; from a voice into a shared module it comes from every voice
// (and the sources are summed); from a shared module into a voice it feeds every voice.
void Binder::connect(const ConnectionSpec& connection) {
    const std::vector<int32_t>& from = modulesOf(connection.from);
    const std::vector<int32_t>& to = modulesOf(connection.to);
    // Both sides are voice modules, and these all have the same number of copies, so index k is
    // the same voice on each side. With a single voice the loops below make the same one
    // connection.
    if (from.size() > 1 && to.size() > 1) {
        for (std::size_t k = 0; k < from.size(); ++k) connectOne(connection, from[k], to[k]);
        return;
    }
    for (int32_t f : from)
        for (int32_t t : to) connectOne(connection, f, t);
}

// Checks one concrete pair of modules and records it twice: in the input's sources for the signal,
// and in feeders_ for the run order. Several different outputs may feed one input; only the same
// output twice is refused.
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

// Topological sort: a module becomes ready once every module feeding it has been placed.
void Binder::sortModules() {
    const std::size_t count = bound_.modules.size();
    std::vector<int32_t> waiting(count, 0);
    std::vector<std::vector<int32_t>> fed(count);
    for (std::size_t m = 0; m < count; ++m) {
        // Several connections between the same two modules count as one dependency. The count in
        // waiting and the entries in fed must come from the same reduced list, or a count would
        // never come down to exactly zero.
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
    // A module on a cycle waits for itself, directly or through others, so its count never reaches
    // zero and the run order stays short. A module connected to itself is caught in the same way.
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
        // Resets ascend, so looking at the last one is enough, and a module gets at most one
        // warning for them. Samples are numbered from 0: with a length of 1000 the last clock
        // reached is 999, and 1000 already warns.
        if (!module.resets.empty() && module.resets.back() >= bound_.length)
            bound_.warnings.push_back(patch_.file + ": " + declared.where + ".reset: clock " + std::to_string(module.resets.back()) +
                                      " lies beyond the length (" + std::to_string(bound_.length) + " samples)");
        for (const PinSettingSpec& setting : declared.pins) {
            const BoundInput& input = inputOf(first, findPin(first, setting.pinName, setting.where));
            // Streams carry no change clocks of their own and are skipped. A plain value sits at
            // clock 0, which is below any accepted length, so only "at" settings can warn.
            if (input.kind == InputKind::Static && input.changes.back().clock >= bound_.length)
                bound_.warnings.push_back(patch_.file + ": " + setting.where + ".at: clock " +
                                          std::to_string(input.changes.back().clock) + " lies beyond the length (" +
                                          std::to_string(bound_.length) + " samples)");
        }
    }
}

} // namespace detail

// The Binder is a temporary that holds references to patch and bound and is gone before bound is
// returned. If binding throws, the partly filled bound is destroyed and the caller receives
// nothing.
BoundPatch bindPatch(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides) {
    BoundPatch bound;
    detail::Binder(patch, bound).bind(locator, overrides);
    return bound;
}

} // namespace vx::host
