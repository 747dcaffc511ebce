#include "run/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "run/scheduler_impl.h"
#include "run/voice_threads.h"

namespace vx::host {

void Scheduler::Impl::build() {
    makeNodes();
    placeBuffers();
    wire();
    startInputs();
    reserveNotifications();
    startOutputs();
    startMidi();
    buildPlan();
    open();
}

void Scheduler::Impl::makeNodes() {
    std::unordered_map<const std::vector<PinInfo>*, std::shared_ptr<const std::vector<std::string>>> pinJsonOf;
    for (BoundModule& module : patch.modules) {
        auto node = std::make_unique<Node>();
        node->scheduler = this;
        node->module = &module;
        node->idJson = TraceWriter::jsonString(module.id);
        node->trace = trace;
        node->voice = module.voice;
        module.instance->setEvents(node.get());
        node->bound = std::make_unique<BoundInstance>(std::move(module.instance), static_cast<float>(patch.sampleRate),
                                                      patch.blockSize, BufferLayout{0, true, false, true});
        const auto& pins = node->bound->pins();
        node->targets.resize(pins.size());
        node->silentWhileAsleep.assign(pins.size(), 0);
        node->slotOfPin.assign(pins.size(), -1);
        auto& pinJson = pinJsonOf[&pins];
        if (!pinJson) {
            auto names = std::make_shared<std::vector<std::string>>();
            for (const PinInfo& pin : pins) names->push_back(TraceWriter::jsonString(pin.name));
            pinJson = std::move(names);
        }
        node->pinJson = pinJson;
        for (BoundInput& bound : module.inputs) {
            node->slotOfPin[bound.pin] = static_cast<int32_t>(node->inputs.size());
            Input input;
            input.bound = &bound;
            input.rules = &InputRules::of(bound);
            input.isList = bound.isList;
            node->inputs.push_back(std::move(input));
        }
        nodes.push_back(std::move(node));
    }
}

void Scheduler::Impl::wire() {
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        for (std::size_t slot = 0; slot < nodes[n]->inputs.size(); ++slot) {
            Input& input = nodes[n]->inputs[slot];
            for (const OutputRef& source : input.bound->sources) {
                nodes[source.module]->targets[source.pin].push_back(
                    {static_cast<int32_t>(n), static_cast<int32_t>(slot), static_cast<int32_t>(input.sources.size())});
                input.sources.push_back(nodes[source.module]->bound->buffer(source.pin));
                input.sourceStreaming.push_back(0);
            }
        }
    }
}

void Scheduler::Impl::startInputs() {
    for (const auto& node : nodes) {
        for (std::size_t slot = 0; slot < node->inputs.size(); ++slot) {
            Input& input = node->inputs[slot];
            input.rules->start(*this, *node->bound, input);
            if (input.rules->watched) node->watched.push_back(static_cast<int32_t>(slot));
            if (input.rules->fills && input.rules->ownsBuffer(input)) node->filled.push_back(static_cast<int32_t>(slot));
        }
    }
}

void Scheduler::Impl::startOutputs() {
    channelPointers.resize(patch.outputs.size());
    channelSums.resize(patch.outputs.size());
    summed.resize(patch.outputs.size());
    for (std::size_t c = 0; c < patch.outputs.size(); ++c) {
        const std::vector<OutputRef>& refs = patch.outputs[c];
        if (refs.size() == 1) {
            channelPointers[c] = nodes[refs.front().module]->bound->buffer(refs.front().pin);
            continue;
        }
        channelSums[c].assign(static_cast<std::size_t>(patch.blockSize), 0.0f);
        channelPointers[c] = channelSums[c].data();
        anySummed = true;
        SummedChannel& channel = summed[c];
        channel.sum = channelSums[c].data();
        channel.passedBy.assign(refs.size(), 0);
        for (const OutputRef& ref : refs) channel.sources.push_back(nodes[ref.module]->bound->buffer(ref.pin));
    }
}

void Scheduler::Impl::startMidi() {
    if (!patch.midi) return;
    for (const BoundController& controller : patch.midi->controllers)
        for (const DrivenPin& pin : controller.pins) {
            Node& node = *nodes[pin.module];
            node.inputs[node.slotOfPin[pin.pin]].controlled = true;
        }
    voices = std::make_unique<VoiceController>(*patch.midi, *this, trace);
    scheduled = patch.midi->events;
    for (MidiEvent& event : scheduled) event.clock = fromPatch(event.clock);
}

// In run order; each list field holds the patch's value for it (its first, for one that changes).
void Scheduler::Impl::open() {
    rendered = patch.startClock;
    for (int32_t n : patch.runOrder) {
        Node& node = *nodes[n];
        node.clock = patch.startClock;
        node.bound->open([&](const PinInfo& pin) {
            const int32_t slot = node.slotOfPin[pin.index];
            return slot < 0 ? static_cast<int16_t>(pin.defaultValue) : node.inputs[slot].bound->changes.front().listValue;
        });
    }
}

// Room for every notification a piece of a block can bring, worked out from the patch before the first block, so
// that a block (a live period, a flood of MIDI included) allocates nothing. Per piece a driven input notifies at
// most once per queued change and once where each line ends; a static input once per change (at most one a
// sample); a connected input once per report of its sources, which report at most once per notification or
// routine call of theirs (routines run between notifications: one more than those). Sources run first. No input
// notifies more than twice a sample (a change and a line's end), which bounds long chains.
void Scheduler::Impl::reserveNotifications() {
    const auto block = static_cast<std::size_t>(patch.blockSize);
    std::vector<std::size_t> most(nodes.size(), 0); // notifications of a node in one piece
    for (int32_t n : patch.runOrder) {
        Node& node = *nodes[n];
        std::size_t count = std::min(node.module->resets.size(), block);
        for (Input& input : node.inputs) {
            std::size_t reports = 0;
            for (const OutputRef& source : input.bound->sources) reports += most[source.module] + 1;
            reports = std::min(reports, 2 * block + 16);
            count += input.rules->most(input, block, reports);
            // Reports for clocks past the piece wait in the list, a few at most (the next block's first sample).
            if (reports > 0) input.reports.reserve(reports + 16);
        }
        node.pending.reserve(count);
        most[n] = count;
    }
}

// Every output, and every input that is neither handed its source's buffer nor a shared value, gets a block of one
// slab, in run order: a block's run then sweeps memory front to back instead of visiting a buffer allocated apart
// for each pin, and set-up makes one allocation instead of one per pin. Blocks start 64 bytes apart modulo 4 KiB (a
// cache line more than a whole number of lines each), so that a routine's input and output never sit a multiple of
// 4 KiB apart (the processor would take the two for the same address on every sample).
void Scheduler::Impl::placeBuffers() {
    const auto stride = static_cast<std::size_t>((patch.blockSize + 15) / 16 * 16 + 16);
    auto ownsBuffer = [](const Node& node, const PinInfo& pin) {
        if (pin.isList()) return false;
        if (!pin.isInput()) return true;
        const int32_t slot = node.slotOfPin[pin.index];
        return slot < 0 || node.inputs[slot].rules->ownsBuffer(node.inputs[slot]);
    };
    std::size_t count = 0;
    for (const auto& node : nodes)
        for (const PinInfo& pin : node->bound->pins()) count += ownsBuffer(*node, pin) ? 1 : 0;
    slab.assign(count * stride + 16, 0.0f);
    // The slab's first block on a cache line.
    float* next = slab.data() + (16 - reinterpret_cast<uintptr_t>(slab.data()) / sizeof(float) % 16) % 16;
    for (int32_t n : patch.runOrder) {
        Node& node = *nodes[n];
        for (const PinInfo& pin : node.bound->pins()) {
            if (!ownsBuffer(node, pin)) continue;
            node.bound->useBuffer(pin.index, next);
            next += stride;
        }
        for (Input& input : node.inputs) input.buffer = node.bound->buffer(input.bound->pin);
    }
}

void Scheduler::Impl::deliver(Node& node, const Notification& note, int64_t begin) {
    Instance& instance = node.bound->instance();
    if (note.pin < 0) {
        // A reset clears the module's running state; it is no pin change and wakes nothing.
        if (node.trace) node.trace->reset(note.clock, node.idJson);
        instance.reset(1);
        return;
    }
    const Input& input = node.inputs[note.input];
    const bool isList = input.bound->isList;
    // A list's change writes its field first (InputRules says which notifications carry an item to write).
    if (isList && note.setsList) instance.setListValue(note.pin, note.listValue);
    // A notification wakes the module, and what its outputs held asleep is known no more: it may fall asleep
    // again in this very block (woken at the block's first sample, it writes a whole block), with other values.
    instance.clearSleep();
    node.asleepChecked = false;
    node.clock = note.clock;
    const auto offset = static_cast<int32_t>(note.clock - begin);
    if (node.trace) {
        const double value = isList ? static_cast<double>(instance.listValue(note.pin)) : static_cast<double>(input.buffer[offset]);
        node.trace->notify(note.clock, node.idJson, (*node.pinJson)[note.pin], note.pin, note.state, value, isList);
    }
    instance.notify(note.pin, note.state, moduleClock(note.clock), offset);
}

bool Scheduler::Impl::idle(const Node& node, int64_t begin, int64_t end) const {
    return node.bound->instance().sleeping() && nothingToCollect(node, begin, end);
}

bool Scheduler::Impl::prepareNode(Node& node, int64_t begin, int64_t end) {
    Instance& instance = node.bound->instance();
    // Asleep with nothing to collect, there is nothing to do; awake, nothing to collect.
    const bool quiet = nothingToCollect(node, begin, end);
    if (quiet && instance.sleeping()) return false;
    if (quiet)
        node.pending.clear();
    else
        collectNotifications(node, begin, end);
    // A module asleep with nothing to wake it in this block reads none of its inputs: they are left as they are,
    // so a silent voice costs next to nothing.
    if (!node.filled.empty() && (!node.pending.empty() || !instance.sleeping()))
        fillInputs(node, begin, static_cast<int32_t>(end - begin));
    return true;
}

void Scheduler::Impl::runNode(Node& node, int64_t begin, int64_t end) {
    if (prepareNode(node, begin, end)) runPrepared(node, begin, end);
}

void Scheduler::Impl::runPrepared(Node& node, int64_t begin, int64_t end) {
    Instance& instance = node.bound->instance();
    // While a controller's line (its smoothing) moves on a pin, the module is called in pieces of kLinePiece on a
    // grid from the block's start: a pin it reads once per call then moves in steps too small to hear, where whole
    // blocks would step at each. Otherwise one call runs from notification to notification.
    auto call = [&](int64_t from, int64_t to) {
        while (from < to && !instance.sleeping()) {
            const int64_t stop =
                node.controlledLines > 0 ? std::min(to, begin + ((from - begin) / kLinePiece + 1) * kLinePiece) : to;
            node.clock = from;
            instance.process(static_cast<int32_t>(from - begin), static_cast<int32_t>(stop - from), moduleClock(from));
            from = stop;
        }
    };
    int64_t position = begin;
    for (std::size_t i = 0; i < node.pending.size();) {
        const int64_t clock = node.pending[i].clock;
        call(position, clock);
        position = std::max(position, clock);
        for (; i < node.pending.size() && node.pending[i].clock == clock; ++i) {
            const Notification& note = node.pending[i];
            deliver(node, note, begin);
            if (note.pin < 0 || !node.inputs[note.input].controlled) continue;
            Input& input = node.inputs[note.input];
            const bool moving = note.state == VX_PIN_STREAMING; // a driven input streams only along a line
            node.controlledLines += static_cast<int32_t>(moving) - static_cast<int32_t>(input.lineMoving);
            input.lineMoving = moving;
        }
    }
    call(position, end);
    finishNode(node);
}

void Scheduler::Impl::finishNode(Node& node) {
    const Instance& instance = node.bound->instance();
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
Scheduler::Impl::~Impl() = default;

void Scheduler::setThreads(int count, bool startWorkers) {
    impl_->threads.reset();
    if (count > 1) impl_->threads = std::make_unique<VoiceThreads>(*impl_, count, startWorkers);
}

void Scheduler::startThreadWorkers() {
    if (impl_->threads) impl_->threads->startWorkers();
}


int Scheduler::threads() const { return impl_->threads ? impl_->threads->count() : 1; }

void Scheduler::useThreads(int count) {
    if (impl_->threads) impl_->threads->use(count);
}

void Scheduler::paceThreads(double seconds) {
    if (impl_->threads) impl_->threads->setPace(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

std::string Scheduler::raiseThreadPriority(int priority) {
    return impl_->threads ? impl_->threads->raisePriority(priority) : std::string();
}

double Scheduler::sampleRate() const { return impl_->patch.sampleRate; }
int32_t Scheduler::blockSize() const { return impl_->patch.blockSize; }
int64_t Scheduler::length() const { return impl_->patch.length; }
const std::vector<std::string>& Scheduler::warnings() const { return impl_->patch.warnings; }
int Scheduler::channelCount() const { return static_cast<int>(impl_->patch.outputs.size()); }

void Scheduler::render(const BlockSink& sink, const std::function<void(int64_t)>& progress) {
    while (renderBlock(sink))
        if (progress) progress(impl_->rendered - impl_->patch.startClock);
}

int64_t Scheduler::clock() const { return impl_->rendered; }

BoundMidi* Scheduler::midiSection() { return impl_->patch.midi ? &*impl_->patch.midi : nullptr; }

void Scheduler::setNoteSetting(std::size_t setting, int16_t listValue, int64_t clock) {
    if (!impl_->patch.midi) return;
    for (BoundVoice& voice : impl_->patch.midi->voices)
        if (setting < voice.onNote.size()) voice.onNote[setting].value.listValue = listValue;
    if (impl_->voices) impl_->voices->applyNoteSettingToSounding(setting, clock);
}

void Scheduler::setControllerVolts(std::size_t index, double volts, int64_t clock, int32_t samples) {
    if (impl_->voices) impl_->voices->setControllerVolts(index, volts, clock, samples);
}

void Scheduler::scheduleEvents(std::vector<MidiEvent> events, std::optional<int64_t> releaseAllAt) {
    const auto byClock = [](const MidiEvent& a, const MidiEvent& b) { return a.clock < b.clock; };
    std::vector<MidiEvent>& all = impl_->scheduled;
    for (MidiEvent& event : events) event.clock = impl_->fromPatch(event.clock);
    if (!std::is_sorted(events.begin(), events.end(), byClock)) std::stable_sort(events.begin(), events.end(), byClock);
    if (all.empty()) {
        all = std::move(events);
    } else {
        std::vector<MidiEvent> merged(all.size() + events.size());
        std::merge(all.begin(), all.end(), events.begin(), events.end(), merged.begin(), byClock); // all's first at a tie
        all = std::move(merged);
    }
    if (releaseAllAt) impl_->releaseAllAt = impl_->fromPatch(*releaseAllAt);
    else impl_->releaseAllAt.reset();
}

int64_t Scheduler::releaseAll(int64_t clock) {
    if (!impl_->voices) return 0;
    impl_->voices->releaseAll(clock);
    return impl_->voices->lastReleaseEnd();
}

bool Scheduler::renderBlock(const BlockSink& sink, std::span<const MidiEvent> events) {
    Impl& s = *impl_;
    if (s.rendered >= s.endClock()) return false;
    const int64_t end = std::min(s.rendered + s.patch.blockSize, s.endClock());
    std::size_t live = 0;
    // A block is one piece, unless so many changes come that a driven input's queue could fill up: the piece then
    // ends before the message that might not fit, and the block goes on from there with the queues empty, so no
    // change is ever dropped.
    while (s.rendered < end) {
        const int64_t begin = s.rendered;
        int64_t pieceEnd = end;
        if (s.voices) {
            // The scheduled messages and the live ones, merged by clock; one before the block acts at its start.
            auto releaseAllBefore = [&](int64_t limit) {
                if (!s.releaseAllAt || *s.releaseAllAt >= limit) return;
                s.voices->releaseAll(std::max(*s.releaseAllAt, begin));
                s.releaseAllAt.reset();
            };
            for (;;) {
                const bool haveScheduled = s.nextScheduled < s.scheduled.size() && s.scheduled[s.nextScheduled].clock < end;
                const bool haveLive = live < events.size();
                if (!haveScheduled && !haveLive) break;
                const bool scheduledFirst =
                    haveScheduled && (!haveLive || s.scheduled[s.nextScheduled].clock <= events[live].clock);
                const MidiEvent& event = scheduledFirst ? s.scheduled[s.nextScheduled] : events[live];
                const int64_t at = std::max(event.clock, begin);
                // Changes at one clock share a place. Before a message the voices' own events change an input at
                // most twice (a note starting at the end of a steal's fade, the end of its release), the message
                // itself once, and the voices' events up to the piece's end twice more.
                if (at > begin && s.fullestQueue + 5 > Impl::kQueueCapacity) {
                    pieceEnd = at;
                    break;
                }
                (scheduledFirst ? s.nextScheduled : live) += 1;
                releaseAllBefore(at);
                s.voices->message(at, event.bytes, event.size);
            }
            releaseAllBefore(pieceEnd);
            s.voices->advanceTo(pieceEnd - 1);
        }
        s.renderPiece(sink, begin, pieceEnd);
        s.rendered = pieceEnd;
        s.fullestQueue = 0; // every queue was emptied into its input's notifications
    }
    return true;
}

void Scheduler::Impl::sumOutputs(int32_t from, int32_t to) {
    if (!anySummed) return;
    for (std::size_t c = 0; c < summed.size(); ++c)
        for (std::size_t k = 1; k < summed[c].sources.size(); ++k)
            summed[c].passedBy[k] = passesBy(patch.outputs[c][k].module, patch.outputs[c][k].pin);
    sumFrames(from, to);
}

// The voices summed in float, in voice order (each sample alone, so any split of the frames gives the same sums).
// A voice asleep in silence (zeros throughout) adds nothing and is passed by (a +0.0 term could only turn a -0.0
// sum into +0.0). The sums gather in a buffer on the stack and are stored once: with threads, the channel's buffer
// need not lie on whole cache lines, and a line shared with the next range, written once per source, would go
// back and forth between two threads' caches hundreds of times.
void Scheduler::Impl::sumFrames(int32_t from, int32_t to) const {
    constexpr int32_t kChunk = 64;
    alignas(64) float gathered[kChunk];
    for (const SummedChannel& channel : summed) {
        if (channel.sources.empty()) continue;
        for (int32_t at = from; at < to; at += kChunk) {
            const int32_t n = std::min(kChunk, to - at);
            std::copy(channel.sources.front() + at, channel.sources.front() + at + n, gathered);
            for (std::size_t k = 1; k < channel.sources.size(); ++k) {
                // Many sources are cache misses (with threads, in other threads' caches): each is asked for well
                // before it is added.
                if (k + 16 < channel.sources.size())
                    for (int32_t line = 0; line < n; line += 16) __builtin_prefetch(channel.sources[k + 16] + at + line);
                if (channel.passedBy[k]) continue;
                const float* in = channel.sources[k] + at;
                for (int32_t i = 0; i < n; ++i) gathered[i] += in[i];
            }
            std::copy(gathered, gathered + n, channel.sum + at);
        }
    }
}

void Scheduler::Impl::renderPiece(const BlockSink& sink, int64_t begin, int64_t end) {
    Impl& s = *this;
    const bool threaded = s.threads && s.threads->inUse() > 1;
    if (threaded) {
        s.threads->runPiece(begin, end);
    } else {
        for (std::size_t i = 0; i < s.plan.size(); ++i) {
            // In a large patch a node's state, its instance and the module are all cache misses by the time it
            // runs; fetched during the node before, they have arrived.
            s.fetchAhead(i + 1);
            const int32_t n = s.plan[i];
            if (n >= 0) {
                s.runNode(*s.nodes[n], begin, end);
                s.ahead[i].awake = !s.nodes[n]->bound->instance().sleeping();
            } else {
                s.runGroup(s.batchGroups[-1 - n], begin, end);
                s.ahead[i].awake = s.batchGroups[-1 - n].ahead.front().awake;
            }
        }
    }
    const auto frames = static_cast<int32_t>(end - begin);
    if (threaded)
        s.threads->sumOutputs(frames);
    else
        s.sumOutputs(0, frames);
    sink(s.channelPointers.data(), frames);
}

} // namespace vx::host
