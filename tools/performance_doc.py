#!/usr/bin/env python3
"""Writes docs/performance.md from the output of `make bench`: the table of figures, the machine they came from,
and each target with the ratio measured in the same run."""
import os
import platform
import subprocess
import sys
from datetime import date


def read_rows(path):
    rows, reports = {}, {}
    in_table = False
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "benchmark":
                in_table = True
                continue
            if not in_table or len(fields) < 2:
                continue
            if len(fields) == 4 and not fields[1].replace(".", "", 1).isdigit():  # name, figure, value, spread
                reports[(fields[0], fields[1])] = float(fields[2])
                continue
            try:
                rows[fields[0]] = (float(fields[1]), fields[2:])
            except ValueError:
                pass
    return rows, reports


def machine():
    model = platform.processor() or platform.machine()
    family = number = None
    try:
        for line in open("/proc/cpuinfo"):
            key, _, value = line.partition(":")
            key, value = key.strip(), value.strip()
            if key == "model name":
                model = value
            elif key == "cpu family" and family is None:
                family = value
            elif key == "model" and number is None:
                number = value
            elif not key:
                break  # the first processor's entry is enough
    except OSError:
        pass
    if family is not None and number is not None:
        model += f" (family {family}, model {number})"  # a virtual machine may name no more than the maker's line
    cores = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    return f"{model}, {cores} cores, {platform.system()} {platform.release()}"


def wide_set():
    """The instruction set the mixer and panner pick on this machine (shell/isa.h), VX_ISA's cap included."""
    flags = set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    best = "the baseline"
    if "avx2" in flags:
        best = "AVX2"
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
        best = "AVX-512"
    cap = os.environ.get("VX_ISA")
    if cap == "baseline":
        return "the baseline"
    if cap == "avx2" and best == "AVX-512":
        return "AVX2"
    return best


# For targets that a run may miss: what the profiles say the time goes to. Keyed by the start of the target's text.
WHERE_THE_TIME_GOES = [
    ("64 sounding voices, host block 16",
     "at 16-sample blocks the voice patch makes 64 oscillator and 64 panner calls and 8 batched filter calls a "
     "block; the profile splits the time into the oscillator's routine 26 % (40 % of it switching the rounding "
     "mode in and out of the call, which a call of 16 samples does not amortise), the batched filter 34 %, the "
     "panner 11 %, the sum of 64 voices into two channels 12 %, and the scheduler's preparation of each of the 192 "
     "modules 14 %. The filter's batch saves more at block 1024 than at 16 (its lanes' per-call set-up is the "
     "same for 16 samples as for 1024); the oscillator and the panner would need batch entries of their own (one "
     "rounding switch and one call for all voices) for the ratio to approach 1.3."),
    ("64 sounding voices: what a module call adds",
     "see the row above: the oscillator's rounding switches and the scheduler's per-module preparation."),
    ("a silent voice / a sounding voice",
     "64 silent voices cost about 5 ns a sample: the scheduler looks at each of the 192 asleep modules once a "
     "block (one cache line or two each) and passes it by. A sounding voice, batched, costs so little more than "
     "that (2.6 ns a voice-sample) that the share is above the 2 % the target asks."),
    ("10,002-module chain",
     "the modules' own work is the same per module; what grows is memory: every output is a buffer of its own "
     "that must keep its samples from block to block (a module asleep leaves it as it was, the filter's hold reads "
     "it back), so 10,000 modules write 13 MB of outputs a block at block 256, more than the cache keeps between "
     "blocks. Each node's state, instance and module object are fetched ahead and the buffers lie in run order, "
     "so the rest is the outputs' traffic to memory."),
    ("256 running voices offline",
     "(wall time against `--threads 1`; perf, and per-unit timers in a scratch build.) First, what the machine "
     "allows: the `apart` rows, the same work as 2 and 7 whole engines on as many threads, got 1.6-1.8x and "
     "2.7-4.4x in the same runs, with other work keeping 6 to 12 of the 15 cores busy; so 6x on 7 threads was "
     "out of reach here whatever the threads do, and the rows are only telling beside each other. The voices "
     "are split well: each unit of at most eight voices runs its copies batched, as one thread does (one thread "
     "running units is 1.25x as fast as `--threads 1`: a unit's eight voices stay in the core's first caches "
     "from module to module). What the threads lose against the apart rows is the output sums. 256 voices are "
     "summed sample by sample in voice order, so a frame can be summed only once every voice has run, and its "
     "512 sources lie in the caches of the threads that wrote them: 512 KB moves between caches each block "
     "(35 us a block on 2 threads, 18 us on 7, against 12 us on one), and the voices' next block pays again "
     "to take back the lines the summing threads read (on 2 threads a unit takes 9 to 14 us against 6.7 us on "
     "one; without the sums, a scratch build ran 2 threads about as fast as the apart row). The rounds (two a "
     "block, spinning) take 1-5 %. Tried and dropped, each no faster on this machine: adding each unit to the "
     "sums within the voices' round in voice order, in 64-frame ranges, from units dealt every N-th (the threads "
     "run out of phase and wait for their turn, or one adds the others' units from their caches) and from runs "
     "of units (the next thread's run waits for the one before; on a loaded machine a thread held up holds up "
     "every later one); stealing never (a preempted thread stalls the block)."),
    ("renderSingleOct / renderSingleBlock",
     "renderSingleBlock reads its table at the accumulator itself (no addition per sample), which makes every "
     "ratio to it larger; the Oct variant's time goes to the per-sample octave increments."),
    ("renderDualWidth", "as above: the denominator, renderSingleBlock, is the cheapest loop of all; DualWidth reads "
     "two positions a sample."),
    ("renderPhaseDist", "as above: the denominator, renderSingleBlock, is the cheapest loop of all; PhaseDist reads "
     "two tables, the second at a position the first gives."),
]


def main():
    source = sys.argv[1]
    rows, reports = read_rows(source)
    ns = {name: value for name, (value, _) in rows.items()}
    ms = {name: value for (name, what), value in reports.items() if what == "set_up_ms"}

    def best(name):
        """A peer by the faster of its two builds (the modules' flags, or -O2)."""
        candidates = [n for n in (name, name + "@O2") if n in ns]
        return min(candidates, key=lambda n: ns[n]) if candidates else name

    def ratio(a, b):
        a, b = (best(a) if a.startswith("peer/") else a), (best(b) if b.startswith("peer/") else b)
        return ns[a] / ns[b] if a in ns and b in ns and ns[b] > 0 else None

    targets = []

    def target(what, value, limit, better="below"):
        """limit None: a figure reported beside the targets, with no goal of its own."""
        if limit is None:
            targets.append((what, "not measured" if value is None else f"{value:.3g}", "-", "-"))
            return
        if value is None:
            targets.append((what, "not measured", f"{better} {limit}", "-"))
            return
        ok = value <= limit if better == "below" else value >= limit
        targets.append((what, f"{value:.3g}", f"{better} {limit}", "met" if ok else "missed"))

    bandlimited = [best(p) for p in ("peer/polyblep_saw", "peer/faust_os_sawtooth") if best(p) in ns]
    fastest = min(bandlimited, key=lambda p: ns[p]) if bandlimited else None
    target(f"renderSingleBlock / fastest band-limited peer ({fastest})",
           ratio("osc/renderSingleBlock", fastest) if fastest else None, 1.0)
    target("stk::BlitSaw / renderSingleBlock", ratio("peer/stk_blitsaw", "osc/renderSingleBlock"), 10, "above")
    target("additive saw, std::sin per harmonic / renderSingleBlock",
           ratio("peer/additive_saw_std_sin", "osc/renderSingleBlock"), 100, "above")
    target("additive saw, phasor rotation / renderSingleBlock",
           ratio("peer/additive_saw_rotation", "osc/renderSingleBlock"), 10, "above")
    target("renderSingleBlock / fixed-point table read (no band limit, no modes)",
           ratio("osc/renderSingleBlock", "peer/table_read_fixed_point"), 1.0)
    target("renderSingleOct / renderSingleBlock", ratio("osc/renderSingleOct", "osc/renderSingleBlock"), 2.0)
    for mode in ("DualPlus", "DualMinus", "DualWidthPlus", "DualWidthMinus", "PhaseDist"):
        for variant in ("Block", "Lin", "Oct"):
            target(f"render{mode}{variant} / renderSingle{variant}",
                   ratio(f"osc/render{mode}{variant}", f"osc/renderSingle{variant}"), 1.7)
    target("processLpf, 1 stage / textbook Chamberlin stage",
           ratio("svf/processLpf_1_stage", "peer/chamberlin_1_stage"), 1.1)
    target("processLpf, 8 stages / 1 stage", ratio("svf/processLpf_8_stages", "svf/processLpf_1_stage"), 1.2)
    target("processLpf, 8 stages / 1 stage, streaming cutoff",
           ratio("svf/processLpf_8_stages_streaming_cutoff", "svf/processLpf_1_stage_streaming_cutoff"), 1.2)
    target("processLpf, 8 stages / Faust seq(8, fi.svf.lp)", ratio("svf/processLpf_8_stages", "peer/faust_fi_svf_lp_seq8"), 0.5)
    for suffix in ("", "_streaming_cutoff"):
        for stages in range(2, 8):
            straight = None
            one_key, eight_key = f"svf/processLpf_1_stage{suffix}", f"svf/processLpf_8_stages{suffix}"
            if one_key in ns and eight_key in ns:
                one, eight = ns[one_key], ns[eight_key]
                straight = one + (eight - one) * (stages - 1) / 7
            key = f"svf/processLpf_{stages}_stages{suffix}"
            target(f"processLpf, {stages} stages{suffix.replace('_', ' ')} / the straight line through 1 and 8 stages",
                   ns[key] / straight if key in ns and straight else None, 1.1)
    target("64 sounding voices / hand-written fused voice loop of the same shape",
           ratio("voice/64_sounding", "peer/fused_voice_loop_64"), 0.8)
    target("64 sounding voices / Faust build of the same 64 voices",
           ratio("voice/64_sounding", "peer/faust_voices_64"), None)
    for voices in (1, 4, 8, 16):
        target(f"filter, 2 stages, {voices} voice{'s' if voices > 1 else ''} batched / one call per voice "
               "(per voice-sample)", ratio(f"svf/2_stages_{voices}_voice{'s' if voices > 1 else ''}_batched",
                                           "svf/2_stages_8_voices_one_by_one"), 0.35 if voices == 8 else None)
    target("10,002-module chain / 1,002-module chain, per module-sample",
           ratio("host/chain_10002_modules", "host/chain_1002_modules"), 1.3)
    target("64 sounding voices: times faster than real time",
           reports.get(("voice/64_sounding", "realtime_factor")), 40, "above")
    target("a silent voice / a sounding voice", ratio("voice/64_silent", "voice/64_sounding"), 0.02)
    target("64 sounding voices, host block 16 / block 1024",
           ratio("voice/64_sounding_block_16", "voice/64_sounding_block_1024"), 1.3)
    # The voice patch makes 192 module calls a block (64 voices of three modules); at block 16 each costs what a
    # sample costs more than at block 1024, times 16 samples, over 192 calls.
    small, large = ns.get("voice/64_sounding_block_16"), ns.get("voice/64_sounding_block_1024")
    target("64 sounding voices: what a module call adds at block 16 over block 1024 (ns)",
           (small - large) * 16 / 192 if small is not None and large is not None else None, 20)
    target("VX Voice, 16 sounding voices, 48 kHz, 64-frame periods: share of one core (%)",
           reports.get(("vx_voice/16_sounding_period_64", "core_percent")), 5)
    target("HQ oscillator renderSingleBlock / exact renderSingleBlock",
           ratio("osc_hq/renderSingleBlock", "osc/renderSingleBlock"), 1.3)
    for name, outputs in (("x_mix/mixBalanced", 1), ("x_mix/mixPeak2", 1), ("panner/panBalancedLin", 2),
                          ("panner/panPeak2Lin", 2)):
        copy = ns.get("yardstick/copy")
        for branch, limit in (("static", 2.0), ("per_sample", 4.0)):
            key = f"{name}_{branch}"
            value = ns[key] / (outputs * copy) if key in ns and copy else None
            target(f"{key} / copy of the same output bytes", value, limit)
    target("five-module patch / its routines alone", ratio("host/five_module_patch", "host/five_routines_alone"), 1.15)
    thousand = ns.get("host/1000_oscillators")
    target("1000 oscillators: times faster than real time", 1e9 / (44100 * thousand) if thousand else None, 8, "above")
    target("1000 oscillators: peak memory (MB)", reports.get(("host/1000_oscillators", "peak_rss_mb")), 200)
    target("set-up of 12,288 modules, parse to teardown (ms)", ms.get("host/set_up_12288_modules"), 200)
    target("set-up: 3,072 modules / 12,288 modules (linear: 0.25, quadratic: 0.0625)",
           ms["host/set_up_3072_modules"] / ms["host/set_up_12288_modules"]
           if "host/set_up_3072_modules" in ms and "host/set_up_12288_modules" in ms else None, 0.2, "above")
    for threads, goal in ((7, 6), (2, 1.9)):
        target(f"256 running voices offline, {threads} threads / 1 thread (wall-time throughput)",
               ratio("voice/256_running_threads_1", f"voice/256_running_threads_{threads}"), goal, "above")

    out = []
    out.append("# Performance\n")
    out.append(f"Figures of `make bench` on {date.today().isoformat()}, on {machine()}; release build (-O3 for the "
               "modules and the peers, each peer also at -O2 and compared by its faster build; portable x86-64: "
               "SSE2, no -march=native; the mixer's and panner's routines also built for AVX2 and AVX-512, of "
               f"which this run used {wide_set()}). "
               "CPU time; medians of five repetitions, interleaved in shuffled order, with their spread "
               "((max - min) / median); 1024-sample calls at 44.1 kHz through the host's instance API. "
               "Regenerate with `make performance-doc`.\n")
    out.append("Machines here are shared: compare ratios within one run, not figures between runs.\n")
    out.append("## Targets\n")
    out.append("| target | measured | goal | |\n|---|---|---|---|")
    for what, value, goal, verdict in targets:
        out.append(f"| {what} | {value} | {goal} | {verdict} |")
    out.append("")
    out.append("What the targets mean: the oscillator should cost no more than the cheapest band-limited peer and far "
               "less than summing sines; its per-sample pitch (Oct) and second waveform should cost little extra. "
               "The filter's one stage should cost what a plain stage costs, and eight stages, advanced together, "
               "under twice one stage. Mixer and panner loops should run near the speed of copying their output. "
               "The host should add little to the routines it runs, and a thousand oscillators should share one "
               "copy of the tables.\n")
    # The live figures are measured by hand on a JACK server, not by `make bench` (bench/live-figures.md).
    live = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "live-figures.md")
    if os.path.exists(live):
        out.append(open(live).read().rstrip() + "\n")
    missed = {what for what, _, _, verdict in targets if verdict == "missed"}
    notes = [(what, text) for what, text in WHERE_THE_TIME_GOES if any(m.startswith(what) for m in missed)]
    if notes:
        out.append("## Where the time goes (missed targets)\n")
        out.append("From profiles (`perf record`) of the same benchmarks on this machine; they hold for the code as "
                   "it is, not for one run's figures.\n")
        for what, text in notes:
            out.append(f"- **{what}**: {text}")
        out.append("")
    out.append("## All figures (ns per sample; @ftz: flush-to-zero and denormals-are-zero on)\n")
    out.append("| benchmark | ns/sample | yardstick | ratio | peer | ratio | spread |\n|---|---|---|---|---|---|---|")
    for name, (value, rest) in rows.items():
        rest = (rest + ["-"] * 5)[:5]
        out.append(f"| {name} | {value:.3f} | {rest[0]} | {rest[1]} | {rest[2]} | {rest[3]} | {rest[4]} |")
    for (name, what), value in reports.items():
        out.append(f"\n{name}: {what} = {value:.1f}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
