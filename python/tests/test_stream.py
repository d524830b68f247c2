"""Streaming into numpy: values against the simulator's signals and qlsn's
CSV, long streams without loss, buffer release and views kept past it."""

import csv
import gc
import io
import json
import subprocess
import threading
import time

import numpy as np
import pytest

import quelvorsn
from quelvorsn import BufferFlag, DataType

import signals
from conftest import BIN
from conftest import _serve as conftest_serve

TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int48", "uint48", "int64", "uint64", "float32",
         "float64"]
DELIVERY = {"int48": "int64", "uint48": "uint64"}


@pytest.fixture(scope="module")
def alltypes(tmp_path_factory):
    """An unpaced simulated device with a source of every data type, one of
    them 16-bit packed; yields (locator, profile)."""
    sources = []
    for i, t in enumerate(TYPES):
        kind = ["counter", "ramp", "sine"][i % 3]
        signal = {"kind": kind, "offset": -3 * i if t.startswith("int") else 5 * i, "step": i + 1,
                  "amplitude": 100 + i, "period": 97 + i}
        sources.append({"name": t, "type": t, "identity": [1, 0, i], "signal": signal})
    sources.append({"name": "packed", "type": "int32", "identity": [1, 0, 99], "encoding": 2,
                    "signal": {"kind": "counter", "offset": 65000, "step": 7}})
    profile = {"name": "alltypes", "protocol": "1.2.0.0", "paced": False, "frameRate": 100000,
               "framesPerPacket": 100, "packedForm": "alternate", "segmentFrames": 250,
               "channels": [{"name": "all", "sources": sources[:7]}, {"name": "more", "sources": sources[7:]}]}
    path = tmp_path_factory.mktemp("profile") / "alltypes.json"
    path.write_text(json.dumps(profile))
    return f"sim://{path}", profile


def profile_sources(profile):
    return [(ch, i, s) for ch, channel in enumerate(profile["channels"]) for i, s in enumerate(channel["sources"])]


def test_read_frames_equal_the_simulators_signals(alltypes):
    locator, profile = alltypes
    with quelvorsn.open(locator) as dev:
        frames = dev.read_frames(3000)
        assert frames.dtype.names == tuple(f"{ch}:{i}" for ch, i, _ in profile_sources(profile))
        for ch, i, source in profile_sources(profile):
            delivery = DELIVERY.get(source["type"], source["type"])
            assert dev.source(ch, i).delivery_type == DataType[delivery.upper()]
            got = frames[f"{ch}:{i}"]
            assert got.dtype == np.dtype(delivery).newbyteorder("<")
            np.testing.assert_array_equal(got, signals.expected(source, delivery, 3000), err_msg=source["name"])


def test_read_frames_equal_qlsn_csv_of_the_same_stream():
    command = [str(BIN / "qlsn"), "stream", "sim://demo", "--frames", "300", "--format", "csv", "--type", "0:2=float64"]
    text = subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout
    rows = list(csv.reader(io.StringIO(text)))
    with quelvorsn.open("sim://demo") as dev:
        dev.set("OUTPUT_DATA_TYPE", DataType.FLOAT64, channel=0, source=2)
        frames = dev.read_frames(300)
    assert tuple(rows[0]) == frames.dtype.names
    assert len(rows) == 301
    for name, column in zip(rows[0], zip(*rows[1:])):
        values = frames[name]
        if values.dtype.kind == "f":
            expected = np.array([float(v) for v in column], dtype=values.dtype)
        else:
            expected = np.array([int(v) for v in column], dtype=values.dtype)
        np.testing.assert_array_equal(values, expected, err_msg=name)
    # Integers delivered as float64 come scaled to their unit.
    np.testing.assert_array_equal(frames["0:2"][:3], np.array([1000, 1010, 1020]) * 0.002)


def test_a_million_frames_arrive_whole_and_in_order(fast):
    with fast.stream(frames=10**6) as stream:
        expected_start = 0
        for block in stream:
            assert block.start == expected_start and not block.lost
            counter = block["0:0"]  # counter from 0, one per frame
            assert counter[0] == block.start and counter[-1] == block.start + len(block) - 1
            expected_start += len(block)
    assert expected_start == stream.frames_delivered == 10**6
    assert stream.lost_blocks == 0 and stream.errors == [] and stream.stop_reason == "frames"
    assert not stream.running


def test_the_last_block_is_cut_to_the_frame_limit(demo):
    with demo.stream(frames=120) as stream:
        assert [len(b) for b in stream] == [50, 50, 20]


def test_frames_per_buffer_and_buffer_flags(alltypes):
    with quelvorsn.open(alltypes[0]) as dev:
        blocks = [(len(b), b.flags) for b in dev.stream(frames=640, frames_per_buffer=64)]
    assert [n for n, _ in blocks] == [64] * 10
    assert blocks[0][1] & BufferFlag.FIRST_FRAME and all(f & BufferFlag.INTERLEAVED for _, f in blocks)


def test_the_next_block_releases_the_previous_one(fast):
    with fast.stream(frames=20_000) as stream:
        first = next(stream)
        assert not first.released and first.data.shape == (len(first),)
        second = next(stream)
        assert first.released and not second.released
        for use in (lambda: first.data, lambda: first.arrays, lambda: first["0:0"], first.copy):
            with pytest.raises(quelvorsn.ReleasedBlockError):
                use()
        kept = second.copy()
        second.release()
        assert second.released and kept["0:0"][0] == second.start
    assert kept.flags.owndata


# Whatever still reaches a block's memory after its release: the arrays it
# gave, views of them, and the buffer object behind them (`.base`) with
# anything made from that in turn.
KEEPERS = {  # name: (interleaved, what is kept)
    "data": (True, lambda b: b.data),
    "field": (True, lambda b: b["0:1"]),
    "slice of a field": (True, lambda b: b["0:1"][5:50]),
    "memoryview of a byte view": (True, lambda b: memoryview(b.data.view(np.uint8))),
    "data.base": (True, lambda b: b.data.base),
    "array over data.base": (True, lambda b: np.frombuffer(b.data.base, dtype=np.uint8)),
    "memoryview of data.base": (True, lambda b: memoryview(b.data.base)),
    "element array": (False, lambda b: b["0:1"]),
    "element array's base": (False, lambda b: b.arrays["0:1"].base),
}


@pytest.mark.parametrize("keeper", KEEPERS)
def test_memory_kept_past_its_block_keeps_its_buffer(fast, keeper):
    interleaved, keep = KEEPERS[keeper]

    def content(kept):
        return np.asarray(kept).tobytes()

    with fast.stream(frames=200_000, buffers=4, interleaved=interleaved) as stream:
        first = next(stream)
        kept = keep(first)
        snapshot = content(kept)
        for _ in range(20):  # the library refills the other buffers meanwhile
            next(stream)
        assert first.released
        assert content(kept) == snapshot
    assert content(kept) == snapshot
    if keeper in ("data", "field", "element array"):
        assert not kept.flags.writeable
    # A new stream would free the buffers it reads: refused while it lives.
    with pytest.raises(quelvorsn.BuffersInUseError):
        fast.read_frames(10)
    del kept
    assert len(fast.read_frames(10)) == 10


def test_closing_the_device_waits_for_kept_arrays():
    gc.collect()
    dev = quelvorsn.open("sim://fast")
    handle = dev.handle
    with dev.stream(frames=5000) as stream:
        view = next(stream)["0:1"]
    snapshot = view.copy()
    dev.close()
    assert not dev.is_open
    np.testing.assert_array_equal(view, snapshot)  # the buffer is still there
    with quelvorsn.open("sim://demo") as other:
        assert other.handle != handle  # the handle is still the library's
    del view
    with quelvorsn.open("sim://demo") as other:
        assert other.handle == handle


def test_per_element_layout_holds_the_same_frames(fast):
    interleaved = fast.read_frames(5000)
    parts = []
    with fast.stream(frames=5000, interleaved=False) as stream:
        for block in stream:
            assert not block.interleaved
            with pytest.raises(ValueError):
                block.data
            parts.append(block.copy())
            for name in stream.names:
                np.testing.assert_array_equal(block[name], parts[-1][name])
    np.testing.assert_array_equal(np.concatenate(parts), interleaved)


def test_a_time_limited_stream_delivers_until_the_device_stopped(demo):
    started = time.monotonic()
    with demo.stream(seconds=0.3) as stream:
        blocks = list(stream)
    assert 0.25 < time.monotonic() - started < 3
    assert [b.start for b in blocks] == [50 * i for i in range(len(blocks))]
    assert 200 <= stream.frames_delivered <= 3000
    assert stream.stop_reason == "time" and stream.end_status == 0


def test_the_device_may_end_the_stream(alltypes):
    with quelvorsn.open(alltypes[0]) as dev:
        dev.set("STREAM_FRAME_LIMIT", 500)
        with dev.stream(mode=3) as stream:
            blocks = list(stream)
    assert stream.stop_reason == "device" and stream.end_status == 0
    assert sum(len(b) for b in blocks) == 500
    # Segments of 250 frames: the block ending each one says so.
    assert [b.start + len(b) for b in blocks if b.flags & BufferFlag.SEGMENT_END] == [250]
    assert blocks[-1].flags & BufferFlag.STREAM_END


def test_losses_are_flagged(demo):
    # Two buffers of 50 frames at 1000 frames/s: holding each block 0.3 s
    # leaves the library without a free buffer.
    with pytest.warns(quelvorsn.StreamWarning, match="QL_SN_ERROR_BUFFER_OVERFLOW"):
        with demo.stream(frames=400, buffers=2) as stream:
            for block in stream:
                time.sleep(0.3)
                if block.lost:
                    break
    assert stream.lost_blocks >= 1
    assert any(e.name == "QL_SN_ERROR_BUFFER_OVERFLOW" for e in stream.errors)
    assert stream.error_counts["QL_SN_ERROR_BUFFER_OVERFLOW"] >= 1


def test_one_stream_at_a_time(demo):
    first = demo.stream().start()
    for refused in (lambda: demo.stream().start(), lambda: demo.wait_event(0)):
        with pytest.raises(quelvorsn.Error) as raised:
            refused()
        assert raised.value.name == "QL_SN_ERROR_STREAMING_ACTIVE"
    first.close()
    assert len(demo.read_frames(10)) == 10


def test_a_dropped_stream_stops_streaming(demo):
    stream = demo.stream()
    next(stream)
    del stream
    assert demo.get("STREAMING") == 0
    assert len(demo.read_frames(10)) == 10


def test_closing_the_device_from_another_thread_ends_the_stream():
    dev = quelvorsn.open("sim://fast")
    outcome = []

    def consume():
        try:
            for block in dev.stream():
                len(block)
            outcome.append("ended")
        except quelvorsn.NotOpen:
            outcome.append("not open")

    thread = threading.Thread(target=consume)
    thread.start()
    time.sleep(0.2)
    dev.close()
    thread.join(10)
    assert not thread.is_alive() and outcome in (["ended"], ["not open"])
    assert not dev.is_open


def test_read_frames_of_nothing_still_has_the_layout(demo):
    demo.select(2, 1)
    empty = demo.read_frames(0)
    assert empty.shape == (0,) and empty.dtype.names == ("2:1",)
    assert demo.selection == [(2, 1)]
    demo.deselect_all()
    assert demo.selection == []


DEMO_NAMES = [  # key, name, channel.source
    ("0:0", "ramp", "analog.ramp"), ("0:1", "wave", "analog.wave"), ("0:2", "pressure", "analog.pressure"),
    ("1:0", "counter16", "counters.counter16"), ("1:1", "status", "counters.status"),
    ("2:0", "energy", "precision.energy"), ("2:1", "temperature", "precision.temperature"),
    ("2:2", "position", "precision.position"),
]


@pytest.mark.parametrize("interleaved", [True, False])
def test_fields_answer_to_their_key_and_their_names(demo, interleaved):
    frames = demo.read_frames(100)
    assert frames.dtype.names == tuple(key for key, _, _ in DEMO_NAMES)
    assert [frames.dtype.fields[key][2] for key, _, _ in DEMO_NAMES] == [name for _, name, _ in DEMO_NAMES]
    for key, name, _ in DEMO_NAMES:
        np.testing.assert_array_equal(frames[name], frames[key])
    with demo.stream(frames=100, interleaved=interleaved) as stream:
        assert [(e.key, e.name, e.full_name) for e in stream.elements] == DEMO_NAMES
        assert [e.source for e in stream.elements] == list(stream.sources) == list(demo.sources)
        for block in stream:
            for key, name, full_name in DEMO_NAMES:
                assert block[name] is block[key] and block[full_name] is block[key]
            if interleaved:
                np.testing.assert_array_equal(block.data["pressure"], block["0:2"])
            assert block.copy().dtype == frames.dtype
            with pytest.raises(KeyError, match="'nothing' is not streamed here; the fields are 0:0 \\(ramp\\)"):
                block["nothing"]


def test_names_two_sources_share_give_way_to_channel_and_source(tmp_path):
    profile = {"name": "twins", "channels": [
        {"name": "left", "sources": [{"name": "level", "type": "int16"}, {"name": "flow", "type": "int16"}]},
        {"name": "right", "sources": [{"name": "level", "type": "int16"}, {"name": "", "type": "int16"}]}]}
    path = tmp_path / "twins.json"
    path.write_text(json.dumps(profile))
    with quelvorsn.open(f"sim://{path}") as dev:
        frames = dev.read_frames(10)
        with dev.stream(frames=10) as stream:
            names = [(e.key, e.name, e.full_name) for e in stream.elements]
            block = next(stream)
            assert block["right.level"] is block["1:0"]
            with pytest.raises(KeyError):
                block["level"]
    assert [frames.dtype.fields[k][2] if len(frames.dtype.fields[k]) > 2 else None for k in frames.dtype.names] == \
        ["left.level", "flow", "right.level", None]
    assert names == [("0:0", "left.level", "left.level"), ("0:1", "flow", "left.flow"),
                     ("1:0", "right.level", "right.level"), ("1:1", None, None)]


def test_block_times_follow_the_frame_rate(demo):
    with demo.stream(seconds=1.0) as stream:
        blocks = [(b.time, b.monotonic, b.start + len(b), b.utc) for b in stream]
    times, clocks, ends, utcs = zip(*blocks)
    assert all(b >= a for a, b in zip(clocks, clocks[1:]))
    assert utcs[0].tzinfo is not None and abs(utcs[0].timestamp() - times[0]) < 1e-3
    # The host's two clocks go together (an adjustment of the UTC clock could
    # move one block against the other: 50 ms are left for that).
    offsets = [t - m for t, m in zip(times, clocks)]
    assert max(offsets) - min(offsets) < 0.05
    # Frames between the first block's event and the last one's, against the
    # elapsed monotonic time at the device's 1000 frames/s: within 10 % and
    # two buffers of 50 frames (when each event is taken varies by a packet).
    frames, elapsed = ends[-1] - ends[0], clocks[-1] - clocks[0]
    assert frames >= 500 and abs(frames - elapsed * 1000.0) <= 0.1 * frames + 100, (frames, elapsed)
    assert stream.gaps == [] and stream.gap_count == 0


GAPPY = {"name": "gappy", "paced": True, "frameRate": 2000, "framesPerPacket": 20,
         "channels": [{"name": "clock", "sources": [
             {"name": "frame", "type": "int32", "signal": {"kind": "counter", "offset": 0, "step": 1}}]}]}


@pytest.fixture(scope="module")
def gappy(tmp_path_factory):
    """A paced device whose one source counts its frames; yields (sim locator, tcp locator)."""
    work = tmp_path_factory.mktemp("gappy")
    path = work / "gappy.json"
    path.write_text(json.dumps(GAPPY))
    server, lines = conftest_serve(work, "--no-discovery", "-d", str(path))
    try:
        yield f"sim://{path}", next(line.split()[1] for line in lines if line.endswith(" gappy"))
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.mark.parametrize("where", ["sim", "tcp"])
def test_a_gap_is_given_with_its_estimated_length(gappy, where):
    # The program falls behind once, for 250 ms against four buffers of 10 ms
    # each: the library drops frames. The counter tells how many.
    with quelvorsn.open(gappy[0] if where == "sim" else gappy[1]) as dev:
        truth, last = {}, None
        with pytest.warns(quelvorsn.StreamWarning):
            with dev.stream(seconds=1.5, buffers=4) as stream:
                for block in stream:
                    counter = block["frame"]
                    if block.gap is not None:
                        assert block.gap.position == block.start and block.gap.time == block.time
                        truth[block.index] = int(counter[0]) - last - 1
                    if len(block):
                        last = int(counter[-1])
                    if block.index == 20:
                        time.sleep(0.25)
    assert [g.block for g in stream.gaps] == list(truth) and stream.gap_count == len(truth) >= 1
    for gap in stream.gaps:
        # Within two buffers of 20 frames and 10 %.
        assert abs(gap.estimated_frames - truth[gap.block]) <= 40 + 0.1 * truth[gap.block], (gap, truth)
