#!/usr/bin/python3
"""qlsn stream --format hdf5, read back with h5py: the file holds the frames
of a CSV of the same stream, value for value, with its attributes, element
table and buffer table; a recording stopped by Ctrl-C or by a lost device is
a readable file up to its last buffer.

    qlsn_hdf5_test.py QLSN

h5py and numpy are dependencies of the project's tests (scripts/deps.sh
installs python3-h5py and python3-numpy): without them the test fails.
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import h5py
    import numpy as np
except ImportError as exc:
    sys.exit(f"qlsn_hdf5_test: {exc}: install the test dependencies (scripts/deps.sh: python3-h5py, python3-numpy)")

QLSN = None

FLOAT_COLUMNS = {"float32", "float64"}


def wait_for(condition, seconds):
    """Looks at `condition` every 20 ms until it holds; False after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def run(*args, timeout=120):
    return subprocess.run([QLSN, *args], capture_output=True, text=True, timeout=timeout)


def read_csv(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


def assert_same_frames(test, h5_frames, header, rows, elements):
    """Every frame of the HDF5 dataset equals the CSV row: integers exactly,
    floating-point values as the shortest text of their own type reads back."""
    test.assertEqual(list(h5_frames.dtype.names), header)
    test.assertEqual(len(h5_frames), len(rows))
    data = h5_frames[...]
    for j, name in enumerate(header):
        column = data[name]
        delivery = elements[j]["delivery_type_name"].decode()
        if delivery in FLOAT_COLUMNS:
            want = np.array([float(r[j]) for r in rows], dtype=column.dtype)
            test.assertTrue(np.array_equal(column, want), f"column {name}")
        else:
            want = [int(r[j]) for r in rows]
            test.assertEqual(column.tolist(), want, f"column {name}")


class Hdf5Recording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlsn-hdf5-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, name, args, h5_args):
        h5 = self.path(name + ".h5")
        csv = self.path(name + ".csv")
        r = run("stream", *args, *h5_args, "-o", h5)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("stream", *args, "-o", csv)
        self.assertEqual(r.returncode, 0, r.stderr)
        return h5, csv

    def test_frames_equal_the_csv_of_the_same_stream(self):
        cases = [
            ("demo", ["sim://demo", "-n", "700"], []),
            # Another delivery type, a 48-bit integer widened in the file,
            # per-element buffers and compression.
            ("typed", ["sim://demo", "-n", "300", "--type", "0:2=float64", "--type", "2:2=int48",
                       "--layout", "per-element"], ["--compress"]),
            ("legacy", ["sim://legacy", "-n", "250", "--buffers", "4", "--frames-per-buffer", "32"],
             ["--compress-level", "9"]),
            # An unpaced device keeps every buffer full: the pool and its
            # wait must cover a writer slowed by a sanitizer on a busy machine.
            ("fast", ["sim://fast", "-n", "200000", "--buffers", "128"], []),
        ]
        for name, args, h5_args in cases:
            with self.subTest(name):
                h5, csv = self.record(name, args, h5_args)
                header, rows = read_csv(csv)
                with h5py.File(h5, "r") as f:
                    elements = f["elements"][...]
                    self.assertEqual([e["name"].decode() for e in elements], header)
                    assert_same_frames(self, f["frames"], header, rows, elements)
                    self.assertEqual(f.attrs["frames"], len(rows))
                    self.assertEqual(f.attrs["gaps"], 0)
                    self.assertEqual(f["frames"].compression, "gzip" if h5_args else None)
                    self.assertEqual(f["frames"].maxshape, (None,))

    def test_attributes_elements_and_buffer_table(self):
        h5 = self.path("a.h5")
        r = run("stream", "sim://demo", "-n", "500", "--frames-per-buffer", "64", "-o", h5)
        self.assertEqual(r.returncode, 0, r.stderr)
        with h5py.File(h5, "r") as f:
            a = f.attrs
            self.assertEqual(a["locator"], "sim://demo")
            self.assertRegex(a["library_version"], r"^\d+\.\d+\.\d+\.\d+$")
            self.assertEqual(a["protocol_version"], "1.2.0.0")
            self.assertRegex(a["start_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertRegex(a["end_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertLessEqual(a["start_time"], a["end_time"])
            self.assertEqual(a["frame_rate"], 1000.0)
            self.assertEqual(a["stream_mode"], "continuous")
            self.assertIn("stream sim://demo -n 500", a["command_line"])
            self.assertEqual(a["stopped"], "frame limit reached; stream end reported, status 0x0000")
            self.assertEqual(a["qlsn_format"], 1)

            e = f["elements"][...]
            self.assertEqual(len(e), 8)
            third = e[2]  # 0:2, a scaled int16
            self.assertEqual((third["channel"], third["source"]), (0, 2))
            self.assertEqual((third["identity1"], third["identity2"], third["identity3"]), (100, 0, 3))
            self.assertEqual(third["data_type_name"].decode(), "int16")
            self.assertEqual(third["decimal_exponent"], -3)
            self.assertTrue(math.isclose(third["scale"], 0.002))
            self.assertEqual(e[3]["encoding"], 2)  # the packed 16-bit counter
            self.assertEqual(e[7]["data_type_name"].decode(), "int48")
            self.assertEqual(e[7]["delivery_type_name"].decode(), "int64")

            b = f["buffers"][...]
            flags = f["buffers"].attrs
            self.assertEqual(list(b.dtype.names), ["first_frame", "frames", "flags", "gap_before"])
            self.assertEqual(b["frames"].sum(), 500)
            self.assertEqual(b["first_frame"].tolist(), np.concatenate([[0], np.cumsum(b["frames"])[:-1]]).tolist())
            self.assertTrue(b["flags"][0] & flags["FIRST_FRAME"])
            self.assertTrue(all(b["flags"] & flags["INTERLEAVED"]))
            self.assertFalse(any(b["flags"] & flags["DATA_LOST"]))
            self.assertFalse(any(b["gap_before"]))
            self.assertEqual(b["frames"][:7].tolist(), [64] * 7)

    def check_prefix_of_the_stream(self, h5, *args):
        """The file is readable and its frames are the first frames of the
        stream, as a fresh CSV of that many frames has them."""
        with h5py.File(h5, "r") as f:
            n = len(f["frames"])
            self.assertGreater(n, 0)
            self.assertEqual(f.attrs["frames"], n)
            self.assertEqual(f["buffers"]["frames"].sum(), n)
            csv = self.path("prefix.csv")
            r = run("stream", *args, "-n", str(n), "-o", csv)
            self.assertEqual(r.returncode, 0, r.stderr)
            header, rows = read_csv(csv)
            assert_same_frames(self, f["frames"], header, rows, f["elements"][...])
            return f.attrs["stopped"]

    def test_interrupted_recording_is_readable(self):
        h5 = self.path("interrupted.h5")
        p = subprocess.Popen([QLSN, "stream", "sim://demo", "-o", h5], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        # Interrupted once frames have been flushed to the file: it has
        # grown beyond what its creation wrote.
        def size():
            return os.path.getsize(h5) if os.path.exists(h5) else 0
        self.assertTrue(wait_for(lambda: size() > 0, 20))
        created = size()
        self.assertTrue(wait_for(lambda: size() > created, 20))
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 130, err)
        stopped = self.check_prefix_of_the_stream(h5, "sim://demo")
        self.assertTrue(stopped.startswith("interrupted"), stopped)

    def test_recording_of_a_lost_device_is_readable(self):
        h5 = self.path("lost.h5")
        r = run("--options", "sim-fault cut-after 40000", "stream", "sim://demo", "-t", "20", "-o", h5)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.splitlines()[-1], r"connection to sim://demo lost while streaming")
        stopped = self.check_prefix_of_the_stream(h5, "sim://demo")
        self.assertEqual(stopped, "failed")

    def test_unwritable_file_fails_with_one_line(self):
        r = run("stream", "sim://demo", "-n", "10", "-o", os.path.join(self.dir, "missing", "x.h5"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.strip(), r"^qlsn: cannot write .*x\.h5: cannot create the file \(.*\)$")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    QLSN = sys.argv.pop(1)
    unittest.main(verbosity=1)
