#!/usr/bin/python3
"""Recordings replayed as devices, end to end with qlsn, qlsn-devsim and h5py:
a recording of sim://demo, and one of a device whose program fell behind so
that frames were lost, replayed through the library in the process
(sim://replay) and by qlsn-devsim over tcp:// and recorded again hold the same
frames, the same gaps with the same estimates and the same element table; a
gap's estimate is close to the frames a counter source shows were lost; the
pace follows --speed; what is not a recording the simulator can serve is
refused before anything is served.

    qlsn_replay_test.py QLSN QLSN_DEVSIM STALL_PRELOAD
        STALL_PRELOAD: tests/support/stall_writes.c built (a plain build:
        it cannot go before a sanitizer's runtime)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import h5py
import numpy as np

QLSN = DEVSIM = STALL = None

# A paced device whose one source counts its frames: the frames lost at a
# gap are the jump of the counter.
GAPPY = {"name": "gappy", "description": "counting sensor", "frameRate": 2000, "framesPerPacket": 20,
         "properties": [{"key": "0x0001FFFF", "type": "string", "value": "counting sensor", "readOnly": True},
                        {"key": "0x0002FFFF", "type": "string", "value": "GAP-0001", "readOnly": True}],
         "channels": [{"name": "clock", "sources": [
             {"name": "frame", "type": "int32", "identity": [9, 0, 1],
              "signal": {"kind": "counter", "offset": 0, "step": 1}},
             {"name": "level", "type": "float64", "identity": [9, 0, 2],
              "signal": {"kind": "sine", "amplitude": 2, "period": 300}}]}]}


def run(program, *args, env=None, timeout=120):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=timeout, env=env)


class Devsim:
    """qlsn-devsim serving the given arguments on free loopback ports."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([DEVSIM, "--no-discovery", *args], stdout=subprocess.PIPE, text=True)
        self.locators = []
        for line in self.proc.stdout:
            if line.startswith("device "):
                self.locators.append(line.split()[1])
            if line.strip() == "ready":
                break

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Replay(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlsn-replay-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, name, locator, *args, options=(), env=None, status=(0,)):
        out = self.path(name)
        opts = [a for o in options for a in ("--options", o)]
        r = run(QLSN, *opts, "stream", locator, "-o", out, *args, env=env)
        self.assertIn(r.returncode, status, r.stderr)
        self.h5dump(out)
        return out

    def h5dump(self, path):
        """The file's structure reads with HDF5's own tool too."""
        r = run("h5dump", "-H", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        for dataset in ("frames", "buffers", "elements"):
            self.assertIn(f'DATASET "{dataset}"', r.stdout)

    def serve(self, *args):
        s = Devsim(*args)
        self.servers.append(s)
        self.assertEqual(len(s.locators), 1, "qlsn-devsim did not become ready")
        return s.locators[0]

    def replays(self, original, *args, speed=None):
        """The recording replayed and recorded again, by sim:// and tcp://."""
        out = []
        for where in ("sim", "tcp"):
            name = f"{where}-{os.path.basename(original)}"
            if where == "sim":
                options = [f"replay-file {original}"] + ([f"replay-speed {speed}"] if speed else [])
                out.append(self.record(name, "sim://replay", *args, options=options, status=(0, 3)))
            else:
                locator = self.serve("--replay", original, *(["--speed", speed] if speed else []))
                out.append(self.record(name, locator, *args, status=(0, 3)))
        return out

    def assert_same_recording(self, a, b):
        """The same frames, gaps (positions and estimates) and element table;
        the same device."""
        with h5py.File(a, "r") as fa, h5py.File(b, "r") as fb:
            self.assertEqual(fa["frames"].dtype, fb["frames"].dtype)
            self.assertTrue(np.array_equal(fa["frames"][...], fb["frames"][...]), (a, b))
            ea, eb = fa["elements"][...], fb["elements"][...]
            self.assertEqual(ea.dtype.names, eb.dtype.names)
            for column in ea.dtype.names:
                self.assertEqual(ea[column].tolist(), eb[column].tolist(), column)
            ba, bb = fa["buffers"][...], fb["buffers"][...]
            gaps = lambda t: (t["first_frame"][t["gap_before"] == 1].tolist(),
                              t["gap_frames_estimate"][t["gap_before"] == 1].tolist())
            self.assertEqual(gaps(ba), gaps(bb))
            for attr in ("device_name", "serial", "frame_rate", "protocol_version", "frames_per_packet", "gaps",
                         "frames"):
                self.assertEqual(fa.attrs.get(attr), fb.attrs.get(attr), attr)

    def test_a_recording_of_the_demo_device_comes_back_the_same(self):
        original = self.record("demo.h5", "sim://demo", "-n", "1500")
        for again in self.replays(original, "-q", speed="max"):
            self.assert_same_recording(original, again)
        with h5py.File(original, "r") as f:
            self.assertEqual(f.attrs["gaps"], 0)
            self.assertEqual(f.attrs["serial"], "SIM-DEMO-0001")

    def gappy_recording(self):
        profile = self.path("gappy.json")
        with open(profile, "w") as f:
            json.dump(GAPPY, f)
        # Writes held up twice for 300 ms: the program falls behind, four
        # buffers of 10 ms fill, the library drops frames.
        env = dict(os.environ, LD_PRELOAD=STALL, QLSN_STALL_WRITES="700 300 2 700")
        original = self.record("gappy.h5", f"sim://{profile}", "-t", "3", "--buffers", "4", env=env, status=(3,))
        return original

    def test_a_gap_is_estimated_within_two_buffers_and_comes_back_the_same(self):
        original = self.gappy_recording()
        with h5py.File(original, "r") as f:
            frames, b = f["frames"]["0:0"][...], f["buffers"][...]
            rows = b[b["gap_before"] == 1]
            self.assertGreaterEqual(len(rows), 1)
            self.assertEqual(f.attrs["gaps"], len(rows))
            for row in rows:
                at = int(row["first_frame"])
                lost = int(frames[at]) - int(frames[at - 1]) - 1
                self.assertGreater(lost, 0)
                # Within two buffers of 20 frames and 10 %.
                self.assertLessEqual(abs(int(row["gap_frames_estimate"]) - lost), 40 + 0.1 * lost, (at, lost, row))
            # Everywhere else the counter runs on by one.
            jumps = np.nonzero(np.diff(frames.astype(np.int64)) != 1)[0] + 1
            self.assertEqual(jumps.tolist(), rows["first_frame"].tolist())
        # The summary names the same gaps and estimates (--json).
        r = run(QLSN, "--json", "--options", f"replay-file {original}", "--options", "replay-speed max", "stream",
                "sim://replay", "-o", self.path("json.h5"))
        self.assertEqual(r.returncode, 3, r.stderr)
        summary = json.loads(r.stderr)
        with h5py.File(original, "r") as f:
            b = f["buffers"][...]
            rows = b[b["gap_before"] == 1]
            self.assertEqual(summary["gaps_before_frames"], rows["first_frame"].tolist())
            self.assertEqual(summary["gap_frames_estimated"], rows["gap_frames_estimate"].tolist())
        for again in self.replays(original, "-q"):
            self.assert_same_recording(original, again)
            with h5py.File(again, "r") as f:
                # The replay let the time of the lost frames pass: its buffers'
                # times span what the original's did, within two buffers.
                b, o = f["buffers"][...], h5py.File(original, "r")["buffers"][...]
                self.assertLess(abs((b["monotonic"][-1] - b["monotonic"][0]) -
                                    (o["monotonic"][-1] - o["monotonic"][0])), 0.1)

    def test_the_pace_follows_the_speed(self):
        original = self.record("demo.h5", "sim://demo", "-n", "1200", "--source", "0:0")
        sim, tcp = self.replays(original, "-q", speed="4")
        for again in (sim, tcp):
            self.assert_same_recording(original, again)
            with h5py.File(again, "r") as f:
                b = f["buffers"][...]
                frames = int(b["first_frame"][-1] - b["first_frame"][0])
                elapsed = b["monotonic"][-1] - b["monotonic"][0]
                # 4000 frames/s, within 10 % and two buffers of 50 frames.
                self.assertLessEqual(abs(frames - elapsed * 4000), 0.1 * frames + 100, (frames, elapsed))

    def refused(self, path, reason):
        """sim://replay refuses the open (exit 1) and qlsn-devsim the
        command line (exit 2), both naming the reason; nothing is served."""
        r = run(QLSN, "info", "sim://replay", "--options", f"replay-file {path}")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(reason, r.stderr)
        r = run(DEVSIM, "--no-discovery", "--replay", path, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(reason, r.stderr)
        self.assertNotIn("ready", r.stdout)

    def edited(self, original, name, edit):
        copy = self.path(name)
        shutil.copy(original, copy)
        with h5py.File(copy, "r+") as f:
            edit(f)
        return copy

    def test_what_is_not_a_recording_to_serve_is_refused(self):
        original = self.record("demo.h5", "sim://demo", "-n", "200")
        with open(original, "rb") as f:
            whole = f.read()
        truncated = self.path("truncated.h5")
        with open(truncated, "wb") as f:
            f.write(whole[: len(whole) // 2])
        foreign = self.path("foreign.h5")
        with h5py.File(foreign, "w") as f:
            f["frames"] = np.arange(10)
        text = self.path("text.h5")
        with open(text, "w") as f:
            f.write("frame,0:0\n0,1\n")

        def column(name, index, value, frames_column=None):
            """Sets one field of the element table (and renames the source's
            column of frames to match, where given)."""
            def edit(f):
                e = f["elements"][...]
                e[name][index] = value
                del f["elements"]
                f["elements"] = e
                if frames_column:
                    frames = f["frames"][...]
                    names = list(frames.dtype.names)
                    names[index] = frames_column
                    frames.dtype.names = names
                    del f["frames"]
                    f["frames"] = frames
            return edit

        converted = self.record("converted.h5", "sim://demo", "-n", "50", "--type", "0:2=float64")
        cases = [
            (text, "is not an HDF5 file"),
            (truncated, "cannot be opened"),
            (foreign, "is not a qlsn recording"),
            (self.edited(original, "later.h5", lambda f: f.attrs.modify("qlsn_format", 9)), "recording format 9"),
            (self.edited(original, "string.h5", column("data_type", 1, 13)), "no data type a stream carries"),
            (self.edited(original, "channel.h5", column("channel", 7, 300, "300:2")), "above 254"),
            (self.edited(original, "encoding.h5", column("encoding", 1, 2)), "stream encoding 2 cannot be served"),
            (self.edited(original, "order.h5", column("source", 0, 9, "0:9")), "out of frame order"),
            (self.edited(original, "columns.h5", column("channel", 0, 1)), "in frames where elements names source 1:0"),
            (self.edited(original, "nobuffers.h5", lambda f: f.__delitem__("buffers")), "no dataset buffers"),
            (converted, "converted from the device's int16"),
        ]
        for path, reason in cases:
            with self.subTest(os.path.basename(path)):
                self.refused(path, reason)


if __name__ == "__main__":
    QLSN, DEVSIM, STALL = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
