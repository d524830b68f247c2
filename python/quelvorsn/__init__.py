"""quelvorsn: Quelvor measuring devices from Python.

    import quelvorsn
    with quelvorsn.open("sim://demo") as dev:
        frames = dev.read_frames(1000)          # structured array, fields "CH:SRC" titled by name

The package binds the C library libQuelvorSN.so (found by the system's loader,
or named by the environment variable QUELVORSN_LIBRARY) through cffi, and
reads every name it uses from the library's headers. See docs/python.md.
"""

from ._native import VERSION as __version__
from ._native import library_name
from .codes import (BufferFlag, DataType, DeviceStatus, EventType, Property, ResultCode, key, result_meaning,
                    result_name)
from .device import Channel, DataSource, Device, DeviceInfo, Event, list_devices, list_interfaces, open, version
from .errors import (BuffersInUseError, Cancelled, CommunicationError, DeviceError, Error, NotOpen, ReadOnlyError,
                     ReleasedBlockError, Timeout)
from .stream import Block, Element, Gap, Stream, StreamWarning

__all__ = [
    "__version__", "library_name", "version", "list_devices", "list_interfaces", "open",
    "Device", "DeviceInfo", "Channel", "DataSource", "Event", "Stream", "Block", "Element", "Gap", "StreamWarning",
    "Error", "Timeout", "Cancelled", "NotOpen", "CommunicationError", "DeviceError", "ReadOnlyError",
    "ReleasedBlockError", "BuffersInUseError",
    "ResultCode", "DeviceStatus", "Property", "DataType", "EventType", "BufferFlag",
    "key", "result_name", "result_meaning",
]
