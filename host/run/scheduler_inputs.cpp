#include <algorithm>

#include "run/scheduler_impl.h"

namespace vx::host {

void Scheduler::Impl::fillInputs(Node& node, int64_t begin, int32_t count) {
    const int64_t end = begin + count;
    bool settled = false;
    for (const int32_t slot : node.filled) {
        Input& input = node.inputs[static_cast<std::size_t>(slot)];
        // Settled static values (the most inputs of most blocks) need nothing: passed by, and from now on left out.
        if (input.settled()) {
            settled = true;
            continue;
        }
        const BoundInput& bound = *input.bound;
        float* buffer = input.buffer;
        switch (bound.kind) {
        case InputKind::Static: {
            const std::vector<ValueChange>& changes = bound.changes;
            auto changeClock = [&](std::size_t index) { return fromPatch(changes[index].clock); };
            bool refill = !input.uniformBuffer || count != patch.blockSize;
            while (input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) <= begin) {
                ++input.fillIndex;
                refill = true;
            }
            const bool changing = input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) < end;
            // A value that neither changes in this block nor changed since the buffer was filled needs no refill.
            if (!refill && !changing) break;
            int64_t position = begin;
            while (position < end) {
                while (input.fillIndex + 1 < changes.size() && changeClock(input.fillIndex + 1) <= position)
                    ++input.fillIndex;
                const int64_t next = input.fillIndex + 1 < changes.size() ? changeClock(input.fillIndex + 1) : end;
                const int64_t stop = std::min(next, end);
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
            const int64_t first = begin - patch.startClock;
            const int32_t listed = static_cast<int32_t>(std::clamp<int64_t>(size - first, 0, count));
            std::copy_n(bound.samples.data() + std::min<int64_t>(first, size), listed, buffer);
            const float after = bound.kind == InputKind::Wav || size == 0 ? 0.0f : bound.samples.back();
            std::fill(buffer + listed, buffer + count, after);
            break;
        }
        case InputKind::Ramp: {
            const double span = bound.rampTo - bound.rampFrom;
            for (int32_t i = 0; i < count; ++i)
                buffer[i] = voltsToSample(bound.rampFrom +
                                          span * static_cast<double>(begin - patch.startClock + i) / static_cast<double>(patch.length));
            break;
        }
        case InputKind::Driven: break; // never listed: filled with its notifications, in runDriven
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
    if (settled)
        std::erase_if(node.filled, [&](int32_t slot) { return node.inputs[static_cast<std::size_t>(slot)].settled(); });
}

void Scheduler::Impl::collectNotifications(Node& node, int64_t begin, int64_t end) {
    node.pending.clear();
    int32_t seq = 0;
    const bool first = begin == patch.startClock;
    auto add = [&](int64_t clock, const Input& input, int32_t slot, int32_t state, int16_t listValue) {
        node.pending.push_back({clock, input.bound->pin, seq++, state, slot, listValue});
    };
    auto collect = [&](std::size_t slot) {
        Input& input = node.inputs[slot];
        if (!first && input.quiet()) return;
        const InputKind kind = input.kind;
        const auto s = static_cast<int32_t>(slot);
        std::size_t consumed = 0;
        if (first) {
            int32_t state = VX_PIN_STATIC;
            if (kind == InputKind::Samples || kind == InputKind::Ramp || kind == InputKind::Wav) {
                state = VX_PIN_STREAMING;
            } else if (kind == InputKind::Driven) {
                // A change driven at clock 0 is the input's state from the start, told in this one notification
                // (as an "at" list's first entry is), not a second one at the same clock.
                if (!input.queued.empty() && input.queued.front().clock <= begin) {
                    input.drive = input.queued.front();
                    input.drive.clock = begin;
                    if (input.drive.kind == DriveChange::Kind::Line && input.drive.length <= 0) {
                        input.drive.kind = DriveChange::Kind::Static;
                        input.drive.sample = voltsToSample(input.drive.toVolts);
                    }
                    input.queued.erase(input.queued.begin());
                }
                state = input.drive.kind == DriveChange::Kind::Line ? VX_PIN_STREAMING : VX_PIN_STATIC;
            } else if (kind == InputKind::Connected) {
                // Reports at clock 0 come before this first notification: they only decide its state.
                for (; consumed < input.reports.size() && input.reports[consumed].clock <= begin; ++consumed)
                    input.sourceStreaming[input.reports[consumed].source] =
                        input.reports[consumed].state == VX_OUTPUT_STREAMING;
                state = input.anyStreaming() ? VX_PIN_STREAMING : VX_PIN_STATIC;
            }
            add(begin, input, s, state, input.drive.listValue);
        }
        if (kind == InputKind::Static) {
            const std::vector<ValueChange>& changes = input.bound->changes;
            for (; input.nextNotify < changes.size() && fromPatch(changes[input.nextNotify].clock) < end; ++input.nextNotify)
                add(fromPatch(changes[input.nextNotify].clock), input, s, VX_PIN_CHANGED, changes[input.nextNotify].listValue);
        } else if (kind == InputKind::Driven) {
            runDriven(input, s, begin, end, node.pending, seq);
        } else if (kind == InputKind::Connected) {
            for (; consumed < input.reports.size() && input.reports[consumed].clock < end; ++consumed) {
                const Report& report = input.reports[consumed];
                const int64_t clock = std::max(report.clock, begin);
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
    };
    // The first block notifies every input; later ones only those that may still have something to say.
    if (first) {
        for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) collect(slot);
    } else {
        for (const int32_t slot : node.watched) collect(static_cast<std::size_t>(slot));
    }
    // One pass over the watched slots: a static input whose changes have all been told leaves for good; the rest
    // say what could wake the module in a later block.
    node.attention = false;
    node.linesUnderWay = false;
    node.nextStaticChange = INT64_MAX;
    std::size_t kept = 0;
    for (std::size_t w = 0; w < node.watched.size(); ++w) {
        const Input& input = node.inputs[static_cast<std::size_t>(node.watched[w])];
        if (input.kind == InputKind::Static && input.nextNotify >= input.changeCount) continue;
        node.watched[kept++] = node.watched[w];
        // Reports for later blocks, or a driven value still to fill the whole buffer with.
        if (!input.reports.empty() || (input.kind == InputKind::Driven && !input.quiet())) node.attention = true;
        if (input.kind == InputKind::Driven && input.drive.kind == DriveChange::Kind::Line) node.linesUnderWay = true;
        if (input.kind == InputKind::Static && input.nextNotify < input.changeCount)
            node.nextStaticChange = std::min(node.nextStaticChange, fromPatch(input.bound->changes[input.nextNotify].clock));
    }
    node.watched.resize(kept);
    const std::vector<int32_t>& resets = node.module->resets;
    for (; node.nextReset < resets.size() && fromPatch(resets[node.nextReset]) < end; ++node.nextReset)
        node.pending.push_back({std::max(fromPatch(resets[node.nextReset]), begin), -1, seq++, 0, -1, 0});
    std::sort(node.pending.begin(), node.pending.end(), [](const Notification& a, const Notification& b) {
        if (a.clock != b.clock) return a.clock < b.clock;
        if (a.pin != b.pin) return a.pin < b.pin;
        return a.seq < b.seq;
    });
}

// A driven input over [begin, end): its buffer filled from the value in force and the changes queued for the block,
// and a notification at every change: state 1 for a static value, 2 at the start of a line, and 1 again where a
// line ends and its last value holds.
void Scheduler::Impl::runDriven(Input& input, int32_t slot, int64_t begin, int64_t end, std::vector<Notification>& pending,
                                int32_t& seq) {
    const bool isList = input.bound->isList;
    int64_t position = begin;
    // A static value already filling the whole buffer, with nothing queued, needs no refill.
    const bool steady = input.queued.empty() && input.drive.kind == DriveChange::Kind::Static && end - begin == patch.blockSize;
    if (steady && input.uniformBuffer) return;
    auto fillTo = [&](int64_t stop) {
        if (!isList) {
            const DriveChange& d = input.drive;
            float* out = input.buffer;
            if (d.kind == DriveChange::Kind::Line) {
                const VoltLine line{d.fromVolts, d.toVolts, d.clock, d.length, d.curve};
                if (line.curve == 0.0)
                    for (int64_t c = position; c < stop; ++c) out[c - begin] = voltsToSample(line.straightAt(c));
                else
                    for (int64_t c = position; c < stop; ++c) out[c - begin] = voltsToSample(line.curvedAt(c));
            } else {
                std::fill(out + (position - begin), out + (stop - begin), d.sample);
            }
        }
        position = stop;
    };
    auto notify = [&](int64_t clock, int32_t state) {
        pending.push_back({clock, input.bound->pin, seq++, state, slot, input.drive.listValue});
    };
    std::size_t next = 0;
    while (position < end) {
        const int64_t changeAt = next < input.queued.size() ? std::max(input.queued[next].clock, begin) : end;
        const bool line = input.drive.kind == DriveChange::Kind::Line;
        const int64_t lineEnd = line ? input.drive.clock + input.drive.length : end;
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

} // namespace vx::host
