#!/usr/bin/python3
"""Writes examples/tune.mid: a short tune for examples/voice.json, as a Standard MIDI File of format 1.

    tools/make_tune.py [OUT.mid]

Track 0 holds the tempo map (100 then 120 beats a minute), track 1 the notes: an arpeggio of chords, a filter
sweep on controller 74, the sustain pedal over the last chord and a pitch bend, written with running status.
Only the standard library is used.
"""
import struct
import sys

TICKS = 480  # per quarter note


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track(events):
    """events: (tick, bytes) in any order; written by tick with running status for repeated statuses."""
    data, last_tick, running = b"", 0, None
    for tick, message in sorted(events, key=lambda e: e[0]):
        data += vlq(tick - last_tick)
        last_tick = tick
        status = message[0]
        if status < 0xF0 and status == running:
            data += bytes(message[1:])
        else:
            data += bytes(message)
            running = status if status < 0xF0 else None
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def tempo(bpm):
    return [0xFF, 0x51, 0x03] + list(struct.pack(">I", round(60e6 / bpm))[1:])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "examples/tune.mid"
    chords = [(57, 60, 64), (53, 57, 60), (48, 52, 55), (55, 59, 62)]  # Am, F, C, G
    notes, tick = [], 0
    eighth = TICKS // 2
    for chord in chords:
        for repeat in range(2):
            for note in chord + (chord[1] + 12,):
                notes.append((tick, [0x90, note, 96 if repeat == 0 else 72]))
                notes.append((tick + eighth - 20, [0x80, note, 0]))
                tick += eighth
    # The filter opens over the arpeggio.
    for step in range(0, tick, eighth // 2):
        notes.append((step, [0xB0, 74, min(127, 20 + 100 * step // tick)]))
    # A last chord held by the pedal, bent up a whole tone and back.
    notes.append((tick, [0xB0, 64, 127]))
    for note in (57, 64, 69, 72):
        notes.append((tick, [0x90, note, 100]))
        notes.append((tick + TICKS, [0x80, note, 0]))
    for k in range(9):
        bend = 8192 + int(8191 * (k / 8 if k <= 4 else (8 - k) / 8) * 2) // 2
        notes.append((tick + TICKS + k * 60, [0xE0, bend & 0x7F, bend >> 7]))
    notes.append((tick + 4 * TICKS, [0xB0, 64, 0]))
    tempo_map = [(0, tempo(100)), (tick // 2, tempo(120))]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, 2, TICKS)
    with open(out, "wb") as f:
        f.write(header + track(tempo_map) + track(notes))


if __name__ == "__main__":
    main()
