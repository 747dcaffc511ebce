#include "scheduler.h"

#include <algorithm>
#include <bit>

#include "bound_instance.h"
#include "voice_controller.h"

namespace vx::host {

namespace {

// An output-state report of one of an input's sources, waiting for the input's module to run.
struct Report {
    int32_t clock;
    int32_t source; // index into Input::sources
    int32_t state;
};

struct Notification {
    int32_t clock;
    int32_t pin; // -1: a reset request, delivered before the notifications of its clock
    int32_t seq;
    int32_t state;
    int32_t input;     // input slot
    int16_t listValue; // the list value of a static change (VX_PIN_CHANGED on a list pin)
};

// An input as it runs: what the binding resolved, and where the scheduler has got to in it.
struct Input {
    BoundInput* bound = nullptr;
    InputKind kind = InputKind::Static; // the bound input's, kept here for the per-block walk
    bool isList = false;
    std::size_t changeCount = 0;        // Static: the bound input's static changes
    std::size_t nextNotify = 1; // next static change to notify
    std::size_t fillIndex = 0;  // static change in force at the start of the block being filled
    bool uniformBuffer = false; // the whole buffer holds changes[fillIndex] (a static value: no refill)
    std::vector<const float*> sources; // the source output buffers, Connected
    std::vector<char> sourceStreaming; // per source: its last report was streaming
    std::vector<Report> reports;       // ordered by clock, then arrival
    float* buffer = nullptr;           // the module's buffer (float pins)
    DriveChange drive;                 // Driven: the value in force
    std::vector<DriveChange> queued;   // Driven: changes for the block being prepared, in clock order

    // After the first block: nothing to notify or fill in this block unless something is queued or reported.
    bool quiet() const {
        switch (kind) {
        case InputKind::Static: return nextNotify >= changeCount;
        case InputKind::Connected: return reports.empty();
        case InputKind::Driven:
            return queued.empty() && drive.kind == DriveChange::Kind::Static && (isList || uniformBuffer);
        default: return true; // streams notify at the first block only
        }
    }

    bool anyStreaming() const {
        for (char streams : sourceStreaming)
            if (streams) return true;
        return false;
    }
};

struct Target {
    int32_t node;
    int32_t input;  // input slot
    int32_t source; // index in that input's sources
};

} // namespace

struct Scheduler::Impl : DriveTarget {
    struct Node : InstanceEvents {
        Impl* scheduler = nullptr;
        BoundModule* module = nullptr;
        std::string idJson;
        std::unique_ptr<BoundInstance> bound;
        std::vector<Input> inputs;
        std::vector<int32_t> slotOfPin;            // input slot of each input pin
        std::vector<std::vector<Target>> targets;  // per pin: the inputs an output feeds
        std::vector<std::string> pinJson;
        std::vector<Notification> pending;
        std::size_t nextReset = 0;
        int32_t clock = 0; // clock of the call or notification in progress
        // While the module sleeps its outputs do not change: whether an output pin held only zeros when it fell
        // asleep (checked once, when `asleepChecked` turns true), so a sum over voices can pass it by.
        std::vector<char> silentWhileAsleep;
        bool asleepChecked = false;
        // What can wake a sleeping module in a later block: a report or a driven change since it last ran
        // (attention), a driven line still under way, the next static change of its inputs.
        bool attention = true;
        bool linesUnderWay = false;
        int32_t nextStaticChange = 0;

        void outputStateChanged(int32_t pinIndex, int32_t reportClock, int32_t state) override {
            if (scheduler->trace) scheduler->trace->outputState(reportClock, idJson, pinJson[pinIndex], state);
            // A report for a clock the render never reaches can never be delivered: kept, it would pile up.
            if (reportClock >= scheduler->patch.length) return;
            for (const Target& target : targets[pinIndex]) {
                std::vector<Report>& reports = scheduler->nodes[target.node]->inputs[target.input].reports;
                auto after = std::upper_bound(reports.begin(), reports.end(), reportClock,
                                              [](int32_t c, const Report& r) { return c < r.clock; });
                reports.insert(after, Report{reportClock, target.source, state});
                scheduler->nodes[target.node]->attention = true;
            }
        }
        void sleepRequested() override {
            if (scheduler->trace) scheduler->trace->sleep(clock, idJson);
        }
        void sharedTableRequested(const std::string& name, int32_t floats, bool fill) override {
            if (scheduler->trace) scheduler->trace->sharedTable(clock, idJson, name, floats, fill);
        }
    };

    BoundPatch patch;
    int32_t rendered = 0; // the clock of the next block
    TraceWriter* trace = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<const float*> channelPointers;
    std::vector<std::vector<float>> channelSums; // for channels that sum several voices' pins
    std::unique_ptr<VoiceController> voices;
    std::vector<MidiEvent> scheduled; // the patch's and a file's messages, by clock
    std::size_t nextScheduled = 0;
    std::optional<int32_t> releaseAllAt;

    void drive(const DrivenPin& pin, const DriveChange& change) override {
        Node& node = *nodes[pin.module];
        node.attention = true;
        Input& input = node.inputs[node.slotOfPin[pin.pin]];
        // Two changes at one clock: the later one stands.
        if (!input.queued.empty() && input.queued.back().clock == change.clock)
            input.queued.back() = change;
        else if (input.queued.size() < input.queued.capacity()) // never grows in the audio thread
            input.queued.push_back(change);
    }
    void runDriven(Input& input, int32_t slot, int32_t begin, int32_t end, std::vector<Notification>& pending, int32_t& seq);

    void build();
    void fillInputs(Node& node, int32_t begin, int32_t count);
    void collectNotifications(Node& node, int32_t begin, int32_t end);
    void deliver(Node& node, const Notification& note, int32_t begin);
    void runNode(Node& node, int32_t begin, int32_t end);
};

void Scheduler::Impl::build() {
    const int32_t block = patch.blockSize;
    for (BoundModule& module : patch.modules) {
        auto node = std::make_unique<Node>();
        node->scheduler = this;
        node->module = &module;
        node->idJson = TraceWriter::jsonString(module.id);
        module.instance->setEvents(node.get());
        node->bound = std::make_unique<BoundInstance>(std::move(module.instance), static_cast<float>(patch.sampleRate),
                                                      block, BufferLayout{0, true, false});
        const auto& pins = node->bound->pins();
        node->targets.resize(pins.size());
        node->silentWhileAsleep.assign(pins.size(), 0);
        node->slotOfPin.assign(pins.size(), -1);
        for (const PinInfo& pin : pins) node->pinJson.push_back(TraceWriter::jsonString(pin.name));
        for (BoundInput& bound : module.inputs) {
            node->slotOfPin[bound.pin] = static_cast<int32_t>(node->inputs.size());
            Input input;
            input.bound = &bound;
            input.kind = bound.kind;
            input.isList = bound.isList;
            input.changeCount = bound.changes.size();
            input.buffer = node->bound->buffer(bound.pin);
            node->inputs.push_back(std::move(input));
        }
        node->pending.reserve(64);
        nodes.push_back(std::move(node));
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        for (std::size_t slot = 0; slot < nodes[n]->inputs.size(); ++slot) {
            Input& input = nodes[n]->inputs[slot];
            for (const OutputRef& source : input.bound->sources) {
                nodes[source.module]->targets[source.pin].push_back(
                    {static_cast<int32_t>(n), static_cast<int32_t>(slot), static_cast<int32_t>(input.sources.size())});
                input.sources.push_back(nodes[source.module]->bound->buffer(source.pin));
                input.sourceStreaming.push_back(0);
            }
            if (!input.sources.empty()) input.reports.reserve(64);
            if (input.bound->kind == InputKind::Driven) {
                const ValueChange& initial = input.bound->changes.front();
                input.drive.sample = initial.sample;
                input.drive.listValue = initial.listValue;
                input.queued.reserve(256);
            }
        }
    }
    channelPointers.resize(patch.outputs.size());
    channelSums.resize(patch.outputs.size());
    for (std::size_t c = 0; c < patch.outputs.size(); ++c)
        if (patch.outputs[c].size() > 1) channelSums[c].assign(static_cast<std::size_t>(block), 0.0f);
    if (patch.midi) {
        voices = std::make_unique<VoiceController>(*patch.midi, *this, trace);
        scheduled = patch.midi->events;
    }
    for (int32_t n : patch.runOrder) {
        Node& node = *nodes[n];
        node.clock = 0;
        node.bound->instance().open();
        for (Input& input : node.inputs)
            if (input.bound->isList) node.bound->instance().setListValue(input.bound->pin, input.bound->changes.front().listValue);
    }
}

void Scheduler::Impl::fillInputs(Node& node, int32_t begin, int32_t count) {
    const int32_t end = begin + count;
    for (Input& input : node.inputs) {
        const BoundInput& bound = *input.bound;
        float* buffer = input.buffer;
        switch (bound.kind) {
        case InputKind::Static: {
            if (bound.isList) break;
            const std::vector<ValueChange>& changes = bound.changes;
            bool refill = !input.uniformBuffer || count != patch.blockSize;
            while (input.fillIndex + 1 < changes.size() && changes[input.fillIndex + 1].clock <= begin) {
                ++input.fillIndex;
                refill = true;
            }
            const bool changing = input.fillIndex + 1 < changes.size() && changes[input.fillIndex + 1].clock < end;
            // A value that neither changes in this block nor changed since the buffer was filled needs no refill.
            if (!refill && !changing) break;
            int32_t position = begin;
            while (position < end) {
                while (input.fillIndex + 1 < changes.size() && changes[input.fillIndex + 1].clock <= position)
                    ++input.fillIndex;
                const int32_t next = input.fillIndex + 1 < changes.size() ? changes[input.fillIndex + 1].clock : end;
                const int32_t stop = std::min(next, end);
                std::fill(buffer + (position - begin), buffer + (stop - begin), changes[input.fillIndex].sample);
                position = stop;
            }
            input.uniformBuffer = !changing && count == patch.blockSize;
            break;
        }
        case InputKind::Samples:
        case InputKind::Wav: {
            // The listed samples, then (past their end) the last one for a list, silence for a file.
            const auto size = static_cast<int64_t>(bound.samples.size());
            const int32_t listed = static_cast<int32_t>(std::clamp<int64_t>(size - begin, 0, count));
            std::copy_n(bound.samples.data() + std::min<int64_t>(begin, size), listed, buffer);
            const float after = bound.kind == InputKind::Wav || size == 0 ? 0.0f : bound.samples.back();
            std::fill(buffer + listed, buffer + count, after);
            break;
        }
        case InputKind::Ramp: {
            const double span = bound.rampTo - bound.rampFrom;
            for (int32_t i = 0; i < count; ++i)
                buffer[i] = static_cast<float>((bound.rampFrom + span * static_cast<double>(begin + i) / patch.length) / 10.0);
            break;
        }
        case InputKind::Driven: break; // filled with its notifications, in runDriven
        case InputKind::Connected: {
            std::copy_n(input.sources.front(), count, buffer);
            for (std::size_t s = 1; s < input.sources.size(); ++s) {
                const float* from = input.sources[s];
                for (int32_t i = 0; i < count; ++i) buffer[i] += from[i];
            }
            break;
        }
        }
    }
}

void Scheduler::Impl::collectNotifications(Node& node, int32_t begin, int32_t end) {
    node.pending.clear();
    int32_t seq = 0;
    auto add = [&](int32_t clock, const Input& input, int32_t slot, int32_t state, int16_t listValue) {
        node.pending.push_back({clock, input.bound->pin, seq++, state, slot, listValue});
    };
    for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
        Input& input = node.inputs[slot];
        if (begin != 0 && input.quiet()) continue;
        const InputKind kind = input.kind;
        const auto s = static_cast<int32_t>(slot);
        std::size_t consumed = 0;
        if (begin == 0) {
            int32_t state = VX_PIN_STATIC;
            if (kind == InputKind::Samples || kind == InputKind::Ramp || kind == InputKind::Wav) {
                state = VX_PIN_STREAMING;
            } else if (kind == InputKind::Connected) {
                // Reports at clock 0 come before this first notification: they only decide its state.
                for (; consumed < input.reports.size() && input.reports[consumed].clock <= 0; ++consumed)
                    input.sourceStreaming[input.reports[consumed].source] =
                        input.reports[consumed].state == VX_OUTPUT_STREAMING;
                state = input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_STATIC;
            }
            add(0, input, s, state, 0);
        }
        if (kind == InputKind::Static) {
            const std::vector<ValueChange>& changes = input.bound->changes;
            for (; input.nextNotify < changes.size() && changes[input.nextNotify].clock < end; ++input.nextNotify)
                add(changes[input.nextNotify].clock, input, s, VX_PIN_CHANGED, changes[input.nextNotify].listValue);
        } else if (kind == InputKind::Driven) {
            runDriven(input, s, begin, end, node.pending, seq);
        } else if (kind == InputKind::Connected) {
            for (; consumed < input.reports.size() && input.reports[consumed].clock < end; ++consumed) {
                const Report& report = input.reports[consumed];
                const int32_t clock = std::max(report.clock, begin);
                if (report.state == VX_OUTPUT_STATIC) {
                    input.sourceStreaming[report.source] = 0;
                    add(clock, input, s, input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_CHANGED, 0);
                } else {
                    if (!input.anyStreaming()) add(clock, input, s, VX_PIN_STREAMING, 0);
                    input.sourceStreaming[report.source] = 1;
                }
            }
            input.reports.erase(input.reports.begin(), input.reports.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
    }
    node.attention = false;
    node.linesUnderWay = false;
    node.nextStaticChange = INT32_MAX;
    for (const Input& input : node.inputs) {
        if (!input.reports.empty()) node.attention = true; // reports for later blocks
        if (input.kind == InputKind::Driven && input.drive.kind == DriveChange::Kind::Line) node.linesUnderWay = true;
        if (input.kind == InputKind::Static && input.nextNotify < input.changeCount)
            node.nextStaticChange = std::min(node.nextStaticChange, input.bound->changes[input.nextNotify].clock);
    }
    const std::vector<int32_t>& resets = node.module->resets;
    for (; node.nextReset < resets.size() && resets[node.nextReset] < end; ++node.nextReset)
        node.pending.push_back({std::max(resets[node.nextReset], begin), -1, seq++, 0, -1, 0});
    std::sort(node.pending.begin(), node.pending.end(), [](const Notification& a, const Notification& b) {
        if (a.clock != b.clock) return a.clock < b.clock;
        if (a.pin != b.pin) return a.pin < b.pin;
        return a.seq < b.seq;
    });
}

// A driven input over [begin, end): its buffer filled from the value in force and the changes queued for the block,
// and a notification at every change: state 1 for a static value, 2 at the start of a line, and 1 again where a
// line ends and its last value holds.
void Scheduler::Impl::runDriven(Input& input, int32_t slot, int32_t begin, int32_t end, std::vector<Notification>& pending,
                                int32_t& seq) {
    const bool isList = input.bound->isList;
    int32_t position = begin;
    // A static value already filling the whole buffer, with nothing queued, needs no refill.
    const bool steady = input.queued.empty() && input.drive.kind == DriveChange::Kind::Static && end - begin == patch.blockSize;
    if (steady && input.uniformBuffer) return;
    auto fillTo = [&](int32_t stop) {
        if (!isList) {
            const DriveChange& d = input.drive;
            float* out = input.buffer - begin;
            if (d.kind == DriveChange::Kind::Line) {
                const double span = d.toVolts - d.fromVolts;
                for (int32_t c = position; c < stop; ++c)
                    out[c] = static_cast<float>((d.fromVolts + span * static_cast<double>(c - d.clock) / d.length) / 10.0);
            } else {
                std::fill(out + position, out + stop, d.sample);
            }
        }
        position = stop;
    };
    auto notify = [&](int32_t clock, int32_t state) {
        pending.push_back({clock, input.bound->pin, seq++, state, slot, input.drive.listValue});
    };
    std::size_t next = 0;
    while (position < end) {
        const int32_t changeAt = next < input.queued.size() ? std::max(input.queued[next].clock, begin) : end;
        const bool line = input.drive.kind == DriveChange::Kind::Line;
        const int32_t lineEnd = line ? input.drive.clock + input.drive.length : end;
        if (line && lineEnd < changeAt && lineEnd < end) {
            fillTo(lineEnd);
            input.drive.kind = DriveChange::Kind::Static;
            input.drive.sample = voltsToSample(input.drive.toVolts);
            notify(lineEnd, VX_PIN_CHANGED);
            continue;
        }
        fillTo(std::min(changeAt, end));
        if (next < input.queued.size() && changeAt < end) {
            input.drive = input.queued[next++];
            input.drive.clock = changeAt;
            if (input.drive.kind == DriveChange::Kind::Line && input.drive.length <= 0) {
                input.drive.kind = DriveChange::Kind::Static;
                input.drive.sample = voltsToSample(input.drive.toVolts);
            }
            notify(changeAt, input.drive.kind == DriveChange::Kind::Line ? VX_PIN_STREAMING : VX_PIN_CHANGED);
        }
    }
    input.uniformBuffer = steady && !isList;
    input.queued.clear();
}

void Scheduler::Impl::deliver(Node& node, const Notification& note, int32_t begin) {
    Instance& instance = node.bound->instance();
    if (note.pin < 0) {
        // A reset clears the module's running state; it is no pin change and wakes nothing.
        if (trace) trace->reset(note.clock, node.idJson);
        instance.reset(1);
        return;
    }
    const Input& input = node.inputs[note.input];
    const bool isList = input.bound->isList;
    // A list's static change writes its field first; its first notification finds the value written after open.
    if (isList && note.state == VX_PIN_CHANGED) instance.setListValue(note.pin, note.listValue);
    instance.clearSleep();
    node.clock = note.clock;
    const int32_t offset = note.clock - begin;
    if (trace) {
        const PinInfo& pin = instance.pins()[note.pin];
        const double value = isList ? static_cast<double>(*static_cast<const int16_t*>(pin.variableAddress))
                                    : static_cast<double>(input.buffer[offset]);
        trace->notify(note.clock, node.idJson, node.pinJson[note.pin], note.pin, note.state, value, isList);
    }
    instance.notify(note.pin, note.state, note.clock, offset);
}

void Scheduler::Impl::runNode(Node& node, int32_t begin, int32_t end) {
    Instance& instance = node.bound->instance();
    // Asleep, and nothing can wake it in this block: nothing to do (a silent voice costs next to nothing).
    const std::vector<int32_t>& resets = node.module->resets;
    if (begin != 0 && instance.sleeping() && !node.attention && !node.linesUnderWay && node.nextStaticChange >= end &&
        (node.nextReset >= resets.size() || resets[node.nextReset] >= end))
        return;
    collectNotifications(node, begin, end);
    // A module asleep with nothing to wake it in this block reads none of its inputs: they are left as they are,
    // so a silent voice costs next to nothing.
    if (!node.pending.empty() || !instance.sleeping()) fillInputs(node, begin, end - begin);
    auto call = [&](int32_t from, int32_t to) {
        if (to <= from || instance.sleeping()) return;
        node.clock = from;
        instance.process(from - begin, to - from, from);
    };
    int32_t position = begin;
    for (std::size_t i = 0; i < node.pending.size();) {
        const int32_t clock = node.pending[i].clock;
        call(position, clock);
        position = std::max(position, clock);
        for (; i < node.pending.size() && node.pending[i].clock == clock; ++i) deliver(node, node.pending[i], begin);
    }
    call(position, end);
    if (!instance.sleeping()) {
        node.asleepChecked = false;
    } else if (!node.asleepChecked) {
        node.asleepChecked = true;
        for (const PinInfo& pin : instance.pins()) {
            if (pin.isInput() || pin.isList()) continue;
            const float* out = node.bound->buffer(pin.index);
            bool silent = true;
            for (int32_t i = 0; i < patch.blockSize && silent; ++i) silent = out[i] == 0.0f; // either sign
            node.silentWhileAsleep[pin.index] = silent ? 1 : 0;
        }
    }
}

Scheduler::Scheduler(BoundPatch patch, TraceWriter* trace) : impl_(std::make_unique<Impl>()) {
    impl_->patch = std::move(patch);
    impl_->trace = trace;
    impl_->build();
}

Scheduler::~Scheduler() = default;

double Scheduler::sampleRate() const { return impl_->patch.sampleRate; }
int32_t Scheduler::blockSize() const { return impl_->patch.blockSize; }
int32_t Scheduler::length() const { return impl_->patch.length; }
const std::vector<std::string>& Scheduler::warnings() const { return impl_->patch.warnings; }
int Scheduler::channelCount() const { return static_cast<int>(impl_->patch.outputs.size()); }

void Scheduler::render(const BlockSink& sink, const std::function<void(int32_t)>& progress) {
    while (renderBlock(sink))
        if (progress) progress(impl_->rendered);
}

int32_t Scheduler::clock() const { return impl_->rendered; }

void Scheduler::scheduleEvents(const std::vector<MidiEvent>& events, std::optional<int32_t> releaseAllAt) {
    std::vector<MidiEvent>& all = impl_->scheduled;
    all.insert(all.end(), events.begin(), events.end());
    std::stable_sort(all.begin(), all.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.clock < b.clock; });
    impl_->releaseAllAt = releaseAllAt;
}

int32_t Scheduler::releaseAll(int32_t clock) {
    if (!impl_->voices) return 0;
    impl_->voices->releaseAll(clock);
    return impl_->voices->lastReleaseEnd();
}

bool Scheduler::renderBlock(const BlockSink& sink, std::span<const MidiEvent> events) {
    Impl& s = *impl_;
    if (s.rendered >= s.patch.length) return false;
    const int32_t begin = s.rendered;
    const auto end = static_cast<int32_t>(std::min<int64_t>(int64_t{begin} + s.patch.blockSize, s.patch.length));
    if (s.voices) {
        // The scheduled messages and the live ones, merged by clock; one before the block acts at its start.
        std::size_t live = 0;
        for (;;) {
            const bool haveScheduled = s.nextScheduled < s.scheduled.size() && s.scheduled[s.nextScheduled].clock < end;
            const bool haveLive = live < events.size();
            if (!haveScheduled && !haveLive) break;
            const MidiEvent& event = haveScheduled && (!haveLive || s.scheduled[s.nextScheduled].clock <= events[live].clock)
                                         ? s.scheduled[s.nextScheduled++]
                                         : events[live++];
            const int32_t at = std::max(event.clock, begin);
            if (s.releaseAllAt && *s.releaseAllAt < at) {
                s.voices->releaseAll(std::max(*s.releaseAllAt, begin));
                s.releaseAllAt.reset();
            }
            s.voices->message(at, event.bytes, event.size);
        }
        if (s.releaseAllAt && *s.releaseAllAt < end) {
            s.voices->releaseAll(std::max(*s.releaseAllAt, begin));
            s.releaseAllAt.reset();
        }
        s.voices->advanceTo(end - 1);
    }
    for (int32_t n : s.patch.runOrder) s.runNode(*s.nodes[n], begin, end);
    for (std::size_t c = 0; c < s.patch.outputs.size(); ++c) {
        const std::vector<OutputRef>& refs = s.patch.outputs[c];
        const float* first = s.nodes[refs.front().module]->bound->buffer(refs.front().pin);
        if (refs.size() == 1) {
            s.channelPointers[c] = first;
            continue;
        }
        // A voice module's output: the voices summed in float, in voice order. A voice asleep in silence (zeros
        // throughout) adds nothing and is passed by (a +0.0 term could only turn a -0.0 sum into +0.0).
        float* sum = s.channelSums[c].data();
        std::copy_n(first, end - begin, sum);
        for (std::size_t k = 1; k < refs.size(); ++k) {
            const Impl::Node& node = *s.nodes[refs[k].module];
            if (node.asleepChecked && node.silentWhileAsleep[refs[k].pin]) continue;
            const float* from = node.bound->buffer(refs[k].pin);
            for (int32_t i = 0; i < end - begin; ++i) sum[i] += from[i];
        }
        s.channelPointers[c] = sum;
    }
    sink(s.channelPointers.data(), end - begin);
    s.rendered = end;
    return true;
}

} // namespace vx::host
