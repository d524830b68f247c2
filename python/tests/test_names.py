"""The Python names come from the C headers: checked against what the C
compiler itself makes of the tables, and against the library's answers."""

import multiprocessing
import pickle
import shutil
import subprocess

import pytest

import quelvorsn
from quelvorsn import codes
from quelvorsn.errors import error_for

from conftest import ROOT, not_sanitized

PROBE = r"""
#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"
#include <stdio.h>
#define R(name, value, meaning) printf("result %s %u\n", #name, (unsigned)value);
#define S(name, value, meaning) printf("status %s %u\n", #name, (unsigned)value);
#define P(name, code, scope, type, access, meaning) \
  printf("prop %s %u %d %d %s\n", #name, (unsigned)code, scope, type, access);
int main(void) {
  QL_SN_RESULT_CODES(R)
  QL_SN_MORE_RESULT_CODES(R)
  QL_SN_DEVICE_STATUSES(S)
  QL_SN_DEVICE_PROPERTIES(P)
  QL_SN_LIBRARY_KEYS(P)
  for (int t = -1; t < 20; ++t)
    printf("type %d %u %s\n", t, QL_SN_DataTypeSize(t), QL_SN_DataTypeName(t) ? QL_SN_DataTypeName(t) : "-");
  printf("flags %u %u %u %u %u %u\n", QL_SN_BUFFER_FIRST_FRAME, QL_SN_BUFFER_STREAM_END, QL_SN_BUFFER_SEGMENT_END,
         QL_SN_BUFFER_INTERLEAVED, QL_SN_BUFFER_DATA_LOST, QL_SN_BUFFER_PACKED_INVALID);
  printf("events %u %u %u\n", QL_SN_EVENT_BUFFER_READY, QL_SN_EVENT_STREAMING_STOPPED, QL_SN_EVENT_ERROR);
  return 0;
}
"""


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc is not None, "no C compiler to read the tables the C way (the build's own, from scripts/deps.sh)"
    work = tmp_path_factory.mktemp("probe")
    (work / "probe.c").write_text(PROBE)
    subprocess.run([cc, "-std=c99", "-I", str(ROOT / "include"), "-o", str(work / "probe"), str(work / "probe.c")],
                   check=True, timeout=60)
    return subprocess.run([str(work / "probe")], check=True, capture_output=True, text=True).stdout.splitlines()


@not_sanitized
def test_tables_match_the_c_compiler(compiled):
    results = {n: int(v) for kind, n, v in (l.split()[:3] for l in compiled if l.startswith("result "))}
    statuses = {n: int(v) for kind, n, v in (l.split()[:3] for l in compiled if l.startswith("status "))}
    assert results == {r.name: r.value for r in quelvorsn._native.tables.results}
    assert {f"QL_SN_ERROR_{m.name}" if m.name != "OK" else "QL_SN_OK": m.value for m in quelvorsn.ResultCode} == results
    assert {f"QL_SN_STATUS_{m.name}": m.value for m in quelvorsn.DeviceStatus} == statuses

    props = [l.split() for l in compiled if l.startswith("prop ")]
    assert len(props) == len(quelvorsn.Property)
    for _, name, code, scope, vtype, access in props:
        entry = codes.property_info(name)
        assert entry.code == int(code) and codes.property_info(int(code)).name == name
        assert entry.scope == ("device", "channel", "source", "keyed")[int(scope)]
        assert quelvorsn.DataType[entry.value_type[len("QL_SN_DTYPE_"):]] == int(vtype)
        assert entry.access == access.strip('"')

    for line in (l.split() for l in compiled if l.startswith("type ")):
        code, size, name = int(line[1]), int(line[2]), line[3]
        assert codes.data_type_size(code) == size
        assert codes.data_type_name(code) == (None if name == "-" else name)

    flags = next(l for l in compiled if l.startswith("flags ")).split()[1:]
    assert [int(f) for f in flags] == [quelvorsn.BufferFlag[n] for n in
                                       ("FIRST_FRAME", "STREAM_END", "SEGMENT_END", "INTERLEAVED", "DATA_LOST",
                                        "PACKED_INVALID")]
    events = next(l for l in compiled if l.startswith("events ")).split()[1:]
    assert [int(e) for e in events] == [quelvorsn.EventType.BUFFER_READY, quelvorsn.EventType.STREAMING_STOPPED,
                                        quelvorsn.EventType.ERROR]


@pytest.mark.parametrize("code, cls, name", [
    (0x0004, quelvorsn.Timeout, "QL_SN_ERROR_TIMEOUT"),
    (0xF010, quelvorsn.Cancelled, "QL_SN_ERROR_CANCELED"),
    (0xF003, quelvorsn.NotOpen, "QL_SN_ERROR_NOT_OPEN"),
    (0xF007, quelvorsn.NotOpen, "QL_SN_ERROR_INVALID_HANDLE"),
    (0xF004, quelvorsn.CommunicationError, "QL_SN_ERROR_COMMUNICATION"),
    (0x0012, quelvorsn.Error, "QL_SN_ERROR_INVALID_KEY"),  # also QL_SN_STATUS_UNKNOWN_PROPERTY: the same
    (0x0030, quelvorsn.DeviceError, "QL_SN_STATUS_NO_OBJECT"),
    (0x0005, quelvorsn.Error, "QL_SN_ERROR_PROTOCOL_VERSION"),
    (0x0123, quelvorsn.DeviceError, "device status 0x0123"),
    (0xF0AB, quelvorsn.Error, "result 0xF0AB"),
])
def test_error_classes_and_names(code, cls, name):
    error = error_for(code, "QL_SN_Something(1)")
    assert type(error) is cls and isinstance(error, quelvorsn.Error)
    assert error.code == code and error.name == name
    assert str(error).startswith(f"QL_SN_Something(1): {name}")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls and copy.code == code and str(copy) == str(error)


def _fail_in_a_worker(case):
    if case == "open":
        quelvorsn.open("sim://nosuch")
    if case == "read-only":
        raise quelvorsn.ReadOnlyError(0x13, "QL_SN_SetProperty_i32(0x0011FFFF)", None, "QL_SN_PROP_CHANNEL_COUNT")
    raise error_for(int(case, 16), "QL_SN_Something(2)", "what went wrong")


@pytest.mark.parametrize("case, cls, detail", [
    ("0x0004", quelvorsn.Timeout, "what went wrong"),
    ("0xF004", quelvorsn.CommunicationError, "what went wrong"),
    ("0x0030", quelvorsn.DeviceError, "what went wrong"),
    ("0xF0AB", quelvorsn.Error, "what went wrong"),
    ("read-only", quelvorsn.ReadOnlyError, None),
    ("open", quelvorsn.Error, "no built-in profile 'nosuch'"),
])
def test_errors_keep_their_detail_across_processes(case, cls, detail):
    # multiprocessing hands a worker's exception back pickled.
    with multiprocessing.get_context("fork").Pool(1) as pool:
        with pytest.raises(quelvorsn.Error) as raised:
            pool.apply(_fail_in_a_worker, (case,))
    error = raised.value
    assert type(error) is cls and error.detail == detail
    here = pickle.loads(pickle.dumps(error))
    assert (here.code, here.name, here.call, here.detail, str(here)) == \
        (error.code, error.name, error.call, error.detail, str(error))
    if detail:
        assert detail in str(error)
    if cls is quelvorsn.ReadOnlyError:
        assert error.property == "QL_SN_PROP_CHANNEL_COUNT"


def test_timeouts_and_connection_losses_are_the_builtin_kinds_too():
    assert isinstance(error_for(0x0004), TimeoutError)
    assert isinstance(error_for(0xF004), ConnectionError)


def test_keys():
    assert quelvorsn.key(quelvorsn.Property.SOURCE_COUNT, 2) == 0x100102FF
    assert quelvorsn.key(0x2002, 1, 3) == 0x20020103
    for bad in [(0x10000,), (1, 256), (1, 0, -1)]:
        with pytest.raises(ValueError):
            quelvorsn.key(*bad)


def test_version_is_the_projects_one():
    version = (ROOT / "VERSION").read_text().split()[0]
    assert quelvorsn.__version__ == version
    assert quelvorsn.version() == version
