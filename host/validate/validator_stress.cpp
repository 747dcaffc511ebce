/*
 * Puts a library under load: random pin changes in mid-block, many threads opening instances at
 * once, and a large number of instances open together. The fuzz test cuts each block at the clocks
 * where a pin changes, so every change falls between two process calls. The other two tests read
 * the process-wide shared table counters before and after opening instances, and judge by the
 * difference whether tables are shared. The thread test works on a temporary copy of the library,
 * so that its instances are the first to open there.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "host_error.h"
#include "validate/input_generators.h"
#include "modules/shared_tables.h"
#include "validate/validator_battery.h"

namespace vx::host::detail {

// Random settings, corners, changes every 1, 10, 100 and 1000 samples at random clocks, hostile list values
// and float pins switching between static and streaming.
void Battery::pinFuzz() {
    // Flipping some bits of the seed gives this test a sequence of its own, which still repeats
    // for the same options.
    std::mt19937_64 random(options_.seed ^ 0x5eed);
    const int32_t blocks[] = {1, 3, 64, 256, 1024};
    const int rounds = options_.full ? 200 : libraryPins() > 256 ? 4 : 50; // every call checks every pin
    const long wantedNotifications = options_.full ? 100000 : 0;
    long notifications = 0;
    // In quick mode the wanted count is 0, so the rounds alone decide. In full mode the loop runs
    // on past 200 rounds until 100000 notifications are reached: at 300 per round that takes 334
    // rounds.
    for (int round = 0; round < rounds || notifications < wantedNotifications; ++round) {
        const int32_t block = blocks[random() % 5];
        // Many pins: every call checks them all, so their changes come every few hundred samples.
        const int32_t interval = libraryPins() > 256 ? 300
                                 : round < 4        ? 1
                                                    : std::array<int32_t, 4>{1, 10, 100, 1000}[random() % 4];
        CheckedInstance h(library_, 44100.0f, block);
        const auto& pins = h.pins();
        std::vector<bool> streaming(pins.size(), false);
        for (const PinInfo& pin : pins) {
            if (!pin.isInput()) continue;
            if (pin.isList()) {
                // Hostile mode mixes in values outside the list, which the module must survive
                // without breaking a check.
                h.setList(pin.index, randomListValue(pin, random, true));
            } else {
                const auto [lower, upper] = nominalRange(pin);
                // Round 0: every float at its minimum; round 1: at its maximum; later rounds random.
                const double value = round == 0   ? lower
                                     : round == 1 ? upper
                                                  : std::uniform_real_distribution<double>(lower, upper)(random);
                std::fill_n(h.buffer(pin.index), block, static_cast<float>(value));
                // Rounds 0 and 1 start with each float input static, so the corner values really
                // hold. Later rounds let about one float input in three stream, and its noise
                // overwrites the value just filled in.
                streaming[pin.index] = round > 1 && random() % 3 == 0;
            }
        }
        h.notifyAll(streaming);
        // Quick rounds last five blocks. Full rounds last at least 4096 samples, rounded up to
        // whole blocks by the loop: block 3 runs 1366 blocks and ends at clock 4098.
        const int32_t length = std::max<int32_t>(5 * block, options_.full ? 4096 : 5 * block);
        // Starting at 0 makes the first change fall at clock 0, before any sample is processed.
        int32_t nextChange = 0;
        for (int32_t begin = 0; begin < length; begin += block) {
            for (const PinInfo& pin : pins)
                if (!pin.isList() && pin.isInput() && streaming[pin.index])
                    fillSignal(SignalKind::Noise, h.buffer(pin.index), block, begin, random);
            // Position, end and nextChange are all absolute clocks. Subtracting begin gives the
            // offset in the buffers.
            int32_t position = begin;
            const int32_t end = begin + block;
            while (position < end) {
                while (nextChange < position) nextChange += 1 + static_cast<int32_t>(random() % (2 * interval));
                // Stops at the next change or at the block's end, whichever comes first. With
                // block 64, begin 64 and a change at 100, the first call covers 36 samples from
                // offset 0. If the following change falls at 150, the second covers the remaining
                // 28 from offset 36.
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
                // A change that falls exactly on the block's end waits for the next block, where
                // its offset is 0. Here the offset would lie past the end of the buffers.
                if (position == nextChange && position < end) {
                    change(h, streaming, position, position - begin, random);
                    // The gap is at least 1, so the loop always moves on. For interval 100 it lies
                    // between 1 and 200, about 100 on average.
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

// Changes one randomly picked input at the given clock. The new value or signal is written first
// and the notification sent afterwards, so the module finds the new data in place when it is told.
void Battery::change(CheckedInstance& h, std::vector<bool>& streaming, int32_t clock, int32_t offset, std::mt19937_64& random) {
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
    // Only the samples from the change on are rewritten, since those before the offset have been
    // processed already: offset 36 in a block of 64 leaves 28.
    const int32_t rest = h.block() - offset;
    // Half the time the pin switches between static and streaming. Otherwise it keeps its mode and
    // gets a new value or new noise.
    if (random() % 2 == 0) {
        streaming[pin.index] = !streaming[pin.index];
    }
    if (streaming[pin.index]) {
        fillSignal(SignalKind::Noise, buffer + offset, rest, clock, random);
        h.notify(pin.index, VX_PIN_STREAMING, clock, offset);
    } else {
        const auto [lower, upper] = nominalRange(pin);
        // Both ends of the range, both signs of zero and one random value within the range. Zero
        // is tried even where the pin's range does not include it.
        const float hostile[] = {static_cast<float>(lower), static_cast<float>(upper), 0.0f, -0.0f,
                                 static_cast<float>(std::uniform_real_distribution<double>(lower, upper)(random))};
        std::fill_n(buffer + offset, rest, hostile[random() % 5]);
        h.notify(pin.index, VX_PIN_CHANGED, clock, offset);
    }
}

// A thousand instances sharing one copy of any named tables, and sixteen threads opening the first
// instances of a fresh copy of the library at one moment.
// A private copy of the library has module-wide state of its own, as if loaded for the first time. Null, with
// `error` saying why, when it cannot be made.
std::shared_ptr<ModuleLibrary> Battery::privateCopy(std::string& error) const {
    // The process id in the name keeps validators running at the same time from overwriting each
    // other's copy.
    const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                       ("vx-validate-" + std::to_string(::getpid()) + "-" +
                                        std::filesystem::path(library_->path()).filename().string());
    std::error_code code;
    std::filesystem::copy_file(library_->path(), copy, std::filesystem::copy_options::overwrite_existing, code);
    if (code) {
        error = "cannot copy the library: " + code.message();
        return nullptr;
    }
    std::shared_ptr<ModuleLibrary> fresh;
    try {
        fresh = ModuleLibrary::load(copy.string());
    } catch (const HostError& e) {
        // The pointer stays null and control goes on to the removal below, so a copy that fails to
        // load is not left behind.
        error = e.what();
    }
    // On POSIX systems a loaded library stays mapped after its file is removed, so the instances
    // can go on using it. The error code is ignored, as a leftover file says nothing about the
    // module.
    std::filesystem::remove(copy, code);
    return fresh;
}

// Checks three things in turn on one fresh copy: instances opened at the same moment render the
// same bits, no shared table is given to two of them to fill, and an open instance keeps
// processing correctly while others open.
void Battery::threads() {
    constexpr int kThreads = 16;
    constexpr int32_t kBlock = 256;
    std::string error;
    const std::shared_ptr<ModuleLibrary> fresh = privateCopy(error);
    if (!fresh) return result("threads", ValidationResult::Outcome::Fail, error);

    // Read after loading and before the first instance opens, so the later difference counts the
    // tables these instances brought about.
    const std::size_t blocksBefore = SharedTables::blockCount();
    // All sixteen slots exist beforehand and each thread writes only its own, so no lock is needed
    // and the vector never moves under them.
    std::vector<std::unique_ptr<CheckedInstance>> harnesses(kThreads);
    {
        // Holds each thread until all sixteen have started, so that the constructors overlap
        // instead of running one after another.
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                harnesses[t] = std::make_unique<CheckedInstance>(fresh, 44100.0f, kBlock);
            });
        for (std::thread& thread : threads) thread.join();
    }
    int fills = 0;
    std::vector<float> first;
    // Rendering happens on this one thread, one instance after another. A difference therefore
    // points to how the instances were opened.
    for (int t = 0; t < kThreads; ++t) {
        CheckedInstance& h = *harnesses[t];
        fills += h.fills;
        for (const PinInfo& pin : h.pins())
            if (pin.isList()) h.setList(pin.index, static_cast<int16_t>(pin.items.back().value));
        h.notifyAll(std::vector<bool>(h.pins().size(), false));
        h.process(0, kBlock, 0);
        // Joins the blocks of all float outputs, so two outputs make 512 floats. Instance 0 sets
        // the reference and the others must match it bit for bit.
        std::vector<float> outputs;
        for (const PinInfo& pin : h.pins())
            if (!pin.isInput() && !pin.isList()) outputs.insert(outputs.end(), h.buffer(pin.index), h.buffer(pin.index) + kBlock);
        if (t == 0) first = outputs;
        if (outputs.size() != first.size() ||
            std::memcmp(outputs.data(), first.data(), outputs.size() * sizeof(float)) != 0)
            return result("threads", ValidationResult::Outcome::Fail,
                          "instance " + std::to_string(t) + " opened on another thread renders differently");
    }
    const std::size_t newBlocks = SharedTables::blockCount() - blocksBefore;
    // If two threads were both told to fill the same table, the requests outnumber the tables: 4
    // fills for 3 new tables fail.
    if (static_cast<std::size_t>(fills) > newBlocks)
        return result("threads", ValidationResult::Outcome::Fail,
                      std::to_string(fills) + " requests were told to fill " + std::to_string(newBlocks) + " new tables");
    // Instances opening at other rates while one already open processes: what they build must not be what
    // it reads (the thread sanitizer build proves it race-free).
    {
        CheckedInstance& playing = *harnesses[0];
        std::atomic<bool> opening{true};
        std::vector<std::thread> openers;
        // Kept until the end: a module may hold on to what its newest instance was given.
        std::vector<std::vector<std::unique_ptr<CheckedInstance>>> opened(4);
        for (int t = 0; t < 4; ++t)
            openers.emplace_back([&, t] {
                // Each thread appends only to its own vector, so this needs no lock. The sixteen
                // rates all differ from one another: t = 1 and k = 2 give 44100 + 14 = 44114.
                for (int k = 0; k < 4; ++k)
                    opened[t].push_back(std::make_unique<CheckedInstance>(fresh, 22050.0f * (t + 1) + 7.0f * k, kBlock));
            });
        // Counting starts at 1 because this instance has already rendered the block at clock 0
        // above.
        for (int b = 1; opening.load(); ++b) {
            const std::string wrong = playing.process(0, kBlock, b * kBlock);
            if (!wrong.empty()) {
                // Destroying a thread that has not been joined ends the program, so the openers
                // are joined before this early return too.
                for (std::thread& thread : openers) thread.join();
                return result("threads", ValidationResult::Outcome::Fail, "while others opened: " + wrong);
            }
            if (b >= 64) opening.store(false);
        }
        for (std::thread& thread : openers) thread.join();
    }
    result("threads", ValidationResult::Outcome::Pass,
           "16 first instances opened at one moment render alike; " + std::to_string(newBlocks) +
               " shared tables, each filled once; instances opened at other rates while one processed");
}

// Keeps all instances open together and lets each process one block, then requires the shared
// memory total to be what it was before.
void Battery::manyInstances() {
    // A table first made inside the loop would count as growth. The library has been opened before
    // this point, at the latest by the probe in validateModule.
    const std::size_t floatsBefore = SharedTables::totalFloats();
    std::vector<std::unique_ptr<CheckedInstance>> many;
    // A thousand, or fewer for a library of many pins (each instance holds a buffer per pin).
    const int count = static_cast<int>(std::clamp<std::size_t>(200000 / std::max<std::size_t>(libraryPins(), 1), 16, 1000));
    // The count is 200000 divided by the pins, held between 16 and 1000: 50 pins give 1000
    // instances, 400 give 500 and 20000 give 16.
    for (int i = 0; i < count; ++i) {
        many.push_back(std::make_unique<CheckedInstance>(library_, 44100.0f, 64));
        CheckedInstance& h = *many.back();
        h.notifyAll(std::vector<bool>(h.pins().size(), false));
        // Processing a block as well as opening brings out tables that a module requests only once
        // it runs.
        const std::string wrong = h.process(0, 64, 0);
        if (!wrong.empty()) return result("many instances", ValidationResult::Outcome::Fail, "instance " + std::to_string(i) + ": " + wrong);
    }
    if (SharedTables::totalFloats() != floatsBefore)
        return result("many instances", ValidationResult::Outcome::Fail,
                      std::to_string(count) + " more instances allocated more shared memory instead of sharing it");
    result("many instances", ValidationResult::Outcome::Pass,
           std::to_string(count) + " instances open at once; shared memory unchanged at " + std::to_string(floatsBefore) +
               " floats");
}
} // namespace vx::host::detail
