/*
 * Turns the "midi" object of a patch into a MidiSpec, checking the shape and range of a value
 * before storing it. parseMidi insists on "voices" and reads the other keys only when they are
 * present, so an absent key leaves its field as MidiSpec initialised it. Failed checks go to
 * reader.fail with a path such as midi.cc[1].volts[0] that leads to the bad value. The lines after
 * a check convert the value without testing it again, so they rely on fail not returning.
 */
#include <string>
#include <vector>

#include "patch_reader.h"

namespace vx::host::detail {

namespace {

// Both ends of the range are allowed: with limits 0 and 96, 96 passes and 96.5 fails. The
// comparisons are negated so that a NaN, which compares false with everything, is refused as well.
// The type test comes first because get<double>() on a string or an object would throw the JSON
// library's own error instead of one that names the place.
double number(const Reader& reader, const json& value, const std::string& where, double lowest, double highest,
              const char* what) {
    if (!value.is_number() || !(value.get<double>() >= lowest) || !(value.get<double>() <= highest))
        reader.fail(where, std::string("expected ") + what + ", found " + Reader::describe(value));
    return value.get<double>();
}

// Reads a table of pin settings into a list, in the order the JSON object iterates. The pin is
// resolved here, but the setting stays raw JSON, so whoever uses the list has to interpret it.
std::vector<MidiSettingSpec> settings(const Reader& reader, const json& value, const std::string& where) {
    if (!value.is_object()) reader.fail(where, "expected an object of \"MODULE:PIN\": SETTING, found " + Reader::describe(value));
    std::vector<MidiSettingSpec> out;
    for (const auto& [key, setting] : value.items()) {
        // Skipped before any check, so a key such as "_comment" may hold even an object or an
        // array. An empty key is not skipped and goes on to pinRef.
        if (!key.empty() && key[0] == '_') continue;
        const std::string place = where + "." + quoted(key);
        if (setting.is_object() || setting.is_array()) reader.fail(place, "expected an item, a number or volts");
        // pinRef takes a JSON value, so the key is wrapped in one and follows the same path as
        // "note" or a gate's "pin".
        out.push_back({reader.pinRef(json(key), place), setting});
    }
    return out;
}

} // namespace

MidiSpec parseMidi(const Reader& reader, const json& midi) {
    MidiSpec section;
    section.where = "midi";
    if (!midi.is_object()) reader.fail("midi", "expected an object, found " + Reader::describe(midi));
    // This list and the lookups below must stay in step: a new key needs an entry here as well as
    // its own branch.
    reader.checkKeys(midi, "midi",
                     {"voices", "note", "bend_semitones", "glide_ms", "steal_ms", "channel", "gate", "on_note", "on_silent", "cc",
                      "events"});
    const json& voices = reader.require(midi, "voices", "midi");
    if (!voices.is_object()) reader.fail("midi.voices", "expected {\"count\": N, \"modules\": [IDS]}");
    reader.checkKeys(voices, "midi.voices", {"count", "modules"});
    const json& count = reader.require(voices, "count", "midi.voices");
    // The range is tested on the 64-bit value, before the cast to int. Narrowed first, 4294967297
    // could turn into 1 and pass. A value written as 4.0 is refused, because the JSON library
    // holds it as a floating-point number.
    if (!count.is_number_integer() || count.get<int64_t>() < 1 || count.get<int64_t>() > 64)
        reader.fail("midi.voices.count", "expected a whole number of voices from 1 to 64, found " + Reader::describe(count));
    section.voiceCount = static_cast<int>(count.get<int64_t>());
    const json& modules = reader.require(voices, "modules", "midi.voices");
    if (!modules.is_array() || modules.empty())
        reader.fail("midi.voices.modules", "expected a non-empty array of module ids");
    // Ids keep their order from the array, and the index goes into the path so that an error names
    // the exact element. How many ids there are is not compared with the voice count here.
    for (std::size_t i = 0; i < modules.size(); ++i)
        section.voiceModules.push_back(reader.string(modules[i], "midi.voices.modules[" + std::to_string(i) + "]"));
    if (auto it = midi.find("note"); it != midi.end()) section.note = reader.pinRef(*it, "midi.note");
    if (auto it = midi.find("bend_semitones"); it != midi.end())
        section.bendSemitones = number(reader, *it, "midi.bend_semitones", 0.0, 96.0, "semitones from 0 to 96");
    if (auto it = midi.find("glide_ms"); it != midi.end())
        section.glideMs = number(reader, *it, "midi.glide_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
    if (auto it = midi.find("steal_ms"); it != midi.end())
        section.stealMs = number(reader, *it, "midi.steal_ms", 0.0, 1000.0, "milliseconds from 0 to 1000");
    if (auto it = midi.find("channel"); it != midi.end()) {
        // The channel is stored as written, 1 to 16, not as the 0 to 15 that a MIDI status byte
        // carries.
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 16)
            reader.fail("midi.channel", "expected a MIDI channel from 1 to 16 (leave it out for every channel), found " +
                                            Reader::describe(*it));
        section.channel = static_cast<int>(it->get<int64_t>());
    }
    if (auto it = midi.find("gate"); it != midi.end()) {
        const json& gate = *it;
        if (!gate.is_object()) reader.fail("midi.gate", "expected an object, found " + Reader::describe(gate));
        reader.checkKeys(gate, "midi.gate", {"pin", "attack_ms", "release_ms", "volts", "velocity"});
        // The gate is filled in a local and stored after its last check, so section.gate is not
        // touched unless the key is present.
        MidiGateSpec g;
        g.pin = reader.pinRef(reader.require(gate, "pin", "midi.gate"), "midi.gate.pin");
        // The object is const, and the JSON library's const operator[] must not be given a missing
        // key. The contains test is therefore needed before each optional lookup, here and in the
        // controller entries below.
        if (gate.contains("attack_ms"))
            g.attackMs = number(reader, gate["attack_ms"], "midi.gate.attack_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
        if (gate.contains("release_ms"))
            g.releaseMs = number(reader, gate["release_ms"], "midi.gate.release_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
        if (gate.contains("volts")) g.volts = number(reader, gate["volts"], "midi.gate.volts", -100.0, 100.0, "volts from -100 to 100");
        if (gate.contains("velocity")) {
            if (!gate["velocity"].is_boolean()) reader.fail("midi.gate.velocity", "expected true or false");
            g.velocity = gate["velocity"].get<bool>();
        }
        section.gate = g;
    }
    if (auto it = midi.find("on_note"); it != midi.end()) section.onNote = settings(reader, *it, "midi.on_note");
    if (auto it = midi.find("on_silent"); it != midi.end()) section.onSilent = settings(reader, *it, "midi.on_silent");
    if (auto it = midi.find("cc"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.cc", "expected an array of controllers");
        // Entries are kept in array order and are not compared with one another, so two of them
        // may name the same controller number, for example to drive two pins.
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.cc[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where, {"number", "pin", "volts", "smooth_ms", "initial"});
            MidiControllerSpec c;
            const json& n = reader.require(entry, "number", where);
            if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 127)
                reader.fail(where + ".number", "expected a controller number from 0 to 127, found " + Reader::describe(n));
            c.number = static_cast<int>(n.get<int64_t>());
            c.pin = reader.pinRef(reader.require(entry, "pin", where), where + ".pin");
            if (entry.contains("volts")) {
                const json& v = entry["volts"];
                // Both ends must be given together. Each is checked by itself, so [5, -5] is
                // accepted and gives a range that falls as the controller rises.
                if (!v.is_array() || v.size() != 2) reader.fail(where + ".volts", "expected [LOW_VOLTS, HIGH_VOLTS]");
                c.lowVolts = number(reader, v[0], where + ".volts[0]", -1.0e6, 1.0e6, "volts");
                c.highVolts = number(reader, v[1], where + ".volts[1]", -1.0e6, 1.0e6, "volts");
            }
            if (entry.contains("smooth_ms"))
                c.smoothMs = number(reader, entry["smooth_ms"], where + ".smooth_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
            if (entry.contains("initial")) c.initialVolts = number(reader, entry["initial"], where + ".initial", -1.0e6, 1.0e6, "volts");
            section.controllers.push_back(c);
        }
    }
    if (auto it = midi.find("events"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.events", "expected an array of [CLOCK, [BYTES]]");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.events[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            // The tests run left to right and stop at the first that holds, so entry[1] is not
            // touched until the entry is known to be a pair. [480, [144, 60, 100]] passes, while
            // [480, []] and [480] fail.
            if (!entry.is_array() || entry.size() != 2 || !entry[1].is_array() || entry[1].empty() || entry[1].size() > 3)
                reader.fail(where, "expected [CLOCK, [STATUS, DATA...]] with one to three bytes");
            // The clock is held in 64 bits but limited to INT32_MAX, so it also fits the 32-bit
            // clocks that module instances take.
            if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
                reader.fail(where, "expected a whole-number sample clock, found " + Reader::describe(entry[0]));
            MidiEventSpec event;
            event.clock = entry[0].get<int64_t>();
            event.where = where;
            // Comparing with the last stored event is enough, since the stored ones are already in
            // order. Equal clocks are allowed and keep their array order: 100, 100, 90 fails at
            // the third entry.
            if (!section.events.empty() && event.clock < section.events.back().clock)
                reader.fail(where, "event clocks must not go down");
            for (const json& byte : entry[1]) {
                // Checked before the cast to uint8_t, which would turn 256 into 0 without a word.
                if (!byte.is_number_integer() || byte.get<int64_t>() < 0 || byte.get<int64_t>() > 255)
                    reader.fail(where, "expected bytes from 0 to 255, found " + Reader::describe(byte));
                event.bytes.push_back(static_cast<uint8_t>(byte.get<int64_t>()));
            }
            section.events.push_back(std::move(event));
        }
    }
    return section;
}

} // namespace vx::host::detail
