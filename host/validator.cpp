/*
 * Loads a module, runs a battery of stress tests on it and returns the number of failed results.
 * The tests open instances inside harnesses, which own the pin buffers. A test typically fills the
 * inputs, notifies the pins and calls the routine through the harness, which answers with a text
 * that is empty when the call kept to its samples. A non-empty text becomes a reported failure and
 * ends that test. Random choices come from generators seeded by the options, so one seed repeats
 * one sequence. The allocation probe is file-wide and must be set before a run for allocations to
 * be counted.
 */
#include "validator.h"

#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "host_error.h"
#include "instance.h"
#include "module_library.h"
#include "shared_tables.h"

namespace vx::host {

namespace {

// Not owned here, and null until setAllocationProbe is called. While it is null nothing is
// counted, and the allocation test reports Skip rather than a pass.
const AllocationProbe* gProbe = nullptr;

constexpr int32_t kGuard = 16;
constexpr uint32_t kMarkerBits = 0x7fc0dead; // a quiet NaN no module computes by accident

float marker() {
    float value;
    std::memcpy(&value, &kMarkerBits, sizeof value);
    return value;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Uses the stream's six significant digits: 1234.5678f reads as 1234.57 and 768000 stays 768000,
// where std::to_string would append six decimals.
std::string format(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// A block-sized buffer with guard samples before and after it.
struct GuardedBuffer {
    // For a block of 64 this holds 96 floats: guard at 0 to 15, samples at 16 to 79, guard at 80
    // to 95. A block of 0, as used for list pins, leaves two guards with nothing between them.
    std::vector<float> storage;
    explicit GuardedBuffer(int32_t block) : storage(static_cast<std::size_t>(block + 2 * kGuard), 0.0f) {
        std::fill(storage.begin(), storage.begin() + kGuard, marker());
        std::fill(storage.end() - kGuard, storage.end(), marker());
    }
    float* data() { return storage.data() + kGuard; }
    int32_t size() const { return static_cast<int32_t>(storage.size()) - 2 * kGuard; }
    // Walks inwards from both ends at once: i = 0 checks the first and the last float, i = 15 the
    // guard samples next to the block.
    bool guardsIntact() const {
        for (int32_t i = 0; i < kGuard; ++i)
            if (!sameBits(storage[i], marker()) || !sameBits(storage[storage.size() - 1 - i], marker())) return false;
        return true;
    }
};

// The nominal range of a float pin: its range text's upper and lower bound (in volts), or +/-10 V.
std::pair<double, double> nominalRange(const PinInfo& pin) {
    // The text gives the upper bound first and is divided by 10, as a sample value of 1.0 stands
    // for 10 V: "5,-5" becomes {-0.5, 0.5}. Text that does not parse as two numbers, or has them
    // the other way round such as "0,10", falls back to {-1, 1}. Callers can therefore count on
    // lower <= upper, which uniform_real_distribution requires.
    if (pin.listOrRange) {
        double upper = 0.0, lower = 0.0;
        if (std::sscanf(pin.listOrRange->c_str(), "%lf,%lf", &upper, &lower) == 2 && lower <= upper)
            return {lower / 10.0, upper / 10.0};
    }
    return {-1.0, 1.0};
}

// One instance with guarded buffers, checking after every routine call that it kept to its samples.
class Harness : public InstanceEvents {
public:
    // Hands itself to the instance as event receiver while still under construction. The public
    // counters are declared ahead of instance_, so they are already initialised should an event
    // arrive that early.
    Harness(std::shared_ptr<ModuleLibrary> library, float rate, int32_t block)
        : instance_(std::make_unique<Instance>(std::move(library), this)), block_(block) {
        instance_->setSampleRate(rate);
        instance_->setBlockSize(block);
        // List pins get an empty buffer too, so that buffers_ can be indexed directly by
        // pin.index. This relies on pins() listing the pins in index order, starting at 0.
        for (const PinInfo& pin : instance_->pins()) {
            // Growing this vector moves the earlier buffers, and a moved std::vector keeps its
            // heap block, so pointers already bound stay valid. Giving GuardedBuffer a destructor
            // or copy constructor of its own would turn those moves into copies and leave the
            // instance with dangling pointers.
            buffers_.emplace_back(pin.isList() ? 0 : block);
            if (pin.isList()) continue;
            if (pin.isInput()) std::fill_n(buffers_.back().data(), block, static_cast<float>(pin.defaultValue));
            instance_->bindBuffer(pin.index, buffers_.back().data());
        }
        // Opened once the rate, the block size and the float buffers are in place, so whatever the
        // instance does on opening can rely on them. The list defaults follow afterwards.
        instance_->open();
        for (const PinInfo& pin : instance_->pins())
            if (pin.isList()) setList(pin.index, static_cast<int16_t>(pin.defaultValue));
    }

    const std::vector<PinInfo>& pins() const { return instance_->pins(); }
    float* buffer(int32_t pin) { return buffers_[pin].data(); }
    int32_t block() const { return block_; }
    void setList(int32_t pin, int16_t value) { instance_->setListValue(pin, value); }
    // Clears any sleep before passing the notification on. The counter includes the initial
    // notifications sent by notifyAll, and pinFuzz adds it to its running total.
    void notify(int32_t pin, int32_t state, int32_t clock, int32_t offset) {
        ++notifications;
        instance_->clearSleep();
        instance_->notify(pin, state, clock, offset);
    }
    // Needs one flag per pin, outputs and lists included, since the flags are looked up by
    // pin.index. Everything is sent for clock 0 and offset 0, so it belongs before the first
    // process call.
    void notifyAll(const std::vector<bool>& streaming) {
        for (const PinInfo& pin : pins())
            if (pin.isInput()) notify(pin.index, streaming[pin.index] ? VX_PIN_STREAMING : VX_PIN_STATIC, 0, 0);
    }

    // Calls the routine on [offset, offset + count) and answers what it did wrong, or an empty text.
    std::string process(int32_t offset, int32_t count, int32_t clock, bool countAllocations = false) {
        // Copies whole buffers before the probe is armed; otherwise the harness's own allocations
        // would be charged to the module. The error texts below are likewise built only after the
        // probe is disarmed.
        snapshot_.resize(buffers_.size());
        for (std::size_t p = 0; p < buffers_.size(); ++p) snapshot_[p] = buffers_[p].storage;
        if (countAllocations && gProbe) gProbe->arm();
        const auto start = std::chrono::steady_clock::now();
        instance_->process(offset, count, clock);
        routineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (countAllocations && gProbe) allocations += gProbe->disarm();
        for (const PinInfo& pin : pins()) {
            if (pin.isList()) continue;
            const GuardedBuffer& b = buffers_[pin.index];
            const std::string where = "pin " + std::to_string(pin.index) + " \"" + pin.name + "\"";
            if (!b.guardsIntact()) return "wrote outside the buffer of " + where;
            // Looks at the whole block, not just the range of the call. With a block of 64 and a
            // call on 10+5, an output may differ from the snapshot at 10 to 14 only, and an input
            // nowhere.
            for (int32_t i = 0; i < block_; ++i) {
                const bool inCall = i >= offset && i < offset + count;
                if (pin.isInput() || !inCall) {
                    if (!sameBits(b.storage[kGuard + i], snapshot_[pin.index][kGuard + i]))
                        return (pin.isInput() ? "changed input " : "wrote outside its samples in ") + where +
                               " at " + std::to_string(i) + " (call " + std::to_string(offset) + "+" +
                               std::to_string(count) + ")";
                }
            }
        }
        return {};
    }

    bool outputsFinite(int32_t offset, int32_t count) {
        for (const PinInfo& pin : pins()) {
            if (pin.isInput() || pin.isList()) continue;
            for (int32_t i = offset; i < offset + count; ++i)
                if (!std::isfinite(buffers_[pin.index].data()[i])) return false;
        }
        return true;
    }

    // State changes and sleep requests are ignored, so the tests go on calling process on an
    // instance that has asked to sleep.
    void outputStateChanged(int32_t, int32_t, int32_t) override {}
    void sleepRequested() override {}
    // Counts only the requests in which the module is told to fill the table; the thread test
    // compares the sum with the number of new tables.
    void sharedTableRequested(const std::string&, int32_t, bool fill) override { fills += fill ? 1 : 0; }

    long notifications = 0;
    long allocations = 0;
    double routineSeconds = 0.0; // time in the routine calls alone
    int fills = 0;

private:
    std::unique_ptr<Instance> instance_;
    int32_t block_;
    std::vector<GuardedBuffer> buffers_;
    std::vector<std::vector<float>> snapshot_;
};

// The input kinds a float input is fed with.
enum class Kind { Silence, Noise, Dc, Sweep, Tiny, Huge, Max, Infinite, NotANumber, NanBurst };
struct KindInfo {
    Kind kind;
    const char* name;
    // Where this is false, a non-finite output is neither failed nor reported. Such runs still
    // check the guards, the inputs and the samples outside the call.
    bool finiteInRange; // finite and within +/-10 V: the output must be finite too
};
const KindInfo kKinds[] = {
    {Kind::Silence, "silence", true},        {Kind::Noise, "noise", true},
    {Kind::Dc, "dc", true},                  {Kind::Sweep, "sweep", true},
    {Kind::Tiny, "FLT_MIN and denormals", true}, {Kind::Huge, "+/-1e30", false},
    {Kind::Max, "+/-FLT_MAX", false},        {Kind::Infinite, "+/-Inf", false},
    {Kind::NotANumber, "NaN", false},        {Kind::NanBurst, "a NaN burst, then noise", false},
};

// The clock is the position of the first sample since the start of the run, so patterns continue
// across blocks instead of restarting. It must not be negative, because n also indexes the table
// of tiny values.
void fillKind(Kind kind, float* buffer, int32_t count, int64_t clock, std::mt19937_64& random) {
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t n = clock + i;
        float v = 0.0f;
        switch (kind) {
        case Kind::Silence: v = 0.0f; break;
        case Kind::Noise: v = noise(random); break;
        case Kind::Dc: v = 0.5f; break;
        // Rises from -1 towards 1 and starts over every 20000 samples: n = 5000 gives 0.5 - 1 =
        // -0.5.
        case Kind::Sweep: v = static_cast<float>(std::fmod(n * 1.0e-4, 2.0) - 1.0); break;
        case Kind::Tiny: {
            const float tiny[] = {std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::denorm_min(), -1.0e-40f, 1.0e-42f};
            // Cycles through the five values: n = 7 picks index 2, the smallest denormal.
            v = tiny[n % 5];
            break;
        }
        // Alternates the sign on each sample, negative at even n, so neighbouring samples differ
        // by 2e30. The two kinds below use the same pattern.
        case Kind::Huge: v = n % 2 ? 1.0e30f : -1.0e30f; break;
        case Kind::Max: v = n % 2 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max(); break;
        case Kind::Infinite: v = n % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(); break;
        case Kind::NotANumber: v = std::numeric_limits<float>::quiet_NaN(); break;
        // Places a single NaN at clock 3, in the first block of a run; the samples after it are
        // ordinary noise, so a NaN that lingers in the module's state meets normal input.
        case Kind::NanBurst: v = n == 3 ? std::numeric_limits<float>::quiet_NaN() : noise(random); break;
        }
        buffer[i] = v;
    }
}

// Runs the tests on one library and keeps the count of failures. A test stops at its first
// failure, but the tests after it still run.
class Battery {
public:
    // Members are initialised in declaration order, so library_ is set before module_ reads the
    // path. It has to be read from the member, because the parameter has been moved from by then.
    Battery(std::shared_ptr<ModuleLibrary> library, const ValidateOptions& options,
            const std::function<void(const ValidationResult&)>& report)
        : library_(std::move(library)), options_(options), report_(report), module_(library_->path()) {}

    // Each test adds at most one failure, so the answer lies between 0 and 4.
    int run() {
        threadsAndManyInstances();
        ratesAndBlocks();
        inputKinds();
        pinFuzz();
        return failed_;
    }

private:
    // Only Fail raises the count; Skip and Info are passed to the callback and leave the return
    // value alone.
    void result(const std::string& test, ValidationResult::Outcome outcome, const std::string& detail) {
        if (outcome == ValidationResult::Outcome::Fail) ++failed_;
        report_({module_, test, outcome, detail});
    }
    std::string seedText() const { return " (seed " + std::to_string(options_.seed) + ")"; }

    // Random list settings: one of the items, or (hostile) a value the list cannot deliver.
    int16_t randomListValue(const PinInfo& pin, std::mt19937_64& random, bool hostile) {
        // The list must have at least one item, as size() - 1 would wrap round on an empty one.
        std::uniform_int_distribution<std::size_t> item(0, pin.items.size() - 1);
        // A hostile call still picks a real item three times out of four, so that valid and
        // invalid settings mix. When hostile is false the extra random draw is skipped.
        if (!hostile || random() % 4 != 0) return static_cast<int16_t>(pin.items[item(random)].value);
        const auto count = static_cast<int16_t>(pin.items.size());
        // For a list of three items these are -1, 3, 4, -32768 and 32767.
        const int16_t values[] = {-1, count, static_cast<int16_t>(count + 1), INT16_MIN, INT16_MAX};
        return values[random() % 5];
    }

    // 1 and 5: every rate and block pair, the routine counted for allocations; 4: the guards on every call.
    void ratesAndBlocks() {
        const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 768000.0f, 1234.5678f};
        const int32_t blocks[] = {1, 2, 3, 17, 64, 256, 1536, 2027, 4096};
        long allocations = 0;
        std::string firstAllocation;
        for (float rate : rates) {
            for (int32_t block : blocks) {
                for (bool active : {false, true}) {
                    // Each combination gets a fresh instance, so nothing carries over from one to
                    // the next: 7 x 9 x 2 = 126 instances with 10 blocks each.
                    Harness h(library_, rate, block);
                    // Defaults, and once with every list at its last item (which switches most modules on).
                    if (active)
                        for (const PinInfo& pin : h.pins())
                            if (pin.isList()) h.setList(pin.index, static_cast<int16_t>(pin.items.back().value));
                    h.notifyAll(std::vector<bool>(h.pins().size(), false));
                    for (int b = 0; b < 10; ++b) {
                        const std::string wrong = h.process(0, block, b * block, true);
                        if (!wrong.empty())
                            return result("rates and blocks", ValidationResult::Outcome::Fail,
                                          "rate " + format(rate) + " block " + std::to_string(block) + ": " + wrong);
                    }
                    // Remembers only the first combination that allocated, while the total goes on
                    // growing, so the report can give both.
                    if (h.allocations > 0 && firstAllocation.empty())
                        firstAllocation = "rate " + format(rate) + " block " + std::to_string(block);
                    allocations += h.allocations;
                }
            }
        }
        result("rates and blocks", ValidationResult::Outcome::Pass,
               "7 rates x 9 block sizes, defaults and last items, 10 blocks each; guards and inputs intact");
        if (!gProbe)
            result("no allocation in routines", ValidationResult::Outcome::Skip,
                   "this build cannot interpose the allocation functions (sanitizer build)");
        else if (allocations > 0)
            result("no allocation in routines", ValidationResult::Outcome::Fail,
                   std::to_string(allocations) + " allocation or sleep calls, the first at " + firstAllocation);
        else
            result("no allocation in routines", ValidationResult::Outcome::Pass,
                   "0 allocation or sleep calls over every rate and block pair");
    }

    // 2: every input kind on every float input, one at a time and all together.
    void inputKinds() {
        constexpr int32_t kBlock = 256;
        constexpr int kBlocks = 8;
        std::mt19937_64 random(options_.seed);
        // Has to be a copy: the harness is a temporary that dies at the end of this statement, and
        // a reference to its pins would dangle.
        const std::vector<PinInfo> pins = Harness(library_, 44100.0f, kBlock).pins();
        std::vector<int32_t> floatInputs;
        for (const PinInfo& pin : pins)
            if (pin.isInput() && !pin.isList()) floatInputs.push_back(pin.index);
        int tried = 0, reported = 0;
        std::string reports;
        double denormalSeconds = 0.0, noiseSeconds = 0.0;
        for (int settings = 0; settings < 4; ++settings) {
            // Drawn once per setting, outside the loops over targets and kinds, so those runs
            // differ in their input and not in their list values. The first setting uses the
            // defaults.
            std::vector<int16_t> lists(pins.size(), 0);
            for (const PinInfo& pin : pins)
                if (pin.isList())
                    lists[pin.index] = settings == 0 ? static_cast<int16_t>(pin.defaultValue)
                                                     : randomListValue(pin, random, false);
            // Target -1 feeds all float inputs together, the others one at a time. Two float
            // inputs give 4 x 3 x 10 = 120 runs, and a module without float inputs still gets 40.
            for (int target = -1; target < static_cast<int>(floatInputs.size()); ++target) {
                for (const KindInfo& kind : kKinds) {
                    Harness h(library_, 44100.0f, kBlock);
                    for (const PinInfo& pin : pins)
                        if (pin.isList()) h.setList(pin.index, lists[pin.index]);
                    // Float inputs that are not fed stay static at the default value the harness
                    // wrote into their buffers.
                    std::vector<bool> streaming(pins.size(), false);
                    for (std::size_t k = 0; k < floatInputs.size(); ++k)
                        streaming[floatInputs[k]] = target < 0 || target == static_cast<int>(k);
                    bool finite = true;
                    for (int b = 0; b < kBlocks; ++b) {
                        for (int32_t p : floatInputs)
                            if (streaming[p]) fillKind(kind.kind, h.buffer(p), kBlock, int64_t{b} * kBlock, random);
                        // Sent after the first block has been filled, so the module already finds
                        // the real samples in its buffers when it is notified.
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
                    // Both sums cover the same targets, settings and number of blocks, so their
                    // ratio can be read directly as the relative cost.
                    if (kind.kind == Kind::Tiny) denormalSeconds += h.routineSeconds;
                    if (kind.kind == Kind::Noise) noiseSeconds += h.routineSeconds;
                    ++tried;
                    if (!finite && kind.finiteInRange) {
                        const std::string what = std::string(kind.name) + " on " +
                                                 (target < 0 ? std::string("every float input")
                                                             : "\"" + pins[floatInputs[target]].name + "\"");
                        // A non-finite output fails only with default lists, one input fed alone,
                        // and a signal inside that pin's nominal range. Other cases are merely
                        // listed, because unusual settings or inputs beyond the range may
                        // legitimately lead to unbounded output.
                        if (target >= 0 && withinRange(pins[floatInputs[target]], kind.kind) && settings == 0)
                            return result("input kinds", ValidationResult::Outcome::Fail,
                                          "output not finite for finite input within range: " + what + seedText());
                        ++reported;
                        // Stops adding descriptions once the text has reached 300 characters; the
                        // count above still includes the later runs.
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
        if (noiseSeconds > 0.0)
            result("denormal input cost", ValidationResult::Outcome::Info,
                   "time with FLT_MIN and denormal input / time with noise input = " + format(denormalSeconds / noiseSeconds));
    }

    // Compares the extent of the signal with the pin's range. A range text of "10,0" gives 0 to 1,
    // which admits silence and the constant 0.5 but not noise, which also goes below zero.
    static bool withinRange(const PinInfo& pin, Kind kind) {
        const auto [lower, upper] = nominalRange(pin);
        switch (kind) {
        case Kind::Silence:
        case Kind::Tiny: return lower <= 0.0 && upper >= 0.0;
        case Kind::Dc: return lower <= 0.5 && upper >= 0.5;
        case Kind::Noise:
        case Kind::Sweep: return lower <= -1.0 && upper >= 1.0;
        default: return false;
        }
    }

    // 3: random settings, corners, changes every 1, 10, 100 and 1000 samples at random clocks, hostile list values
    // and float pins switching between static and streaming.
    void pinFuzz() {
        // Mixing a constant into the seed gives this test a sequence different from that of
        // inputKinds, while the one reported seed still reproduces both.
        std::mt19937_64 random(options_.seed ^ 0x5eed);
        const int32_t blocks[] = {1, 3, 64, 256, 1024};
        const int rounds = options_.full ? 200 : 50;
        const long wantedNotifications = options_.full ? 100000 : 0;
        long notifications = 0;
        // Goes on until both goals are met: a full run does at least 200 rounds and continues past
        // them until 100000 notifications have been sent.
        for (int round = 0; round < rounds || notifications < wantedNotifications; ++round) {
            const int32_t block = blocks[random() % 5];
            // The first four rounds are pinned to the densest changes, so the minimum and maximum
            // settings of rounds 0 and 1 meet them as well.
            const int32_t interval = round < 4 ? 1 : std::array<int32_t, 4>{1, 10, 100, 1000}[random() % 4];
            Harness h(library_, 44100.0f, block);
            const auto& pins = h.pins();
            std::vector<bool> streaming(pins.size(), false);
            for (const PinInfo& pin : pins) {
                if (!pin.isInput()) continue;
                if (pin.isList()) {
                    h.setList(pin.index, randomListValue(pin, random, true));
                } else {
                    const auto [lower, upper] = nominalRange(pin);
                    // Round 0: every float at its minimum; round 1: at its maximum; later rounds random.
                    const double value = round == 0   ? lower
                                         : round == 1 ? upper
                                                      : std::uniform_real_distribution<double>(lower, upper)(random);
                    std::fill_n(h.buffer(pin.index), block, static_cast<float>(value));
                    // Rounds 0 and 1 start with all floats static, since streaming noise would
                    // overwrite the corner value just written.
                    streaming[pin.index] = round > 1 && random() % 3 == 0;
                }
            }
            h.notifyAll(streaming);
            // Five blocks, or in a full run at least 4096 samples: a block of 64 gives 320 or
            // 4096, a block of 1024 gives 5120 either way.
            const int32_t length = std::max<int32_t>(5 * block, options_.full ? 4096 : 5 * block);
            int32_t nextChange = 0;
            for (int32_t begin = 0; begin < length; begin += block) {
                // Streaming pins need new samples for each block; static ones are left as they
                // were last written.
                for (const PinInfo& pin : pins)
                    if (!pin.isList() && pin.isInput() && streaming[pin.index])
                        fillKind(Kind::Noise, h.buffer(pin.index), block, begin, random);
                int32_t position = begin;
                const int32_t end = begin + block;
                // Splits the block at each change. With a block at 128 to 191 and a change due at
                // 150, the routine is called on 0+22, the pin changes at offset 22, and the next
                // call starts there at clock 150.
                while (position < end) {
                    while (nextChange < position) nextChange += 1 + static_cast<int32_t>(random() % (2 * interval));
                    const int32_t stop = std::min(end, nextChange);
                    if (stop > position) {
                        const std::string wrong = h.process(position - begin, stop - position, position);
                        if (!wrong.empty())
                            return result("pin fuzz", ValidationResult::Outcome::Fail,
                                          "round " + std::to_string(round) + " (block " + std::to_string(block) +
                                              ", a change every ~" + std::to_string(interval) + " samples), clock " +
                                              std::to_string(position) + ": " + wrong + seedText());
                        position = stop;
                    }
                    // A change due exactly at the end of the block is left for the next one, where
                    // it happens at offset 0 before any sample is processed.
                    if (position == nextChange && position < end) {
                        change(h, streaming, position, position - begin, random);
                        // Steps by 1 to 2 x interval samples, about the interval on average. The
                        // step is at least 1, so the loop cannot stall on one position.
                        nextChange += 1 + static_cast<int32_t>(random() % (2 * interval));
                    }
                }
            }
            notifications += h.notifications;
        }
        result("pin fuzz", ValidationResult::Outcome::Pass,
               std::to_string(notifications) + " notifications over " + std::to_string(std::max(rounds, 1)) +
                   "+ random settings, list values -1, item count (+1), -32768, 32767" + seedText());
    }

    // Changes one random input from the given offset onwards. New values are in place before the
    // notification goes out, and the streaming flags belong to pinFuzz, which uses them to decide
    // which pins to refill.
    void change(Harness& h, std::vector<bool>& streaming, int32_t clock, int32_t offset, std::mt19937_64& random) {
        std::vector<int32_t> inputs;
        for (const PinInfo& pin : h.pins())
            if (pin.isInput()) inputs.push_back(pin.index);
        const PinInfo& pin = h.pins()[inputs[random() % inputs.size()]];
        if (pin.isList()) {
            h.setList(pin.index, randomListValue(pin, random, true));
            h.notify(pin.index, VX_PIN_CHANGED, clock, offset);
            return;
        }
        float* buffer = h.buffer(pin.index);
        const int32_t rest = h.block() - offset;
        // Half of the float changes switch the pin between static and streaming; the other half
        // keep its mode and only give it new samples.
        if (random() % 2 == 0) {
            streaming[pin.index] = !streaming[pin.index];
        }
        if (streaming[pin.index]) {
            fillKind(Kind::Noise, buffer + offset, rest, clock, random);
            h.notify(pin.index, VX_PIN_STREAMING, clock, offset);
        } else {
            const auto [lower, upper] = nominalRange(pin);
            // Both zeros are offered even if the pin's range excludes them.
            const float hostile[] = {static_cast<float>(lower), static_cast<float>(upper), 0.0f, -0.0f,
                                     static_cast<float>(std::uniform_real_distribution<double>(lower, upper)(random))};
            std::fill_n(buffer + offset, rest, hostile[random() % 5]);
            h.notify(pin.index, VX_PIN_CHANGED, clock, offset);
        }
    }

    // 6: a thousand instances sharing one copy of any named tables, and sixteen threads opening the first
    // instances of a fresh copy of the library at one moment.
    void threadsAndManyInstances() {
        constexpr int kThreads = 16;
        constexpr int32_t kBlock = 256;
        // A private copy of the library has module-wide state of its own, as if loaded for the first time.
        const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                           ("vx-validate-" + std::to_string(::getpid()) + "-" +
                                            std::filesystem::path(library_->path()).filename().string());
        // The process id in the name keeps validators running side by side from overwriting each
        // other's copy.
        std::error_code error;
        std::filesystem::copy_file(library_->path(), copy, std::filesystem::copy_options::overwrite_existing, error);
        if (error) return result("threads", ValidationResult::Outcome::Fail, "cannot copy the library: " + error.message());
        std::shared_ptr<ModuleLibrary> fresh;
        try {
            fresh = ModuleLibrary::load(copy.string());
        } catch (const HostError& e) {
            std::filesystem::remove(copy, error);
            return result("threads", ValidationResult::Outcome::Fail, e.what());
        }
        // The name can go as soon as the library is loaded: on POSIX systems, removing a file
        // leaves existing mappings of it usable. No copy is then left behind, however the tests
        // below end.
        std::filesystem::remove(copy, error);

        const std::size_t blocksBefore = SharedTables::blockCount();
        // Sized in advance so that each thread writes only its own slot, which needs no lock.
        std::vector<std::unique_ptr<Harness>> harnesses(kThreads);
        {
            // Holds the threads until all 16 have arrived, so that they open their instances
            // together. The joins come before the end of this scope because the barrier must
            // outlive the threads.
            std::barrier start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    harnesses[t] = std::make_unique<Harness>(fresh, 44100.0f, kBlock);
                });
            for (std::thread& thread : threads) thread.join();
        }
        int fills = 0;
        std::vector<float> first;
        for (int t = 0; t < kThreads; ++t) {
            Harness& h = *harnesses[t];
            fills += h.fills;
            for (const PinInfo& pin : h.pins())
                if (pin.isList()) h.setList(pin.index, static_cast<int16_t>(pin.items.back().value));
            h.notifyAll(std::vector<bool>(h.pins().size(), false));
            h.process(0, kBlock, 0);
            std::vector<float> outputs;
            for (const PinInfo& pin : h.pins())
                if (!pin.isInput() && !pin.isList()) outputs.insert(outputs.end(), h.buffer(pin.index), h.buffer(pin.index) + kBlock);
            if (t == 0) first = outputs;
            // The instances have identical settings and default inputs and are rendered one after
            // another on this thread, so a difference points to how they were opened. The
            // comparison is bitwise: equal NaNs match, while 0.0 and -0.0 do not.
            if (outputs.size() != first.size() ||
                std::memcmp(outputs.data(), first.data(), outputs.size() * sizeof(float)) != 0)
                return result("threads", ValidationResult::Outcome::Fail,
                              "instance " + std::to_string(t) + " opened on another thread renders differently");
        }
        const std::size_t newBlocks = SharedTables::blockCount() - blocksBefore;
        // More fills than new tables means that some table was given to two instances to fill:
        // with one new table, two fills fail.
        if (static_cast<std::size_t>(fills) > newBlocks)
            return result("threads", ValidationResult::Outcome::Fail,
                          std::to_string(fills) + " requests were told to fill " + std::to_string(newBlocks) + " new tables");
        result("threads", ValidationResult::Outcome::Pass,
               "16 first instances opened at one moment render alike; " + std::to_string(newBlocks) +
                   " shared tables, each filled once");

        // Taken while the sixteen harnesses above are still open. The total may not grow even for
        // the first of the thousand, so the tables it asks for must exist already.
        const std::size_t floatsBefore = SharedTables::totalFloats();
        std::vector<std::unique_ptr<Harness>> many;
        for (int i = 0; i < 1000; ++i) {
            many.push_back(std::make_unique<Harness>(library_, 44100.0f, 64));
            Harness& h = *many.back();
            h.notifyAll(std::vector<bool>(h.pins().size(), false));
            const std::string wrong = h.process(0, 64, 0);
            if (!wrong.empty()) return result("many instances", ValidationResult::Outcome::Fail, "instance " + std::to_string(i) + ": " + wrong);
        }
        if (SharedTables::totalFloats() != floatsBefore)
            return result("many instances", ValidationResult::Outcome::Fail,
                          "1000 more instances allocated more shared memory instead of sharing it");
        result("many instances", ValidationResult::Outcome::Pass,
               "1000 instances open at once; shared memory unchanged at " + std::to_string(floatsBefore) + " floats");
    }

    std::shared_ptr<ModuleLibrary> library_;
    ValidateOptions options_;
    std::function<void(const ValidationResult&)> report_;
    std::string module_;
    int failed_ = 0;
};

} // namespace

// Keeps only the pointer, so the probe must outlive the validations that use it. Passing null
// turns the counting off again.
void setAllocationProbe(const AllocationProbe* probe) { gProbe = probe; }

// Answers 0 when nothing failed. A library that cannot be loaded or described counts as one
// failure, and no test is run on it.
int validateModule(const std::string& path, const ValidateOptions& options,
                   const std::function<void(const ValidationResult&)>& report) {
    std::shared_ptr<ModuleLibrary> library;
    try {
        library = ModuleLibrary::load(path);
        Instance probe(library); // describes its pins: a malformed description fails here
    } catch (const HostError& e) {
        report({path, "load", ValidationResult::Outcome::Fail, e.what()});
        return 1;
    }
    return Battery(library, options, report).run();
}

} // namespace vx::host
