"""Exceptions carrying the library's result codes.

Every failing library call raises ``Error`` or one of its subclasses, with the
result code as ``.code`` and its name as ``.name`` (from the same table as the
C helper ``QL_SN_ResultName``; statuses sent by the device are named from
``QL_SN_DEVICE_STATUSES`` where the project knows them).
"""

from __future__ import annotations

from typing import Optional

from . import codes


class Error(Exception):
    """A library call failed with a result code.

    Attributes: ``code`` (int), ``name`` ("QL_SN_ERROR_TIMEOUT", or
    "device status 0x0005" for a status the project does not know),
    ``meaning`` (short text, may be empty), ``call`` (what was attempted).
    """

    code: int
    name: str
    meaning: str
    call: Optional[str]

    def __init__(self, code: int, call: Optional[str] = None, detail: Optional[str] = None):
        code = int(code)
        name = codes.result_name(code)
        if name is None:
            name = f"device status 0x{code:04X}" if code < codes.DEVICE_STATUS_LIMIT else f"result 0x{code:04X}"
        self.code = code
        self.name = name
        self.meaning = codes.result_meaning(code) or ""
        self.call = call
        self.detail = detail
        super().__init__(code, call)

    def __str__(self) -> str:
        text = self.name if self.name.startswith(("device", "result")) else f"{self.name} (0x{self.code:04X})"
        if self.meaning:
            text += f": {self.meaning}"
        if self.detail:
            text += f" ({self.detail})"
        return f"{self.call}: {text}" if self.call else text

    def __reduce__(self):
        return (type(self), (self.code, self.call, self.detail))


class Timeout(Error, TimeoutError):
    """QL_SN_ERROR_TIMEOUT: a wait or a reply ran out of time."""


class Cancelled(Error):
    """QL_SN_ERROR_CANCELED: the wait was cancelled (Device.cancel) or the device closed."""


class NotOpen(Error):
    """QL_SN_ERROR_NOT_OPEN (or QL_SN_ERROR_INVALID_HANDLE): the device is not open."""


class CommunicationError(Error, ConnectionError):
    """QL_SN_ERROR_COMMUNICATION: sending failed or the connection was lost."""


class DeviceError(Error):
    """A status the device answered with that is not one of the library's own codes."""


class ReadOnlyError(Error):
    """A property that the property table marks read-only was written (the
    write was refused with QL_SN_ERROR_INVALID_VALUE, its ``code``).
    ``property`` is the table's name of it ("QL_SN_PROP_CHANNEL_COUNT")."""

    def __init__(self, code: int, call: Optional[str] = None, detail: Optional[str] = None,
                 property: Optional[str] = None):
        super().__init__(code, call, detail)
        self.property = property

    def __str__(self) -> str:
        return f"{self.property or 'the property'} is read-only and cannot be set; {super().__str__()}"

    def __reduce__(self):
        return (type(self), (self.code, self.call, self.detail, self.property))


_BY_CODE = {
    codes.ResultCode.TIMEOUT: Timeout,
    codes.ResultCode.CANCELED: Cancelled,
    codes.ResultCode.NOT_OPEN: NotOpen,
    codes.ResultCode.INVALID_HANDLE: NotOpen,
    codes.ResultCode.COMMUNICATION: CommunicationError,
}


def error_for(code: int, call: Optional[str] = None, detail: Optional[str] = None) -> Error:
    """The exception for a non-zero result code."""
    cls = _BY_CODE.get(code)
    if cls is None:
        cls = Error if codes.is_library_code(code) or code >= codes.DEVICE_STATUS_LIMIT else DeviceError
    return cls(code, call, detail)


def check(code: int, call: str) -> None:
    """Raises the matching Error for a non-zero result code."""
    if code:
        raise error_for(code, call)


class ReleasedBlockError(RuntimeError):
    """A stream block's data was used after the block had been released."""


class BuffersInUseError(RuntimeError):
    """Arrays viewing an earlier stream's frame buffers are still referenced."""
