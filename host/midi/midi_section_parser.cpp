/*
 * Reads the "midi" object of a patch into a MidiSpec, checking shapes and ranges but not whether
 * the modules and pins named exist. parseMidi takes the keys one after another and hands the
 * nested objects to the helpers, which build the path of each value, such as midi.cc[2].volts[0],
 * so that an error names its place. Optional keys that are absent leave the spec's own defaults
 * standing. The checks depend on Reader::fail not returning: the lines after one use the value as
 * if it had passed. Later binding relies on the limits set here.
 */
#include <string>
#include <vector>

#include "patch/patch_reader.h"

namespace vx::host::detail {

namespace {

// Both bounds are part of the range. The type is tested first, since asking a JSON string for a
// double would throw the library's own error, without the place in the patch.
double number(const Reader& reader, const json& value, const std::string& where, double lowest, double highest,
              const char* what) {
    // The comparisons are written as "not within" so that a NaN, which compares false with
    // everything, is refused as well.
    if (!value.is_number() || !(value.get<double>() >= lowest) || !(value.get<double>() <= highest))
        reader.fail(where, std::string("expected ") + what + ", found " + Reader::describe(value));
    return value.get<double>();
}

// "velocity_volts" and "key_volts_per_octave" of a driven pin, from `object` (other keys are the caller's).
NoteTracking tracking(const Reader& reader, const json& object, const std::string& where) {
    // A key left out keeps the default of NoteTracking, so an entry without either key needs no
    // special case.
    NoteTracking t;
    if (object.contains("velocity_volts"))
        t.velocityVolts = number(reader, object["velocity_volts"], where + ".velocity_volts", -100.0, 100.0, "volts from -100 to 100");
    if (object.contains("key_volts_per_octave"))
        t.keyVoltsPerOctave = number(reader, object["key_volts_per_octave"], where + ".key_volts_per_octave", -100.0, 100.0,
                                     "volts per octave from -100 to 100");
    return t;
}

// `tracked`: a setting may be {"volts": V, "velocity_volts": ..., "key_volts_per_octave": ...} (on_note).
std::vector<MidiSettingSpec> settings(const Reader& reader, const json& value, const std::string& where, bool tracked) {
    if (!value.is_object()) reader.fail(where, "expected an object of \"MODULE:PIN\": SETTING, found " + Reader::describe(value));
    std::vector<MidiSettingSpec> out;
    for (const auto& [key, setting] : value.items()) {
        // Keys that start with an underscore are passed over before they are read as pins, so
        // "_note" can hold any value. An empty key is not skipped and goes on to pinRef.
        if (!key.empty() && key[0] == '_') continue;
        const std::string place = where + "." + quoted(key);
        // The value is read before the form is known; for the object form with "volts" it is
        // replaced below.
        MidiSettingSpec entry{reader.pinRef(json(key), place), Reader::settingValue(setting), {}};
        if (setting.is_object() && tracked) {
            reader.checkKeys(setting, place, {"volts", "velocity_volts", "key_volts_per_octave"});
            // Volts, never a list value: a list pin refuses them (and its message quotes 1 as 1.0).
            const double volts = number(reader, reader.require(setting, "volts", place), place + ".volts", -1.0e6, 1.0e6, "volts");
            // The text kept with the number is the one JSON gives for a double, so {"volts": 1}
            // and {"volts": 1.0} yield the same entry.
            entry.value = SettingNumber{volts, false, json(volts).dump()};
            entry.tracking = tracking(reader, setting, place);
        } else if (setting.is_object() || setting.is_array()) {
            // Reached by an array in either section and by an object in on_silent, where there is
            // no note whose velocity or key could be followed.
            reader.fail(place, tracked ? "expected an item, a number of volts or {\"volts\": V, \"velocity_volts\": V, "
                                         "\"key_volts_per_octave\": V}"
                                       : "expected an item or a number of volts");
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Serves both midi.gate and the entries of midi.envelopes, which differ only in the path given for
// errors. Only "pin" is required.
MidiEnvelopeSpec envelope(const Reader& reader, const json& value, const std::string& where) {
    if (!value.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(value));
    reader.checkKeys(value, where, {"pin", "attack_ms", "decay_ms", "sustain", "release_ms", "volts", "velocity", "shape"});
    MidiEnvelopeSpec e;
    e.pin = reader.pinRef(reader.require(value, "pin", where), where + ".pin");
    // Writes to `out` only when the key is there, so an absent time keeps the default already in
    // the spec. All three times share the limit of one minute.
    auto ms = [&](const char* key, double& out) {
        if (value.contains(key)) out = number(reader, value[key], where + "." + key, 0.0, 60000.0, "milliseconds from 0 to 60000");
    };
    ms("attack_ms", e.attackMs);
    ms("decay_ms", e.decayMs);
    ms("release_ms", e.releaseMs);
    if (value.contains("sustain"))
        e.sustain = number(reader, value["sustain"], where + ".sustain", 0.0, 1.0, "a fraction of the peak from 0 to 1");
    if (value.contains("volts")) e.volts = number(reader, value["volts"], where + ".volts", -100.0, 100.0, "volts from -100 to 100");
    // Only a JSON boolean will do: 0 and 1 are refused rather than converted.
    if (value.contains("velocity")) {
        if (!value["velocity"].is_boolean()) reader.fail(where + ".velocity", "expected true or false");
        e.velocity = value["velocity"].get<bool>();
    }
    if (value.contains("shape")) {
        // Comparing the JSON value itself with the text needs no type test first: a number or an
        // object is equal to neither name and ends in the error.
        const json& shape = value["shape"];
        if (shape == "linear")
            e.shape = EnvelopeShape::Linear;
        else if (shape == "exponential")
            e.shape = EnvelopeShape::Exponential;
        else
            reader.fail(where + ".shape", "expected \"linear\" or \"exponential\", found " + Reader::describe(shape));
    }
    return e;
}

} // namespace

// Reads "voices" first, as the one required key; the others may be missing. Each value is checked
// before it is narrowed or stored, and lists keep the order of the patch, which later becomes the
// order of the bound envelopes, controllers and events.
MidiSpec parseMidi(const Reader& reader, const json& midi) {
    MidiSpec section;
    section.where = "midi";
    if (!midi.is_object()) reader.fail("midi", "expected an object, found " + Reader::describe(midi));
    // A new key has to be added to this list as well as read below.
    reader.checkKeys(midi, "midi",
                     {"voices", "note", "bend_semitones", "glide_ms", "steal_ms", "channel", "gate", "envelopes", "on_note",
                      "on_silent", "cc", "events"});
    const json& voices = reader.require(midi, "voices", "midi");
    if (!voices.is_object()) reader.fail("midi.voices", "expected {\"count\": N, \"modules\": [IDS]}");
    reader.checkKeys(voices, "midi.voices", {"count", "modules"});
    const json& count = reader.require(voices, "count", "midi.voices");
    // The integer test refuses 4.0, which JSON holds as a floating-point number. An unsigned value
    // too big for int64_t wraps to a negative one and fails the lower bound, so the cast to int
    // further down is exact.
    if (!count.is_number_integer() || count.get<int64_t>() < 1 || count.get<int64_t>() > 256)
        reader.fail("midi.voices.count", "expected a whole number of voices from 1 to 256, found " + Reader::describe(count));
    section.voiceCount = static_cast<int>(count.get<int64_t>());
    const json& modules = reader.require(voices, "modules", "midi.voices");
    if (!modules.is_array() || modules.empty())
        reader.fail("midi.voices.modules", "expected a non-empty array of module ids");
    // Ids are taken as they stand, in order; a repeated or unknown one is not noticed here.
    for (std::size_t i = 0; i < modules.size(); ++i)
        section.voiceModules.push_back(reader.string(modules[i], "midi.voices.modules[" + std::to_string(i) + "]"));
    // An absent "note" leaves the optional empty, and bindMidi then drives no pitch pin at all.
    if (auto it = midi.find("note"); it != midi.end()) section.note = reader.pinRef(*it, "midi.note");
    if (auto it = midi.find("bend_semitones"); it != midi.end())
        section.bendSemitones = number(reader, *it, "midi.bend_semitones", 0.0, 96.0, "semitones from 0 to 96");
    if (auto it = midi.find("glide_ms"); it != midi.end())
        section.glideMs = number(reader, *it, "midi.glide_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
    if (auto it = midi.find("steal_ms"); it != midi.end())
        section.stealMs = number(reader, *it, "midi.steal_ms", 0.0, 1000.0, "milliseconds from 0 to 1000");
    if (auto it = midi.find("channel"); it != midi.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 16)
            reader.fail("midi.channel", "expected a MIDI channel from 1 to 16 (leave it out for every channel), found " +
                                            Reader::describe(*it));
        // The channel is kept as written, counted from 1, while the low four bits of a status byte
        // count from 0: channel 1 here is 0 there.
        section.channel = static_cast<int>(it->get<int64_t>());
    }
    if (auto it = midi.find("gate"); it != midi.end()) section.gate = envelope(reader, *it, "midi.gate");
    if (auto it = midi.find("envelopes"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.envelopes", "expected an array of envelopes, found " + Reader::describe(*it));
        for (std::size_t i = 0; i < it->size(); ++i)
            section.envelopes.push_back(envelope(reader, (*it)[i], "midi.envelopes[" + std::to_string(i) + "]"));
    }
    // The last argument is what lets on_note entries carry velocity and key tracking; on_silent
    // takes plain values only.
    if (auto it = midi.find("on_note"); it != midi.end()) section.onNote = settings(reader, *it, "midi.on_note", true);
    if (auto it = midi.find("on_silent"); it != midi.end()) section.onSilent = settings(reader, *it, "midi.on_silent", false);
    if (auto it = midi.find("cc"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.cc", "expected an array of controllers");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.cc[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            if (!entry.is_object()) reader.fail(where, "expected an object, found " + Reader::describe(entry));
            reader.checkKeys(entry, where,
                             {"number", "pin", "volts", "smooth_ms", "initial", "velocity_volts", "key_volts_per_octave"});
            MidiControllerSpec c;
            const json& n = reader.require(entry, "number", where);
            // The names are tested before the numbers; "mod_wheel" is just another way to write
            // controller 1, so the two give the same spec.
            if (n == "mod_wheel")
                c.number = 1;
            else if (n == "aftertouch")
                c.number = kAftertouchController;
            else if (n.is_number_integer() && n.get<int64_t>() >= 0 && n.get<int64_t>() <= 127)
                c.number = static_cast<int>(n.get<int64_t>());
            else
                reader.fail(where + ".number", "expected a controller number from 0 to 127, \"mod_wheel\" or \"aftertouch\", found " +
                                                   Reader::describe(n));
            // Tracking is accepted here on any pin; whether the pin belongs to a voice is known
            // only when bindMidi has the modules.
            c.tracking = tracking(reader, entry, where);
            c.pin = reader.pinRef(reader.require(entry, "pin", where), where + ".pin");
            if (entry.contains("volts")) {
                const json& v = entry["volts"];
                // The pair is taken in the order given, with no demand that the first be the
                // smaller: [5, 0] is accepted with lowVolts 5 and highVolts 0.
                if (!v.is_array() || v.size() != 2) reader.fail(where + ".volts", "expected [LOW_VOLTS, HIGH_VOLTS]");
                c.lowVolts = number(reader, v[0], where + ".volts[0]", -1.0e6, 1.0e6, "volts");
                c.highVolts = number(reader, v[1], where + ".volts[1]", -1.0e6, 1.0e6, "volts");
            }
            if (entry.contains("smooth_ms"))
                c.smoothMs = number(reader, entry["smooth_ms"], where + ".smooth_ms", 0.0, 60000.0, "milliseconds from 0 to 60000");
            // Not held to the range of "volts": with [0, 5] an initial of 7 is accepted. Left out,
            // it stays empty and the binder takes lowVolts.
            if (entry.contains("initial")) c.initialVolts = number(reader, entry["initial"], where + ".initial", -1.0e6, 1.0e6, "volts");
            section.controllers.push_back(c);
        }
    }
    if (auto it = midi.find("events"); it != midi.end()) {
        if (!it->is_array()) reader.fail("midi.events", "expected an array of [CLOCK, [BYTES]]");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string where = "midi.events[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            // The order of the tests matters: entry[1] is looked at only once the entry is known
            // to be an array of two. Three bytes is the longest channel message, a status and two
            // data bytes.
            if (!entry.is_array() || entry.size() != 2 || !entry[1].is_array() || entry[1].empty() || entry[1].size() > 3)
                reader.fail(where, "expected [CLOCK, [STATUS, DATA...]] with one to three bytes");
            // The upper limit is that of the 32-bit clock in MidiEvent, to which bindMidi narrows
            // this value.
            if (!entry[0].is_number_integer() || entry[0].get<int64_t>() < 0 || entry[0].get<int64_t>() > INT32_MAX)
                reader.fail(where, "expected a whole-number sample clock, found " + Reader::describe(entry[0]));
            MidiEventSpec event;
            event.clock = entry[0].get<int64_t>();
            event.where = where;
            // Equal clocks are fine and keep their order: 0, 100, 100 passes, while 0, 100, 99
            // fails at the third event. bindMidi copies the list without sorting, so this is where
            // the order is ensured.
            if (!section.events.empty() && event.clock < section.events.back().clock)
                reader.fail(where, "event clocks must not go down");
            for (const json& byte : entry[1]) {
                if (!byte.is_number_integer() || byte.get<int64_t>() < 0 || byte.get<int64_t>() > 255)
                    reader.fail(where, "expected bytes from 0 to 255, found " + Reader::describe(byte));
                event.bytes.push_back(static_cast<uint8_t>(byte.get<int64_t>()));
                // Tested after the push, so a size above 1 means a byte after the first. [144, 60,
                // 100] passes, as 60 and 100 are below 128; [144, 200] fails at its second byte.
                if (event.bytes.size() > 1 && event.bytes.back() >= 0x80)
                    reader.fail(where, "a data byte of " + std::to_string(event.bytes.back()) +
                                           " after the status byte; MIDI data bytes are 0 to 127");
            }
            // Added only once all its bytes have passed, so the back of the list is a complete
            // event for the next clock comparison.
            section.events.push_back(std::move(event));
        }
    }
    return section;
}

} // namespace vx::host::detail
