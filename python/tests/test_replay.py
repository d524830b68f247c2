"""quelvorsn.record writes the HDF5 files of qlsn stream (qlsn itself writes
them), and a recording streams again from a device that replays it: in the
process (sim://replay) and over tcp:// from qlsn-devsim --replay."""

from __future__ import annotations

import subprocess
import time

import h5py
import numpy as np
import pytest

import quelvorsn
from conftest import BIN, not_sanitized


def qlsn_stream(*args: str) -> None:
    subprocess.run([str(BIN / "qlsn"), "stream", *args, "-q"], check=True, timeout=120)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording of sim://demo made with quelvorsn.record; (path, summary)."""
    path = tmp_path_factory.mktemp("replay") / "demo.h5"
    summary = quelvorsn.record("sim://demo", path, frames=800)
    return path, summary


def replay_server(tmp_path, *args):
    ready = tmp_path / "ready"
    server = subprocess.Popen([str(BIN / "qlsn-devsim"), "--no-discovery", "--ready-file", str(ready), *args],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if ready.exists() and "ready" in ready.read_text().split():
            return server, next(line.split()[1] for line in ready.read_text().splitlines() if line.startswith("device"))
        if server.poll() is not None:
            pytest.fail(f"qlsn-devsim ended: {server.stderr.read().decode()}")
        time.sleep(0.05)
    server.kill()
    pytest.fail("qlsn-devsim did not get ready")


@not_sanitized
def test_record_writes_the_file_qlsn_stream_writes(recording, tmp_path):
    path, summary = recording
    assert summary["frames_written"] == 800 and summary["complete"] and summary["gaps"] == 0
    assert summary["format"] == "hdf5" and summary["output"] == str(path)
    by_qlsn = tmp_path / "qlsn.h5"
    qlsn_stream("sim://demo", "-n", "800", "-o", str(by_qlsn))
    with h5py.File(path, "r") as a, h5py.File(by_qlsn, "r") as b:
        assert sorted(a.keys()) == sorted(b.keys()) == ["buffers", "elements", "frames"]
        assert sorted(a.attrs.keys()) == sorted(b.attrs.keys())
        assert a.attrs["qlsn_format"] == b.attrs["qlsn_format"] == 2
        for name in ("frames", "elements"):
            assert a[name].dtype == b[name].dtype
            assert np.array_equal(a[name][...], b[name][...]), name
        assert a["buffers"].dtype == b["buffers"].dtype
        assert sorted(a["frames"].attrs.keys()) == sorted(b["frames"].attrs.keys())


@not_sanitized
def test_record_says_why_it_cannot(tmp_path):
    with pytest.raises(quelvorsn.RecordError) as failed:
        quelvorsn.record("sim://no-such-profile", tmp_path / "x.h5", frames=10)
    assert failed.value.status == 1 and "no-such-profile" in failed.value.message
    with pytest.raises(quelvorsn.RecordError) as refused:
        quelvorsn.record("sim://demo", tmp_path / "y.h5", frames=0)
    assert refused.value.status == 2 and "--frames" in refused.value.message
    assert not (tmp_path / "y.h5").exists()
    with pytest.raises(ValueError):
        quelvorsn.record("sim://demo", tmp_path / "z.h5", frames=1, seconds=1)


@pytest.mark.parametrize("where", ["sim", "tcp"])
def test_a_recording_streams_again_from_a_replay(recording, tmp_path, where):
    path, _ = recording
    server = None
    if where == "sim":
        dev = quelvorsn.open("sim://replay", [f"replay-file {path}", "replay-speed max"])
    else:
        server, locator = replay_server(tmp_path, "--replay", str(path), "--speed", "max")
        dev = quelvorsn.open(locator)
    try:
        with dev, h5py.File(path, "r") as f:
            recorded = f["frames"][...]
            names = [n.decode() for n in f["elements"]["source_name"]]
            assert [s.name for s in dev.sources] == names
            frames = dev.read_frames(800)
            assert len(frames) == 800
            for field in recorded.dtype.names:
                assert np.array_equal(frames[field], recorded[field]), field
            # A subset, in blocks of another size.
            dev.deselect_all()
            dev.select(0, 2)
            dev.select(2, 2)
            with dev.stream(frames_per_buffer=64) as stream:
                got = np.concatenate([b.data["0:2"].copy() for b in stream])
            assert np.array_equal(got, recorded["0:2"][: len(got)]) and len(got) == 800
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)


@not_sanitized
def test_a_replay_records_to_the_same_file(recording, tmp_path):
    path, _ = recording
    again = tmp_path / "again.h5"
    summary = quelvorsn.record("sim://replay", again, options=[f"replay-file {path}", "replay-speed max"])
    assert summary["frames_written"] == 800 and summary["stopped"].startswith("ended by the device")
    with h5py.File(path, "r") as a, h5py.File(again, "r") as b:
        assert np.array_equal(a["frames"][...], b["frames"][...])
        assert np.array_equal(a["elements"][...], b["elements"][...])


def gappy_file(path):
    """A recording as qlsn writes it, made here: one counter source, blocks of
    20 frames, frames lost before blocks 4 (60) and 7 (100)."""
    lost = {4: 60, 7: 100}
    counter, rows, k = [], [], 0
    for block in range(10):
        k += lost.get(block, 0)
        rows.append((block * 20, 20, 16 | (32 if block in lost else 0), 1 if block in lost else 0,
                     1.7e9 + k / 2000, 100.0 + k / 2000, lost.get(block, 0)))
        counter.extend(range(k, k + 20))
        k += 20
    text = h5py.string_dtype()
    elements = np.array([("0:0", 0, 0, 9, 0, 1, 6, "int32", 6, "int32", 0, 0, 1.0, 0, "clock", "frame", "")],
                        dtype=[("name", text), ("channel", "<u4"), ("source", "<u4"), ("identity1", "<i4"),
                               ("identity2", "<i4"), ("identity3", "<i4"), ("data_type", "<i4"),
                               ("data_type_name", text), ("delivery_type", "<i4"), ("delivery_type_name", text),
                               ("decimal_exponent", "<i4"), ("binary_exponent", "<i4"), ("scale", "<f8"),
                               ("encoding", "<i4"), ("channel_name", text), ("source_name", text), ("unit", text)])
    buffers = np.array(rows, dtype=[("first_frame", "<u8"), ("frames", "<u4"), ("flags", "<u4"),
                                    ("gap_before", "u1"), ("utc", "<f8"), ("monotonic", "<f8"),
                                    ("gap_frames_estimate", "<i8")])
    with h5py.File(path, "w") as f:
        f["frames"] = np.array(counter, dtype=[("0:0", "<i4")])
        f["elements"] = elements
        f["buffers"] = buffers
        f.attrs["qlsn_format"] = np.int32(2)
        f.attrs["frame_rate"] = 2000.0
        f.attrs["frames_per_packet"] = np.uint32(20)
        f.attrs["protocol_version"] = "1.2.0.0"
    return np.array(counter), lost


@pytest.mark.parametrize("where", ["sim", "tcp"])
def test_a_replay_streams_the_recordings_gaps(tmp_path, where):
    path = tmp_path / "gappy.h5"
    counter, lost = gappy_file(path)
    server = None
    if where == "sim":
        dev = quelvorsn.open("sim://replay", [f"replay-file {path}", "replay-speed max"])
    else:
        server, locator = replay_server(tmp_path, "--replay", str(path), "--speed", "max")
        dev = quelvorsn.open(locator)
    try:
        with dev:
            assert dev.sources[0].name == "frame"
            with dev.stream() as stream:
                got = np.concatenate([b["0:0"].copy() for b in stream])
            assert np.array_equal(got, counter)
            # The gaps where the recording had them, with its estimates.
            assert [(g.position, g.estimated_frames) for g in stream.gaps] == [(b * 20, n) for b, n in lost.items()]
            assert stream.gap_count == 2
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
