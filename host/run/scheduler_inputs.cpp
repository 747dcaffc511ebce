// The inputs' side of the scheduler: one InputRules per kind of input (how it notifies, when it is due, how it
// fills), and the walks of a node's inputs that call them once a block.
#include <algorithm>
#include <cstring>

#include "run/scheduler_impl.h"

namespace vx::host {

namespace {

using Impl = Scheduler::Impl;

// What a kind leaves out: no buffer of its own, no filling, a static first notification and nothing after it.
struct Unchanging {
    static constexpr bool watched = false;
    static constexpr bool fills = false;
    static bool ownsBuffer(const Input&) { return false; }
    static void start(Impl&, BoundInstance&, Input&) {}
    static void first(Impl&, Input&, int64_t begin, const Notifier& tell) { tell(begin, VX_PIN_STATIC); }
    static int64_t collect(Impl&, Input&, int64_t, int64_t, const Notifier&) { return kDone; }
    static bool fill(Impl&, Input&, int64_t, int32_t) { return false; }
    static std::size_t most(const Input&, std::size_t, std::size_t) { return 1; }
};

// One value for the whole render. A float pin reads a buffer shared by every such input of that value, filled here
// once: modules never write their inputs, and a large patch then touches one block of memory per value instead of
// one per pin. A list pin's field is written after open, where its first notification finds it.
struct StaticInput : Unchanging {
    static void start(Impl& s, BoundInstance& instance, Input& input) {
        if (input.isList) return;
        const float value = input.bound->changes.front().sample;
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        std::vector<float>& shared = s.sharedValues[bits];
        if (shared.empty()) shared.assign(static_cast<std::size_t>(s.patch.blockSize), value);
        input.buffer = shared.data();
        instance.useBuffer(input.bound->pin, input.buffer);
    }
};

// Values at clocks ("at"): the first from the start, each later one a change notified at its clock (a list's
// written into its field first); a float pin's buffer holds the value in force at each sample.
struct AtInput : Unchanging {
    static constexpr bool watched = true;
    static constexpr bool fills = true;
    static bool ownsBuffer(const Input& input) { return !input.isList; }
    static int64_t collect(Impl& s, Input& input, int64_t, int64_t end, const Notifier& tell) {
        const std::vector<ValueChange>& changes = input.bound->changes;
        for (; input.nextNotify < changes.size(); ++input.nextNotify) {
            const int64_t clock = s.fromPatch(changes[input.nextNotify].clock);
            if (clock >= end) return clock;
            tell(clock, VX_PIN_CHANGED, changes[input.nextNotify].listValue, true);
        }
        return kDone;
    }
    static bool fill(Impl& s, Input& input, int64_t begin, int32_t count) {
        const int64_t end = begin + count;
        const std::vector<ValueChange>& changes = input.bound->changes;
        auto changeClock = [&](std::size_t index) { return s.fromPatch(changes[index].clock); };
        bool refill = !input.uniformBuffer || count != s.patch.blockSize;
        while (input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) <= begin) {
            ++input.fillIndex;
            refill = true;
        }
        const bool changing = input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) < end;
        // A value that neither changes in this block nor changed since the buffer was filled needs no refill.
        if (refill || changing) {
            for (int64_t position = begin; position < end;) {
                while (input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) <= position)
                    ++input.fillIndex;
                const int64_t next = input.fillIndex + 1 < changes.size() ? changeClock(input.fillIndex + 1) : end;
                const int64_t stop = std::min(next, end);
                std::fill(input.buffer + (position - begin), input.buffer + (stop - begin), changes[input.fillIndex].sample);
                position = stop;
            }
            input.uniformBuffer = !changing && count == s.patch.blockSize;
        }
        // The last value filling the whole buffer: nothing to fill, ever again.
        return !(input.uniformBuffer && input.fillIndex + 1 >= changes.size());
    }
    static std::size_t most(const Input& input, std::size_t block, std::size_t) {
        return std::min(input.bound->changes.size(), block) + 1; // at most one change a sample
    }
};

// A stream: streaming from the first sample, told once; its buffer filled every block.
struct Stream : Unchanging {
    static constexpr bool fills = true;
    static bool ownsBuffer(const Input&) { return true; }
    static void first(Impl&, Input&, int64_t begin, const Notifier& tell) { tell(begin, VX_PIN_STREAMING); }
};

// The listed samples, then (past their end) `after`.
void fillListed(const Impl& s, const Input& input, int64_t begin, int32_t count, float after) {
    const std::vector<float>& samples = input.bound->samples;
    const auto size = static_cast<int64_t>(samples.size());
    const int64_t first = begin - s.patch.startClock;
    const int32_t listed = static_cast<int32_t>(std::clamp<int64_t>(size - first, 0, count));
    std::copy_n(samples.data() + std::min<int64_t>(first, size), listed, input.buffer);
    std::fill(input.buffer + listed, input.buffer + count, after);
}

// "samples": the list, then its last sample held.
struct SamplesInput : Stream {
    static bool fill(Impl& s, Input& input, int64_t begin, int32_t count) {
        fillListed(s, input, begin, count, input.bound->samples.empty() ? 0.0f : input.bound->samples.back());
        return true;
    }
};

// "wav": a channel of a file, then silence.
struct WavInput : Stream {
    static bool fill(Impl& s, Input& input, int64_t begin, int32_t count) {
        fillListed(s, input, begin, count, 0.0f);
        return true;
    }
};

// "ramp": a straight line in volts over the whole render.
struct RampInput : Stream {
    static bool fill(Impl& s, Input& input, int64_t begin, int32_t count) {
        const BoundInput& bound = *input.bound;
        const double span = bound.rampTo - bound.rampFrom;
        for (int32_t i = 0; i < count; ++i)
            input.buffer[i] = voltsToSample(bound.rampFrom + span * static_cast<double>(begin - s.patch.startClock + i) /
                                                                 static_cast<double>(s.patch.length));
        return true;
    }
};

// Connected to outputs, summed: streaming while any source streams, told again when its sources report. With one
// source the module is given that output's own buffer and nothing is ever copied. It sees the samples a copy would
// hold: the graph has no cycles, so the source has run by then in the block, and modules never write their inputs
// (the validator checks it).
struct ConnectedInput : Unchanging {
    static constexpr bool watched = true;
    static constexpr bool fills = true;
    static bool ownsBuffer(const Input& input) { return input.bound->sources.size() > 1; }
    static void start(Impl& s, BoundInstance& instance, Input& input) {
        if (ownsBuffer(input)) return;
        const OutputRef& source = input.bound->sources.front();
        input.buffer = s.nodes[source.module]->bound->buffer(source.pin);
        instance.useBuffer(input.bound->pin, input.buffer);
    }
    // Reports at clock 0 come before this first notification: they only decide its state.
    static void first(Impl&, Input& input, int64_t begin, const Notifier& tell) {
        std::size_t consumed = 0;
        for (; consumed < input.reports.size() && input.reports[consumed].clock <= begin; ++consumed)
            input.sourceStreaming[input.reports[consumed].source] = input.reports[consumed].state == VX_OUTPUT_STREAMING;
        input.reports.erase(input.reports.begin(), input.reports.begin() + static_cast<std::ptrdiff_t>(consumed));
        tell(begin, input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_STATIC);
    }
    static int64_t collect(Impl&, Input& input, int64_t begin, int64_t end, const Notifier& tell) {
        std::size_t consumed = 0;
        for (; consumed < input.reports.size() && input.reports[consumed].clock < end; ++consumed) {
            const Report& report = input.reports[consumed];
            const int64_t clock = std::max(report.clock, begin);
            if (report.state == VX_OUTPUT_STATIC) {
                input.sourceStreaming[report.source] = 0;
                tell(clock, input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_CHANGED);
            } else {
                if (!input.anyStreaming()) tell(clock, VX_PIN_STREAMING);
                input.sourceStreaming[report.source] = 1;
            }
        }
        input.reports.erase(input.reports.begin(), input.reports.begin() + static_cast<std::ptrdiff_t>(consumed));
        return input.reports.empty() ? kDueWhenTold : kDueNow; // reports for later blocks wait in the list
    }
    static bool fill(Impl&, Input& input, int64_t, int32_t count) {
        std::copy_n(input.sources.front(), count, input.buffer);
        for (std::size_t s = 1; s < input.sources.size(); ++s) {
            const float* from = input.sources[s];
            for (int32_t i = 0; i < count; ++i) input.buffer[i] += from[i];
        }
        return true;
    }
    static std::size_t most(const Input&, std::size_t, std::size_t reports) { return reports + 1; }
};

// Driven by the MIDI section: the buffer is filled with its notifications, from the value in force and the changes
// the voice controller queued for the block; a notification at every change: static for a value, streaming at the
// start of a line, and changed again where a line ends and its last value holds.
struct DrivenInput : Unchanging {
    static constexpr bool watched = true;
    static bool ownsBuffer(const Input& input) { return !input.isList; }
    static void start(Impl&, BoundInstance&, Input& input) {
        const ValueChange& initial = input.bound->changes.front();
        input.drive.sample = initial.sample;
        input.drive.listValue = initial.listValue;
        input.queued.reserve(Impl::kQueueCapacity);
    }
    // A change driven at clock 0 is the input's state from the start, told in this one notification (as an "at"
    // list's first entry is), not a second one at the same clock.
    static void first(Impl&, Input& input, int64_t begin, const Notifier& tell) {
        if (!input.queued.empty() && input.queued.front().start <= begin) {
            input.drive = input.queued.front();
            input.drive.start = begin;
            input.queued.erase(input.queued.begin());
        }
        tell(begin, input.drive.moving() ? VX_PIN_STREAMING : VX_PIN_STATIC, input.drive.listValue, true);
    }
    static int64_t collect(Impl& s, Input& input, int64_t begin, int64_t end, const Notifier& tell) {
        // A static value already filling the whole buffer, with nothing queued, needs no refill.
        const bool steady = input.queued.empty() && !input.drive.moving() && end - begin == s.patch.blockSize;
        if (steady && input.uniformBuffer) return kDueWhenTold;
        int64_t position = begin;
        auto fillTo = [&](int64_t stop) {
            const DriveChange& d = input.drive;
            float* out = input.buffer;
            if (!input.isList) {
                if (!d.moving())
                    std::fill(out + (position - begin), out + (stop - begin), d.sample);
                else if (d.curve == 0.0)
                    for (int64_t c = position; c < stop; ++c) out[c - begin] = voltsToSample(d.straightAt(c));
                else
                    for (int64_t c = position; c < stop; ++c) out[c - begin] = voltsToSample(d.curvedAt(c));
            }
            position = stop;
        };
        std::size_t next = 0;
        while (position < end) {
            const int64_t changeAt = next < input.queued.size() ? std::max(input.queued[next].start, begin) : end;
            const int64_t lineEnd = input.drive.moving() ? input.drive.end() : end;
            if (lineEnd < changeAt && lineEnd < end) {
                fillTo(lineEnd);
                input.drive.length = 0; // holds its end, `sample`
                tell(lineEnd, VX_PIN_CHANGED, input.drive.listValue, true);
                continue;
            }
            fillTo(std::min(changeAt, end));
            if (next < input.queued.size() && changeAt < end) {
                input.drive = input.queued[next++];
                input.drive.start = changeAt;
                tell(changeAt, input.drive.moving() ? VX_PIN_STREAMING : VX_PIN_CHANGED, input.drive.listValue, true);
            }
        }
        input.uniformBuffer = steady && !input.isList;
        input.queued.clear();
        // Due again while a line is under way or the value does not yet fill the whole buffer.
        return !input.drive.moving() && (input.isList || input.uniformBuffer) ? kDueWhenTold : kDueNow;
    }
    // Once per queued change and once where each line ends.
    static std::size_t most(const Input&, std::size_t block, std::size_t) {
        return std::min(2 * Impl::kQueueCapacity, 2 * block) + 1;
    }
};

template <class Kind>
constexpr InputRules kRulesOf = {&Kind::ownsBuffer, &Kind::start,   Kind::watched, Kind::fills,
                                 &Kind::first,      &Kind::collect, &Kind::fill,   &Kind::most};

} // namespace

const InputRules& InputRules::of(const BoundInput& bound) {
    switch (bound.kind) {
    case InputKind::Static: return bound.changes.size() <= 1 ? kRulesOf<StaticInput> : kRulesOf<AtInput>;
    case InputKind::Samples: return kRulesOf<SamplesInput>;
    case InputKind::Wav: return kRulesOf<WavInput>;
    case InputKind::Ramp: return kRulesOf<RampInput>;
    case InputKind::Connected: return kRulesOf<ConnectedInput>;
    case InputKind::Driven: return kRulesOf<DrivenInput>;
    }
    return kRulesOf<StaticInput>;
}

void Scheduler::Impl::fillInputs(Node& node, int64_t begin, int32_t count) {
    // An input that needs no filling again leaves the slots for good.
    std::size_t kept = 0;
    for (const int32_t slot : node.filled) {
        Input& input = node.inputs[static_cast<std::size_t>(slot)];
        if (input.rules->fill(*this, input, begin, count)) node.filled[kept++] = slot;
    }
    node.filled.resize(kept);
}

void Scheduler::Impl::collectNotifications(Node& node, int64_t begin, int64_t end) {
    node.pending.clear();
    int32_t seq = 0;
    if (begin == patch.startClock)
        collectFirst(node, begin, end, seq);
    else
        collectDue(node, begin, end, seq);
    collectResets(node, begin, end, seq);
    std::sort(node.pending.begin(), node.pending.end(), [](const Notification& a, const Notification& b) {
        if (a.clock != b.clock) return a.clock < b.clock;
        if (a.pin != b.pin) return a.pin < b.pin;
        return a.seq < b.seq;
    });
}

// The first block notifies every input of its state from the start, then the watched ones (each due from the
// start) of what changes in the block. A pin's notifications of one clock keep the order they are told in.
void Scheduler::Impl::collectFirst(Node& node, int64_t begin, int64_t end, int32_t& seq) {
    for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
        Input& input = node.inputs[slot];
        input.rules->first(*this, input, begin, Notifier{node.pending, seq, input.bound->pin, static_cast<int32_t>(slot)});
    }
    collectDue(node, begin, end, seq);
}

// Later blocks notify only the watched inputs due before the block's end; one done leaves for good.
void Scheduler::Impl::collectDue(Node& node, int64_t begin, int64_t end, int32_t& seq) {
    node.nextCollect = kDone;
    std::size_t kept = 0;
    for (const int32_t slot : node.watched) {
        Input& input = node.inputs[static_cast<std::size_t>(slot)];
        if (input.due < end)
            input.due = input.rules->collect(*this, input, begin, end, Notifier{node.pending, seq, input.bound->pin, slot});
        if (input.due == kDone) continue;
        node.watched[kept++] = slot;
        node.nextCollect = std::min(node.nextCollect, input.due);
    }
    node.watched.resize(kept);
}

void Scheduler::Impl::collectResets(Node& node, int64_t begin, int64_t end, int32_t& seq) {
    const std::vector<int32_t>& resets = node.module->resets;
    for (; node.nextReset < resets.size() && fromPatch(resets[node.nextReset]) < end; ++node.nextReset)
        node.pending.push_back({std::max(fromPatch(resets[node.nextReset]), begin), -1, seq++, 0, -1, 0, false});
}

} // namespace vx::host
