// The rendering loop shared by every wave mode and pitch variant, and the pieces it is made of: the table read,
// the output formula of each wave mode, and the phase step of each variant. Each piece and each loop is written
// once over a lane type (lanes.h): the module runs the main loops in WideLanes and the samples left over in
// OneLane; the tests run them in every lane type and compare the samples bit for bit.
//
// Everything is written once over the table length P (512 points in the exact oscillator, more in the HQ one).
// Positions are kept scaled by P (one table point per unit). Scaling by a power of two is exact, so the scaled
// phase takes exactly the values the unscaled one would.
#pragma once

#include <cstdint>

#include "lanes.h"
#include "osc_tables.h"
#include "pitch_lookup.h"
#include "rounding.h"

namespace vx::osc {

// What a call needs besides the buffers.
struct RenderSetup {
    const float* A;
    const float* B;
    const float* pitch; // from the call's offset
    const float* mod;   // from the call's offset, or null for a static phase input
    float* out;         // from the call's offset
    int32_t count;
    double modValue;    // the static phase input
    double blockStep;   // P x the Block increment (P: the table length)
    double linearScale; // linearPitchScale
    const RateTables* rate;
};

template <int P>
struct TableKernels {
    static constexpr double kScale = P;

    // The split of scaled positions y (P x cycles) with the rounding mode in force (the loops run in floor mode):
    // the integer part, whose low bits index the point, and the fraction towards the next point.
    template <class L>
    static void splitPosition(typename L::Real y, typename L::Int& n, typename L::Real& f) {
        n = L::convert(y);
        f = L::sub(y, L::toReal(n));
    }

    // Table T between point n and the next (point P - 1 uses the guard point P), at fraction f.
    template <class L>
    static typename L::Real interpolate(const float* T, typename L::Int n, typename L::Real f) {
        typename L::Real t0, t1;
        L::template tablePoints<P>(T, n, t0, t1);
        return L::add(t0, L::mul(f, L::sub(t1, t0)));
    }

    // Table T at scaled positions y.
    template <class L>
    static typename L::Real lookup(const float* T, typename L::Real y) {
        typename L::Int n;
        typename L::Real f;
        splitPosition<L>(y, n, f);
        return interpolate<L>(T, n, f);
    }

    // Output formulas. y is the scaled phase, ym the scaled phase input m.
    struct Single {
        static constexpr bool kUsesB = false;
        static constexpr bool kOnePosition = true; // the formula reads only at y + ym
        template <class L>
        static typename L::Real atPosition(const float* A, const float*, typename L::Real p) {
            return lookup<L>(A, p);
        }
        template <class L>
        static typename L::Real at(const float* A, const float* B, typename L::Real y, typename L::Real ym) {
            return atPosition<L>(A, B, L::add(y, ym));
        }
    };

    template <int Sign>
    struct Dual {
        static constexpr bool kUsesB = true;
        static constexpr bool kOnePosition = true;
        // Both tables at one split of one position.
        template <class L>
        static typename L::Real atPosition(const float* A, const float* B, typename L::Real p) {
            typename L::Int n;
            typename L::Real f;
            splitPosition<L>(p, n, f);
            const typename L::Real a = interpolate<L>(A, n, f);
            const typename L::Real b = interpolate<L>(B, n, f);
            return Sign > 0 ? L::add(a, b) : L::sub(a, b);
        }
        template <class L>
        static typename L::Real at(const float* A, const float* B, typename L::Real y, typename L::Real ym) {
            return atPosition<L>(A, B, L::add(y, ym));
        }
    };

    template <int Sign>
    struct DualWidth {
        static constexpr bool kUsesB = true;
        static constexpr bool kOnePosition = false;
        template <class L>
        static typename L::Real at(const float* A, const float* B, typename L::Real y, typename L::Real ym) {
            const typename L::Real a = lookup<L>(A, y);
            const typename L::Real b = lookup<L>(B, L::add(y, ym));
            return Sign > 0 ? L::add(a, b) : L::sub(a, b);
        }
    };

    struct PhaseDist {
        static constexpr bool kUsesB = true;
        static constexpr bool kOnePosition = false;
        // B bends the phase of A by m times its value: A at P (phi + m b).
        template <class L>
        static typename L::Real at(const float* A, const float* B, typename L::Real y, typename L::Real ym) {
            const typename L::Real b = lookup<L>(B, y);
            return lookup<L>(A, L::add(y, L::mul(ym, b)));
        }
    };

    // Phase steps, scaled by P. Block: one increment for the call; Lin: pitch x linearPitchScale per sample;
    // Oct: octaveIncrements of every pitch sample, split with floor (the loop's mode). The per-sample steps are worked
    // out a stretch at a time (fill), apart from the accumulation that has to wait on each of them.
    struct BlockStep {
        static constexpr bool kBlock = true;
    };
    struct LinStep {
        static constexpr bool kBlock = false;
        template <class L>
        static void fill(const RateTables&, const float* pitch, int32_t n, double scale, double* steps) {
            for (int32_t i = 0; i < n; ++i) steps[i] = kScale * (static_cast<double>(pitch[i]) * scale);
        }
    };
    struct OctStep {
        static constexpr bool kBlock = false;
        template <class L>
        static int32_t fillLanes(const RateTables& rate, const float* pitch, int32_t i, int32_t n, double* steps) {
            for (; i + L::kWidth <= n; i += L::kWidth)
                L::storePhases(steps + i, L::mul(L::set1(kScale), octaveIncrements<L>(rate, L::loadFloats(pitch + i))));
            return i;
        }
        template <class L>
        static void fill(const RateTables& rate, const float* pitch, int32_t n, double, double* steps) {
            fillLanes<FloorOneLane>(rate, pitch, fillLanes<L>(rate, pitch, 0, n, steps), n, steps);
        }
    };


    // Samples i .. i + width - 1 at the scaled phases y; the phase input streams (Streaming) or is the call's value.
    // Offset: y already holds the static input (a one-position formula), so it is read at y itself. Adding the
    // +0.0 left over would change nothing (the loops run in floor mode, where -0.0 + 0.0 is -0.0 and x + 0.0 is
    // x), but the compiler has to keep it because of signed zero.
    template <class L, class Mode, bool Streaming, bool Offset = false>
    static void emit(const RenderSetup& s, int32_t i, typename L::Real y) {
        if constexpr (Offset) {
            static_assert(Mode::kOnePosition && !Streaming);
            L::storeFloats(s.out + i, Mode::template atPosition<L>(s.A, s.B, y));
        } else {
            const typename L::Real ym =
                Streaming ? L::mul(L::set1(kScale), L::loadFloats(s.mod + i)) : L::set1(kScale * s.modValue);
            L::storeFloats(s.out + i, Mode::template at<L>(s.A, s.B, y, ym));
        }
    }

    // One increment for the call. From eight samples on, four accumulators a quarter apart (in as many lanes as the
    // type has) step by four increments, so that the additions do not wait on each other; each rounds on its own,
    // which moves a position by an ulp at most: the result is the one-by-one accumulation up to rounding. The
    // samples left over (all of a call under eight) step one by one. Four samples a step, whatever the width, is
    // what keeps the samples the same in every lane type: a type wider than four lanes would need accumulators
    // that step by more, and so other samples.
    template <class L, class Mode, bool Streaming, bool Offset = false>
    static double blockLoop(const RenderSetup& s, double y) {
        static_assert(L::kWidth <= 4 && 4 % L::kWidth == 0, "the block loop steps four samples at a time");
        using One = FloorOneLane;
        constexpr int kAccumulators = 4 / L::kWidth;
        int32_t i = 0;
        if (s.count >= 8) {
            const double start[4] = {y, One::add(y, s.blockStep), One::add(y, 2.0 * s.blockStep),
                                     One::add(y, One::mul(3.0, s.blockStep))};
            typename L::Real p[kAccumulators];
            for (int a = 0; a < kAccumulators; ++a) p[a] = L::loadPhases(start + a * L::kWidth);
            const typename L::Real step4 = L::set1(4.0 * s.blockStep);
            for (; i + 4 <= s.count; i += 4) {
                for (int a = 0; a < kAccumulators; ++a) emit<L, Mode, Streaming, Offset>(s, i + a * L::kWidth, p[a]);
                for (int a = 0; a < kAccumulators; ++a) p[a] = L::add(p[a], step4);
            }
            y = L::first(p[0]);
        }
        for (; i < s.count; ++i) {
            emit<One, Mode, Streaming, Offset>(s, i, y);
            y = One::add(y, s.blockStep);
        }
        return y;
    }

    // A step per sample: the steps of a stretch are worked out first, then accumulated one by one; the reads of a
    // lane group do not wait on the accumulation, which runs on to the next group meanwhile.
    template <class L, class Mode, class Step, bool Streaming>
    static double perSampleLoop(const RenderSetup& s, double y) {
        using One = FloorOneLane;
        constexpr int32_t kStretch = 64;
        double steps[kStretch];
        double phases[L::kWidth];
        for (int32_t start = 0; start < s.count; start += kStretch) {
            const int32_t n = s.count - start < kStretch ? s.count - start : kStretch;
            Step::template fill<L>(*s.rate, s.pitch + start, n, s.linearScale, steps);
            int32_t i = 0;
            for (; i + L::kWidth <= n; i += L::kWidth) {
                for (int k = 0; k < L::kWidth; ++k) {
                    phases[k] = y;
                    y = One::add(y, steps[i + k]);
                }
                emit<L, Mode, Streaming>(s, start + i, L::loadPhases(phases));
            }
            for (; i < n; ++i) {
                emit<One, Mode, Streaming>(s, start + i, y);
                y = One::add(y, steps[i]);
            }
        }
        return y;
    }

    // Renders `count` samples from the scaled phase y and answers the scaled phase reached (not yet wrapped).
    // Runs in floor mode; the caller switches it.
    template <class Mode, class Step, class L = FloorWideLanes>
    static double renderLoop(const RenderSetup& s, double y) {
        if (s.mod) {
            if constexpr (Step::kBlock)
                return blockLoop<L, Mode, true>(s, y);
            else
                return perSampleLoop<L, Mode, Step, true>(s, y);
        }
        if constexpr (Step::kBlock && Mode::kOnePosition) {
            // The accumulator starts offset by the static input and steps by the one increment; the phase is
            // recovered at the end by taking the input away again.
            return FloorOneLane::sub(blockLoop<L, Mode, false, true>(s, FloorOneLane::add(y, kScale * s.modValue)),
                                     kScale * s.modValue);
        } else if constexpr (Step::kBlock) {
            return blockLoop<L, Mode, false>(s, y);
        } else {
            return perSampleLoop<L, Mode, Step, false>(s, y);
        }
    }

    // PhaseDist Ext: table T at the phase the input gives, sample by sample.
    template <class L = FloorWideLanes>
    static void renderAtInputPhase(const float* T, const float* mod, float* out, int32_t count) {
        using One = FloorOneLane;
        int32_t i = 0;
        for (; i + L::kWidth <= count; i += L::kWidth)
            L::storeFloats(out + i, lookup<L>(T, L::mul(L::set1(kScale), L::loadFloats(mod + i))));
        for (; i < count; ++i) One::storeFloats(out + i, lookup<One>(T, One::mul(kScale, mod[i])));
    }
};

} // namespace vx::osc
