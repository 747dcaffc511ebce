/*
 * Turns a parsed patch into a graph of module instances and renders it block by block. The
 * constructor does all the building: it loads the modules, applies pin settings, links outputs to
 * inputs, sorts the modules so that feeders come first, and opens them. renderBlock then runs the
 * nodes in that order; each has its input buffers filled, its notifications collected and sorted,
 * and its instance processed in the stretches between them. State reports raised by a node are
 * queued on the inputs it feeds, which read them when their own node runs. Mistakes in the patch
 * are thrown as HostError.
 */
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "host_error.h"
#include "instance.h"
#include "wav_io.h"

namespace vx::host {

using nlohmann::json;

namespace {

enum class InputKind { Static, Samples, Ramp, Wav, Connected };

// One output feeding a connected input. An input may have several sources; it then receives their
// sum.
struct Source {
    int32_t node;
    int32_t output; // output slot in that node
};

// An output-state report of one of an input's sources, waiting for the input's module to run.
struct Report {
    int32_t clock;
    int32_t source; // index into Input::sources
    int32_t state;
};

// One entry of Node::pending, which is rebuilt for each block. seq counts up in the order of
// creation and settles the order of entries with the same clock and pin.
struct Notification {
    int32_t clock;
    int32_t pin; // -1: a reset request, delivered before the notifications of its clock
    int32_t seq;
    int32_t state;
    int32_t input;    // input slot
    double listValue; // the list value of an "at" change (VX_PIN_CHANGED on a list pin)
};

// All state of one input pin. The kind decides which fields count: "at" for Static, data for
// Samples and Wav, the ramp ends for Ramp, and sources, sourceStreaming and reports for Connected.
// List pins stay Static, because applySetting and connect refuse them the other kinds.
struct Input {
    int32_t pin = 0;
    bool isList = false;
    InputKind kind = InputKind::Static;
    bool set = false; // given a setting in the patch
    // Static values: (clock, value) with the first clock 0; sample values for float pins, item values for lists.
    std::vector<std::pair<int32_t, double>> at;
    // Starts at 1 because entry 0 is covered by the first notification at clock 0. It moves on
    // separately from fillIndex, as filling and notifying are separate passes.
    std::size_t nextNotify = 1; // next "at" entry to notify
    std::size_t fillIndex = 0;  // "at" entry in force at the start of the block being filled
    bool uniformBuffer = false; // the whole buffer holds the value of at[fillIndex] (a static value: no refill)
    std::vector<float> data;    // Samples, Wav
    double rampFrom = 0.0, rampTo = 0.0;
    std::vector<Source> sources;
    // Parallel to sources: 1 once that source has reported streaming, 0 after a static report. A
    // source that has reported nothing counts as static.
    std::vector<char> sourceStreaming;
    std::vector<Report> reports; // ordered by clock, then arrival
    std::vector<float> buffer;

    bool anyStreaming() const {
        for (char streams : sourceStreaming)
            if (streams) return true;
        return false;
    }
};

// The link of a Source seen from the output's side. source tells the receiving input which of its
// sourceStreaming flags a report concerns.
struct Target {
    int32_t node;
    int32_t input;  // input slot
    int32_t source; // index in that input's sources
};

struct Output {
    int32_t pin = 0;
    std::vector<float> buffer;
    std::vector<Target> targets;
};

// Buffers one block long, allocated one after another, would start a multiple of 4 KiB apart for the usual block
// sizes; a routine storing to one while loading from another then stalls on every sample (the processor takes
// the two addresses for the same). A few floats more per buffer, different for each pin, keep them apart.
std::size_t staggeredSize(int32_t block, int32_t pin) {
    // Pin 0 gets 16 extra floats, pin 7 gets 128, and pin 8 starts again at 16. With a block of
    // 1024, pin 2 gets 1024 + 48 = 1072. The engine itself uses only the first block's worth.
    return static_cast<std::size_t>(block) + 16 * static_cast<std::size_t>(1 + pin % 8);
}

// Counts the insertions, deletions and replacements that turn a into b, ignoring case, and keeps
// just one row of the usual table. "Out" against "oyt" gives 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value for column j - 1, which the inner loop has already
        // overwritten in row when it needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

} // namespace

// The engine's whole state. Nodes refer to one another by index into nodes, so that vector must
// keep its order once connections are made. patch and trace are borrowed: patch is read only while
// building, trace also during rendering, and a null trace means no tracing.
struct Engine::Impl {
    // One module of the patch, and the receiver of its instance's events. The instance is given
    // the node's raw address, so nodes are held by unique_ptr and stay in place when the vector
    // grows.
    struct Node : InstanceEvents {
        Impl* engine = nullptr;
        std::string id;
        // The id and the pin names (pinJson) are turned into JSON text once, at load, so that
        // trace calls during rendering need no conversion.
        std::string idJson;
        std::string plugin;
        std::unique_ptr<Instance> instance;
        std::vector<Input> inputs;
        std::vector<Output> outputs;
        std::vector<int32_t> slotOfPin; // input or output slot of each pin
        std::vector<std::string> pinJson;
        std::vector<Notification> pending;
        // One entry for each incoming connection, so a node can appear more than once; sortModules
        // drops the repeats in a copy.
        std::vector<int32_t> feeders;
        // Read once from front to back through nextReset. An entry is reached only after those
        // before it, so the clocks must ascend for each reset to come at its own clock.
        std::vector<int32_t> resets;
        std::size_t nextReset = 0;
        int32_t clock = 0; // clock of the call or notification in progress

        // Copies a report into the queue of every input fed by this output. The receiving node
        // comes later in the running order, so it sees the report in the same block; a report
        // dated at or past the block's end stays queued for a later one.
        void outputStateChanged(int32_t pinIndex, int32_t reportClock, int32_t state) override {
            if (engine->trace) engine->trace->outputState(reportClock, idJson, pinJson[pinIndex], state);
            for (const Target& target : outputs[slotOfPin[pinIndex]].targets) {
                std::vector<Report>& reports = engine->nodes[target.node]->inputs[target.input].reports;
                // upper_bound goes past reports with an equal clock, so those keep their order of
                // arrival: with clocks 10, 20, 20 queued, a new 20 goes to the end. The last state
                // reported for a clock is therefore applied last.
                auto after = std::upper_bound(reports.begin(), reports.end(), reportClock,
                                              [](int32_t c, const Report& r) { return c < r.clock; });
                reports.insert(after, Report{reportClock, target.source, state});
            }
        }
        // Only writes the trace. Whether the module is skipped is decided in runNode, which asks
        // the instance itself.
        void sleepRequested() override {
            if (engine->trace) engine->trace->sleep(clock, idJson);
        }
        void sharedTableRequested(const std::string& name, int32_t floats, bool fill) override {
            if (engine->trace) engine->trace->sharedTable(clock, idJson, name, floats, fill);
        }
    };

    const PatchSpec* patch = nullptr;
    double rate = 44100.0;
    int32_t block = 1024;
    int32_t length = 0;
    int32_t rendered = 0; // the clock of the next block
    TraceWriter* trace = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<int32_t> order;
    // In the order of the patch's outputs, which is the channel order the sink receives.
    // channelPointers runs parallel to it.
    std::vector<std::pair<int32_t, int32_t>> channels; // (node, output slot)
    std::vector<const float*> channelPointers;

    // Puts the patch file and the place within it in front of the message, so patch must be set
    // before anything can fail.
    [[noreturn]] void fail(const std::string& where, const std::string& what,
                           ErrorKind kind = ErrorKind::PatchContent) const {
        throw HostError(kind, patch->file + ": " + where + ": " + what);
    }

    // Returns a valid index or throws, so callers use the result unchecked.
    int32_t nodeIndex(const PinRef& ref) const {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i]->id == ref.moduleId) return static_cast<int32_t>(i);
        fail(ref.where, "unknown module id \"" + ref.moduleId + "\" in \"" + ref.text() + "\"", ErrorKind::PatchReference);
    }

    // Looks for an exact name, case included. If there is none it throws, and the rest of the
    // method only works out which pin to suggest in the message.
    const PinInfo& findPin(const Node& node, const std::string& name, const std::string& where) const {
        const auto& pins = node.instance->pins();
        for (const PinInfo& pin : pins)
            if (pin.name == name) return pin;
        std::string nearest;
        std::size_t best = std::numeric_limits<std::size_t>::max();
        auto lower = [](std::string text) {
            for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return text;
        };
        for (const PinInfo& pin : pins) {
            // A name the user typed a part of is the likeliest meaning; otherwise the closest spelling.
            const bool contains = lower(pin.name).find(lower(name)) != std::string::npos;
            // The lowest score wins, and the earlier pin on a tie. "mode" scores 0 for "Mix Mode",
            // which contains it; "Signal_C" scores 2 for both "Signal_A" and "Signal_B", so the
            // first of them is suggested.
            const std::size_t d = contains ? 0 : editDistance(name, pin.name) + 1;
            if (d < best) best = d, nearest = pin.name;
        }
        fail(where, "unknown pin \"" + name + "\" of module \"" + node.id + "\" (" + node.plugin + ")" +
                        (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?"),
             ErrorKind::PatchReference);
    }

    void build(const PatchSpec& patchFile, const ModuleLocator& locator, const RenderOverrides& overrides);
    void loadModules(const PatchSpec& patchFile, const ModuleLocator& locator);
    void applySetting(Node& node, const PinSettingSpec& setting);
    double staticValue(const PinInfo& pin, const json& value, const std::string& where) const;
    void connect(const ConnectionSpec& connection);
    void sortModules();
    void openModules();
    void fillInputs(Node& node, int32_t begin, int32_t count);
    void collectNotifications(Node& node, int32_t begin, int32_t end);
    void deliver(Node& node, const Notification& note, int32_t begin);
    void runNode(Node& node, int32_t begin, int32_t end);
};

// The order of the steps matters. Settings and connections need the nodes and their pin slots,
// connect must see which inputs are already set, sorting needs the feeders that connect records,
// and opening follows the sorted order.
void Engine::Impl::build(const PatchSpec& patchFile, const ModuleLocator& locator, const RenderOverrides& overrides) {
    patch = &patchFile;
    rate = overrides.sampleRate.value_or(patchFile.sampleRate);
    block = overrides.blockSize.value_or(patchFile.blockSize);
    int64_t samples = 0;
    // A length override comes first, then the patch's length in samples, then its seconds, which
    // must hold a value when neither of the others does. Seconds follow an overridden rate: 3
    // seconds at 48000 give 144000 samples, while a length in samples stays as it is.
    if (overrides.length)
        samples = *overrides.length;
    else if (patchFile.length)
        samples = *patchFile.length;
    else
        samples = std::llround(*patchFile.seconds * rate);
    // Checked while still in 64 bits, so a length too large for int32_t is reported here and not
    // changed by the cast below. Zero is refused too, as a ramp divides by the length.
    if (samples < 1 || samples > INT32_MAX)
        fail(patchFile.length ? "length" : "seconds", "the length comes to " + std::to_string(samples) +
                                                     " samples; it must be from 1 to 2147483647");
    length = static_cast<int32_t>(samples);

    loadModules(patchFile, locator);
    // loadModules adds one node per module in the same order, so the index of a module is also the
    // index of its node.
    for (std::size_t i = 0; i < patchFile.modules.size(); ++i)
        for (const PinSettingSpec& setting : patchFile.modules[i].pins) applySetting(*nodes[i], setting);
    for (const ConnectionSpec& connection : patchFile.connections) connect(connection);
    for (const PinRef& ref : patchFile.outputs) {
        const int32_t n = nodeIndex(ref);
        const PinInfo& pin = findPin(*nodes[n], ref.pinName, ref.where);
        if (pin.isInput()) fail(ref.where, "\"" + ref.text() + "\" is an input pin; outputs must be output pins", ErrorKind::PatchReference);
        channels.emplace_back(n, nodes[n]->slotOfPin[pin.index]);
    }
    channelPointers.resize(channels.size());
    sortModules();
    openModules();
}

// Creates the nodes with their instances, pin slots and buffers. Libraries are kept by located
// path, so modules whose plugin is found at the same path share one loaded library.
void Engine::Impl::loadModules(const PatchSpec& patchFile, const ModuleLocator& locator) {
    std::map<std::string, std::shared_ptr<ModuleLibrary>> libraries;
    for (const ModuleSpec& module : patchFile.modules) {
        auto node = std::make_unique<Node>();
        node->engine = this;
        node->id = module.id;
        node->idJson = TraceWriter::jsonString(module.id);
        node->plugin = module.plugin;
        node->resets = module.resets;
        // Errors from locating, loading or creating do not say which module of the patch asked for
        // it, so they are thrown again with that place added and their kind kept.
        try {
            const std::string path = locator.locate(module.plugin, patchFile.baseFolder);
            auto& library = libraries[path];
            if (!library) library = ModuleLibrary::load(path);
            node->instance = std::make_unique<Instance>(library, node.get());
        } catch (const HostError& e) {
            throw HostError(e.kind(), patchFile.file + ": " + module.where + ".plugin: " + e.what());
        }
        Instance& instance = *node->instance;
        instance.setSampleRate(static_cast<float>(rate));
        instance.setBlockSize(block);
        // slotOfPin and pinJson grow by one per pin here but are later indexed by pin.index, so
        // pins() must list the pins in index order, starting at 0.
        for (const PinInfo& pin : instance.pins()) {
            node->pinJson.push_back(TraceWriter::jsonString(pin.name));
            if (pin.isInput()) {
                node->slotOfPin.push_back(static_cast<int32_t>(node->inputs.size()));
                Input input;
                input.pin = pin.index;
                input.isList = pin.isList();
                // The default stands as the entry for clock 0 until a setting replaces it. This
                // way "at" has a first entry for every input, and an input left out of the patch
                // works like one set to a constant.
                input.at.emplace_back(0, pin.defaultValue);
                if (!pin.isList()) input.buffer.assign(staggeredSize(block, pin.index), 0.0f);
                node->inputs.push_back(std::move(input));
            } else {
                node->slotOfPin.push_back(static_cast<int32_t>(node->outputs.size()));
                Output output;
                output.pin = pin.index;
                output.buffer.assign(staggeredSize(block, pin.index), 0.0f);
                node->outputs.push_back(std::move(output));
            }
        }
        // The instance receives raw addresses, once. These buffers must not be resized or replaced
        // afterwards; each block is written into the same storage.
        for (Input& input : node->inputs)
            if (!input.isList) instance.bindBuffer(input.pin, input.buffer.data());
        for (Output& output : node->outputs) instance.bindBuffer(output.pin, output.buffer.data());
        // Room for the usual number of notifications, so that rendering seldom has to allocate;
        // the vector still grows if a block has more.
        node->pending.reserve(64);
        nodes.push_back(std::move(node));
    }
}

// Converts one patch value into the number stored in "at": an item value for a list pin, otherwise
// volts turned into a sample value.
double Engine::Impl::staticValue(const PinInfo& pin, const json& value, const std::string& where) const {
    if (pin.isList()) {
        if (value.is_string()) {
            const ListItem* item = pin.findItem(value.get<std::string>());
            if (!item)
                fail(where, "unknown list item \"" + value.get<std::string>() + "\" of pin \"" + pin.name +
                                "\"; valid items: " + pin.itemTexts(),
                     ErrorKind::PatchReference);
            return item->value;
        }
        // The limits are those of int16_t, the type the value is cast to before it is written to
        // the module. The number need not belong to a listed item. A number written as 3.0 is not
        // an integer to the JSON library and is refused.
        if (value.is_number_integer() && value.get<int64_t>() >= INT16_MIN && value.get<int64_t>() <= INT16_MAX)
            return static_cast<double>(value.get<int64_t>());
        fail(where, "expected an item of \"" + pin.name + "\" (" + pin.itemTexts() +
                        ") or a whole number from -32768 to 32767, found " + value.dump());
    }
    if (!value.is_number()) fail(where, "expected a number of volts, found " + value.dump());
    const double volts = value.get<double>();
    if (!std::isfinite(volts)) fail(where, "expected a finite number of volts");
    return voltsToSample(volts);
}

// A plain value becomes a single entry at clock 0. An object chooses the input's kind by the key
// it contains, and any other key is an error.
void Engine::Impl::applySetting(Node& node, const PinSettingSpec& setting) {
    const PinInfo& pin = findPin(node, setting.pinName, setting.where);
    if (!pin.isInput()) fail(setting.where, "\"" + pin.name + "\" is an output pin; only inputs can be set", ErrorKind::PatchReference);
    Input& input = node.inputs[node.slotOfPin[pin.index]];
    input.set = true;
    const json& value = setting.value;
    if (!value.is_object()) {
        input.at = {{0, staticValue(pin, value, setting.where)}};
        return;
    }
    std::vector<std::string> keys;
    // Keys that start with an underscore are left out of the checks, so {"_note": "x", "ramp": [0,
    // 5]} is a valid ramp.
    for (const auto& [key, v] : value.items())
        if (key.empty() || key[0] != '_') keys.push_back(key);
    // Refuses keys that do not belong to the chosen form. An object with both "at" and "ramp" is
    // taken as "at" and then fails on "ramp".
    auto only = [&](std::initializer_list<const char*> allowed) {
        for (const std::string& key : keys) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || key == a;
            if (!ok) fail(setting.where, "unexpected key \"" + key + "\" in this pin setting");
        }
    };
    const std::string kind = keys.empty() ? std::string() : keys.front();
    // Comes before the test for list pins, because this is the one object form they accept. The
    // kind stays Static.
    if (value.contains("at")) {
        only({"at"});
        const json& entries = value["at"];
        const std::string where = setting.where + ".at";
        if (!entries.is_array() || entries.empty()) fail(where, "expected a non-empty array of [CLOCK, VALUE] pairs");
        input.at.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string place = where + "[" + std::to_string(i) + "]";
            const json& entry = entries[i];
            if (!entry.is_array() || entry.size() != 2) fail(place, "expected a pair [CLOCK, VALUE]");
            if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
                fail(place, "expected a whole-number sample clock, found " + entry[0].dump());
            const auto clock = static_cast<int32_t>(entry[0].get<int64_t>());
            // fillInputs and collectNotifications walk the entries forward without searching. They
            // rely on a value being in force from clock 0 and on each later entry having a greater
            // clock.
            if (i == 0 && clock != 0) fail(place, "the first clock must be 0");
            if (i > 0 && clock <= input.at.back().first) fail(place, "clocks must be strictly ascending");
            input.at.emplace_back(clock, staticValue(pin, entry[1], place));
        }
        return;
    }
    // The remaining forms write to a sample buffer, and list pins have none.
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
            // Taken as sample values as they stand, with no conversion from volts, unlike "at" and
            // "ramp".
            input.data.push_back(static_cast<float>(samples[i].get<double>()));
        }
    } else if (value.contains("ramp")) {
        only({"ramp"});
        const json& ramp = value["ramp"];
        if (!ramp.is_array() || ramp.size() != 2 || !ramp[0].is_number() || !ramp[1].is_number())
            fail(setting.where + ".ramp", "expected [FROM_VOLTS, TO_VOLTS]");
        input.kind = InputKind::Ramp;
        // Both ends are kept in volts; fillInputs converts each sample after interpolating.
        input.rampFrom = ramp[0].get<double>();
        input.rampTo = ramp[1].get<double>();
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
        // Relative names start from the patch's folder, not from the process's working directory.
        if (path.is_relative()) path = patch->baseFolder / path;
        try {
            input.data = readWavChannel(path.string(), channel);
        } catch (const HostError& e) {
            throw HostError(e.kind(), patch->file + ": " + setting.where + ".wav: " + e.what());
        }
        input.kind = InputKind::Wav;
    } else {
        fail(setting.where, kind.empty() ? "empty pin setting" : "unknown pin setting \"" + kind +
                                                                      "\" (expected \"at\", \"samples\", \"ramp\" or \"wav\")");
    }
}

// Links an output to an input and records it on both sides: the input needs its sources for the
// signal, the output its targets for state reports. The checks come first, so a refused connection
// leaves no half-made link.
void Engine::Impl::connect(const ConnectionSpec& connection) {
    const int32_t fromNode = nodeIndex(connection.from);
    const int32_t toNode = nodeIndex(connection.to);
    const PinInfo& from = findPin(*nodes[fromNode], connection.from.pinName, connection.from.where);
    const PinInfo& to = findPin(*nodes[toNode], connection.to.pinName, connection.to.where);
    if (from.isInput())
        fail(connection.from.where, "\"" + connection.from.text() + "\" is an input pin; connections start at outputs", ErrorKind::PatchReference);
    if (!to.isInput())
        fail(connection.to.where, "\"" + connection.to.text() + "\" is an output pin; connections end at inputs", ErrorKind::PatchReference);
    if (to.isList()) fail(connection.to.where, "\"" + connection.to.text() + "\" is a list pin and cannot be connected", ErrorKind::PatchGraph);
    Input& input = nodes[toNode]->inputs[nodes[toNode]->slotOfPin[to.index]];
    if (input.set)
        fail(connection.to.where, "\"" + connection.to.text() + "\" is both set in \"pins\" and connected", ErrorKind::PatchGraph);
    const int32_t output = nodes[fromNode]->slotOfPin[from.index];
    // The sources are summed, so a repeated connection would count the same signal twice.
    for (const Source& source : input.sources)
        if (source.node == fromNode && source.output == output)
            fail(connection.to.where, "\"" + connection.from.text() + "\" is connected to \"" + connection.to.text() +
                                          "\" twice", ErrorKind::PatchGraph);
    input.kind = InputKind::Connected;
    // sources and sourceStreaming must grow together, and the target below stores the index of the
    // entry just added.
    input.sources.push_back({fromNode, output});
    input.sourceStreaming.push_back(0);
    input.reports.reserve(64);
    nodes[fromNode]->outputs[output].targets.push_back(
        {toNode, nodes[toNode]->slotOfPin[to.index], static_cast<int32_t>(input.sources.size() - 1)});
    nodes[toNode]->feeders.push_back(fromNode);
}

// Orders the nodes so that each runs after all that feed it. waiting[n] counts the distinct
// feeders of n not yet placed; 0 means ready and -1 means placed. If node 1 feeds node 0, waiting
// starts as {1, 0}, node 1 is placed, node 0 drops to 0, and the order is {1, 0}.
void Engine::Impl::sortModules() {
    const std::size_t count = nodes.size();
    std::vector<int32_t> waiting(count, 0);
    std::vector<std::vector<int32_t>> fed(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Several connections between the same two modules count as one feeder here and give one
        // entry in fed, so the counts come out at exactly 0.
        std::vector<int32_t> feeders = nodes[n]->feeders;
        std::sort(feeders.begin(), feeders.end());
        feeders.erase(std::unique(feeders.begin(), feeders.end()), feeders.end());
        waiting[n] = static_cast<int32_t>(feeders.size());
        for (int32_t f : feeders) fed[f].push_back(static_cast<int32_t>(n));
    }
    // Ready modules run in patch order, so that the order of independent modules is the file's.
    for (std::size_t done = 0; done < count;) {
        bool progressed = false;
        for (std::size_t n = 0; n < count; ++n) {
            if (waiting[n] != 0) continue;
            waiting[n] = -1;
            order.push_back(static_cast<int32_t>(n));
            for (int32_t next : fed[n]) --waiting[next];
            ++done;
            progressed = true;
            // Starts the search again from the first module, since placing one may have freed an
            // earlier one. With modules a, b, c and b feeding a, the order is b, a, c.
            break;
        }
        // Nothing is ready, so the rest wait on one another. The message names every module still
        // waiting, including any that merely follow the cycle. A module connected to itself ends
        // up here too.
        if (!progressed) {
            std::string cycle;
            for (std::size_t n = 0; n < count; ++n)
                if (waiting[n] > 0) cycle += (cycle.empty() ? "\"" : ", \"") + nodes[n]->id + "\"";
            fail("connections", "the connections form a cycle through modules " + cycle, ErrorKind::PatchGraph);
        }
    }
}

// Opens the modules in running order. Reports made during open are queued on the receiving inputs
// and read in the first block.
void Engine::Impl::openModules() {
    for (int32_t n : order) {
        Node& node = *nodes[n];
        node.clock = 0;
        node.instance->open();
        // Written after open, so the patch's value stands even if the module sets the field itself
        // while opening.
        for (Input& input : node.inputs)
            if (input.isList) node.instance->setListValue(input.pin, static_cast<int16_t>(input.at.front().second));
    }
}

// Writes the block's samples to the front of each input buffer, so index 0 is clock begin.
// Connected inputs read the output buffers of their feeders, which must already have run for this
// block.
void Engine::Impl::fillInputs(Node& node, int32_t begin, int32_t count) {
    const int32_t end = begin + count;
    for (Input& input : node.inputs) {
        float* buffer = input.buffer.data();
        switch (input.kind) {
        case InputKind::Static: {
            if (input.isList) break;
            bool refill = !input.uniformBuffer || count != block;
            // Moves to the entry in force at the start of the block. If it moved, the buffer still
            // holds an older value and must be refilled.
            while (input.fillIndex + 1 < input.at.size() && input.at[input.fillIndex + 1].first <= begin) {
                ++input.fillIndex;
                refill = true;
            }
            const bool changes = input.fillIndex + 1 < input.at.size() && input.at[input.fillIndex + 1].first < end;
            // A value that neither changes in this block nor changed since the buffer was filled needs no refill.
            if (!refill && !changes) break;
            int32_t position = begin;
            // Fills one stretch per value. With entries at clocks 0 and 100 and a first block of
            // 512, samples 0 to 99 get the first value and 100 to 511 the second. The second block
            // is refilled entirely with the second value, and from the third on the buffer is left
            // alone.
            while (position < end) {
                while (input.fillIndex + 1 < input.at.size() && input.at[input.fillIndex + 1].first <= position)
                    ++input.fillIndex;
                const int32_t next = input.fillIndex + 1 < input.at.size() ? input.at[input.fillIndex + 1].first : end;
                const int32_t stop = std::min(next, end);
                std::fill(buffer + (position - begin), buffer + (stop - begin),
                          static_cast<float>(input.at[input.fillIndex].second));
                position = stop;
            }
            input.uniformBuffer = !changes && count == block;
            break;
        }
        case InputKind::Samples:
        case InputKind::Wav: {
            // The listed samples, then (past their end) the last one for a list, silence for a file.
            const auto size = static_cast<int64_t>(input.data.size());
            // The number of samples still available for this block. With 1000 samples, begin 512
            // and count 512, 488 are copied and 24 filled; from begin 1024 on the clamp gives 0,
            // and the min below keeps the start pointer within the data.
            const int32_t listed = static_cast<int32_t>(std::clamp<int64_t>(size - begin, 0, count));
            std::copy_n(input.data.data() + std::min<int64_t>(begin, size), listed, buffer);
            const float after = input.kind == InputKind::Wav || size == 0 ? 0.0f : input.data.back();
            std::fill(buffer + listed, buffer + count, after);
            break;
        }
        case InputKind::Ramp: {
            const double span = input.rampTo - input.rampFrom;
            // Computed from the absolute clock, so the ramp does not depend on the block size.
            // From -5 to 5 volts it starts at -0.5 and passes 0 halfway; the end value belongs to
            // clock length, so the last sample falls just short of it.
            for (int32_t i = 0; i < count; ++i)
                buffer[i] = static_cast<float>((input.rampFrom + span * static_cast<double>(begin + i) / length) / 10.0);
            break;
        }
        case InputKind::Connected: {
            // connect adds a source whenever it sets this kind, so the first one exists. It is
            // copied over the old content and the others are added, without any limit on the sum.
            const Source& first = input.sources.front();
            std::copy_n(nodes[first.node]->outputs[first.output].buffer.data(), count, buffer);
            for (std::size_t s = 1; s < input.sources.size(); ++s) {
                const float* from = nodes[input.sources[s].node]->outputs[input.sources[s].output].buffer.data();
                for (int32_t i = 0; i < count; ++i) buffer[i] += from[i];
            }
            break;
        }
        }
    }
}

// Rebuilds the list of what the node must be told in this block, in order of delivery. Positions
// in the settings, queued reports and resets carry over between blocks, so each is handled once.
void Engine::Impl::collectNotifications(Node& node, int32_t begin, int32_t end) {
    node.pending.clear();
    int32_t seq = 0;
    auto add = [&](int32_t clock, const Input& input, int32_t slot, int32_t state, double listValue) {
        node.pending.push_back({clock, input.pin, seq++, state, slot, listValue});
    };
    for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
        Input& input = node.inputs[slot];
        const auto s = static_cast<int32_t>(slot);
        // Counts the reports used by both loops below, which are then erased together.
        std::size_t consumed = 0;
        // In the first block every input gets one notification at clock 0 that gives its starting
        // state, even if nothing was set or connected.
        if (begin == 0) {
            int32_t state = VX_PIN_STATIC;
            if (input.kind == InputKind::Samples || input.kind == InputKind::Ramp || input.kind == InputKind::Wav) {
                state = VX_PIN_STREAMING;
            } else if (input.kind == InputKind::Connected) {
                // Reports at clock 0 come before this first notification: they only decide its state.
                for (; consumed < input.reports.size() && input.reports[consumed].clock <= 0; ++consumed)
                    input.sourceStreaming[input.reports[consumed].source] =
                        input.reports[consumed].state == VX_OUTPUT_STREAMING;
                state = input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_STATIC;
            }
            add(0, input, s, state, 0.0);
        }
        if (input.kind == InputKind::Static) {
            for (; input.nextNotify < input.at.size() && input.at[input.nextNotify].first < end; ++input.nextNotify)
                add(input.at[input.nextNotify].first, input, s, VX_PIN_CHANGED, input.at[input.nextNotify].second);
        } else if (input.kind == InputKind::Connected) {
            for (; consumed < input.reports.size() && input.reports[consumed].clock < end; ++consumed) {
                const Report& report = input.reports[consumed];
                // A report dated before this block is moved to its start; otherwise deliver would
                // compute a negative offset into the buffer.
                const int32_t clock = std::max(report.clock, begin);
                // The input streams as long as one of its sources does. If A and B both stream and
                // A turns static, the input is still reported as streaming; when B follows, it is
                // reported as changed.
                if (report.state == VX_OUTPUT_STATIC) {
                    input.sourceStreaming[report.source] = 0;
                    add(clock, input, s, input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_CHANGED, 0.0);
                } else {
                    // Only the first source to start streaming is announced. The test must come
                    // before the flag is set, or it would find this source itself.
                    if (!input.anyStreaming()) add(clock, input, s, VX_PIN_STREAMING, 0.0);
                    input.sourceStreaming[report.source] = 1;
                }
            }
            input.reports.erase(input.reports.begin(), input.reports.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
    }
    // A reset has no input slot, and its pin of -1 sorts it ahead of the pin notifications of its
    // clock.
    for (; node.nextReset < node.resets.size() && node.resets[node.nextReset] < end; ++node.nextReset)
        node.pending.push_back({std::max(node.resets[node.nextReset], begin), -1, seq++, 0, -1, 0.0});
    // seq is unique within the block, so no two entries compare equal and the order is fixed
    // although std::sort is not stable.
    std::sort(node.pending.begin(), node.pending.end(), [](const Notification& a, const Notification& b) {
        if (a.clock != b.clock) return a.clock < b.clock;
        if (a.pin != b.pin) return a.pin < b.pin;
        return a.seq < b.seq;
    });
}

// Passes one notification to the instance. Its clock lies within the block, as
// collectNotifications ensures, so the offset is a valid buffer index.
void Engine::Impl::deliver(Node& node, const Notification& note, int32_t begin) {
    Instance& instance = *node.instance;
    if (note.pin < 0) {
        // A reset clears the module's running state; it is no pin change and wakes nothing.
        if (trace) trace->reset(note.clock, node.idJson);
        instance.reset(1);
        return;
    }
    const Input& input = node.inputs[note.input];
    // A list's "at" change writes its field first; its first notification finds the value written after open.
    if (input.isList && note.state == VX_PIN_CHANGED) instance.setListValue(note.pin, static_cast<int16_t>(note.listValue));
    // Wakes the module before notifying it, so a sleep request made during the notification is not
    // cancelled here.
    instance.clearSleep();
    // Trace lines for events raised during the call take their time from this field.
    node.clock = note.clock;
    const int32_t offset = note.clock - begin;
    if (trace) {
        const PinInfo& pin = instance.pins()[note.pin];
        // Reads the list value back from the module's own field, so the trace shows what the
        // module will find there.
        const double value = input.isList ? static_cast<double>(*static_cast<const int16_t*>(pin.variableAddress))
                                          : static_cast<double>(input.buffer[offset]);
        trace->notify(note.clock, node.idJson, node.pinJson[note.pin], note.pin, note.state, value, input.isList);
    }
    instance.notify(note.pin, note.state, note.clock, offset);
}

// Runs one node for a block, split at its notifications. For clocks 512 to 1024 with notifications
// at 512 and 700, the first is delivered before any processing, then 188 samples run from offset
// 0, the second is delivered, and 324 samples run from offset 188.
void Engine::Impl::runNode(Node& node, int32_t begin, int32_t end) {
    fillInputs(node, begin, end - begin);
    collectNotifications(node, begin, end);
    Instance& instance = *node.instance;
    auto call = [&](int32_t from, int32_t to) {
        // Checked for each stretch, because a notification in between can wake the module or put
        // it to sleep. A skipped stretch leaves the output buffers untouched, so the modules and
        // channels that read them get whatever they already hold.
        if (to <= from || instance.sleeping()) return;
        node.clock = from;
        instance.process(from - begin, to - from, from);
    };
    int32_t position = begin;
    for (std::size_t i = 0; i < node.pending.size();) {
        const int32_t clock = node.pending[i].clock;
        call(position, clock);
        position = std::max(position, clock);
        // Everything due at one clock is delivered before processing goes on, so the module sees
        // all changes of that moment together.
        for (; i < node.pending.size() && node.pending[i].clock == clock; ++i) deliver(node, node.pending[i], begin);
    }
    call(position, end);
}

Engine::Engine(const PatchSpec& patch, const ModuleLocator& locator, const RenderOverrides& overrides,
               TraceWriter* trace)
    : impl_(std::make_unique<Impl>()) {
    // Set before build, as modules can already raise events while they are opened there.
    impl_->trace = trace;
    impl_->build(patch, locator, overrides);
}

Engine::~Engine() = default;

// These give the values in use after the overrides, which may differ from the patch's own.
double Engine::sampleRate() const { return impl_->rate; }
int32_t Engine::blockSize() const { return impl_->block; }
int32_t Engine::length() const { return impl_->length; }
int Engine::channelCount() const { return static_cast<int>(impl_->channels.size()); }

// Renders what is left. progress is optional and receives the number of samples finished so far
// after each block.
void Engine::render(const BlockSink& sink, const std::function<void(int32_t)>& progress) {
    while (renderBlock(sink))
        if (progress) progress(impl_->rendered);
}

// Renders the next block and returns false, without calling the sink, once the full length is
// done. The sink gets pointers to the nodes' own output buffers, which the next block overwrites,
// so it must use or copy the samples before then.
bool Engine::renderBlock(const BlockSink& sink) {
    Impl& e = *impl_;
    if (e.rendered >= e.length) return false;
    const int32_t begin = e.rendered;
    // Added in 64 bits, since begin plus block can exceed int32_t near the greatest length. The
    // last block may be short: 132300 samples in blocks of 512 end with one of 204.
    const auto end = static_cast<int32_t>(std::min<int64_t>(int64_t{begin} + e.block, e.length));
    for (int32_t n : e.order) e.runNode(*e.nodes[n], begin, end);
    for (std::size_t c = 0; c < e.channels.size(); ++c)
        e.channelPointers[c] = e.nodes[e.channels[c].first]->outputs[e.channels[c].second].buffer.data();
    sink(e.channelPointers.data(), end - begin);
    e.rendered = end;
    return true;
}

} // namespace vx::host
