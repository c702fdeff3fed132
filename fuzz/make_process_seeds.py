#!/usr/bin/env python3
"""Writes the seed event streams of process_fuzz into corpus/process/.

The byte format is described at the top of process_fuzz.cpp; these seeds are
realistic sessions (a chord in both classic modes, strumming with a lock,
keyswitches under the sustain pedal, panic and state round trips, all sixteen
channels, learned controllers) from which the fuzzer mutates.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'corpus', 'process')

# Parameter rows, the host's parameter index order.
BYPASS, PANIC, MODE, STYLE, BUFFER, QSCALE = 0, 1, 6, 7, 9, 17
STRUM, STRUMDIR, LOCK, HOST_BYPASS = 18, 19, 22, 26


def u16(v):
    return struct.pack('<H', v)


def header(flags=0, room=0, rate=1, max_frames=512):
    return bytes([flags, room, rate]) + u16(max_frames - 1)


def on(ch, key, vel=100, t=0):
    return bytes([0, ch, key, vel]) + u16(t)


def off(ch, key, vel=0, t=0):
    return bytes([1, ch, key, vel]) + u16(t)


def midi(a, b, c, t=0):
    return bytes([2, a, b, c]) + u16(t)


def value_byte(row, byte, t=0):
    return bytes([3, row, 0, byte]) + u16(t)


def value_double(row, v, t=0):
    return bytes([3, row, 1]) + struct.pack('<d', v) + u16(t)


def value_min(row, t=0):
    return bytes([3, row, 2]) + u16(t)


def value_max(row, t=0):
    return bytes([3, row, 3]) + u16(t)


def block(frames=64, flags=0, tempo=50, num=4, den=4):
    return bytes([5]) + u16(frames - 1) + bytes([flags, tempo, num, den])


FLUSH, SAVE_LOAD, RESET, READ_VALUES, STOP_START = b'\x06', b'\x07', b'\x09', b'\x0a', b'\x0b'
TRANSPORT, PLAYING, TEMPO, SIGNATURE = 2, 4, 8, 16


def reactivate(rate=0):
    return bytes([8, rate])


def document(values, ks_count, styles, links):
    b = bytes([12, len(values)]) + b''.join(bytes([r, h]) for r, h in values)
    b += bytes([ks_count & 0xFF, len(styles)]) + bytes(x & 0xFF for x in styles)
    b += bytes([len(links)]) + b''.join(bytes([cc, t]) for cc, t in links)
    return b


CHORD = [48, 52, 55, 59, 62, 64, 67, 71, 74, 77]
seeds = {}

# A ten-key chord pressed and released, in Stream and then Buffered mode.
s = header(0, 0, 1, 64)
for mode in (255, 0):
    s += value_byte(MODE, mode) + block(64)
    s += b''.join(on(0, k, 90, i) for i, k in enumerate(CHORD)) + block(64)
    s += block(64) * 30
    s += b''.join(off(0, k, 0, i) for i, k in enumerate(CHORD)) + block(64) * 2
seeds['chord_classic'] = s

# Strumming 100 ms in random order under Lock Top, on a playing transport.
running = TRANSPORT | PLAYING | TEMPO | SIGNATURE
s = header(0, 0, 1, 512) + value_byte(STRUM, 26) + value_max(STRUMDIR) + value_byte(LOCK, 128)
s += block(512, running, 50, 3, 4)
s += b''.join(on(0, k, 100, 10) for k in CHORD[:4]) + block(512, running)
s += block(512, running) * 12 + b''.join(off(0, k, 0, 5) for k in CHORD[:4])
s += block(512, running) * 12 + block(512, TRANSPORT)  # the transport stops
seeds['strum_lock'] = s

# Keyswitch style changes (from KS start note 24) under a chord held by the pedal.
s = header(0, 0, 0, 256) + b''.join(on(0, k, 80) for k in (60, 64, 67)) + midi(0xB0, 64, 127, 3)
s += block(256)
for ks in (24, 27, 31, 35):
    s += on(0, ks, 100, 20) + off(0, ks, 0, 100) + block(256) * 2
s += value_byte(STYLE, 200) + block(256) + midi(0xB0, 64, 0)
s += b''.join(off(0, k) for k in (60, 64, 67)) + block(256) * 3
seeds['keyswitch_sustain'] = s

# Panic, bypass, a state round trip, re-activation, reset, flush, odd values.
s = header(0, 0, 1, 128) + b''.join(on(3, k) for k in CHORD) + block(128)
s += value_max(PANIC) + block(128) + value_min(PANIC) + block(128)
s += value_max(BYPASS) + b''.join(on(3, k) for k in CHORD[:3]) + block(128) + value_min(BYPASS)
s += block(128) + SAVE_LOAD + block(128) + reactivate(3) + block(128) + RESET
s += value_byte(QSCALE, 100) + FLUSH + READ_VALUES + STOP_START + block(128)
s += value_double(STRUM, float('nan')) + value_double(BUFFER, 1e300) + value_double(LOCK, -5.0)
s += block(128) + READ_VALUES + value_max(HOST_BYPASS) + block(128)
seeds['panic_state_activation'] = s

# All sixteen channels busy while the host's output list fills up.
s = header(2, 40, 1, 512)
for ch in range(16):
    s += b''.join(on(ch, 36 + ch + 7 * i, 64 + i, ch) for i in range(4))
s += block(512) * 3
for ch in range(16):
    s += b''.join(off(ch, 36 + ch + 7 * i, 0, 200) for i in range(4))
s += block(512) * 3
seeds['sixteen_channels'] = s

# The standalone host: a whole-chord style, a controller, pitch bend, all notes off.
s = header(1, 0, 2, 1024) + value_byte(STYLE, 170) + midi(0xB0, 1, 64) + midi(0xE0, 0, 64)
s += b''.join(on(0, k) for k in CHORD[:5]) + block(1024) + midi(0xB0, 123, 0) + block(1024)
s += b''.join(off(0, k) for k in CHORD[:5]) + block(1024) * 2
seeds['standalone_controllers'] = s

# Learned controllers from a loaded document (CC 1 -> style, CC 20 -> lock top,
# CC 21 -> lock) and five keyswitch styles; the controllers move under a chord.
s = header(0, 0, 1, 256)
s += document([(STRUM, 13), (MODE, 127)], 5, [3, 7, 11, 12, 15], [(1, 7), (20, 200), (21, LOCK)])
s += block(256) + b''.join(on(0, k) for k in CHORD[:4]) + block(256)
for v in (0, 40, 90, 127):
    s += midi(0xB0, 1, v, 5) + midi(0xB0, 20, 127 - v, 9) + block(256)
s += midi(0xB0, 21, 127) + block(256) * 4
s += b''.join(off(0, k) for k in CHORD[:4]) + midi(0xB0, 20, 0) + block(256) * 4
seeds['learned_controllers'] = s

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)
