"""The state one open device shares between its Device, its stream and the
arrays that view its frame buffers.

Two rules keep every call safe:

- A handle number is used only while the core is registered as in use
  (``enter``/``leave``). Closing marks the core closed for new calls, cancels
  the waits in progress and calls ``QL_SN_Close`` only once no call is in
  progress, so a call never reaches a handle number that the library may
  already have given to another device.
- A frame buffer stays acquired for as long as anything views it: the block
  being read, and every numpy array made from a block that is still
  referenced after the block was released. ``QL_SN_Close`` (which frees the
  buffers) waits until the last of them is gone.
"""

from __future__ import annotations

import threading
import weakref
from typing import Optional

from . import codes
from ._native import ffi, lib
from .errors import NotOpen

_OPEN, _CLOSING, _CLOSED = "open", "closing", "closed"

#: Longest single wait inside the library. Waits are made of slices this long
#: so that Ctrl-C and Device.cancel() end them promptly.
WAIT_SLICE_MS = 50

# No pool has a buffer of this id: asking for its record answers "not open"
# for a device whose connection is gone, and "no such buffer" otherwise,
# without a request and without changing anything.
_NO_BUFFER = 0xFFFFFFFF


class Core:
    def __init__(self, handle: int, locator: str):
        self.handle = handle
        self.locator = locator
        # Guards every member below. Reentrant, because the finalizers of
        # buffer views can run on any thread at any moment, also while that
        # thread holds the lock.
        self.lock = threading.RLock()
        self.idle = threading.Condition(self.lock)
        self.state = _OPEN
        self.active = 0
        # (stream generation, buffer id) -> how many holders keep it acquired
        self.acquired: dict[tuple[int, int], int] = {}
        self.cancel_generation = 0
        self.stream_generation = 0
        self.stream: Optional[weakref.ref] = None  # the Stream running on this device, if any
        # A stream whose end was not seen (its cleanup abandoned after Ctrl-C):
        # the next stream takes what is left of it before it starts.
        self.unfinished: Optional[object] = None
        self.link_lost = False  # the library found the connection gone (never set back)

    @property
    def is_open(self) -> bool:
        """Open for calls: not closed by the program (the connection may be gone)."""
        return self.state == _OPEN

    def link_open(self) -> bool:
        """Open for calls and the connection not lost, as the library sees it now."""
        if self.link_lost or not self.is_open:
            return False
        try:
            handle = self.enter()
        except NotOpen:
            return False
        try:
            outputs = [ffi.new("uint32_t *") for _ in range(4)]
            rc = lib.QL_SN_GetBufferInfo(handle, _NO_BUFFER, *outputs)
        finally:
            self.leave()
        if rc == codes.ResultCode.NOT_OPEN:
            self.link_lost = True
        return not self.link_lost

    def enter(self, closing_ok: bool = False) -> int:
        """Registers a call in progress and returns the handle to use."""
        with self.lock:
            if self.state != _OPEN and not (closing_ok and self.state == _CLOSING):
                raise NotOpen(codes.ResultCode.NOT_OPEN, self.locator)
            self.active += 1
            return self.handle

    def leave(self) -> None:
        with self.lock:
            self.active -= 1
            finish = self._finish_close_locked()
        if finish:
            lib.QL_SN_Close(self.handle)

    def _finish_close_locked(self) -> bool:
        if self.state != _CLOSING:
            return False
        if self.active == 0:
            self.idle.notify_all()
        if self.active == 0 and not self.acquired:
            self.state = _CLOSED
            return True
        return False

    def cancel(self) -> None:
        """Ends the waits in progress on the device with Cancelled."""
        with self.lock:
            self.cancel_generation += 1
        handle = self.enter()
        try:
            lib.QL_SN_Cancel(handle)
        finally:
            self.leave()

    def close(self, wait: bool = True) -> None:
        """Closes the device for new calls and closes the handle once nothing uses it.

        With ``wait``, returns once the calls in progress have ended (they are
        cancelled, so this is quick); buffers still viewed by arrays keep the
        library's handle open until the arrays are gone.
        """
        with self.lock:
            if self.state != _OPEN:
                return
            self.state = _CLOSING
            self.cancel_generation += 1
            self.active += 1
        try:
            lib.QL_SN_Cancel(self.handle)
        finally:
            self.leave()
        if wait:
            with self.lock:
                while self.active > 0:
                    self.idle.wait(WAIT_SLICE_MS / 1000.0)

    # ---- Frame buffers held by blocks and views ---------------------------

    def hold_buffer(self, generation: int, buffer_id: int) -> None:
        """Counts one more holder of an acquired buffer."""
        with self.lock:
            key = (generation, buffer_id)
            self.acquired[key] = self.acquired.get(key, 0) + 1

    def drop_buffer(self, generation: int, buffer_id: int) -> None:
        """One holder is done with a buffer; the last one gives it back.

        Also the finalizer of a buffer view, so it may run on any thread.
        """
        with self.lock:
            key = (generation, buffer_id)
            left = self.acquired.get(key, 0) - 1
            if left > 0:
                self.acquired[key] = left
                return
            if key not in self.acquired:
                return
            # The handle is still open: it is closed only once nothing is
            # acquired, and this entry is removed only after the release.
            # The entry goes even when Ctrl-C lands right after the release,
            # or the buffer would count as held for ever.
            try:
                if self.state != _CLOSED and generation == self.stream_generation:
                    lib.QL_SN_ReleaseBuffer(self.handle, buffer_id)
            finally:
                del self.acquired[key]
            finish = self._finish_close_locked()
        if finish:
            lib.QL_SN_Close(self.handle)

    def buffers_in_use(self) -> int:
        with self.lock:
            return len(self.acquired)

    def current_stream(self) -> Optional[object]:
        with self.lock:
            return self.stream() if self.stream is not None else None
