// The batch entry's check: batched calls give every instance the samples, output states and sleep requests its
// own calls give, for every routine the list settings reach, with streaming and with static float inputs.
#include <algorithm>
#include <cstring>
#include <set>

#include "modules/instance.h"
#include "validate/input_generators.h"
#include "validate/validator_battery.h"

namespace vx::host::detail {

// Builds two equal groups of instances for each list setting, feeds instance k of both groups the
// same inputs and advances them over the same spans, one group by its own calls and the other
// through the batch entry. Any difference in output bits, output state or sleep ends the test.
void Battery::batchEntry() {
    constexpr int32_t kBlock = 64;
    constexpr int kInstances = 5; // one group of lanes, partly filled
    constexpr int kBlocks = 6;
    std::vector<PinInfo> pins;
    {
        // The probe lives only in this scope, so the pins are copied out of it. A module without a
        // batch entry passes, since there is nothing to compare.
        CheckedInstance probe(library_, 44100.0f, kBlock);
        if (!probe.instance().batch())
            return result("batch entry", ValidationResult::Outcome::Pass, "the module offers no batch entry");
        pins = probe.pins();
    }
    std::mt19937_64 random(options_.seed);
    // The list settings: every combination of items where there are at most 512; otherwise the defaults, each list
    // at each of its items (the others at their last items), every list at its last item, and random ones.
    std::vector<std::vector<int16_t>> settings;
    // Capping at 513 after each factor keeps the product from overflowing while still showing that
    // it passed 512. Three lists of 10 items give 10, 100, 513 and take the sampled branch, and a
    // module without lists gives 1, the defaults alone.
    std::size_t combinations = 1;
    for (const PinInfo& pin : pins)
        if (pin.isList()) combinations = std::min<std::size_t>(combinations * pin.items.size(), 513);
    std::vector<int16_t> defaults(pins.size(), 0), last(pins.size(), 0);
    for (const PinInfo& pin : pins)
        if (pin.isList()) {
            defaults[pin.index] = static_cast<int16_t>(pin.defaultValue);
            last[pin.index] = static_cast<int16_t>(pin.items.back().value);
        }
    if (combinations <= 512) {
        for (std::size_t c = 0; c < combinations; ++c) {
            settings.push_back(defaults);
            // Reads c as a number with one digit per list, the first list lowest. With lists of 3
            // and 4 items, c = 7 picks item 7 % 3 = 1, leaves 7 / 3 = 2 and picks item 2 of the
            // second, so each combination occurs once.
            std::size_t rest = c;
            for (const PinInfo& pin : pins)
                if (pin.isList()) {
                    settings.back()[pin.index] = static_cast<int16_t>(pin.items[rest % pin.items.size()].value);
                    rest /= pin.items.size();
                }
        }
    } else {
        settings.push_back(defaults);
        settings.push_back(last);
        // One setting per item adds up quickly and each setting opens twenty instances, so
        // libraries with more pins get the defaults, the last items and the random settings only.
        if (pins.size() <= 256)
            for (const PinInfo& pin : pins)
                if (pin.isList())
                    for (const auto& item : pin.items) {
                        settings.push_back(last);
                        settings.back()[pin.index] = static_cast<int16_t>(item.value);
                    }
        for (int k = 0; k < 32; ++k) {
            settings.push_back(defaults);
            for (const PinInfo& pin : pins)
                if (pin.isList()) settings.back()[pin.index] = randomListValue(pin, random, false);
        }
    }
    // Collects the distinct keys that were really batched, for the closing report.
    std::set<intptr_t> keys;
    int compared = 0;
    for (const std::vector<int16_t>& lists : settings) {
        for (bool streams : {false, true}) {
            std::vector<std::unique_ptr<CheckedInstance>> alone, batched;
            std::vector<VxModuleRecord*> records;
            std::vector<bool> streaming(pins.size(), false);
            for (const PinInfo& pin : pins) streaming[pin.index] = streams && pin.isInput() && !pin.isList();
            // The first five instances go to the group with its own calls and the next five to the
            // batched group, all set up alike.
            for (int k = 0; k < 2 * kInstances; ++k) {
                auto h = std::make_unique<CheckedInstance>(library_, 44100.0f, kBlock);
                for (const PinInfo& pin : pins)
                    if (pin.isList()) h->setList(pin.index, lists[pin.index]);
                (k < kInstances ? alone : batched).push_back(std::move(h));
            }
            // These are plain pointers into instances that the batched vector owns, so they must
            // not outlive it. Their order matches the vector's, which lets the comparison below
            // pair instances by k.
            for (auto& h : batched) records.push_back(h->instance().record());
            const VxBatchExtension* batch = batched.front()->instance().batch();
            for (int b = 0; b < kBlocks; ++b) {
                // Instance k and its twin read the same inputs: noise of their own, or a static value of their own.
                for (int k = 0; k < kInstances; ++k) {
                    // The seed differs by block and instance: block 2, instance 3 adds 2003. As k
                    // stays far below 1000, no two pairs share a seed.
                    std::mt19937_64 same(options_.seed + 1000 * b + k);
                    // Static values run from 0.1 to 0.5 over the five instances, so a batched call
                    // that mixed up its instances' inputs would show in the outputs.
                    const float value = static_cast<float>(k + 1) * 0.1f;
                    for (const PinInfo& pin : pins) {
                        if (!pin.isInput() || pin.isList()) continue;
                        for (CheckedInstance* h : {alone[k].get(), batched[k].get()}) {
                            // Each twin draws from its own copy of the generator. Sharing one
                            // would advance it for the first twin and give the second different
                            // noise.
                            std::mt19937_64 copy = same;
                            if (streams)
                                fillSignal(SignalKind::Noise, h->buffer(pin.index), kBlock, int64_t{b} * kBlock, copy);
                            else if (b == 0)
                                for (int32_t i = 0; i < kBlock; ++i) h->buffer(pin.index)[i] = value;
                        }
                    }
                }
                // The inputs of the first block are in the buffers before either group is
                // notified.
                if (b == 0)
                    for (int k = 0; k < kInstances; ++k) {
                        alone[k]->notifyAll(streaming);
                        batched[k]->notifyAll(streaming);
                    }
                // A call of the whole block, and the block in two calls.
                const int32_t split = b % 2 ? 23 : kBlock;
                // Even blocks give the spans 0 to 64 and 64 to 64, the second of which is skipped
                // as empty. Odd blocks give 0 to 23 and 23 to 64, so a call also starts in the
                // middle of a buffer.
                for (auto [from, to] : {std::pair{0, split}, std::pair{split, kBlock}}) {
                    if (to <= from) continue;
                    // The clock belongs to the span's first sample: block 3 from sample 23 is 3 *
                    // 64 + 23 = 215.
                    const int32_t clock = b * kBlock + from;
                    for (auto& h : alone) h->process(from, to - from, clock);
                    // Asked again before each span. Only when all five instances share one
                    // non-zero key do they go through the batch entry, and otherwise each makes
                    // its own call, so both groups advance equally in either case.
                    const intptr_t key = batched.front()->instance().batchKey();
                    bool same = key != 0;
                    for (auto& h : batched) same = same && h->instance().batchKey() == key;
                    if (same) {
                        keys.insert(key);
                        batch->processBatch(records.data(), kInstances, from, to - from, clock);
                    } else {
                        for (auto& h : batched) h->process(from, to - from, clock);
                    }
                    for (int k = 0; k < kInstances; ++k) {
                        Instance& a = alone[k]->instance();
                        Instance& c = batched[k]->instance();
                        for (const PinInfo& pin : pins) {
                            if (pin.isInput() || pin.isList()) continue;
                            // Compares just the samples of this span, bit for bit: 0.0 and -0.0
                            // count as different, while NaNs with equal bits count as equal.
                            const bool samples = std::memcmp(alone[k]->buffer(pin.index) + from,
                                                             batched[k]->buffer(pin.index) + from,
                                                             sizeof(float) * static_cast<std::size_t>(to - from)) == 0;
                            // State and sleep are compared too, because a batched call could write
                            // the right samples and still leave an instance in another state for
                            // later calls.
                            if (!samples || a.outputState(pin.index) != c.outputState(pin.index) ||
                                a.sleeping() != c.sleeping())
                                return result("batch entry", ValidationResult::Outcome::Fail,
                                              "batch key " + std::to_string(key) + ", instance " + std::to_string(k) +
                                                  ", \"" + pin.name + "\" at clock " + std::to_string(clock) + ": " +
                                                  (samples ? "output state or sleep" : "samples") +
                                                  " differ from its own calls" + seedText());
                        }
                    }
                    ++compared;
                }
            }
        }
    }
    result("batch entry", ValidationResult::Outcome::Pass,
           std::to_string(compared) + " calls under " + std::to_string(settings.size()) + " list settings, " +
               std::to_string(keys.size()) + " batch keys: batched calls give each instance its own calls' samples");
}

} // namespace vx::host::detail
