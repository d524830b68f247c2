"""The library's named numbers, generated from its C headers at import.

- ``ResultCode``: result codes (``QL_SN_RESULT_CODES``), ``ResultCode.TIMEOUT``
  is ``QL_SN_ERROR_TIMEOUT``.
- ``DeviceStatus``: statuses devices answer with (``QL_SN_DEVICE_STATUSES``).
- ``Property``: device property codes and library keys
  (``QL_SN_DEVICE_PROPERTIES``, ``QL_SN_LIBRARY_KEYS``), ``Property.CHANNEL_COUNT``.
- ``DataType``: data type codes (``enum QL_SN_DataType``), ``DataType.INT32``.
- ``EventType`` and ``BufferFlag``: the library's event types and buffer flags.

``result_name``, ``result_meaning`` and ``property_info`` read the same tables.
"""

from __future__ import annotations

import enum
from typing import Optional, Union

from ._headers import PropertyEntry
from ._native import tables


def _short(name: str, prefixes: tuple[str, ...]) -> str:
    for prefix in prefixes:
        if name.startswith(prefix):
            return name[len(prefix):]
    raise ImportError(f"quelvorsn: unexpected name {name} in the headers")


def _make_enum(cls, title: str, items: list[tuple[str, int]]):
    names = [n for n, _ in items]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        raise ImportError(f"quelvorsn: {title} names clash after shortening: {sorted(duplicates)}")
    return cls(title, items, module=__name__)


ResultCode = _make_enum(enum.IntEnum, "ResultCode",
                        [(_short(r.name, ("QL_SN_ERROR_", "QL_SN_")), r.value) for r in tables.results])
ResultCode.__doc__ = "Result codes of the library: ``ResultCode.NOT_OPEN`` is ``QL_SN_ERROR_NOT_OPEN``."

DeviceStatus = _make_enum(enum.IntEnum, "DeviceStatus",
                          [(_short(s.name, ("QL_SN_STATUS_",)), s.value) for s in tables.statuses])
DeviceStatus.__doc__ = ("Statuses devices answer requests with: ``DeviceStatus.NO_OBJECT`` is "
                        "``QL_SN_STATUS_NO_OBJECT``.")

Property = _make_enum(enum.IntEnum, "Property",
                      [(_short(p.name, ("QL_SN_PROP_", "QL_SN_KEY_")), p.code) for p in tables.properties])
Property.__doc__ = ("Device property codes and library keys: ``Property.CHANNEL_COUNT`` is "
                    "``QL_SN_PROP_CHANNEL_COUNT``, ``Property.BUFFER_COUNT`` is ``QL_SN_KEY_BUFFER_COUNT``.")

DataType = _make_enum(enum.IntEnum, "DataType",
                      [(_short(n, ("QL_SN_DTYPE_",)), v) for n, v in tables.data_types.items()])
DataType.__doc__ = "Data type codes: ``DataType.INT32`` is ``QL_SN_DTYPE_INT32``."

EventType = _make_enum(enum.IntEnum, "EventType",
                       [(_short(n, ("QL_SN_EVENT_",)), v) for n, v in tables.defines.items()
                        if n.startswith("QL_SN_EVENT_")])
EventType.__doc__ = "The library's own event types; device events carry the device's 16-bit type."

BufferFlag = _make_enum(enum.IntFlag, "BufferFlag",
                        [(_short(n, ("QL_SN_BUFFER_",)), v) for n, v in tables.defines.items()
                         if n.startswith("QL_SN_BUFFER_")])
BufferFlag.__doc__ = "Frame buffer flags (``QL_SN_BUFFER_``)."

#: Property codes free for user properties of any type on simulated devices.
USER_PROPERTY_FIRST = tables.defines["QL_SN_PROP_USER_FIRST"]
USER_PROPERTY_LAST = tables.defines["QL_SN_PROP_USER_LAST"]

_RESULTS = {r.value: r for r in tables.results}
_STATUSES = {s.value: s for s in tables.statuses}
_PROPERTIES = {p.code: p for p in tables.properties}
_PROPERTY_NAMES = {}
for _p in tables.properties:
    _PROPERTY_NAMES[_p.name] = _p
    _PROPERTY_NAMES[_short(_p.name, ("QL_SN_PROP_", "QL_SN_KEY_"))] = _p
del _p

#: The library's result codes are below 0x10000; codes below 0x8000 that the
#: library does not define are statuses sent by the device.
DEVICE_STATUS_LIMIT = 0x8000


def result_name(code: int) -> Optional[str]:
    """Name of a result code ("QL_SN_ERROR_NOT_OPEN") or of a device status the
    project knows ("QL_SN_STATUS_NO_OBJECT"); None for other values.

    A value that is both a result code and a device status has the result
    code's name: both mean the same.
    """
    entry = _RESULTS.get(code) or _STATUSES.get(code)
    return entry.name if entry else None


def result_meaning(code: int) -> Optional[str]:
    """Short meaning of a result code or known device status, or None."""
    entry = _RESULTS.get(code) or _STATUSES.get(code)
    return entry.meaning if entry else None


def status_meaning(code: int) -> Optional[str]:
    """What a device means by a status it answers with, or None."""
    entry = _STATUSES.get(code)
    return entry.meaning if entry else None


def is_library_code(code: int) -> bool:
    """True for the library's own result codes (QL_SN_RESULT_CODES)."""
    return code in _RESULTS


def property_info(which: Union[int, str]) -> Optional[PropertyEntry]:
    """The table entry of a property code or name ("CHANNEL_COUNT",
    "QL_SN_PROP_CHANNEL_COUNT", case-insensitive), or None."""
    if isinstance(which, str):
        return _PROPERTY_NAMES.get(which.upper())
    return _PROPERTIES.get(int(which))


def data_type_size(code: int) -> int:
    """Bytes of one value of a data type in a frame buffer (0 for strings and unknown codes)."""
    return tables.type_sizes.get(int(code), 0)


def data_type_name(code: int) -> Optional[str]:
    """Short name of a data type ("int32"), or None."""
    return tables.type_names.get(int(code))


NO_INDEX = 0xFF


def key(code: int, index: int = NO_INDEX, subindex: int = NO_INDEX) -> int:
    """A property key: code in bits 31..16, index (channel) 15..8, sub-index
    (data source) 7..0; 0xFF stands for "none". Values out of range raise
    ValueError instead of being cut to their field."""
    code, index, subindex = int(code), int(index), int(subindex)
    if not 0 <= code <= 0xFFFF:
        raise ValueError(f"property code {code:#x} is not a 16-bit value")
    if not 0 <= index <= 0xFF or not 0 <= subindex <= 0xFF:
        raise ValueError(f"key index {index} / sub-index {subindex} must lie in 0..255")
    return (code << 16) | (index << 8) | subindex
