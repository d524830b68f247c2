"""Discovery, opening devices and everything a Device does except streaming."""

from __future__ import annotations

import difflib
import re
import time
import weakref
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _reasons, codes
from ._core import WAIT_SLICE_MS, Core
from ._native import ffi, lib
from .codes import DataType, DeviceStatus, EventType, Property, ResultCode
from .errors import Cancelled, Error, NotOpen, ReadOnlyError, Timeout, error_for

if TYPE_CHECKING:  # pragma: no cover
    from .stream import Stream

Options = Union[None, str, Iterable[str]]
PropertyName = Union[int, str, Property]
#: A data source as the methods that take one accept it: its DataSource, its
#: "CH:SRC" key, its name where that is unique on the device, or
#: "channel.source" (the channel's name, a dot, the source's name).
SourceName = Union[str, "DataSource"]

_KEY_FORM = re.compile(r"\s*(\d+)\s*:\s*(\d+)\s*")

_NO_INDEX = codes.NO_INDEX
_LIBRARY_KEYS = 0xF000  # property codes from here on are the library's own settings
_STRING_ROOM = 64  # a string property is at most 63 characters and its NUL
_SMALL_ARRAY = 16  # values asked for first; larger arrays are read again with room for all


def _option_lines(options: Options) -> List[str]:
    """The lines of an option text given as one line or as lines."""
    return [] if options is None else ([options] if isinstance(options, str) else list(options))


def _options_text(options: Options) -> Any:
    """Option text for the library: None, one text, or lines joined by newlines."""
    if options is None:
        return ffi.NULL
    if isinstance(options, (bytes, bytearray)):
        raise TypeError("options are text: a str or an iterable of str lines")
    text = options if isinstance(options, str) else "\n".join(options)
    return _c_text(text, "options")


def _c_text(text: str, what: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain NUL characters")
    return data


def version() -> str:
    """The loaded library's full version text, for instance "2.0.8.62182"."""
    return ffi.string(lib.QL_SN_GetFullVersionString()).decode("ascii", "replace")


# ---- Discovery ---------------------------------------------------------------


class DeviceInfo(NamedTuple):
    """One device found by list_devices: its locator, and where the transport
    says so, its interface ("sim", "network", ...) and a description."""

    locator: str
    interface: Optional[str] = None
    description: Optional[str] = None


def _enumerate(function, options_text: Any, what: str) -> List[str]:
    size = 1 << 16
    for _ in range(4):
        buffer = ffi.new("char[]", size)
        io_size = ffi.new("uint32_t *", size)
        rc = function(options_text, buffer, io_size)
        if rc == ResultCode.BUFFER_TOO_SMALL and io_size[0] > size and size < (1 << 24):
            # The transport says how much room the list needs.
            size = min(max(int(io_size[0]), 2 * size), 1 << 24)
            continue
        if rc:
            raise error_for(rc, what)
        used = min(int(io_size[0]), size)
        text = ffi.unpack(buffer, used).split(b"\0", 1)[0].decode("utf-8", "replace")
        return [line for line in text.split("\n") if line.strip()]
    raise error_for(ResultCode.BUFFER_TOO_SMALL, what)


def list_devices(options: Options = None) -> List[DeviceInfo]:
    """Lists the devices that can be opened now.

    ``options`` is the search text of QL_SN_EnumerateDevices (one line or a
    list of lines), for instance ``"no-network-devices"`` or
    ``["discover-port 47999"]``. Each device comes with its interface and
    description where the transport gives them.
    """
    lines = _option_lines(options)
    if not any("extended-format" in line for line in lines):
        lines.append("extended-format")
    found = []
    for line in _enumerate(lib.QL_SN_EnumerateDevices, _options_text(lines), "QL_SN_EnumerateDevices"):
        parts = line.split("\t")
        found.append(DeviceInfo(parts[0].strip(), *(p.strip() for p in parts[1:3])))
    return found


def list_interfaces(options: Options = None) -> List[str]:
    """The transport's interfaces ("usb", "network", "sim")."""
    return [line.strip() for line in _enumerate(lib.QL_SN_EnumerateInterfaces, _options_text(options),
                                                "QL_SN_EnumerateInterfaces")]


# ---- Descriptions ---------------------------------------------------------------


def numpy_type(code: int) -> np.dtype:
    """The numpy type of one value of a data type code as frame buffers hold it
    (little-endian). 48-bit integers, which numpy lacks, are 6 raw bytes."""
    size = codes.data_type_size(code)
    name = codes.data_type_name(code)
    if size == 0 or name is None:
        raise ValueError(f"data type {code} has no value size")
    if size == 6:
        return np.dtype(("u1", (6,)))
    return np.dtype(name).newbyteorder("<")


@dataclass(frozen=True)
class DataSource:
    """One data source of a device, as the device and the library describe it.

    ``data_type`` is the type the device sends, ``delivery_type`` the type in
    which stream frames deliver the values (library key OUTPUT_DATA_TYPE);
    ``scale`` = 2**binary_exponent * 10**decimal_exponent turns a raw value
    into the source's unit. ``name`` is the source's name, ``channel_name``
    its channel's (None where the device serves none).
    """

    channel: int
    index: int
    name: Optional[str]
    identity: Tuple[int, int, int]
    data_type: DataType
    delivery_type: DataType
    decimal_exponent: int
    binary_exponent: int
    encoding: int
    flag: bool
    channel_name: Optional[str] = None

    @property
    def id(self) -> str:
        """"CH:SRC", the name of the source's field in stream arrays and CSV files."""
        return f"{self.channel}:{self.index}"

    @property
    def full_name(self) -> Optional[str]:
        """"channel.source" ("analog.pressure"), where the device names both."""
        if self.channel_name and self.name:
            return f"{self.channel_name}.{self.name}"
        return None

    @property
    def scale(self) -> float:
        return 2.0 ** self.binary_exponent * 10.0 ** self.decimal_exponent

    @property
    def dtype(self) -> np.dtype:
        """numpy type of the source's values in frame buffers."""
        return numpy_type(self.delivery_type)


@dataclass(frozen=True)
class Channel:
    index: int
    name: Optional[str]
    sources: Tuple[DataSource, ...]


class _Names:
    """Which names stand for which data source on one device.

    Every source answers to its key "CH:SRC"; to its name where no other
    source of the device has that name; and to "channel.source" where that is
    unique. A name that two sources could claim belongs to neither, so that a
    name never picks one of two sources silently. ``titles`` gives each source
    its short name for stream arrays: its own name where that is unique, else
    "channel.source", else none.
    """

    def __init__(self, channels: Tuple[Channel, ...]):
        sources = [s for ch in channels for s in ch.sources]
        keys = {s.id: (s.channel, s.index) for s in sources}
        claims: Dict[str, set] = {}
        for s in sources:
            for name in (s.name, s.full_name):
                if name and name not in keys:
                    claims.setdefault(name, set()).add((s.channel, s.index))
        self.keys = keys
        self.aliases = {name: next(iter(owners)) for name, owners in claims.items() if len(owners) == 1}
        self.shared = {name: sorted(owners) for name, owners in claims.items() if len(owners) > 1}
        self.titles: Dict[Tuple[int, int], str] = {}
        for s in sources:
            for name in (s.name, s.full_name):
                if name and self.aliases.get(name) == (s.channel, s.index):
                    self.titles[(s.channel, s.index)] = name
                    break

    def find(self, name: str) -> Optional[Tuple[int, int]]:
        return self.aliases.get(name)

    def refusal(self, name: str, where: str) -> str:
        """Why ``name`` names no source, with the likely one where there is one."""
        if name in self.shared:
            owners = ", ".join(f"{c}:{i}" for c, i in self.shared[name])
            return f"{name!r} names several data sources of {where} ({owners}): use \"CH:SRC\" or \"channel.source\""
        near = difflib.get_close_matches(name, list(self.aliases) + list(self.keys), n=1)
        hint = f" (did you mean {near[0]!r}?)" if near else ""
        return f"{where} has no data source named {name!r}{hint}"


class Event(NamedTuple):
    """An event: a device event (the device's own 16-bit type) or one of the
    library's (EventType)."""

    type: int
    parameter: int

    @property
    def name(self) -> Optional[str]:
        """"BUFFER_READY", "STREAMING_STOPPED", ... for the library's types, None for device events."""
        try:
            return EventType(self.type).name
        except ValueError:
            return None


# ---- Property value types ---------------------------------------------------------


@dataclass(frozen=True)
class _ValueType:
    suffix: str
    ctype: str
    size: int
    get: Any
    set: Any


_VALUE_TYPES = {
    "i32": _ValueType("i32", "int32_t", 4, lib.QL_SN_GetProperty_i32, lib.QL_SN_SetProperty_i32),
    "i64": _ValueType("i64", "int64_t", 8, lib.QL_SN_GetProperty_i64, lib.QL_SN_SetProperty_i64),
    "f32": _ValueType("f32", "float", 4, lib.QL_SN_GetProperty_f32, lib.QL_SN_SetProperty_f32),
    "f64": _ValueType("f64", "double", 8, lib.QL_SN_GetProperty_f64, lib.QL_SN_SetProperty_f64),
    "s": _ValueType("s", "char", 1, lib.QL_SN_GetProperty_s, lib.QL_SN_SetProperty_s),
}
_TYPE_OF_CODE = {DataType.INT32: "i32", DataType.INT64: "i64", DataType.FLOAT32: "f32",
                 DataType.FLOAT64: "f64", DataType.STRING: "s"}
_TYPE_ALIASES = {"int32": "i32", "int64": "i64", "float32": "f32", "float64": "f64", "str": "s", "string": "s"}
# Tried in this order when a key's type is not known: the common types first.
_PROBE_ORDER = ("i32", "f64", "s", "i64", "f32")
_INT_RANGES = {"i32": (-(1 << 31), (1 << 31) - 1), "i64": (-(1 << 63), (1 << 63) - 1)}

ValueTypeName = Union[str, DataType, None]


def _value_type(name: ValueTypeName) -> Optional[str]:
    if name is None:
        return None
    if isinstance(name, int):
        try:
            return _TYPE_OF_CODE[DataType(name)]
        except (KeyError, ValueError):
            raise ValueError(f"properties have no value type for data type {name}") from None
    text = str(name).lower()
    text = _TYPE_ALIASES.get(text, text)
    if text not in _VALUE_TYPES:
        raise ValueError(f"unknown property value type {name!r}: use i32, i64, f32, f64 or s")
    return text


def _entry_type(entry: Any) -> Optional[str]:
    """The value type the table of property codes gives a property, if any."""
    if entry is None:
        return None
    return _TYPE_OF_CODE.get(DataType[entry.value_type[len("QL_SN_DTYPE_"):]])


def _infer_type(value: Any) -> str:
    if isinstance(value, str):
        return "s"
    if isinstance(value, np.floating):
        return "f32" if value.dtype == np.float32 else "f64"
    if isinstance(value, float):
        return "f64"
    if isinstance(value, (int, np.integer)):
        low, high = _INT_RANGES["i32"]
        return "i32" if low <= int(value) <= high else "i64"
    raise TypeError(f"cannot tell the property type of a {type(value).__name__}; pass type=")


def _write_error(rc: int, call: str, key: int, entry: Any) -> Error:
    """The exception for a refused property write: a ReadOnlyError for a
    property the table marks read-only, else the code's own, with the
    device's meaning of a refusal where the device refused it."""
    if entry is not None and rc == ResultCode.INVALID_VALUE and entry.access == "r":
        return ReadOnlyError(rc, call, None, entry.name)
    detail = None
    if key >> 16 < _LIBRARY_KEYS and rc in (DeviceStatus.UNKNOWN_PROPERTY, DeviceStatus.BAD_VALUE):
        detail = f"the device: {codes.status_meaning(rc)}"
    return error_for(rc, call, detail)


# ---- The device ---------------------------------------------------------------------


class Device:
    """An open device. Use it as a context manager, or call close().

    Every method may be called from any thread; blocking calls release the GIL.
    Failures raise quelvorsn.Error with the library's result code.
    """

    def __init__(self, core: Core):
        self._core = core
        self._description: Optional[Tuple[Channel, ...]] = None
        self._names = _Names(())
        # Closes the device if the program drops it without closing it.
        self._finalizer = weakref.finalize(self, core.close, False)

    # ---- Connection ----

    @property
    def locator(self) -> str:
        return self._core.locator

    @property
    def handle(self) -> int:
        """The library's handle number (meaningful only while open)."""
        return self._core.handle

    @property
    def is_open(self) -> bool:
        """True until the device is closed, or the library finds its
        connection lost (asked of the library each time, without a request)."""
        return self._core.link_open()

    def close(self) -> None:
        """Stops a running stream and closes the device. Closing twice is harmless."""
        stream = self._core.current_stream()
        try:
            if stream is not None:
                stream.close()
        finally:
            self._core.close()
            self._finalizer.detach()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "connection lost" if self._core.is_open else "closed"
        return f"<quelvorsn.Device {self.locator!r} {state}>"

    def cancel(self) -> None:
        """Makes every wait in progress on the device (wait_event, a stream's
        next block) raise Cancelled."""
        self._core.cancel()

    def _invoke(self, function: Any, *args: Any) -> int:
        handle = self._core.enter()
        try:
            return function(handle, *args)
        finally:
            self._core.leave()

    def _check(self, rc: int, call: str) -> None:
        if rc:
            raise error_for(rc, call)

    # ---- Properties ----

    def key(self, prop: PropertyName, channel: Optional[int] = None, source: Optional[int] = None) -> int:
        """The property key for a property name or code and, as its scope asks,
        a channel and data source ("keyed" properties: the two index bytes).
        A plain int is taken as a full key and returned as it is."""
        return self._resolve(prop, channel, source)[0]

    def _resolve(self, prop: PropertyName, channel: Optional[int], source: Optional[int]):
        if isinstance(prop, str) or isinstance(prop, Property):
            entry = codes.property_info(prop)
            if entry is None:
                raise ValueError(f"unknown property {prop!r}")
            scope = entry.scope
            if scope == "device":
                if channel is not None or source is not None:
                    raise ValueError(f"{entry.name} belongs to the whole device: give no channel or source")
                return codes.key(entry.code), entry
            if channel is None:
                raise ValueError(f"{entry.name} needs channel=")
            if scope == "channel":
                if source is not None:
                    raise ValueError(f"{entry.name} belongs to a channel: give no source")
                return codes.key(entry.code, channel), entry
            if source is None:
                raise ValueError(f"{entry.name} needs channel= and source=")
            return codes.key(entry.code, channel, source), entry
        if isinstance(prop, (int, np.integer)) and not isinstance(prop, bool):
            full = int(prop)
            if not 0 <= full <= 0xFFFFFFFF:
                raise ValueError(f"property key {full:#x} is not a 32-bit value")
            if channel is not None or source is not None:
                raise ValueError("a full property key already holds its channel and source")
            return full, codes.property_info(full >> 16)
        raise TypeError(f"a property is a key (int), a name (str) or a Property, not {type(prop).__name__}")

    def _read(self, key: int, suffix: str) -> list:
        vt = _VALUE_TYPES[suffix]
        call = f"QL_SN_GetProperty_{suffix}(0x{key:08X})"
        if suffix == "s":
            buffer = ffi.new("char[]", _STRING_ROOM)
            size = ffi.new("uint32_t *", _STRING_ROOM)
            self._check(self._invoke(vt.get, key, buffer, size), call)
            raw = ffi.unpack(buffer, min(int(size[0]), _STRING_ROOM - 1))
            # An array of strings arrives as the strings separated by NULs.
            return [part.decode("utf-8", "replace") for part in raw.split(b"\0")]
        room = _SMALL_ARRAY
        while True:
            values = ffi.new(f"{vt.ctype}[]", room)
            count = ffi.new("uint32_t *", room)
            rc = self._invoke(vt.get, key, values, count)
            # No reply holds more than 65535 bytes of values.
            if rc == ResultCode.BUFFER_TOO_SMALL and room == _SMALL_ARRAY:
                room = 65536 // vt.size
                continue
            self._check(rc, call)
            return ffi.unpack(values, min(int(count[0]), room))

    def get_array(self, prop: PropertyName, type: ValueTypeName = None, *,
                  channel: Optional[int] = None, source: Optional[int] = None) -> list:
        """Reads a property as a list of values (strings for string properties).

        ``type`` is "i32", "i64", "f32", "f64" or "s" (or a DataType). When it
        is not given, the type comes from the table of property codes, and for
        other keys each type is tried until the device does not answer with
        QL_SN_ERROR_WRONG_DATA_TYPE.
        """
        key, entry = self._resolve(prop, channel, source)
        suffix = _value_type(type)
        if suffix is not None:
            return self._read(key, suffix)
        order = list(_PROBE_ORDER)
        known = _entry_type(entry)
        if known:
            order.remove(known)
            order.insert(0, known)
        first_error: Optional[Error] = None
        for candidate in order:
            try:
                return self._read(key, candidate)
            except Error as exc:
                if exc.code != ResultCode.WRONG_DATA_TYPE:
                    raise
                first_error = first_error or exc
        assert first_error is not None
        raise first_error

    def get(self, prop: PropertyName, type: ValueTypeName = None, *,
            channel: Optional[int] = None, source: Optional[int] = None) -> Any:
        """Reads a property: its value when the device answers with one value,
        else the list of values. See get_array for ``type``.

        >>> dev.get("CHANNEL_COUNT")                 # doctest: +SKIP
        3
        >>> dev.get("SOURCE_NAME", channel=0, source=1)   # doctest: +SKIP
        'wave'
        """
        values = self.get_array(prop, type, channel=channel, source=source)
        return values[0] if len(values) == 1 else values

    def set(self, prop: PropertyName, value: Any, type: ValueTypeName = None, *,
            channel: Optional[int] = None, source: Optional[int] = None) -> None:
        """Writes one value to a property. The type comes from ``type``, the
        table of property codes, or the value (str: s, float: f64, int: i32,
        or i64 when it does not fit)."""
        key, entry = self._resolve(prop, channel, source)
        suffix = _value_type(type)
        if suffix is None:
            suffix = _entry_type(entry)
        if suffix is None:
            suffix = _infer_type(value)
        vt = _VALUE_TYPES[suffix]
        if suffix == "s":
            arg: Any = _c_text(value, "a string property value")
        elif suffix in _INT_RANGES:
            if isinstance(value, (float, np.floating)):
                raise TypeError(f"an {suffix} property takes an int, not {value!r}")
            arg = int(value)
            low, high = _INT_RANGES[suffix]
            if not low <= arg <= high:
                raise ValueError(f"{value} does not fit an {suffix} property")
        else:
            arg = float(value)
        try:
            rc = self._invoke(vt.set, key, arg)
            if rc:
                raise _write_error(rc, f"QL_SN_SetProperty_{suffix}(0x{key:08X})", key, entry)
        finally:
            # Writes of per-channel and per-source properties may change the
            # description (delivery type, encoding, scale); selections do not.
            code = key >> 16
            described = codes.property_info(code)
            if described is not None and described.scope in ("channel", "source") and code != Property.STREAMED:
                self._description = None

    # ---- Channels and data sources ----

    def _i32(self, prop: PropertyName, channel: Optional[int] = None, source: Optional[int] = None) -> int:
        values = self._read(self._resolve(prop, channel, source)[0], "i32")
        if len(values) != 1:
            raise error_for(ResultCode.PROTOCOL, f"{prop}", f"{len(values)} values instead of one")
        return int(values[0])

    def _name(self, prop: str, channel: int, source: Optional[int] = None) -> Optional[str]:
        try:
            values = self._read(self._resolve(prop, channel, source)[0], "s")
        except Error:
            return None
        return values[0] if values else ""

    def describe(self) -> Tuple[Channel, ...]:
        """Reads the channels and data sources afresh (most answers come from
        the library's model of the device; names are asked of the device)."""
        channels = []
        for ch in range(self._i32(Property.CHANNEL_COUNT)):
            channel_name = self._name("CHANNEL_NAME", ch)
            sources = []
            for src in range(self._i32(Property.SOURCE_COUNT, ch)):
                sources.append(DataSource(
                    channel=ch,
                    index=src,
                    name=self._name("SOURCE_NAME", ch, src),
                    identity=(self._i32(Property.IDENTITY1, ch, src), self._i32(Property.IDENTITY2, ch, src),
                              self._i32(Property.IDENTITY3, ch, src)),
                    data_type=DataType(self._i32(Property.DATA_TYPE, ch, src)),
                    delivery_type=DataType(self._i32(Property.OUTPUT_DATA_TYPE, ch, src)),
                    decimal_exponent=self._i32(Property.DECIMAL_EXPONENT, ch, src),
                    binary_exponent=self._i32(Property.BINARY_EXPONENT, ch, src),
                    encoding=self._i32(Property.ENCODING, ch, src),
                    flag=self._i32(Property.SOURCE_FLAG, ch, src) == 1,
                    channel_name=channel_name,
                ))
            channels.append(Channel(ch, channel_name, tuple(sources)))
        self._description = tuple(channels)
        self._names = _Names(self._description)
        return self._description

    @property
    def channels(self) -> Tuple[Channel, ...]:
        """The device's channels with their data sources (read once, and again
        after any property write through this Device)."""
        if self._description is None:
            return self.describe()
        return self._description

    @property
    def sources(self) -> Tuple[DataSource, ...]:
        """All data sources, in channel order, then source order."""
        return tuple(s for ch in self.channels for s in ch.sources)

    def source(self, channel: Union[int, SourceName], source: Optional[int] = None) -> DataSource:
        """The data source at (channel, source), or the one named by
        ``channel`` alone: "CH:SRC" ("0:2"), its name where that is unique on
        the device ("pressure"), or "channel.source" ("analog.pressure").
        Unknown names, and names two sources share, raise ValueError."""
        if isinstance(channel, DataSource):
            channel, source = channel.channel, channel.index
        elif isinstance(channel, str):
            if source is not None:
                raise TypeError("a data source named by text takes no source index")
            match = _KEY_FORM.fullmatch(channel)
            if match:
                channel, source = int(match.group(1)), int(match.group(2))
            else:
                self.channels  # reads the names once
                found = self._names.find(channel)
                if found is None:
                    raise ValueError(self._names.refusal(channel, self.locator))
                channel, source = found
        elif not isinstance(channel, (int, np.integer)) or isinstance(channel, bool):
            raise TypeError(f"a data source is (channel, source), a DataSource or a name, not {channel!r}")
        elif source is None:
            raise TypeError(f"source({channel}) needs the data source's index too: source({channel}, INDEX)")
        channel, source = int(channel), int(source)
        channels = self.channels
        if not 0 <= channel < len(channels):
            raise error_for(ResultCode.INVALID_CHANNEL, f"source({channel}, {source})")
        if not 0 <= source < len(channels[channel].sources):
            raise error_for(ResultCode.INVALID_DATA_SOURCE, f"source({channel}, {source})")
        return channels[channel].sources[source]

    def find_source(self, identity1: int, identity2: int, identity3: int) -> DataSource:
        """The first data source with these three identity values
        (QL_SN_ERROR_INVALID_VALUE when there is none)."""
        ch = ffi.new("uint32_t *")
        src = ffi.new("uint32_t *")
        self._check(self._invoke(lib.QL_SN_GetDataSource, identity1, identity2, identity3, ch, src),
                    f"QL_SN_GetDataSource({identity1}, {identity2}, {identity3})")
        return self.source(int(ch[0]), int(src[0]))

    def read_value(self, channel: int, source: int, *, scaled: bool = True) -> Union[float, int]:
        """The present value of one data source: scaled to its unit as a float,
        or with ``scaled=False`` the raw value as an int."""
        if scaled:
            value = ffi.new("double *")
            self._check(self._invoke(lib.QL_SN_GetValue_f64, channel, source, value),
                        f"QL_SN_GetValue_f64({channel}, {source})")
            return float(value[0])
        raw = ffi.new("int64_t *")
        self._check(self._invoke(lib.QL_SN_GetValue_i64, channel, source, raw),
                    f"QL_SN_GetValue_i64({channel}, {source})")
        return int(raw[0])

    # ---- Events ----

    def _wait(self, event: Any, timeout: Optional[float], call: str) -> None:
        """Waits for the next event into ``event``, in slices, so that Ctrl-C
        and cancel() end the wait; raises for timeouts and error events."""
        core = self._core
        stream = core.current_stream()
        if stream is not None and stream.running:
            # The stream needs every buffer-ready event; its device events are in stream.events.
            raise error_for(ResultCode.STREAMING_ACTIVE, call, "a stream of this device takes its events")
        generation = core.cancel_generation
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            slice_ms = WAIT_SLICE_MS
            if deadline is not None:
                slice_ms = max(0, min(WAIT_SLICE_MS, int((deadline - time.monotonic()) * 1000.0 + 0.999)))
            rc = self._invoke(lib.QL_SN_WaitForEvent, event, slice_ms)
            if rc == ResultCode.OK:
                return
            if rc in (ResultCode.TIMEOUT, ResultCode.CANCELED):
                if core.cancel_generation != generation or rc == ResultCode.CANCELED and not core.is_open:
                    if not core.is_open:
                        raise NotOpen(ResultCode.NOT_OPEN, call)
                    raise Cancelled(ResultCode.CANCELED, call)
                if deadline is not None and time.monotonic() >= deadline:
                    raise Timeout(ResultCode.TIMEOUT, call)
                continue
            raise error_for(rc, call)

    def wait_event(self, timeout: Optional[float] = None) -> Event:
        """Waits up to ``timeout`` seconds (None: without limit) for the next
        event. Raises Timeout when none comes, Cancelled after cancel(), and
        the error event's own Error (for instance CommunicationError after a
        lost connection)."""
        event = ffi.new("QL_SN_Event *")
        self._wait(event, timeout, "QL_SN_WaitForEvent")
        return Event(int(event.type), int(event.parameter))

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates over events as they arrive; ends when none has come for
        ``timeout`` seconds (None: runs until cancelled or interrupted)."""
        event = ffi.new("QL_SN_Event *")
        while True:
            try:
                self._wait(event, timeout, "QL_SN_WaitForEvent")
            except Timeout:
                return
            yield Event(int(event.type), int(event.parameter))

    # ---- Data objects ----

    def read_object(self, name: str, max_size: int = 1 << 30) -> bytes:
        """Reads the named data object. Objects larger than ``max_size`` bytes
        raise Error QL_SN_ERROR_BUFFER_TOO_SMALL."""
        cname = _c_text(name, "an object name")
        call = f"QL_SN_ReadDataObject({name!r})"
        room = min(1 << 16, max_size)
        for _ in range(4):
            data = bytearray(room)
            size = ffi.new("uint64_t *", room)
            rc = self._invoke(lib.QL_SN_ReadDataObject, cname, ffi.from_buffer(data), size)
            full = int(size[0])
            if rc == ResultCode.BUFFER_TOO_SMALL and full > room:
                # The device said how large the object is: read it again with room for all.
                if full > max_size:
                    raise error_for(rc, call, f"the object holds {full} bytes, more than max_size {max_size}")
                room = full
                continue
            self._check(rc, call)
            del data[full:]
            return bytes(data)
        raise error_for(ResultCode.BUFFER_TOO_SMALL, call, "the object kept growing while it was read")

    def write_object(self, name: str, data: Union[bytes, bytearray, memoryview, np.ndarray]) -> None:
        """Writes ``data`` (any contiguous bytes-like object) as the named data object."""
        cname = _c_text(name, "an object name")
        if isinstance(data, str):
            raise TypeError("data objects are bytes: encode the text first")
        # Contiguous memory only (a strided array raises ValueError here).
        buffer = ffi.from_buffer(data)
        size = len(buffer)
        self._check(self._invoke(lib.QL_SN_WriteDataObject, cname, buffer, size),
                    f"QL_SN_WriteDataObject({name!r}, {size} bytes)")

    # ---- Streaming ----

    def select(self, channel: Union[int, SourceName], source: Optional[int] = None, on: bool = True) -> None:
        """Selects (or with on=False deselects) one data source for streaming:
        ``select(0, 2)``, ``select("0:2")``, ``select("pressure")``,
        ``select("analog.pressure", on=False)`` (see source())."""
        if not isinstance(channel, (int, np.integer)) or isinstance(channel, bool):
            if isinstance(source, bool):
                on, source = source, None  # select("pressure", False)
            found = self.source(channel, source)
            channel, source = found.channel, found.index
        elif source is None:
            raise TypeError(f"select({channel}) needs the data source's index too: select({channel}, INDEX)")
        self.set(Property.STREAMED, 1 if on else 0, channel=int(channel), source=int(source))

    def select_all(self) -> None:
        """Selects every data source of the device for streaming."""
        for s in self.sources:
            self.select(s.channel, s.index)

    def deselect_all(self) -> None:
        """Deselects every data source (QL_SN_ResetStreamingConfiguration)."""
        self._check(self._invoke(lib.QL_SN_ResetStreamingConfiguration), "QL_SN_ResetStreamingConfiguration")

    @property
    def selection(self) -> List[Tuple[int, int]]:
        """The selected (channel, source) pairs in frame order."""
        pairs = []
        ch = ffi.new("uint32_t *")
        src = ffi.new("uint32_t *")
        while self._invoke(lib.QL_SN_GetFrameElementDataSource, len(pairs), ch, src) == ResultCode.OK:
            pairs.append((int(ch[0]), int(src[0])))
        return pairs

    def stream(self, frames: Optional[int] = None, seconds: Optional[float] = None,
               frames_per_buffer: Optional[int] = None, mode: int = 1, *, buffers: int = 16,
               interleaved: bool = True, timeout: float = 5.0) -> "Stream":
        """A stream of the selected data sources (all of them when none is
        selected), as an iterator of Blocks; also a context manager.

        Ends after ``frames`` frames (the last block is cut to fit), after
        ``seconds`` seconds (what the device sends until it has stopped is
        still delivered), when the device ends the stream, or when the stream
        is closed. ``buffers`` frame buffers of ``frames_per_buffer`` frames
        (None: the device's frames per packet) are used in the ``interleaved``
        layout or with one block per element. ``timeout`` bounds the wait for
        data (at least four buffer periods) and for the end of the stream.
        """
        from .stream import Stream

        return Stream(self, frames=frames, seconds=seconds, frames_per_buffer=frames_per_buffer, mode=mode,
                      buffers=buffers, interleaved=interleaved, timeout=timeout)

    def read_frames(self, n: int, *, frames_per_buffer: Optional[int] = None, buffers: int = 16,
                    timeout: float = 5.0) -> np.ndarray:
        """Streams ``n`` frames and returns them as one structured array (a
        copy, fields named "CH:SRC"). Raises Error QL_SN_ERROR_BUFFER_OVERFLOW
        if frames were lost; returns fewer frames if the device ended the
        stream first."""
        from .stream import read_frames

        return read_frames(self, n, frames_per_buffer=frames_per_buffer, buffers=buffers, timeout=timeout)


def open(locator: str, options: Options = None, *, crc: bool = False) -> Device:
    """Opens a device by locator ("sim://demo", "tcp://127.0.0.1:7000").

    ``options`` is the option text of QL_SN_Open (one line or a list of
    lines); ``crc=True`` asks for CRC-protected frames. A failure raises
    Error with the transport's reason, where it gives one, as ``detail``
    ("no built-in profile 'x'", "cannot connect: Connection refused").
    """
    lines = _option_lines(options)
    if crc:
        lines.append("enable-crc-check")
    # The transport writes its reason for a failure to standard error when
    # asked to; the package reads it from there (see _reasons), and passes it
    # on to standard error only where the caller asked for that itself.
    logged = _reasons.wanted_logged("\n".join(lines))
    if not logged:
        lines.append("log-errors")
    text = _options_text(lines)
    clocator = _c_text(locator, "the locator")
    out = ffi.new("uint32_t *")
    rc = -1
    device = None
    try:
        reading = _reasons.begin(locator, logged)
        try:
            rc = lib.QL_SN_Open(out, clocator, text)
        finally:
            reason = _reasons.end(locator, rc != 0) if reading else None
        if rc:
            raise error_for(rc, f"QL_SN_Open({locator!r})", reason)
        device = Device(Core(int(out[0]), locator))
    except BaseException:
        # An interrupt between a successful open and the Device taking the
        # handle must not leave the device open.
        if rc == 0 and device is None:
            lib.QL_SN_Close(out[0])
        raise
    return device
