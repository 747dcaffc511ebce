// The oscillator's tables against their definitions, and how the sets are shared through the host.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "osc_direct.h"
#include "osc_reference.h"
#include "pitch_lookup.h"
#include "test_support.h"

namespace vx::test {
namespace {

using ExactStore = osc::TableStore<osc::ExactTables>;

// The tables of a rate as an instance at that rate sees them (one has been opened by then).
const osc::RateTables& opened(float rate) { return *ExactStore::shared().find(rate); }
// Gives the start of a waveform's whole set, indexed by list value; harmonicTable then picks the
// table for a harmonic count out of it.
const float* set(int waveform) { return opened(44100.0f).waveTables[waveform]; }

TEST(OscTables, CheckValuesAtFortyFourPointOneKilohertz) {
    // Opening this instance is what puts the 44.1 kHz tables into the shared store, so it has to
    // come before opened() and set().
    DirectOsc instance(64, 44100.0f);
    const osc::RateTables& rate = opened(44100.0f);
    EXPECT_EQ(rate.sine[0], 0.0f);
    // The sine has amplitude 0.5 over 512 points, so a quarter cycle (128) is its top and three
    // quarters (384) its bottom.
    EXPECT_EQ(rate.sine[128], 0.5f);
    EXPECT_EQ(rate.sine[384], -0.5f);

    // s rounded to six places, per waveform 1..10.
    const double kS[] = {0.609371, 0.609371, 0.721348, 0.497068, 0.811855, 0.950755, 0.850611, 0.750003, 0.723955, 0.850563};
    // The scale s is the reciprocal of the sum of |a(h)| / h. For the saw, a(h) = -1/h makes that
    // the sum of 1/h^2 up to 256, about 1.64103, and s = 0.609371.
    for (int w = 1; w <= 10; ++w) {
        float amplitudes[osc::kMaxHarmonics];
        osc::writeAmplitudeSeries(static_cast<osc::Waveform>(w), amplitudes);
        double sum = 0.0;
        for (int h = 1; h <= 256; ++h) sum += std::fabs(static_cast<double>(amplitudes[h - 1])) / h;
        EXPECT_NEAR(1.0 / sum, kS[w - 1], 5e-7) << "waveform " << w;
    }

    // Every table of every set against the sum of its harmonics; points 0 and 512 exactly 0.
    for (int w = 1; w <= 10; ++w) {
        for (int n : {1, 2, 3, 10, 45, 128, 255, 256}) {
            const float* table = osc::harmonicTable<osc::ExactTables>(set(w), n);
            const std::vector<double> expected = referenceTable(w, n);
            EXPECT_EQ(table[0], 0.0f) << w << "/" << n;
            EXPECT_EQ(table[512], 0.0f) << w << "/" << n;
            // Steps of 7 keep the run short and end at point 511, which is why point 512 has its
            // own check above.
            for (int j = 0; j <= 512; j += 7) ASSERT_NEAR(table[j], expected[j], 2e-6) << w << "/" << n << " point " << j;
        }
    }
    // At a quarter cycle the first harmonic's sine is 1, leaving -1 x 0.609371 x 0.5 = -0.304686.
    EXPECT_NEAR(osc::harmonicTable<osc::ExactTables>(set(1), 1)[128], -0.304686, 1e-6);

    // Odd-only series repeat at even counts; Octava holds at its last power of two.
    for (int w : {5, 6, 7})
        for (int n = 2; n <= 256; n += 2)
            for (int j = 0; j <= 512; ++j)
                ASSERT_EQ(osc::harmonicTable<osc::ExactTables>(set(w), n)[j], osc::harmonicTable<osc::ExactTables>(set(w), n - 1)[j]) << w << "/" << n;
    for (int n = 1; n <= 256; ++n) {
        // Rounds n down to a power of two: n = 100 has a log2 of about 6.64, so its table must
        // equal the one for 64.
        const int power = 1 << static_cast<int>(std::floor(std::log2(n)));
        for (int j = 0; j <= 512; ++j)
            ASSERT_EQ(osc::harmonicTable<osc::ExactTables>(set(8), n)[j], osc::harmonicTable<osc::ExactTables>(set(8), power)[j]) << n;
    }

    // Takes the largest magnitude over the cycle. The scale s does not bring each waveform to one
    // common peak, as the two values below show.
    auto peak = [](const float* table) {
        float best = 0.0f;
        for (int j = 0; j <= 512; ++j) best = std::max(best, std::fabs(table[j]));
        return best;
    };
    EXPECT_NEAR(peak(osc::harmonicTable<osc::ExactTables>(set(1), 256)), 0.562, 0.0015);
    EXPECT_NEAR(peak(osc::harmonicTable<osc::ExactTables>(set(10), 256)), 0.911, 0.0015);

    // A pitch of 0.5 is 5 V, five octaves above 13.75 Hz: 13.75 x 32 = 440 Hz, here as cycles per
    // sample.
    EXPECT_NEAR(osc::octaveIncrement(rate, 0.5f), 440.0 / 44100.0, 1e-9);
    // 1 / (44100 x 0.0001) = 1 / 4.41 = 0.226757, and the Hz scale is a thousandth of it.
    EXPECT_NEAR(rate.khzScale, 0.226757, 1e-6);
    EXPECT_NEAR(rate.hzScale, 0.000226757, 1e-9);
    EXPECT_EQ(osc::pitchToHz(rate, 0.5f), 440.0);
    EXPECT_EQ(osc::pitchToHz(rate, 0.0f), 13.75);
    // Entry 3600 is 0 V and each octave takes 120 entries, so 5 V lies at 3600 + 5 x 120 = 4200
    // and the next octave at 4320.
    EXPECT_EQ(rate.pitchHz[3600], 13.75f);
    EXPECT_EQ(rate.pitchHz[4200], 440.0f);
    EXPECT_EQ(rate.pitchHz[4320], 880.0f);
    // Beyond the tables' ranges the lookups clamp to their ends.
    EXPECT_EQ(osc::pitchToHz(rate, 40.0f), rate.pitchHz[7199]);
    // A NaN has no place in the range and must still give a valid index, the first entry.
    EXPECT_EQ(osc::pitchToHz(rate, std::nanf("")), rate.pitchHz[0]);
    // The increment is a product of a step within the octave and an octave factor, so the lower
    // clamp has to reach the first entry of both tables.
    EXPECT_EQ(osc::octaveIncrement(rate, -40.0f), rate.expStepTable[0].base * rate.octaveTable[0]);
}

// Records the name and fill flag of each table request in order of arrival, and checks that the
// size asked for is the same for every waveform and rate.
struct TableLog : host::InstanceEvents {
    std::vector<std::pair<std::string, bool>> requests;
    void outputStateChanged(int32_t, int32_t, int32_t) override {}
    void sleepRequested() override {}
    void sharedTableRequested(const std::string& name, int32_t floats, bool fill) override {
        EXPECT_EQ(floats, 132096);
        requests.emplace_back(name, fill);
    }
};

TEST(OscTables, SetsAreRequestedByTheFirstInstanceAndAgainAtANewRate) {
    auto library = moduleLibrary("audio_osc_a");
    auto openAt = [&](float rate, TableLog& log) {
        auto instance = std::make_unique<host::Instance>(library, &log);
        instance->setSampleRate(rate);
        instance->open();
        return instance;
    };
    // The logs are declared before the instances so that they outlive them, since each instance
    // holds a pointer to its log.
    TableLog first, second, third;
    auto a = openAt(44100.0f, first);
    auto b = openAt(44100.0f, second);
    auto c = openAt(48000.0f, third);
    const char* names[] = {"VX_OSC_A_SAW", "VX_OSC_A_RAMP", "VX_OSC_A_SOFT_RAMP", "VX_OSC_A_PEAK_RAMP", "VX_OSC_A_SQUARE",
                           "VX_OSC_A_TRI", "VX_OSC_A_PEAKS", "VX_OSC_A_OCTAVA", "VX_OSC_A_CLUST1", "VX_OSC_A_CLUST2"};
    ASSERT_EQ(first.requests.size(), 10u);
    ASSERT_EQ(third.requests.size(), 10u);
    // The order of the requests is checked too: request k must be for waveform k + 1.
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(first.requests[k], std::make_pair(std::string(names[k]), true));
        EXPECT_EQ(third.requests[k], std::make_pair(std::string(names[k]), false)); // same memory, already filled
    }
    // The second instance finds the tables of its rate already built by the first and asks the
    // host for nothing.
    EXPECT_TRUE(second.requests.empty());
}

// The HQ build's sets: the same harmonics as their definition at 16384 points, in memory of their own (and from a
// store of the test's own, which the instances never see).
TEST(OscTables, TheHqSetsHoldTheDefinitionAt32TimesThePoints) {
    // One block per set; the store writes into this memory, so it is declared before the store and
    // stays in place until the checks are done.
    std::vector<std::vector<float>> memory(10, std::vector<float>(osc::HqTables::kSetFloats));
    std::vector<std::string> names;
    struct Context {
        std::vector<std::vector<float>>& memory;
        std::vector<std::string>& names;
    } context{memory, names};
    const auto store = std::make_unique<osc::TableStore<osc::HqTables>>();
    // The callback captures nothing and gets its state through the context pointer. It uses the
    // number of names so far as the block index, so the name must be appended only after the block
    // is chosen: the first request gets block 0.
    const osc::RateTables& rate = store->open(
        32000.0f,
        [](void* c, const char* name, float** pointer, int32_t floats) {
            auto& ctx = *static_cast<Context*>(c);
            EXPECT_EQ(floats, osc::HqTables::kSetFloats);
            *pointer = ctx.memory[ctx.names.size()].data();
            ctx.names.emplace_back(name);
            return true;
        },
        &context);
    ASSERT_EQ(names.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) {
        // rfind with start 0 can match only at the beginning, so this tests the prefix; the names
        // must differ from the exact build's because the set sizes do.
        EXPECT_EQ(names[k].rfind("VX_OSC_A_HQ2_", 0), 0u) << names[k];
        EXPECT_NE(names[k], osc::ExactTables::kSetNames[k]);
    }
    EXPECT_EQ(rate.waveTables[0], rate.sine);
    // A quarter of 16384 points is 4096, the top of the sine.
    EXPECT_EQ(rate.sine[4096], 0.5f);
    for (int w : {1, 5, 6, 10}) {
        for (int n : {1, 17, 256}) {
            const std::vector<double> want = referenceTable(w, n, 16384);
            const float* table = osc::harmonicTable<osc::HqTables>(rate.waveTables[w], n);
            for (int j = 0; j <= 16384; j += 7) ASSERT_NEAR(table[j], want[j], 2e-6) << w << "/" << n << " point " << j;
            // Interpolation past the last point reads one entry further, so that entry has to
            // repeat point 0. The steps of 7 end at 16380 and do not reach it.
            EXPECT_EQ(table[16384], table[0]) << "the guard point";
        }
    }
}

TEST(OscTables, AHostWithoutNamedMemoryLeavesTheWaveformsOnTheSine) {
    DirectOsc osc(64, 11025.0f, false); // a rate no other instance has built, so this open requests the sets
    // With every request refused, each waveform's pointer falls back to the sine table itself, not
    // to a copy.
    for (int w = 1; w <= 10; ++w) EXPECT_EQ(opened(11025.0f).waveTables[w], opened(11025.0f).sine);
    osc.setList(osc::kActive, 1);
    osc.setList(osc::kWaveformA, osc::kSaw);
    osc.notifyAll();
    osc.process(0, 64);
    const std::vector<double> sine = referenceTable(0, 1);
    // Pitch is left at its default, for which 440 Hz is expected: about 0.0399 cycles per sample,
    // so 64 samples pass the end of the table twice and cover the wrap as well.
    const double increment = 440.0 / 11025.0;
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(osc.buffer(osc::kWaveOut)[i], referenceLookup(sine, i * increment), 2e-5);
}

} // namespace
} // namespace vx::test
