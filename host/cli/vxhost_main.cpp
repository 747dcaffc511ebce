// vxhost: inspect module libraries and render patches to WAV files.
// Exit status: 0 success, 2 usage, 3 and 6-8 patch, 4 module, 5 input/output, 9 validation, 1 anything unforeseen.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/demo_patch.h"
#include "host_error.h"
#include "modules/instance.h"
#include "modules/module_library.h"
#include "modules/module_locator.h"
#include "run/render.h"
#include "validate/validator.h"
#ifdef VX_HAVE_JACK
#include "live/live_player.h"
#endif
#include "vx_abi.h"

#ifndef VX_VERSION
// Stands in only when the build defines no VX_VERSION; --version prints it beside the module
// interface number.
#define VX_VERSION "0.0.0"
#endif

namespace {

using namespace vx::host;

// One set of values serves all the commands, and several bind the same field, which works because
// exactly one command is parsed per run. An optional left empty means the option was not given, so
// the patch or the callee decides.
struct Options {
    std::optional<std::string> modules;
    // The module for info, the patch file for render and play. It is empty for demo, which
    // inputsOf takes to mean that no patch file is read.
    std::string target;
    bool json = false;
    // The value "-" means standard output; runRender then moves its summary to standard error.
    std::string output;
    std::optional<std::string> trace;
    std::optional<double> rate;
    int threads = 1;
    std::optional<int32_t> block;
    std::optional<int64_t> length;
    std::vector<std::string> libraries;
    // Taken from ValidateOptions, so the command line and the validator cannot drift apart on the
    // default seed.
    uint64_t seed = vx::host::ValidateOptions{}.seed;
    std::string level = "quick";
    std::optional<std::string> midi;
    double tail = MidiSpec::kTailSeconds;
    std::optional<std::string> record;
    std::optional<double> seconds;
    bool connect = false;
    std::string name = "vxhost";
};

std::string quotedOrNone(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

// The texts come from the library's info, but the pin table comes from an Instance, so one is
// created although nothing is processed.
int runInfo(const Options& options) {
    const ModuleLocator locator = ModuleLocator::standard(options.modules);
    auto library = ModuleLibrary::load(locator.locate(options.target));
    Instance instance(library);
    const ModuleInfo& info = library->info();
    if (options.json) {
        nlohmann::json out = {{"name", info.name},
                              {"unique_id", info.uniqueId},
                              {"about", info.aboutText},
                              {"sdk_version", info.sdkVersion},
                              {"pins", nlohmann::json::array()}};
        // A pin without a default or a list text gives JSON null, which a reader can tell from an
        // empty string.
        for (const PinInfo& pin : instance.pins()) {
            out["pins"].push_back({{"index", pin.index},
                                   {"name", pin.name},
                                   {"direction", pin.isInput() ? "in" : "out"},
                                   {"type", pin.isList() ? "list" : "float"},
                                   {"default", pin.defaultText ? nlohmann::json(*pin.defaultText) : nlohmann::json()},
                                   {"list_or_range", pin.listOrRange ? nlohmann::json(*pin.listOrRange) : nlohmann::json()},
                                   {"flags", pin.flags}});
        }
        // The texts come from the module and may not be valid UTF-8. By default dump throws on
        // such bytes; with replace it writes the replacement character and the rest of the record
        // still comes out.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::cout << "name:        " << info.name << "\n"
              << "unique id:   " << info.uniqueId << "\n"
              << "sdk version: " << info.sdkVersion << "\n"
              << "library:     " << library->path() << "\n"
              << "about:\n";
    std::string about = info.aboutText;
    std::size_t start = 0;
    // The test is <= so that an empty text still prints one bar and a final newline prints a last
    // empty one. For "Gain\n" (size 5) the first pass ends at 4 and sets start to 5; the second
    // finds no newline, prints the empty rest and breaks. substr at exactly size() is allowed.
    while (start <= about.size()) {
        const std::size_t end = about.find('\n', start);
        std::cout << "  | " << about.substr(start, end == std::string::npos ? std::string::npos : end - start) << "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::cout << "pins:\n";
    for (const PinInfo& pin : instance.pins()) {
        // Only parts of bounded length go through this buffer: even an 11-character index gives 27
        // characters. The name and the texts can be of any length and are streamed instead.
        char head[64];
        std::snprintf(head, sizeof head, "  %2d  %-3s  %-5s  ", pin.index, pin.isInput() ? "in" : "out",
                      pin.isList() ? "list" : "float");
        std::cout << head << "\"" << pin.name << "\"  default " << quotedOrNone(pin.defaultText)
                  << "  " << (pin.isList() ? "list " : "range ") << quotedOrNone(pin.listOrRange);
        char flags[32];
        std::snprintf(flags, sizeof flags, "  flags 0x%x", static_cast<unsigned>(pin.flags));
        std::cout << flags << "\n";
    }
    return 0;
}

// Two names for one file: the same file on disk (device and inode, through links), or the same path once links
// are followed (for a file not made yet).
bool sameFile(const std::string& a, const std::string& b) {
    // The error_code forms report a failure without throwing, so a file that does not exist yet
    // falls through to the comparison of resolved paths.
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    const auto ca = std::filesystem::weakly_canonical(a, error), cb = std::filesystem::weakly_canonical(b, error);
    return !error && ca == cb;
}

// Outputs leave role empty. For inputs, refuseOverlaps puts role after "is" in its message, so it
// must read as the end of that sentence.
struct NamedFile {
    std::string option; // as the user wrote it, "-o", "--midi" ...
    std::string path;
    std::string role;   // for an input: what the command reads it as
};

// A stream ("-", a terminal, /dev/null) is no file an output could spoil; a FIFO is, when named twice.
bool isStreamName(const std::string& path) {
    // A path that does not exist is no character file, so an output still to be made goes through
    // the overlap checks.
    std::error_code error;
    return path == "-" || std::filesystem::is_character_file(path, error);
}

// No output of a command may be one of its inputs, nor another of its outputs: each would replace what the
// command reads or writes. Refused before anything is opened.
void refuseOverlaps(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    // Each pair of outputs is compared once, with j starting after i. The later option is named
    // first in the message, as in "--trace and -o name the same file".
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        // Standard output needs its own test before the stream check below skips it: two outputs
        // there would mix in one stream. The condition on out.path keeps the loop from running for
        // other paths.
        for (std::size_t j = i + 1; j < outputs.size() && out.path == "-"; ++j)
            if (outputs[j].path == "-")
                throw HostError(ErrorKind::Usage, outputs[j].option + " and " + out.option + " name the same file (standard output)");
        // Character devices leave here, so two outputs may both go to /dev/null.
        if (isStreamName(out.path)) continue;
        for (const NamedFile& in : inputs)
            if (!in.path.empty() && sameFile(out.path, in.path))
                throw HostError(ErrorKind::Usage, out.option + " " + out.path + " is " + in.role + "; name another output");
        // Equal spellings are caught by the plain comparison even where the file system queries in
        // sameFile fail.
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (out.path == outputs[j].path || sameFile(out.path, outputs[j].path))
                throw HostError(ErrorKind::Usage, outputs[j].option + " and " + out.option + " name the same file (" + out.path + ")");
    }
}

// What a command that plays `patch` reads: the patch file, the MIDI file, the audio files its pins play.
std::vector<NamedFile> inputsOf(const Options& options, const PatchSpec& patch) {
    // The order decides which clash is reported, since refuseOverlaps throws at the first input
    // that matches: the patch, then the MIDI file, then the audio files.
    std::vector<NamedFile> inputs;
    if (!options.target.empty()) inputs.push_back({"PATCH", options.target, "the patch file itself"});
    if (options.midi) inputs.push_back({"--midi", *options.midi, "the MIDI file the command plays"});
    // Only pins set to a WAV file name something on disk here; get_if gives null for the other
    // kinds of setting and they are passed over.
    for (const ModuleSpec& module : patch.modules)
        for (const PinSettingSpec& pin : module.pins)
            if (const auto* wav = std::get_if<SettingWav>(&pin.value))
                inputs.push_back({"", wav->path.string(), "an audio file the patch reads (" + pin.where + ")"});
    return inputs;
}

// Serves both render and demo. Demo offers only the output and the modules folder, so there the
// trace, MIDI file and overrides stay empty, and the tail and threads keep their defaults.
int runRender(const Options& options, const PatchSpec& patch) {
    std::vector<NamedFile> outputs = {{"-o", options.output, ""}};
    if (options.trace) outputs.push_back({"--trace", *options.trace, ""});
    // This must stay ahead of renderToFile: once an output is opened for writing, an input of the
    // same name could already be lost.
    refuseOverlaps(inputsOf(options, patch), outputs);
    const ModuleLocator locator = ModuleLocator::standard(options.modules);
    RenderRequest request;
    request.outputPath = options.output;
    request.tracePath = options.trace;
    // Filled by position, so rate, block and length must stay in the order of the fields of
    // RenderOverrides.
    request.overrides = {options.rate, options.block, options.length};
    // Progress is asked for only when standard error is a terminal, which keeps it out of logs and
    // pipes.
    request.showProgress = isatty(STDERR_FILENO) != 0;
    request.midiPath = options.midi;
    request.tailSeconds = options.tail;
    request.threads = options.threads;
    const RenderSummary summary = renderToFile(patch, locator, request);
    // With the samples on standard output, the summary goes to standard error.
    (options.output == "-" ? std::cerr : std::cout) << summary.describe(options.output == "-" ? "standard output" : options.output) << "\n";
    return 0;
}

// Every library the search folders hold, in search order: its deliverable name, module name and unique id, or
// why it cannot be used. A name found again in a later folder is shadowed by the first. The columns are as wide
// as their longest entry, so a long id never pushes the next column out of line.
int runList(const Options& options) {
    // Works in two passes: the first loads every library and measures the columns, the second
    // prints. Nothing can be printed earlier, because a later row may widen a column.
    const ModuleLocator locator = ModuleLocator::standard(options.modules);
    struct Row {
        std::string folder, name, module, id, pins, note, problem; // problem: why it cannot be used
    };
    std::vector<Row> rows;
    // Names of libraries that loaded, in the order found. It serves the shadowing test and, when
    // empty at the end, tells that no usable module was found.
    std::vector<std::string> seen;
    std::size_t width[4] = {0, 0, 0, 0};
    for (const std::string& folder : locator.folders()) {
        for (const std::string& file : ModuleLocator::librariesIn(folder)) {
            Row row;
            row.folder = folder;
            row.name = std::filesystem::path(file).stem().string();
            try {
                // Both steps may throw a HostError, which becomes this row's problem instead of
                // ending the list. The instance is needed for the pin count.
                auto library = ModuleLibrary::load(file);
                Instance probe(library);
                row.module = library->info().name;
                row.id = library->info().uniqueId;
                row.pins = std::to_string(probe.pins().size());
                // The search must come before the push_back, or each name would find itself and be
                // marked as shadowed.
                if (std::find(seen.begin(), seen.end(), row.name) != seen.end()) row.note = "  (shadowed by the one found first)";
                seen.push_back(row.name);
                // Only usable rows widen the columns; a row with a problem is printed as free text
                // and needs none.
                const std::string* cells[4] = {&row.name, &row.module, &row.id, &row.pins};
                for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], cells[c]->size());
            } catch (const HostError& e) {
                row.problem = e.what();
                // The row already names the library, so a leading path is cut from the message:
                // "/m/a.so: bad" becomes "bad". rfind with position 0 matches only at the start.
                if (row.problem.rfind(file + ": ", 0) == 0) row.problem = row.problem.substr(file.size() + 2);
            }
            rows.push_back(std::move(row));
        }
    }
    // Needs to >= text.size(), or the unsigned difference wraps to a huge length. The widths are
    // maxima over the same rows that are padded, so this holds.
    const auto pad = [](const std::string& text, std::size_t to) { return text + std::string(to - text.size(), ' '); };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // The rows were gathered folder by folder, so comparing with the previous one is enough to
        // print a heading once. A folder without libraries has no row and gets no heading.
        if (i == 0 || rows[i - 1].folder != row.folder) std::cout << row.folder << ":\n";
        if (!row.problem.empty()) {
            std::cout << "  " << row.name << ": cannot be used: " << row.problem << "\n";
            continue;
        }
        // The texts are padded on the right and the pin count on the left, so the digits line up:
        // in a column two wide, 7 is printed with one more space before it.
        std::cout << "  " << pad(row.name, width[0]) << "  " << pad(row.module, width[1]) << "  " << pad(row.id, width[2])
                  << "  " << std::string(width[3] - row.pins.size(), ' ') << row.pins << " pins" << row.note << "\n";
    }
    // Judged by seen and not by rows, so it also follows a list in which each library had a
    // problem. The exit status is 0 either way.
    if (seen.empty()) {
        std::cout << "no modules in:";
        for (const std::string& folder : locator.folders()) std::cout << " " << folder;
        std::cout << "\n";
    }
    return 0;
}

// Goes through the named modules in the order given and sums up at the end. One failed result is
// enough for the validation exit status.
int runValidate(const Options& options) {
    const ModuleLocator locator = ModuleLocator::standard(options.modules);
    ValidateOptions validate;
    validate.seed = options.seed;
    validate.full = options.level == "full";
    int passed = 0, failed = 0;
    // The one place where results are counted and printed, used for the load failures below and
    // handed to validateModule for the rest. Skip and Info are printed but enter neither count.
    auto report = [&](const ValidationResult& r) {
        const char* word = "PASS";
        switch (r.outcome) {
        case ValidationResult::Outcome::Pass: ++passed; break;
        case ValidationResult::Outcome::Fail: word = "FAIL"; ++failed; break;
        case ValidationResult::Outcome::Skip: word = "SKIP"; break;
        case ValidationResult::Outcome::Info: word = "INFO"; break;
        }
        // endl flushes each result, so the lines already reported are not lost if a module under
        // test brings the process down.
        std::cout << word << "  " << r.module << "  " << r.test << ": " << r.detail << std::endl;
    };
    std::cout << "vxhost validate, level " << options.level << ", seed " << options.seed << std::endl;
    for (const std::string& name : options.libraries) {
        std::string path;
        // Only the search is guarded here: a name that cannot be found counts as one failure and
        // the next name is tried. A HostError that leaves validateModule would go to main and end
        // the run.
        try {
            path = locator.locate(name);
        } catch (const HostError& e) {
            report({name, "load", ValidationResult::Outcome::Fail, e.what()});
            continue;
        }
        validateModule(path, validate, report);
    }
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    // Only failures count, so a run with 0 passed and 0 failed, such as one with skips alone, also
    // exits with 0.
    return failed == 0 ? 0 : static_cast<int>(ErrorKind::Validation);
}

int runPlay(const Options& options) {
#ifdef VX_HAVE_JACK
    // The patch is loaded before the overlap check, because the audio files it names are among the
    // inputs to protect.
    const PatchSpec patch = loadPatchFile(options.target);
    // Both outputs are optional here. With neither given the list is empty and refuseOverlaps has
    // nothing to refuse.
    std::vector<NamedFile> outputs;
    if (options.record) outputs.push_back({"--record", *options.record, ""});
    if (options.trace) outputs.push_back({"--trace", *options.trace, ""});
    refuseOverlaps(inputsOf(options, patch), outputs);
    PlayOptions play;
    play.midiPath = options.midi;
    play.recordPath = options.record;
    play.tracePath = options.trace;
    play.seconds = options.seconds;
    play.connect = options.connect;
    play.clientName = options.name;
    play.threads = options.threads;
    const PlayReport report = playLive(patch, ModuleLocator::standard(options.modules), play);
    // With the take on standard output, the summary goes to standard error.
    (options.record == "-" || options.trace == "-" ? std::cerr : std::cout) << report.describe() << std::endl;
    return 0;
#else
    (void)options;
    // The play command and its options are registered in either build, so without JACK the request
    // still parses and ends here with the usage status.
    throw HostError(ErrorKind::Usage, "this vxhost was built without JACK (install libjack-jackd2-dev and rebuild)");
#endif
}

// Whole numbers in decimal only: "010" is no octal 8 and "0x10" no 16, and a count is never negative.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
        // CLI11 runs this on the text before converting it. Signs are no digits, so "-1" and "+5"
        // are refused; "0" passes, because the leading zero test needs a second character. How
        // large the number may be is left to the range check or the conversion.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return "expected a whole number in decimal digits, found \"" + text + "\"";
        if (text.size() > 1 && text[0] == '0') return "expected a decimal number without leading zeros, found \"" + text + "\"";
        // An empty string tells CLI11 that the value is accepted; other text is the error message.
        return {};
    },
    "DECIMAL");

// A finite number (the range checks let NaN through).
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The end pointer catches both an empty text, where nothing was read, and a rest such as
        // the "x" of "12x". "1e999" overflows to infinity and is refused by isfinite.
        if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return "expected a finite number, found \"" + text + "\"";
        return {};
    },
    "FINITE");

void addModulesOption(CLI::App* command, Options& options) {
    command->add_option("--modules", options.modules, "folder searched first for module libraries");
}

// byDefault only fills the help text and sets nothing, so it must be kept equal to the initial
// value of Options::threads.
void addThreadsOption(CLI::App* command, Options& options, const char* byDefault) {
    command->add_option("--threads", options.threads,
                        std::string("threads running the MIDI voices, the samples the same for any number (default ") + byDefault + ")")
        ->check(kDecimal)
        ->check(CLI::Range(1, 64));
}

// Used by render alone. Demo declares its own output option and so takes no trace and no
// overrides.
void addRenderOptions(CLI::App* command, Options& options) {
    command->add_option("-o,--output", options.output, "the WAV file to write")->required();
    command->add_option("--trace", options.trace, "write a JSON Lines trace of host-visible events");
    command->add_option("--rate", options.rate, "sample rate in Hz (overrides the patch)")
        ->check(kFinite)
        ->check(CLI::Range(1.0, 1.0e7));
    command->add_option("--block", options.block, "block size in samples (overrides the patch)")
        ->check(kDecimal)
        ->check(CLI::Range(1, 65536));
    // The upper limit is the largest int32_t, about 12.4 hours at 48000 Hz. Both bounds are
    // written as int64_t to match the type of the field.
    command->add_option("--length", options.length, "length in samples (overrides the patch)")
        ->check(kDecimal)
        ->check(CLI::Range(int64_t{1}, int64_t{2147483647}));
    addModulesOption(command, options);
}

} // namespace

// Declares the commands, parses the line, then runs the one command that was given. Parse errors
// end with the usage status; errors while running are turned into one line on standard error and
// an exit status.
int main(int argc, char** argv) {
    CLI::App app{"vxhost: load vx module libraries, describe them and render patches to WAV files"};
    app.set_version_flag("--version", std::string("vxhost ") + VX_VERSION + " (module interface " +
                                          std::to_string(VX_ABI_VERSION) + ")");
    // Exactly one command must be given, so at most one of the parsed() tests at the end is true.
    app.require_subcommand(1);
    // CLI11 keeps references to these fields and writes to them during parse, so this object must
    // outlive the parsing and must not be moved or copied in between.
    Options options;

    CLI::App* info = app.add_subcommand("info", "print a module's description record and pin table");
    info->add_option("MODULE", options.target, "deliverable name (e.g. x_mix) or a path containing /")->required();
    info->add_flag("--json", options.json, "one JSON object instead of a table");
    addModulesOption(info, options);

    CLI::App* list = app.add_subcommand("list", "list every module library vxhost can find, and why any cannot be used");
    addModulesOption(list, options);

    CLI::App* render = app.add_subcommand("render", "render a patch file to a WAV file");
    render->add_option("PATCH", options.target, "the patch file (JSON)")->required();
    render->add_option("--midi", options.midi, "play a Standard MIDI File through the patch's \"midi\" section");
    render->add_option("--tail", options.tail, "seconds rendered after the last release (with --midi; default 1)")
        ->check(kFinite)
        ->check(CLI::Range(0.0, 3600.0));
    addRenderOptions(render, options);
    addThreadsOption(render, options, "1");

    CLI::App* play = app.add_subcommand("play", "play a patch live through JACK, from a MIDI keyboard or a file");
    play->add_option("PATCH", options.target, "the patch file (JSON)")->required();
    play->add_option("--midi", options.midi, "play a Standard MIDI File in real time");
    play->add_option("--record", options.record, "write what was played to a WAV file");
    play->add_option("--trace", options.trace, "write a JSON Lines trace of host-visible events");
    play->add_option("--seconds", options.seconds, "stop after this many seconds (else Ctrl-C, or the file's end)")
        ->check(kFinite)
        ->check(CLI::Range(0.001, 1.0e6));
    play->add_flag("--connect", options.connect, "connect the outputs to the system's playback ports");
    play->add_option("--name", options.name, "the JACK client name (default vxhost)");
    addThreadsOption(play, options, "1");
    addModulesOption(play, options);

    CLI::App* demo = app.add_subcommand("demo", "render the built-in demo patch");
    demo->add_option("-o,--output", options.output, "the WAV file to write")->required();
    addModulesOption(demo, options);

    CLI::App* validate = app.add_subcommand("validate", "run the validator battery against module libraries");
    validate->add_option("MODULE", options.libraries, "deliverable names or paths")->required();
    // The decimal check also keeps out a minus sign, which could otherwise wrap in the unsigned
    // seed.
    validate->add_option("--seed", options.seed, "seed of every random test (prints with each failure)")->check(kDecimal);
    validate->add_option("--level", options.level, "quick or full")->check(CLI::IsMember({"quick", "full"}));
    addModulesOption(validate, options);

    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before it, or asking for help would be reported as a usage error. For them
    // app.exit prints the text and gives the status.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line that says what is wrong; an unknown option before the command is named as such.
        std::string what = e.what();
        // Options such as --rate belong to a command, so "vxhost --rate 44100 render p.json" lands
        // here and is told that the command comes first. Help is left out, because it is known
        // before a command too.
        if (argc > 1 && argv[1][0] == '-' && std::string(argv[1]) != "-h" && std::string(argv[1]) != "--help")
            what = std::string("unknown option ") + argv[1] + " (a command comes first: info, list, render, play, demo, validate)";
        std::cerr << "vxhost: " << what << "; see vxhost --help\n";
        // Replaces the exit codes CLI11 has of its own, so that each mistake on the command line
        // gives the same status.
        return static_cast<int>(ErrorKind::Usage);
    }

    // The patch is loaded inside this block as well, so that a bad patch file is reported like
    // other errors. bad_alloc derives from std::exception and must be caught before it to get its
    // own message.
    try {
        if (info->parsed()) return runInfo(options);
        if (render->parsed()) return runRender(options, loadPatchFile(options.target));
        if (demo->parsed()) {
            // An empty target keeps inputsOf from listing a patch file, since the demo patch is
            // not read from disk.
            options.target.clear();
            return runRender(options, demoPatch());
        }
        if (play->parsed()) return runPlay(options);
        if (list->parsed()) return runList(options);
        if (validate->parsed()) return runValidate(options);
    } catch (const HostError& e) {
        std::cerr << "vxhost: " << printableLine(e.what()) << "\n";
        // The error carries its own status, so a caller can tell a patch fault from a module or
        // file fault without reading the text.
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        std::cerr << "vxhost: out of memory while building or rendering the patch (a length, a block size or a "
                     "file too large for this machine?)\n";
        // Running out of memory is reported with the input/output status, not with the 1 used for
        // unforeseen errors below.
        return static_cast<int>(ErrorKind::Io);
    } catch (const std::exception& e) {
        std::cerr << "vxhost: " << printableLine(e.what()) << "\n";
        return 1;
    }
    return 0;
}
