// The scheduler's state, shared by its two halves: scheduler.cpp (building, calling the routines, the blocks) and
// scheduler_inputs.cpp (filling the inputs and collecting their notifications). Private to the host library.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/bound_instance.h"
#include "run/scheduler.h"
#include "midi/voice_controller.h"

namespace vx::host::detail {

// The host counts samples in 64 bits, so a session runs for days; a module is given the clock modulo 2^31 (never
// negative, wrapping after 2147483647 as vx_abi.h says) and its reports are read back near the clock in progress.
inline int32_t moduleClock(int64_t clock) { return static_cast<int32_t>(clock & 0x7fffffff); }
inline int64_t hostClock(int32_t reported, int64_t near) {
    const int64_t ahead = (int64_t{reported} - moduleClock(near)) & 0x7fffffff; // 0 .. 2^31 - 1 samples on
    return near + (ahead >= (int64_t{1} << 30) ? ahead - (int64_t{1} << 31) : ahead);
}

// An output-state report of one of an input's sources, waiting for the input's module to run.
struct Report {
    int64_t clock;
    int32_t source; // index into Input::sources
    int32_t state;
};

struct Notification {
    int64_t clock;
    int32_t pin; // -1: a reset request, delivered before the notifications of its clock
    int32_t seq;
    int32_t state;
    int32_t input;     // input slot
    int16_t listValue; // a list pin's item, written into its field before the notification when setsList
    bool setsList;
};

// An input's notifications into its node's pending list, numbered in the order they are told.
struct Notifier {
    std::vector<Notification>& pending;
    int32_t& seq;
    int32_t pin, slot;
    void operator()(int64_t clock, int32_t state, int16_t listValue = 0, bool setsList = false) const {
        pending.push_back({clock, pin, seq++, state, slot, listValue, setsList});
    }
};

// When a watched input may notify next (Input::due): a clock, or one of these.
inline constexpr int64_t kDueNow = INT64_MIN;           // in the next block it looks at
inline constexpr int64_t kDueWhenTold = INT64_MAX - 1;  // once a report or a driven change comes (which say so)
inline constexpr int64_t kDone = INT64_MAX;             // never again: it leaves the watched slots

struct Input;

// What the scheduler does with one kind of input: static (one value for the whole render), at (values at clocks),
// samples, ramp and wav (streams), connected (other modules' outputs, summed) and driven (by the MIDI section).
// scheduler_inputs.cpp holds one per kind, and InputRules::of picks an input's: a new kind is one more there. Each
// function runs at most once per input per block, with the walk over the block's samples inside it, so a kind
// costs no call per sample; once built, none allocates or locks.
struct InputRules {
    // Set-up, before the first block: whether the input gets a buffer of its own in the slab (else it has none, a
    // list, or shares one: a value's, its source's); once every buffer is placed, its buffer or first state.
    bool (*ownsBuffer)(const Input&);
    void (*start)(Scheduler::Impl&, BoundInstance&, Input&);
    // Whether blocks after the first look at it (`watched`: it may notify again) and fill the buffer it owns
    // (`fills`; a driven input's buffer is filled as it is driven).
    bool watched;
    bool fills;
    // The first block's first notification, at `begin`: the state from the start (taking in what decides it).
    void (*first)(Scheduler::Impl&, Input&, int64_t begin, const Notifier&);
    // A watched input's notifications in [begin, end) (after `first` in the first block, later when it is due),
    // and when it may notify next: a clock, kDueNow, kDueWhenTold or kDone. What it answers stands until it is
    // collected again or a report or driven change comes.
    int64_t (*collect)(Scheduler::Impl&, Input&, int64_t begin, int64_t end, const Notifier&);
    // Fills the buffer's first `count` samples from clock `begin`; false: it holds its value for good and needs no
    // filling again.
    bool (*fill)(Scheduler::Impl&, Input&, int64_t begin, int32_t count);
    // The most notifications it brings in a piece of a block of `block` samples, its sources reporting at most
    // `reports` times.
    std::size_t (*most)(const Input&, std::size_t block, std::size_t reports);

    static const InputRules& of(const BoundInput& bound);
};

// An input as it runs: what the binding resolved, and where the scheduler has got to in it. The state after
// `rules` serves the kinds named.
struct Input {
    BoundInput* bound = nullptr;
    const InputRules* rules = nullptr;
    int64_t due = kDueNow;      // watched: what InputRules::collect answered, kDueNow once reported to or driven
    bool isList = false;
    bool uniformBuffer = false; // At, Driven: the whole buffer holds the value in force (no refill)
    std::size_t nextNotify = 1;  // At: next change to notify
    std::size_t fillIndex = 0;   // At: change in force at the start of the block being filled
    std::vector<const float*> sources; // Connected: the source output buffers
    std::vector<char> sourceStreaming; // Connected: per source, its last report was streaming
    std::vector<Report> reports;       // Connected: ordered by clock, then arrival
    float* buffer = nullptr;           // the module's buffer (float pins)
    DriveChange drive;                 // Driven: the value in force
    bool controlled = false;           // a MIDI controller drives it (see runNode: calls in pieces while it moves)
    bool lineMoving = false;           // controlled: the last notification delivered started a line
    std::vector<DriveChange> queued;   // Driven: changes for the block being prepared, in clock order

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

// A report for a module outside the reporting voice, held until the voices of the block have run (threads).
struct HeldReport {
    Target target;
    int64_t clock;
    int32_t state;
};

} // namespace vx::host::detail

namespace vx::host {

using detail::hostClock;
using detail::Input;
using detail::InputRules;
using detail::kDone;
using detail::kDueNow;
using detail::kDueWhenTold;
using detail::Notifier;
using detail::moduleClock;
using detail::Notification;
using detail::Report;
using detail::Target;
using detail::HeldReport;

class VoiceThreads;

// What a node's run reads first, one pointer chase after another (its state, its instance, the module's object):
// fetched ahead while the node before it runs.
struct Ahead {
    const void* lines[12];
    // Awake after its last block. An asleep one is only looked at, and what that reads of it stays in the cache
    // (a few lines, where the lines of a module that runs are evicted by its work): fetching them costs more than
    // it saves.
    bool awake = true;
};

struct Scheduler::Impl : DriveTarget {
    struct Node : InstanceEvents {
        Impl* scheduler = nullptr;
        BoundModule* module = nullptr;
        std::string idJson;
        std::unique_ptr<BoundInstance> bound;
        std::vector<Input> inputs;
        std::vector<int32_t> slotOfPin;            // input slot of each input pin
        std::vector<std::vector<Target>> targets;  // per pin: the inputs an output feeds
        std::shared_ptr<const std::vector<std::string>> pinJson; // shared by the nodes of one pin table
        std::vector<Notification> pending;
        // The input slots a block after the first still has to look at, in slot order: to notify (InputRules::watched:
        // changes at clocks yet to come, reports, driven changes) and to fill (InputRules::fills: not lists, driven
        // inputs, inputs reading their one source's buffer or a shared value). A slot leaves for good once it can
        // need nothing more (all its changes told, its last value filling the buffer), so a block walks only what
        // may have work.
        std::vector<int32_t> watched, filled;
        std::size_t nextReset = 0;
        int64_t clock = 0; // clock of the call or notification in progress
        // While the module sleeps its outputs do not change: whether an output pin held only zeros when it fell
        // asleep (checked once, when `asleepChecked` turns true), so a sum over voices can pass it by.
        std::vector<char> silentWhileAsleep;
        bool asleepChecked = false;
        int32_t controlledLines = 0; // controlled inputs whose line moves at the call in progress
        // The first clock at which a watched input may notify (and wake a sleeping module): the least of their
        // `due`, kDueNow once a report or a driven change comes. Before it (and any reset) a block collects nothing.
        int64_t nextCollect = kDueNow;
        // Where this node's trace lines go: the scheduler's trace, or (a voice's copy run by a thread) a buffer
        // written to it in run order once the voices of the block have run.
        TraceWriter* trace = nullptr;
        int32_t voice = 0; // BoundModule::voice
        // Run by a thread: reports for modules outside the voice wait in `held`, in the order they came.
        bool holdReports = false;
        std::vector<HeldReport> held;

        void outputStateChanged(int32_t pinIndex, int32_t moduleReportClock, int32_t state) override {
            const int64_t reportClock = hostClock(moduleReportClock, clock);
            if (trace) trace->outputState(reportClock, idJson, (*pinJson)[pinIndex], state);
            // A report for a clock the render never reaches can never be delivered: kept, it would pile up.
            if (reportClock >= scheduler->endClock()) return;
            for (const Target& target : targets[pinIndex]) {
                if (holdReports && scheduler->nodes[target.node]->voice != voice)
                    held.push_back({target, reportClock, state});
                else
                    scheduler->addReport(target, reportClock, state);
            }
        }
        void sleepRequested() override {
            if (trace) trace->sleep(clock, idJson);
        }
        void sharedTableRequested(const std::string& name, int32_t floats, bool fill) override {
            if (trace) trace->sharedTable(clock, idJson, name, floats, fill);
        }
    };

    // Instances of one library that run one after another and do not feed each other (voice copies, above all),
    // for a module offering the batch entry: in a block, the members with nothing to notify run in one batched
    // call where their batch keys agree (scheduler_batch.cpp).
    struct BatchGroup {
        const VxBatchExtension* batch = nullptr;
        std::vector<Node*> members;           // in run order
        std::vector<VxModuleRecord*> records; // the batch being gathered, at most members.size()
        std::vector<Node*> batched;           // their nodes
        std::vector<Ahead> ahead;             // per member: what to fetch before it runs
    };
    void addReport(const Target& target, int64_t reportClock, int32_t state) {
        std::vector<Report>& reports = nodes[target.node]->inputs[target.input].reports;
        auto after = std::upper_bound(reports.begin(), reports.end(), reportClock,
                                      [](int64_t c, const Report& r) { return c < r.clock; });
        reports.insert(after, Report{reportClock, target.source, state});
        nodes[target.node]->inputs[target.input].due = kDueNow;
        nodes[target.node]->nextCollect = kDueNow;
    }

    BoundPatch patch;
    std::vector<BatchGroup> batchGroups;
    std::map<uint32_t, std::vector<float>> sharedValues; // by the value's bits: the buffers of unchanging inputs
    std::vector<float> slab; // every other float buffer, one after another in run order
    void placeBuffers();
    std::vector<Ahead> ahead; // per plan entry
    static void fetchLines(const Ahead& lines) {
        if (lines.awake)
            for (const void* line : lines.lines) __builtin_prefetch(line);
    }
    void fetchAhead(std::size_t planEntry) const {
        if (planEntry < ahead.size()) fetchLines(ahead[planEntry]);
    }
    std::vector<int32_t> plan; // the run order with batch groups: a node's index, or -1 - the index of a group
    int64_t rendered = 0; // the clock of the next block (patch.startClock before the first)
    TraceWriter* trace = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<const float*> channelPointers;
    std::vector<std::vector<float>> channelSums; // for channels that sum several voices' pins
    // A channel summing several pins: its sum, its sources' buffers in voice order and whether each is passed by
    // in this piece (set by sumOutputs, or by the thread that ran the source). Taken once, so that summing reads no
    // node (with threads, each in the cache of the thread that ran it).
    struct SummedChannel {
        float* sum = nullptr;
        std::vector<const float*> sources;
        std::vector<char> passedBy;
    };
    std::vector<SummedChannel> summed; // per output channel; a channel of one pin has no sources here
    bool anySummed = false;            // some channel sums several pins
    std::unique_ptr<VoiceController> voices;
    std::vector<MidiEvent> scheduled; // the patch's and a file's messages, by clock
    std::size_t nextScheduled = 0;
    std::optional<int64_t> releaseAllAt;
    std::unique_ptr<VoiceThreads> threads; // null: every module on the calling thread

    // The patch's clocks (at entries, resets, its events, its length) count from the session's first sample.
    int64_t fromPatch(int64_t patchClock) const { return patch.startClock + patchClock; }
    int64_t endClock() const { return fromPatch(patch.length); }

    // Changes a driven input can hold for one piece of a block; renderBlock ends a piece before one could overflow.
    static constexpr std::size_t kQueueCapacity = 256;
    // While a controller's line moves on a pin, the module's calls are at most this long (runNode).
    static constexpr int64_t kLinePiece = 16;
    std::size_t fullestQueue = 0; // the most changes any driven input holds now

    void drive(const DrivenPin& pin, const DriveChange& change) override {
        Node& node = *nodes[pin.module];
        Input& input = node.inputs[node.slotOfPin[pin.pin]];
        input.due = kDueNow;
        node.nextCollect = kDueNow;
        // Two changes at one clock: the later one stands.
        if (!input.queued.empty() && input.queued.back().start == change.start)
            input.queued.back() = change;
        else
            input.queued.push_back(change); // within kQueueCapacity: nothing grows in the audio thread
        fullestQueue = std::max(fullestQueue, input.queued.size());
    }
    // Set-up, one job each (scheduler.cpp).
    void build();
    void makeNodes();    // a node per module: its bound instance, pin names and inputs
    void wire();         // each input to its sources' buffers, each output to the inputs it feeds
    void startInputs();  // each input's buffer and first state, and the slots later blocks look at
    void startOutputs(); // the output channels' pointers and sums
    void startMidi();    // the driven inputs' controller, the scheduled messages
    void open();         // every instance opened in run order, its list fields set
    void reserveNotifications();
    void renderPiece(const BlockSink& sink, int64_t begin, int64_t end);
    // Frames [from, to) of every channel that sums several pins (sumFrames, after marking which sources pass by).
    void sumOutputs(int32_t from, int32_t to);
    void sumFrames(int32_t from, int32_t to) const;
    // A source asleep since its outputs held only zeros adds nothing to a sum.
    bool passesBy(int32_t module, int32_t pin) const {
        const Node& node = *nodes[static_cast<std::size_t>(module)];
        return node.asleepChecked && node.silentWhileAsleep[static_cast<std::size_t>(pin)];
    }
    void fillInputs(Node& node, int64_t begin, int32_t count);
    // The node's notifications for [begin, end) in `pending`, in delivery order (scheduler_inputs.cpp): those of
    // every input in the first block, of the inputs due in later ones, and the resets; then what is watched next.
    void collectNotifications(Node& node, int64_t begin, int64_t end);
    // The inputs' notifications (every input in the first block, the watched ones due in later blocks); then the
    // watched slots of inputs done dropped, and the node's nextCollect.
    void collectFirst(Node& node, int64_t begin, int64_t end, int32_t& seq);
    void collectDue(Node& node, int64_t begin, int64_t end, int32_t& seq);
    void collectResets(Node& node, int64_t begin, int64_t end, int32_t& seq);
    void deliver(Node& node, const Notification& note, int64_t begin);
    // Nothing can notify the node in [begin, end) and it sleeps: running it would do nothing.
    bool idle(const Node& node, int64_t begin, int64_t end) const;
    void runNode(Node& node, int64_t begin, int64_t end);
    // No input can notify in this block: none is due (a report, a driven change, refill or line, a change at a
    // clock) and no reset.
    bool nothingToCollect(const Node& node, int64_t begin, int64_t end) const {
        const std::vector<int32_t>& resets = node.module->resets;
        return begin != patch.startClock && node.nextCollect >= end &&
               (node.nextReset >= resets.size() || fromPatch(resets[node.nextReset]) >= end);
    }
    // runNode's halves: notifications collected and inputs filled (false: asleep with nothing to do), and the
    // check of an instance that fell asleep.
    bool prepareNode(Node& node, int64_t begin, int64_t end);
    void runPrepared(Node& node, int64_t begin, int64_t end); // the calls and notifications, then finishNode
    void finishNode(Node& node);
    void buildPlan(); // the batch groups, the plan and what to fetch ahead of each entry
    // `order` (a run order, or a part of one) as plan entries: nodes, and batch groups appended to `groups`.
    void groupOrder(const std::vector<int32_t>& order, std::vector<int32_t>& entries, std::vector<BatchGroup>& groups) const;
    void runGroup(BatchGroup& group, int64_t begin, int64_t end);
    ~Impl() override;
};

} // namespace vx::host
