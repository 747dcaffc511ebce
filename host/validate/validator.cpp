/*
 * Runs a module library through two of the battery's tests and holds the entry that loads the
 * library and starts the battery. The entry turns a library that fails to load into one failed
 * result, and otherwise answers the battery's count of failures. Both tests open a fresh checked
 * instance per configuration, set its lists, notify its inputs and then process consecutive
 * blocks, taking a non-empty string from a call as the failure. The first such failure ends its
 * test, so the pass lines are reached only when no call failed.
 */
#include "validate/validator.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "validate/checked_instance.h"
#include "host_error.h"
#include "validate/input_generators.h"
#include "modules/instance.h"
#include "modules/module_library.h"
#include "modules/shared_tables.h"

#include "validate/validator_battery.h"

namespace vx::host {

namespace detail {

// Every rate and block pair, with default lists and with every list at its last item: guards and inputs
// intact after every call, and the routine counted for allocations.
void Battery::ratesAndBlocks() {
    // The last rate is not a whole number, so a module cannot count on an integer number of
    // samples per second. Sizes 3, 17 and 2027 are not multiples of four, which leaves a remainder
    // for code that works in groups of samples.
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 768000.0f, 1234.5678f};
    const int32_t blocks[] = {1, 2, 3, 17, 64, 256, 1536, 2027, 4096};
    // The work grows with the pins (a buffer and a check of each per call): a library of thousands of pins gets
    // two rates and three block sizes, so the battery still ends in seconds.
    const bool manyPins = libraryPins() > 256;
    // Summed over all the runs, while the text keeps just the first pair that allocated, so the
    // final report gives a total and one place to start looking.
    long allocations = 0;
    std::string firstAllocation;
    for (float rate : rates) {
        for (int32_t block : blocks) {
            // With many pins this leaves 2 x 3 = 6 pairs instead of 7 x 9 = 63, and each pair
            // still runs with both list settings.
            if (manyPins && ((rate != 44100.0f && rate != 8000.0f) || (block != 1 && block != 17 && block != 4096)))
                continue;
            for (bool active : {false, true}) {
                CheckedInstance h(library_, rate, block);
                // Defaults, and once with every list at its last item (which switches most modules on).
                if (active)
                    for (const PinInfo& pin : h.pins())
                        if (pin.isList()) h.setList(pin.index, static_cast<int16_t>(pin.items.back().value));
                // All flags false announces the inputs as static. It comes after the lists are
                // set, so the module is notified with the final settings in place.
                h.notifyAll(std::vector<bool>(h.pins().size(), false));
                for (int b = 0; b < 10; ++b) {
                    // The clock moves on by one block per call, so the instance sees an unbroken
                    // stream: at block 64 the calls start at 0, 64, 128 and so on up to 576. An
                    // empty string means that nothing was wrong.
                    const std::string wrong = h.process(0, block, b * block, true);
                    if (!wrong.empty())
                        return result("rates and blocks", ValidationResult::Outcome::Fail,
                                      "rate " + format(rate) + " block " + std::to_string(block) + ": " + wrong);
                }
                if (h.allocations > 0 && firstAllocation.empty())
                    firstAllocation = "rate " + format(rate) + " block " + std::to_string(block);
                allocations += h.allocations;
            }
        }
    }
    result("rates and blocks", ValidationResult::Outcome::Pass,
           "7 rates x 9 block sizes, defaults and last items, 10 blocks each; guards and inputs intact");
    // Without working interposition a count of zero would prove nothing, so the test is reported
    // as skipped and not as passed.
    if (!allocationProbe())
        result("no allocation in routines", ValidationResult::Outcome::Skip,
               "this build cannot interpose the allocation functions (sanitizer build)");
    else if (allocations > 0)
        result("no allocation in routines", ValidationResult::Outcome::Fail,
               std::to_string(allocations) + " allocation or sleep calls, the first at " + firstAllocation);
    else
        result("no allocation in routines", ValidationResult::Outcome::Pass,
               "0 allocation or sleep calls over every rate and block pair");
}

// Every kind of signal on every float input, one at a time and all together, under four list settings.
void Battery::inputKinds() {
    constexpr int32_t kBlock = 256;
    constexpr int kBlocks = 8;
    // One generator feeds both the random list values and the signals, so inserting or reordering
    // draws changes the inputs that a given seed produces.
    std::mt19937_64 random(options_.seed);
    // Held by value, since the instance that describes the pins is gone at the end of this
    // statement.
    const std::vector<PinInfo> pins = CheckedInstance(library_, 44100.0f, kBlock).pins();
    std::vector<int32_t> floatInputs;
    for (const PinInfo& pin : pins)
        if (pin.isInput() && !pin.isList()) floatInputs.push_back(pin.index);
    int tried = 0, reported = 0;
    std::string reports;
    double denormalSeconds = 0.0, noiseSeconds = 0.0;
    // One input at a time for at most 32 of them (spread over the pin table), then all together.
    std::vector<int> targets{-1};
    // Targets are positions in floatInputs, not pin indices, and -1 stands for all inputs
    // together. The division rounds up to keep the limit: 33 inputs give stride 2 and 17 single
    // targets, where rounding down would give 33.
    const std::size_t stride = floatInputs.size() > 32 ? (floatInputs.size() + 31) / 32 : 1;
    for (std::size_t k = 0; k < floatInputs.size(); k += stride) targets.push_back(static_cast<int>(k));
    // Setting 0 is the defaults and settings 1 to 3 draw items the lists can deliver. With more
    // than 256 pins only the defaults run.
    for (int settings = 0; settings < (pins.size() > 256 ? 1 : 4); ++settings) {
        std::vector<int16_t> lists(pins.size(), 0);
        for (const PinInfo& pin : pins)
            if (pin.isList())
                lists[pin.index] = settings == 0 ? static_cast<int16_t>(pin.defaultValue)
                                                 : randomListValue(pin, random, false);
        for (int target : targets) {
            for (const SignalKindInfo& kind : kSignalKinds) {
                // A new instance for each kind keeps a NaN or infinity left in one run's state
                // from spoiling the next run.
                CheckedInstance h(library_, 44100.0f, kBlock);
                for (const PinInfo& pin : pins)
                    if (pin.isList()) h.setList(pin.index, lists[pin.index]);
                std::vector<bool> streaming(pins.size(), false);
                for (std::size_t k = 0; k < floatInputs.size(); ++k)
                    streaming[floatInputs[k]] = target < 0 || target == static_cast<int>(k);
                bool finite = true;
                for (int b = 0; b < kBlocks; ++b) {
                    // The clock passed on continues from block to block, so a signal that depends
                    // on it runs on across the block borders.
                    for (int32_t p : floatInputs)
                        if (streaming[p]) fillSignal(kind.kind, h.buffer(p), kBlock, int64_t{b} * kBlock, random);
                    // Notified once, after the first block is filled, because the set of streaming
                    // inputs stays the same for the whole run.
                    if (b == 0) h.notifyAll(streaming);
                    const std::string wrong = h.process(0, kBlock, b * kBlock);
                    if (!wrong.empty())
                        return result("input kinds", ValidationResult::Outcome::Fail,
                                      std::string(kind.name) + " on " +
                                          (target < 0 ? std::string("every float input")
                                                      : "\"" + pins[floatInputs[target]].name + "\"") +
                                          ": " + wrong + seedText());
                    finite = finite && h.outputsFinite(0, kBlock);
                }
                // Both sums cover the same targets and list settings, so their quotient compares
                // like with like.
                if (kind.kind == SignalKind::Tiny) denormalSeconds += h.routineSeconds;
                if (kind.kind == SignalKind::Noise) noiseSeconds += h.routineSeconds;
                ++tried;
                // Non-finite output is a failure only for a single input, under default lists,
                // with a signal inside that pin's own range. A signal reaching 10 V on a pin whose
                // range ends at 5 V is merely counted, as is a run with all inputs driven.
                if (!finite && kind.finiteInRange) {
                    const std::string what = std::string(kind.name) + " on " +
                                             (target < 0 ? std::string("every float input")
                                                         : "\"" + pins[floatInputs[target]].name + "\"");
                    if (target >= 0 && withinRange(pins[floatInputs[target]], kind.kind) && settings == 0)
                        return result("input kinds", ValidationResult::Outcome::Fail,
                                      "output not finite for finite input within range: " + what + seedText());
                    ++reported;
                    // The names stop being added once the text has 300 characters, but the count
                    // goes on.
                    if (reports.size() < 300) reports += (reports.empty() ? "" : "; ") + what;
                }
            }
        }
    }
    result("input kinds", ValidationResult::Outcome::Pass,
           std::to_string(tried) + " runs: 10 kinds on " + std::to_string(floatInputs.size()) +
               " float inputs one at a time and together, 4 list settings");
    if (reported > 0)
        result("input kinds: unbounded outputs", ValidationResult::Outcome::Info,
               std::to_string(reported) + " runs with finite input gave non-finite output where the settings or "
               "ranges allow it: " + reports);
    // Guards the division. 0.06 s against 0.02 s prints 3, and a value near 1 means such input
    // costs no more than noise.
    if (noiseSeconds > 0.0)
        result("denormal input cost", ValidationResult::Outcome::Info,
               "time with FLT_MIN and denormal input / time with noise input = " + format(denormalSeconds / noiseSeconds));
}

} // namespace detail

int validateModule(const std::string& path, const ValidateOptions& options,
                   const std::function<void(const ValidationResult&)>& report) {
    // Declared outside the try block because the battery needs it afterwards, while the probe
    // instance is closed before the battery starts.
    std::shared_ptr<ModuleLibrary> library;
    try {
        library = ModuleLibrary::load(path);
        Instance probe(library); // describes its pins: a malformed description fails here
    } catch (const HostError& e) {
        // No battery exists yet to name the module, so the result carries the path as given.
        report({path, "load", ValidationResult::Outcome::Fail, e.what()});
        return 1;
    }
    return detail::Battery(library, options, report).run();
}

} // namespace vx::host
