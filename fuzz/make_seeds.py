#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (the outputs are committed).

Usage: fuzz/make_seeds.py   (rewrites every seed; file names say what each one holds)
"""
import hashlib
import json
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "tests", "vectors")


def oscraw(samples, mask=3, flags=2, trigger=0, sequence=7, rate=(1_000_000, 1), version=3,
           gain=(1, 100, 1.0), zero=0.0, data=None):
    n = 2 if mask == 3 else 1
    if data is None:
        data = [(i * 29 + 3) & 0xFF for i in range(n * samples)]
    body = bytes(data)
    h = bytearray(160)
    h[0:8] = b"OSCRAW1\0"
    struct.pack_into("<HHII", h, 8, 160, version, len(body), samples)
    struct.pack_into("<I", h, 28, sequence)
    struct.pack_into("<II", h, 40, *rate)
    h[49] = flags
    h[50] = mask
    for ch in range(2):
        at = 56 + 40 * ch
        struct.pack_into("<IIdd", h, at, gain[0], gain[1], gain[2], zero)
        h[at + 27] = 1
    struct.pack_into("<I", h, 132, trigger)
    struct.pack_into("<I", h, 152, zlib.crc32(body))
    struct.pack_into("<I", h, 156, zlib.crc32(bytes(h[:156])))
    return bytes(h) + body


def frame(code, payload):
    return b"HV\x01" + bytes([code]) + struct.pack("<H", len(payload)) + payload


def view(mode=1, flags=2, timebase=1_000_000, scale=1000, sweep=0, source=0, slope=0, state=2,
         level=0, position=50, preview=b""):
    return (bytes([mode, flags]) + struct.pack("<II", timebase, scale) +
            bytes([sweep, source, slope, state]) + struct.pack("<i", level) + bytes([position]) +
            preview)


# Meter script records of fuzz_line_loop (see the comment at its top).
def raw(reply):
    return bytes([0, len(reply)]) + reply


def scope_state(mode=1, flags=2, timebase=1_000_000, scale=1000, sweep=0, source=0, slope=0,
                state=2, level=0, position=50, length=300, bad=0):
    return (bytes([2, mode, flags]) + struct.pack("<II", timebase, scale) +
            bytes([sweep, source, slope, state]) + struct.pack("<i", level) +
            bytes([position]) + struct.pack("<H", length) + bytes([bad]))


def capture_setup(mask=3, flags=2, samples=1000, rate=(999_999, 0), trigger=500, gain=(0, 99),
                  zero=0, calibration=0, version=0, corrupt=0):
    count = samples - 65521 + 0xFFF0 if samples >= 65521 else samples - 2
    return (bytes([3, mask, flags]) + struct.pack("<H", count) + struct.pack("<II", *rate) +
            struct.pack("<HHH", trigger, *gain) + bytes([zero & 0xFF, calibration, version]) +
            struct.pack("<H", corrupt))


def meter_record(value, function, status=0, flags=0):
    return bytes([4]) + struct.pack("<f", value) + bytes([function, status, flags])


WELL = bytes([5])
FAIL = bytes([1])


def session(lines, script=None):
    text = "".join(line + "\n" for line in lines).encode()
    return text if script is None else text + b"\x00\xff" + script


def line_loop_seeds():
    waveform = ["SYST:MODE SCOP", "WAV:SOUR CHAN2;POIN 100;POIN:MODE PEAK", "WAV:PRE?;DATA?",
                "WAV:SNAP;SEQ?", "WAV:FRAM?", "WAV:ENV? 50", "wav:view?", "WAV:STAR 10;STOP 90",
                "WAV:MODE NORM;:WAV:DATA?", "WAV:MODE RAW"]
    full = ["STOP", "WAV:PRE?", "WAV:DATA?", "WAV:FRAM?", "RUN", "SING", "*OPC?", "WAV:ENV?",
            "TFOR", "*WAI", "WAV:VIEW? 65536"]
    trigger = ["TRIG:POS 50.5;SWE NORMAL;EDGE:LEV -0.0005;SLOP NEG;SOUR CHANNEL2",
               "TRIG:POS?;SWE?;MODE?;STAT?", "TRIG:EDGE:LEV?;SLOP?;SOUR?",
               "TIM:SCAL 1E-3", "TIM:SCAL?", "TIM:SCAL 0X1P-3", "TRIG:SWE SINGL"]
    meter = ["SYST:MODE DMM", "CONF:RES", "READ?", "SYST:DMM:RES?", "MEAS:CURR:AC?",
             "DMM:MEAS:VOLT:DC?", "DMM:READ?", "FETC?", "SYST:DMM:HOLD ON", "*OPC?"]
    system = ["*IDN?", "SYST:ERR?;*CLS;ERR?", "SYST:CAP?", "SYST:MODE?", "CHAN1:DISP?;CHAN2:DISP?",
              "SYST:PAR OFF;PAR?;REM?", "SYST:PAR ON", "*OPC", ":", "::X", ";;;", "   ",
              "syst:mode gen\r", "*RST;*ESR?", "SYST:ERROR?"]
    seeds = {
        "idn": session(["*IDN?"]),
        "error-queue": session(["SYST:ERR?;*CLS;ERR?"]),
        "trigger-path": session(["TRIG:EDGE:SLOP NEG;SOUR CHAN2"]),
        "frame": session(["WAV:FRAM?"]),
        "measure-path": session(["MEAS:VOLT:DC?;AC?"]),
        "system": session(system),
        "trigger": session(trigger),
        "meter": session(meter),
        "waveform-preview": session(waveform),
        "waveform-full": session(full),
        "line-at-limit": ("*IDN?;" + " " * (8192 - 7) + "\n*IDN?\n").encode(),
        "line-over-limit": ("*IDN?;" + " " * (8192 - 6) + "\n*IDN?\n").encode(),
        "last-line-without-lf": b"*IDN?\r\nSYST:ERR?",
        "one-byte-reads": session(system[:4], bytes([0x01]) + WELL),
        "one-byte-writes": session(waveform[:4], bytes([0x04]) + WELL),
        "write-fails": session(["*IDN?", "SYST:CAP?", "SYST:ERR?", "*IDN?"], bytes([0x20]) + WELL),
        "read-fails": session(["*IDN?", "SYST:ERR?"], bytes([0x80]) + WELL),
        "one-channel-ch2": session(waveform, bytes([0]) + scope_state(flags=4, length=500) + WELL),
        "held-one-channel": session(waveform,
                                    bytes([0]) + scope_state(flags=1, state=4, length=10)),
        "bad-preview": session(waveform, bytes([0]) + scope_state(length=1, bad=3) + WELL),
        "zero-scale": session(waveform, bytes([0]) + scope_state(scale=0)),
        "capture-ch2": session(full, bytes([0]) + capture_setup(mask=2, flags=0, samples=2) + WELL),
        "capture-large": session(full, bytes([0]) + capture_setup(samples=65536, trigger=100)),
        "capture-bad-trigger": session(full, bytes([0]) + capture_setup(trigger=5000)),
        "capture-corrupt": session(full, bytes([0]) + capture_setup(corrupt=200)),
        "capture-bad-calibration": session(full, bytes([0]) + capture_setup(calibration=1)),
        "capture-not-ready": session(["STOP", "WAV:DATA?"], bytes([0]) + WELL + WELL +
                                     WELL + raw(b"\x03")),
        "capture-bad-size": session(["STOP", "WAV:DATA?"], bytes([0]) + WELL + WELL + WELL +
                                    raw(b"\x00" + struct.pack("<I", 160))),
        "raw-views": session(system + trigger, bytes([0]) + raw(b"\x01") + raw(b"\x03\x00") +
                             raw(view()) + raw(view(mode=0)[:2]) + raw(b"\x00\x00")),
        "transport-failure": session(system + meter, bytes([0]) + WELL + FAIL),
        "meter-records": session(meter, bytes([0]) + meter_record(12.5, 2) +
                                 meter_record(0.0, 2, status=1) + meter_record(1e30, 2, status=2) +
                                 WELL),
    }
    return seeds


def link_seeds():
    def setup(opcodes, stream, flags=0, chunk=0, fail_at=0):
        return bytes([(len(opcodes) - 1) | flags, chunk, fail_at]) + bytes(opcodes) + stream

    v = view(preview=bytes(600))
    return {
        "view": setup([3], frame(0x83, v)),
        "three-replies": setup([3, 2, 17], frame(0x83, v) + frame(0x82, bytes(7)) +
                               frame(0x91, b"\x00" + struct.pack("<I", 162))),
        "noise-before-reply": setup([1], b"\x00\xffH\x00HHV\x01\x81\x05\x00Hello"),
        "wrong-opcode": setup([3, 3], frame(0x82, bytes(7)) + frame(0x83, v)),
        "length-1024": setup([18, 18], frame(0x92, bytes(1024)) + frame(0x92, bytes(1025))),
        "empty-reply": setup([5, 5], frame(0x85, b"") + frame(0x85, b"\x00")),
        "back-to-back": setup([3, 2, 2], frame(0x83, v) + frame(0x82, bytes(7)) + frame(0x83, v)),
        "bad-marker": setup([3, 3], b"HV\x02\x83\x00\x00"),
        "silent": setup([3, 1, 2], b""),
        "only-noise-slow": setup([3, 3], bytes(range(256)) * 4, flags=0x80, chunk=1),
        "small-reads": setup([2, 2, 2], frame(0x82, bytes(7)) * 3, chunk=3),
        "read-error": setup([2, 2], frame(0x82, bytes(7)), flags=0x40),
        "write-error": setup([2, 2, 2], frame(0x82, bytes(7)) * 3, flags=0x10, fail_at=2),
        "short-write": setup([11, 11], frame(0x8B, b"\x00") * 2, flags=0x28, fail_at=9),
    }


def capture_seeds():
    good = oscraw(100, trigger=50)
    corrupt = bytearray(good)
    corrupt[200] ^= 1
    return {
        "smallest": oscraw(2, mask=1, flags=0),
        "two-channels": good,
        "channel-2-version-4": oscraw(64, mask=2, flags=0, version=4, zero=-3.5),
        "trigger-at-end": oscraw(32, mask=1, trigger=31, rate=(3, 7)),
        "bad-trigger": oscraw(32, mask=3, trigger=32),
        "bad-calibration": oscraw(16, mask=1, gain=(1, 0, 1.0)),
        "bad-data-crc": bytes(corrupt),
        "short": good[:159],
    }


def params_seeds():
    seeds = {}
    for name in ("float_syntax.json", "integer_syntax.json"):
        with open(os.path.join(VECTORS, name)) as f:
            for case in json.load(f):
                seeds[case["in"]] = True
    for extra in ("50.5", "100.4", "-0.5", "1.2345", "2.5E-9", "4294967295", "4294967295.5",
                  "-2147483648", "2147483647.5", "9223372036854775808", "-9223372036854775808",
                  "1e-320", "0x1.fffffffffffffp1023", "2.2250738585072011e-308"):
        seeds[extra] = True
    return {"v" + hashlib.sha1(s.encode()).hexdigest()[:10]: s.encode() for s in seeds}


def main():
    for target, seeds in (("line_loop", line_loop_seeds()), ("link", link_seeds()),
                          ("capture", capture_seeds()), ("params", params_seeds())):
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
