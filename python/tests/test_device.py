"""Opening and closing, properties of every type, descriptions, single values,
events, data objects and discovery, against simulated devices."""

import gc
import json
import os
import pickle
import re
import sys
import threading
import time

import numpy as np
import pytest

import quelvorsn
from quelvorsn import DataType, Property

DEMO_SOURCES = [  # ch, src, name, identity, type, delivery, decimal exponent, scale, encoding, flag
    (0, 0, "ramp", (100, 0, 1), "INT32", "INT32", 0, 1.0, 0, False),
    (0, 1, "wave", (100, 0, 2), "FLOAT32", "FLOAT32", 0, 1.0, 0, False),
    (0, 2, "pressure", (100, 0, 3), "INT16", "INT16", -3, 0.002, 0, True),
    (1, 0, "counter16", (200, 1, 1), "INT32", "INT32", 0, 1.0, 2, False),
    (1, 1, "status", (200, 1, 2), "UINT8", "UINT8", 0, 1.0, 0, False),
    (2, 0, "energy", (300, 2, 1), "INT64", "INT64", 0, 1.0, 0, False),
    (2, 1, "temperature", (300, 2, 2), "FLOAT64", "FLOAT64", 0, 1.0, 0, False),
    (2, 2, "position", (300, 2, 3), "INT48", "INT64", 0, 1.0, 0, False),
]


def test_context_manager_closes_also_after_an_exception():
    gc.collect()
    with pytest.raises(ZeroDivisionError):
        with quelvorsn.open("sim://demo") as dev:
            handle = dev.handle
            1 / 0
    assert not dev.is_open
    with pytest.raises(quelvorsn.NotOpen) as raised:
        dev.get("CHANNEL_COUNT")
    assert raised.value.name == "QL_SN_ERROR_NOT_OPEN"
    dev.close()  # closing again is harmless
    # The library took the handle back: the next open gets the same one.
    with quelvorsn.open("sim://demo") as again:
        assert again.handle == handle


@pytest.mark.parametrize("locator, options, name, reason", [
    ("bogus://nowhere", None, "QL_SN_ERROR_INVALID_LOCATOR", None),  # refused before the transport opens
    ("sim://nosuch", None, "QL_SN_ERROR_OPEN_FAILED", "no built-in profile 'nosuch'"),
    ("sim://crc", None, "QL_SN_ERROR_CRC_REFUSED", None),
    ("tcp://127.0.0.1:1", ["connect-timeout 500"], "QL_SN_ERROR_OPEN_FAILED", "Connection refused"),
    ("sim://demo", ["connect-timout 500"], "QL_SN_ERROR_INVALID_VALUE", "did you mean 'connect-timeout'"),
])
def test_open_failures_are_named_with_the_transports_reason(locator, options, name, reason, capfd):
    with pytest.raises(quelvorsn.Error) as raised:
        quelvorsn.open(locator, options)
    assert raised.value.name == name
    assert locator in str(raised.value)
    if reason is None:
        assert raised.value.detail is None
    else:
        assert reason in raised.value.detail and reason in str(raised.value)
    # The reason went into the exception, not to standard error, which works as before.
    print("after the open", file=sys.stderr, flush=True)
    assert capfd.readouterr().err == "after the open\n"


def test_reasons_of_opens_failing_at_once_go_each_to_its_own(capfd):
    locators = [f"sim://missing{i}" for i in range(8)] * 3
    reasons = {}

    def fail(locator):
        try:
            quelvorsn.open(locator)
        except quelvorsn.Error as exc:
            reasons.setdefault(locator, set()).add(exc.detail)

    threads = [threading.Thread(target=fail, args=(locator,)) for locator in locators]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert reasons == {loc: {f"no built-in profile '{loc[len('sim://'):]}'"} for loc in set(locators)}
    assert capfd.readouterr().err == ""


def test_opens_asked_to_log_still_log_and_other_output_passes(capfd):
    with pytest.raises(quelvorsn.Error) as raised:
        quelvorsn.open("sim://nosuch", "log-errors")
    assert "no built-in profile" in raised.value.detail
    assert capfd.readouterr().err == "QuelvorIO: cannot open sim://nosuch: no built-in profile 'nosuch'\n"


def test_crc_option():
    with quelvorsn.open("sim://crc", crc=True) as dev:
        assert dev.get("CHANNEL_COUNT") >= 1


def test_every_property_type_reads_and_writes(demo):
    # (key, type, value in the profile, value written)
    cases = [
        (0x000BFFFF, "i32", 42, -7),
        (0x0003FFFF, "i64", 1234567890123, -9007199254740993),
        (0x0004FFFF, "f32", 23.5, 1.25),
        (0x0005FFFF, "f64", 3.141592653589793, 2.718281828459045),
        (0x0007FFFF, "s", "bench 1", "hello, world"),
    ]
    for key, vtype, initial, written in cases:
        assert demo.get(key, vtype) == initial
        assert demo.get(key) == initial  # the type is found by trying
        demo.set(key, written, vtype)
        assert demo.get(key, vtype) == written
    assert demo.get(0x0001FFFF) == "Quelvor simulated sensor"
    # Arrays of each kind.
    assert demo.get(0x0006FFFF) == [1, 2, 3, 4, 5]
    assert demo.get(0x0009FFFF, "f64") == [0.5, 1.5, 2.5]
    assert demo.get(0x000AFFFF, "s") == ["alpha", "beta", ""]
    assert demo.get_array(0x000BFFFF) == [-7]
    # User properties of any type; the type follows the value.
    demo.set(0x7001FFFF, 1 << 40)
    assert demo.get(0x7001FFFF, "i64") == 1 << 40
    demo.set(0x7002FFFF, np.float32(0.1))
    assert demo.get(0x7002FFFF, "f32") == pytest.approx(0.1, rel=1e-7)


def test_properties_by_name(demo):
    assert demo.get("CHANNEL_COUNT") == 3
    assert demo.get(Property.CHANNEL_COUNT) == 3
    assert demo.get("ql_sn_prop_channel_count") == 3
    assert demo.get("SOURCE_COUNT", channel=2) == 3
    assert demo.get("CHANNEL_NAME", channel=2) == "precision"
    assert demo.get("SOURCE_NAME", channel=0, source=1) == "wave"
    assert demo.get("FRAME_RATE") == 1000.0
    assert demo.get("PROTOCOL_VERSION") == [0, 0, 2, 1]
    assert demo.get("BUFFER_COUNT") == 2  # a library key
    demo.set("BUFFER_COUNT", 8)
    assert demo.get("BUFFER_COUNT") == 8
    demo.set("OUTPUT_DATA_TYPE", DataType.FLOAT64, channel=0, source=2)
    assert demo.source(0, 2).delivery_type == DataType.FLOAT64
    assert demo.key("SOURCE_NAME", 1, 0) == 0x20030100


@pytest.mark.parametrize("call, exc", [
    (lambda d: d.get("SOURCE_NAME"), ValueError),
    (lambda d: d.get("CHANNEL_COUNT", channel=0), ValueError),
    (lambda d: d.get("SOURCE_NAME", channel=256, source=0), ValueError),
    (lambda d: d.get("NO_SUCH_PROPERTY"), ValueError),
    (lambda d: d.get(1 << 32), ValueError),
    (lambda d: d.get(0x0011FFFF, "q"), ValueError),
    (lambda d: d.set(0x0007FFFF, "a\0b"), ValueError),
    (lambda d: d.set(0x000BFFFF, 1 << 31, "i32"), ValueError),
    (lambda d: d.set(0x000BFFFF, 1.5, "i32"), TypeError),
    (lambda d: d.set(0x000BFFFF, object()), TypeError),
])
def test_bad_arguments_are_refused_before_the_library(demo, call, exc):
    with pytest.raises(exc):
        call(demo)


@pytest.mark.parametrize("call, name", [
    (lambda d: d.get(0x7777FFFF), "QL_SN_ERROR_INVALID_KEY"),
    (lambda d: d.get(0x0004FFFF, "i32"), "QL_SN_ERROR_WRONG_DATA_TYPE"),
    (lambda d: d.set(0x0007FFFF, "x" * 64), "QL_SN_ERROR_INVALID_VALUE"),
    (lambda d: d.set("BUFFER_COUNT", 1), "QL_SN_ERROR_INVALID_VALUE"),
    (lambda d: d.read_value(9, 0), "QL_SN_ERROR_INVALID_CHANNEL"),
    (lambda d: d.read_value(0, 9), "QL_SN_ERROR_INVALID_DATA_SOURCE"),
    (lambda d: d.find_source(9, 9, 9), "QL_SN_ERROR_INVALID_VALUE"),
    (lambda d: d.read_object("no-such-object"), "QL_SN_STATUS_NO_OBJECT"),
    (lambda d: d.read_object("x" * 64), "QL_SN_ERROR_INVALID_VALUE"),
])
def test_library_errors_carry_their_names(demo, call, name):
    with pytest.raises(quelvorsn.Error) as raised:
        call(demo)
    assert raised.value.name == name


@pytest.mark.parametrize("prop, value, where, name", [
    ("CHANNEL_COUNT", 4, {}, "QL_SN_PROP_CHANNEL_COUNT"),
    ("SOURCE_NAME", "x", {"channel": 0, "source": 1}, "QL_SN_PROP_SOURCE_NAME"),
    ("DECIMAL_EXPONENT", 1, {"channel": 0, "source": 2}, "QL_SN_PROP_DECIMAL_EXPONENT"),
    (0x0011FFFF, 4, {}, "QL_SN_PROP_CHANNEL_COUNT"),  # a full key of a table property
])
def test_writing_a_read_only_property_says_so(demo, prop, value, where, name):
    with pytest.raises(quelvorsn.ReadOnlyError) as raised:
        demo.set(prop, value, **where)
    error = raised.value
    assert isinstance(error, quelvorsn.Error) and error.code == quelvorsn.ResultCode.INVALID_VALUE
    assert error.property == name and str(error).startswith(f"{name} is read-only")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is quelvorsn.ReadOnlyError and copy.property == name and str(copy) == str(error)


def test_refused_writes_of_other_properties_carry_the_devices_meaning(demo):
    # The device's description is read-only too, but no table names it.
    with pytest.raises(quelvorsn.Error) as raised:
        demo.set(0x0001FFFF, "x")
    assert type(raised.value) is quelvorsn.Error
    assert raised.value.detail == "the device: value out of range, or the property is read-only"
    # A library key refuses a value itself: no device meaning.
    with pytest.raises(quelvorsn.Error) as raised:
        demo.set("BUFFER_COUNT", 1)
    assert type(raised.value) is quelvorsn.Error and raised.value.detail is None


def test_is_open_turns_false_when_the_connection_is_lost():
    dev = quelvorsn.open("sim://demo", ["sim-fault cut-after 20000"])
    assert dev.is_open and "open" in repr(dev)
    with pytest.raises(quelvorsn.CommunicationError):
        dev.read_frames(10_000)
    assert not dev.is_open and "connection lost" in repr(dev)
    with pytest.raises(quelvorsn.Error):
        dev.get("CHANNEL_COUNT")
    dev.close()
    assert not dev.is_open and "closed" in repr(dev)


@pytest.mark.parametrize("ref", [(0, 2), ("0:2",), (" 0 : 2 ",), ("pressure",), ("analog.pressure",)])
def test_data_sources_by_index_key_or_name(demo, ref):
    assert demo.source(*ref) == demo.source(0, 2)
    assert demo.source(demo.source(0, 2)) == demo.source(0, 2)
    demo.select(*ref)
    demo.select("temperature")
    assert demo.selection == [(0, 2), (2, 1)]
    demo.select(*ref, on=False)
    demo.select("precision.temperature", False)
    assert demo.selection == []


@pytest.mark.parametrize("ref, exc, text", [
    (("presure",), ValueError, "did you mean 'pressure'"),
    (("analog.nothing",), ValueError, "no data source named 'analog.nothing'"),
    (("9:0",), quelvorsn.Error, "QL_SN_ERROR_INVALID_CHANNEL"),
    (("0:9",), quelvorsn.Error, "QL_SN_ERROR_INVALID_DATA_SOURCE"),
    (("pressure", 1), TypeError, "takes no source index"),
    ((0,), TypeError, "needs the data source's index"),
    ((1.5, 0), TypeError, "a data source is"),
])
def test_unknown_data_sources_are_refused_clearly(demo, ref, exc, text):
    for call in (demo.source, demo.select):
        with pytest.raises(exc, match=re.escape(text)):
            call(*ref)


def test_a_name_two_sources_share_names_neither(tmp_path):
    profile = {"name": "twins", "channels": [
        {"name": "left", "sources": [{"name": "level", "type": "int16"}, {"name": "flow", "type": "int16"}]},
        {"name": "right", "sources": [{"name": "level", "type": "int16"}]}]}
    path = tmp_path / "twins.json"
    path.write_text(json.dumps(profile))
    with quelvorsn.open(f"sim://{path}") as dev:
        with pytest.raises(ValueError, match=re.escape("'level' names several data sources")):
            dev.source("level")
        assert dev.source("right.level") == dev.source(1, 0) and dev.source("flow") == dev.source(0, 1)
        assert dev.source(1, 0).full_name == "right.level" and dev.source(1, 0).channel_name == "right"


def test_description(demo, profiles):
    described = [(s.channel, s.index, s.name, s.identity, s.data_type.name, s.delivery_type.name,
                  s.decimal_exponent, s.scale, s.encoding, s.flag) for s in demo.sources]
    assert described == DEMO_SOURCES
    assert [c.name for c in demo.channels] == [c["name"] for c in profiles("demo")["channels"]]
    assert demo.source(2, 1).id == "2:1" and demo.source(2, 1).dtype == np.dtype("<f8")
    assert demo.find_source(200, 1, 2) == demo.source(1, 1)


def test_single_values(demo):
    raw = demo.read_value(0, 2, scaled=False)
    scaled = demo.read_value(0, 2)
    # The pressure source is a sine of 1000 +- 800 counts, scaled by 0.002.
    assert isinstance(raw, int) and 200 <= raw <= 1800
    assert 0.4 <= scaled <= 3.6 and round(scaled / 0.002, 6) == int(round(scaled / 0.002))
    assert demo.read_value(1, 1, scaled=False) == 7


def trigger(dev, event_type, parameter):
    """Simulated devices send device event TTTT when key 0x0050TTTT is written."""
    dev.set("EVENT_TRIGGER", parameter, channel=event_type >> 8, source=event_type & 0xFF)


def test_events(demo):
    with pytest.raises(quelvorsn.Timeout):
        demo.wait_event(0)
    started = time.monotonic()
    with pytest.raises(quelvorsn.Timeout):
        demo.wait_event(0.1)
    assert 0.09 <= time.monotonic() - started < 2
    trigger(demo, 0x1234, -5)
    event = demo.wait_event(2)
    assert event == quelvorsn.Event(0x1234, -5) and event.name is None
    for parameter in range(3):
        trigger(demo, 0x0042, parameter)
    assert [e.parameter for e in demo.events(timeout=0.3)] == [0, 1, 2]


@pytest.mark.parametrize("end", ["cancel", "close"])
def test_a_wait_ends_when_another_thread_cancels_or_closes(end):
    dev = quelvorsn.open("sim://demo")
    timer = threading.Timer(0.2, dev.cancel if end == "cancel" else dev.close)
    timer.start()
    expected = quelvorsn.Cancelled if end == "cancel" else quelvorsn.NotOpen
    try:
        with pytest.raises(expected):
            dev.wait_event(None)
        if end == "cancel":
            assert dev.get("CHANNEL_COUNT") == 3  # the device goes on working
    finally:
        timer.join()
        dev.close()


def test_calls_from_many_threads(demo):
    results, errors = [], []

    def work():
        try:
            for _ in range(50):
                results.append(demo.get("SOURCE_NAME", channel=2, source=0))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and results == ["energy"] * 200


@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 200_001])
def test_objects_round_trip(demo, size):
    data = os.urandom(size)
    demo.write_object(f"blob-{size}.bin", data)
    assert demo.read_object(f"blob-{size}.bin") == data


def test_objects_from_any_buffer_and_limits(demo):
    assert demo.read_object("readme.txt") == b"This is the simulated device's data object store.\n"
    values = np.arange(1000, dtype="<u4")
    demo.write_object("array.bin", values)
    assert np.frombuffer(demo.read_object("array.bin"), "<u4").tolist() == values.tolist()
    demo.write_object("view.bin", memoryview(b"0123456789")[2:5])
    assert demo.read_object("view.bin") == b"234"
    with pytest.raises(ValueError):
        demo.write_object("strided.bin", values[::2])
    with pytest.raises(quelvorsn.Error) as raised:
        demo.read_object("array.bin", max_size=100)
    assert raised.value.name == "QL_SN_ERROR_BUFFER_TOO_SMALL"


def test_objects_are_shared_by_the_connections_of_a_served_device(devsim):
    with quelvorsn.open(devsim) as writer:
        writer.write_object("cal.txt", b"calibration 2024\n")
    with quelvorsn.open(devsim) as reader:
        assert reader.read_object("cal.txt") == b"calibration 2024\n"
        assert reader.get("CHANNEL_COUNT") == 3


def test_discovery(devsim_discovery):
    locator, port = devsim_discovery
    found = quelvorsn.list_devices(f"discover-port {port}")
    served = [d for d in found if d.locator == locator]
    assert served and served[0].interface == "network" and "demo" in served[0].description
    assert [d.locator for d in quelvorsn.list_devices("no-network-devices")][:2] == ["sim://demo", "sim://fast"]
    assert "sim" in quelvorsn.list_interfaces()


def test_output_of_other_threads_passes_while_an_open_fails(capfd):
    # Another thread writes to standard error in pieces, which the transport's
    # line and the package's markers may fall between, while opens fail.
    done = threading.Event()

    def chatter():
        n = 0
        while not done.is_set():
            os.write(2, f"<piece {n} ".encode())
            os.write(2, b"of a line>\n")
            n += 1

    talker = threading.Thread(target=chatter)
    talker.start()
    try:
        for _ in range(50):
            with pytest.raises(quelvorsn.Error) as raised:
                quelvorsn.open("sim://nosuch")
            assert raised.value.detail == "no built-in profile 'nosuch'"
    finally:
        done.set()
        talker.join()
    err = capfd.readouterr().err
    # Every piece arrives once and nothing else does (pieces written just as
    # standard error becomes the original again may pass the ones still in
    # the pipe, so their order is not checked).
    numbers = sorted(int(n) for n in re.findall(r"<piece (\d+) ", err))
    assert numbers == list(range(len(numbers))) and err.count("of a line>") == len(numbers) > 0
    assert re.sub(r"<piece \d+ |of a line>|\n", "", err) == ""


def test_a_line_begun_before_a_failed_open_ends_after_it(capfd):
    os.write(2, b"progress: ")
    with pytest.raises(quelvorsn.Error):
        quelvorsn.open("sim://nosuch")
    os.write(2, b"done\n")
    assert capfd.readouterr().err == "progress: done\n"
