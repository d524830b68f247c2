"""Streaming: blocks of frames as numpy arrays that view the library's frame
buffers in place.

A Stream hands out one Block per frame buffer the library fills. The block's
arrays read the acquired buffer itself; taking the next block (or closing the
block) gives the buffer back to the library, after which the block refuses to
hand out its data. An array taken from a block before that and still
referenced afterwards keeps its buffer acquired, so it never shows other or
freed memory; the library then has one buffer fewer to fill until the array
is gone. ``Block.copy()`` makes data outlive its block.
"""

from __future__ import annotations

import gc
import signal
import threading
import time
import warnings
import weakref
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ._core import WAIT_SLICE_MS, Core
from ._native import ffi, lib
from .codes import BufferFlag, EventType, Property, ResultCode
from .device import DataSource, Device, Event, numpy_type
from .errors import (BuffersInUseError, Cancelled, Error, NotOpen, ReleasedBlockError, Timeout, error_for)

_BUFFER_READY = int(EventType.BUFFER_READY)
_STREAMING_STOPPED = int(EventType.STREAMING_STOPPED)
# The device's own event type 1 ends a stream too.
_DEVICE_STREAM_END = 1
_INTERLEAVED = int(BufferFlag.INTERLEAVED)
_DATA_LOST = int(BufferFlag.DATA_LOST)
_PACKED_INVALID = int(BufferFlag.PACKED_INVALID)
# Error events and device events a stream keeps (all are counted), so that a
# device sending them without end cannot fill the memory.
_KEPT = 1000
# Errors after which the connection is gone: the stream cannot go on.
_FATAL = (int(ResultCode.COMMUNICATION), int(ResultCode.NOT_OPEN))


class StreamWarning(RuntimeWarning):
    """Frames of a stream went missing (an error event while streaming)."""


class Block:
    """The frames of one frame buffer.

    ``data`` is a read-only structured numpy array viewing the buffer in
    place, one field per streamed data source named "CH:SRC" (interleaved
    layout); ``arrays`` maps each "CH:SRC" to its own array (any layout);
    ``block["0:1"]`` is ``block.arrays["0:1"]``. ``len(block)`` is the number
    of frames. The block is released when the stream's next block is taken,
    when ``release()`` is called or its ``with`` ends, and when the stream
    ends; after that ``data`` and ``arrays`` raise ReleasedBlockError.
    """

    __slots__ = ("_run", "_buffer", "_generation", "buffer_id", "frames", "flags", "index", "start",
                 "_data", "_arrays", "_roots", "_released", "__weakref__")

    def __init__(self, run: "_Run", buffer: Any, frames: int, flags: int, index: int, start: int):
        self._run = run
        self._buffer = buffer
        self._generation = run.generation
        self.buffer_id = int(buffer.bufferId)
        #: Frames in this block (a stream's last block may be cut to its frame limit).
        self.frames = frames
        #: Buffer flags (BufferFlag).
        self.flags = flags
        #: Position of the block in its stream (0, 1, ...).
        self.index = index
        #: Index of the block's first frame in the stream.
        self.start = start
        self._data: Optional[np.ndarray] = None
        self._arrays: Optional[Dict[str, np.ndarray]] = None
        self._roots: List[np.ndarray] = []
        self._released = False

    def __len__(self) -> int:
        return self.frames

    def __repr__(self) -> str:
        state = "released" if self._released else "acquired"
        return (f"<quelvorsn.Block {self.index}: {self.frames} frames from frame {self.start}, "
                f"flags {self.flags:#x}, {state}>")

    @property
    def lost(self) -> bool:
        """Frames were dropped before this block for want of a free buffer."""
        return bool(self.flags & _DATA_LOST)

    @property
    def packed_invalid(self) -> bool:
        """Values of 16-bit packed sources may be wrong after a loss."""
        return bool(self.flags & _PACKED_INVALID)

    @property
    def interleaved(self) -> bool:
        return bool(self.flags & _INTERLEAVED)

    @property
    def released(self) -> bool:
        return self._released

    def _refuse(self) -> None:
        raise ReleasedBlockError(f"block {self.index} of the stream has been released: its frame buffer belongs "
                                 "to the library again (keep block.copy() to use data later)")

    def _view(self, pointer: Any, nbytes: int, dtype: np.dtype) -> np.ndarray:
        array = np.frombuffer(ffi.buffer(pointer, nbytes), dtype=dtype)
        array.flags.writeable = False
        self._roots.append(array)
        return array

    @property
    def data(self) -> np.ndarray:
        """The frames as one structured array viewing the buffer (interleaved layout only)."""
        with self._run.core.lock:
            if self._released:
                self._refuse()
            if self._data is None:
                if not self.interleaved:
                    raise ValueError("this stream holds one block per element: use block.arrays or block.copy()")
                self._data = self._view(self._buffer.data[0], self.frames * self._run.frame_size, self._run.dtype)
            return self._data

    @property
    def arrays(self) -> Dict[str, np.ndarray]:
        """One array per streamed data source, keyed "CH:SRC", viewing the buffer."""
        with self._run.core.lock:
            if self._released:
                self._refuse()
            if self._arrays is None:
                run = self._run
                if self.interleaved:
                    data = self.data
                    self._arrays = {name: data[name] for name in run.names}
                else:
                    self._arrays = {name: self._view(self._buffer.data[i], self.frames * size, dtype)
                                    for i, (name, size, dtype) in enumerate(run.element_types)}
            return self._arrays

    def __getitem__(self, name: str) -> np.ndarray:
        return self.arrays[name]

    def copy(self) -> np.ndarray:
        """The frames as a structured array of their own, in either layout."""
        run = self._run
        with run.core.lock:
            if self._released:
                self._refuse()
            out = np.empty(self.frames, dtype=run.dtype)
            if self.interleaved:
                ffi.memmove(ffi.from_buffer(out.view(np.uint8)), self._buffer.data[0], self.frames * run.frame_size)
            else:
                for i, (name, size, dtype) in enumerate(run.element_types):
                    out[name] = np.frombuffer(ffi.buffer(self._buffer.data[i], self.frames * size), dtype=dtype)
            return out

    def release(self) -> None:
        """Gives the frame buffer back to the library (taking the next block does so too)."""
        core = self._run.core
        with core.lock:
            if self._released:
                return
            self._released = True
            roots, self._roots = self._roots, []
            self._data = None
            self._arrays = None
        refs = [weakref.ref(r) for r in roots]
        del roots
        # Arrays still referenced elsewhere keep the buffer until they are gone.
        for ref in refs:
            array = ref()
            if array is not None:
                core.hold_buffer(self._generation, self.buffer_id)
                weakref.finalize(array, core.drop_buffer, self._generation, self.buffer_id)
            del array
        core.drop_buffer(self._generation, self.buffer_id)

    close = release

    def __enter__(self) -> "Block":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()


class _Run:
    """Configuration, layout and tallies of one stream, shared by the Stream,
    its iteration and its blocks (kept apart from the Stream so that dropping
    the Stream ends the stream at once)."""

    def __init__(self, device: Device, frames: Optional[int], seconds: Optional[float],
                 frames_per_buffer: Optional[int], mode: int, buffers: int, interleaved: bool, timeout: float):
        self.device = device
        self.core: Core = device._core
        self.what = f"stream of {device.locator}"
        self.frame_limit = frames
        self.seconds = seconds
        self.frames_per_buffer = frames_per_buffer
        self.mode = mode
        self.buffers = buffers
        self.interleaved = interleaved
        self.timeout = timeout
        self.generation = -1
        self.sources: Tuple[DataSource, ...] = ()
        self.names: Tuple[str, ...] = ()
        self.element_types: Tuple[Tuple[str, int, np.dtype], ...] = ()
        self.dtype = np.dtype([])
        self.frame_size = 0
        self.stall = timeout
        self.frame_rate: Optional[float] = None
        self.running = False  # switched on, end not yet seen
        self.finished = False
        self.close_requested = False
        self.interrupted = False
        self.frames_delivered = 0
        self.frames_discarded = 0
        self.blocks_delivered = 0
        self.lost_blocks = 0
        self.errors: List[Error] = []
        self.error_counts: Dict[str, int] = {}
        self.late_errors: List[Error] = []
        self.events: List[Event] = []
        self.event_count = 0
        self.end_status: Optional[int] = None
        self.end_missing = False
        self.stop_reason: Optional[str] = None
        self.stop_error: Optional[Error] = None
        self.started_at = 0.0
        self.last_data = 0.0
        self.cancel_generation = 0
        self._stop_lock = threading.Lock()
        self._stopper: Optional[threading.Thread] = None
        self._stop_rc: Optional[int] = None
        self._sigint: Optional[Tuple[Any, Any]] = None

    # ---- Layout and start ----

    def read_layout(self) -> None:
        """The frame layout: the selected sources in frame order and their
        delivery types (answered by the library itself, without requests)."""
        device = self.device
        pairs = device.selection
        names, types, formats, offsets = [], [], [], []
        offset = 0
        for ch, src in pairs:
            code = device._i32(Property.OUTPUT_DATA_TYPE, ch, src)
            dtype = numpy_type(code)
            name = f"{ch}:{src}"
            names.append(name)
            types.append((name, dtype.itemsize, dtype))
            formats.append(dtype)
            offsets.append(offset)
            offset += dtype.itemsize
        self.sources = tuple(device.source(ch, src) for ch, src in pairs)
        self.names = tuple(names)
        self.element_types = tuple(types)
        self.frame_size = offset
        self.dtype = np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": offset})

    def start(self, stream: "Stream") -> None:
        core, device = self.core, self.device
        previous = core.current_stream()
        if previous is not None and previous is not stream:
            if previous._run.interrupted or previous._run.finished:
                previous.close()
            else:
                raise error_for(ResultCode.STREAMING_ACTIVE, "Device.stream",
                                "another stream of this device is still open: close it first")
        if core.buffers_in_use():
            gc.collect()
            if core.buffers_in_use():
                raise BuffersInUseError(
                    f"{core.buffers_in_use()} frame buffer(s) of the previous stream are still viewed by arrays "
                    "taken from its blocks; delete them (keep block.copy() instead) before streaming again")
        if not device.selection:
            device.select_all()
        device.channels  # described now: asking the device while it streams could stall the stream
        device.set(Property.BUFFER_COUNT, self.buffers)
        device.set(Property.INTERLEAVED, 1 if self.interleaved else 0)
        device.set(Property.FRAMES_PER_BUFFER, self.frames_per_buffer or 0)
        # A slow device fills a buffer seldom: wait for data at least four buffer periods.
        try:
            per_buffer = self.frames_per_buffer or device._i32(Property.FRAMES_PER_PACKET)
            rate = float(device.get(Property.FRAME_RATE))
            if rate > 0:
                self.frame_rate = rate
                self.stall = max(self.timeout, 4.0 * per_buffer / rate)
        except Error:
            pass
        with core.lock:
            core.stream_generation += 1
            self.generation = core.stream_generation
            core.stream = weakref.ref(stream)
            self.cancel_generation = core.cancel_generation
        requested = True
        try:
            rc = device._invoke(lib.QL_SN_SetStreamingMode, self.mode)
            if rc:
                requested = False
                raise error_for(rc, f"QL_SN_SetStreamingMode({self.mode})")
            self.running = True
            self.started_at = self.last_data = time.monotonic()
            self._install_sigint()
            # Read once streaming is on: from then on the library refuses every
            # change of the selection and the delivery types until the stream ends.
            self.read_layout()
        except BaseException:
            with core.lock:
                if core.current_stream() is stream:
                    core.stream = None
            if requested:
                # Interrupted once the device may be streaming: switch it off again.
                self.running = True
                try:
                    for _ in _stop_and_drain(self, keep=False):
                        pass
                except Exception:
                    pass
            raise

    # ---- Ctrl-C ----

    def _install_sigint(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        previous = signal.getsignal(signal.SIGINT)
        if previous is not signal.default_int_handler and not getattr(previous, "_quelvorsn", False):
            return  # the program handles Ctrl-C itself
        ref = weakref.ref(self)

        def on_sigint(signum: int, frame: Any) -> None:
            # Switch streaming off at once, whatever the program is doing,
            # then interrupt it as usual.
            run = ref()
            if run is not None and run.running:
                run.interrupted = True
                run.request_stop(drain=True)
            if signal.getsignal(signal.SIGINT) is on_sigint:
                signal.signal(signal.SIGINT, previous)
            previous(signum, frame)

        on_sigint._quelvorsn = True  # type: ignore[attr-defined]
        signal.signal(signal.SIGINT, on_sigint)
        self._sigint = (on_sigint, previous)

    def _restore_sigint(self) -> None:
        if self._sigint is None or threading.current_thread() is not threading.main_thread():
            return
        handler, previous = self._sigint
        self._sigint = None
        if signal.getsignal(signal.SIGINT) is handler:
            signal.signal(signal.SIGINT, previous)

    # ---- Stopping ----

    def request_stop(self, drain: bool = False) -> None:
        """Switches streaming off on a thread of its own: the device goes on
        sending until it has stopped, and buffers must keep coming back
        meanwhile so that none runs short. The iteration gives them back as
        it drains the stream; with ``drain`` (after Ctrl-C, when the program
        may not iterate again) the thread does so itself."""
        with self._stop_lock:
            if self._stopper is None:
                self._stopper = threading.Thread(target=self._send_stop, args=(drain,), name="quelvorsn stream stop",
                                                 daemon=True)
                self._stopper.start()

    def _send_stop(self, drain: bool) -> None:
        try:
            handle = self.core.enter()
        except NotOpen:
            return  # closing the device switches streaming off
        try:
            self._stop_rc = lib.QL_SN_SetStreamingMode(handle, 0)
        finally:
            self.core.leave()
        if drain and not self._stop_rc:
            event = ffi.new("QL_SN_Event *")
            out = ffi.new("QL_SN_DataBuffer **")
            deadline = time.monotonic() + self.timeout
            while self.running and time.monotonic() < deadline:
                if self._drain_once(event, out) == "gone":
                    break

    def _drain_once(self, event: Any, out: Any) -> str:
        """One slice of waiting while a stop is under way; buffers are given
        back at once. Returns "gone" when the device is closed or lost."""
        try:
            handle = self.core.enter()
        except NotOpen:
            return "gone"
        try:
            rc = lib.QL_SN_WaitForEvent(handle, event, WAIT_SLICE_MS)
            if rc == 0 and event.type == _BUFFER_READY:
                self.discard(handle, int(event.parameter), out)
        finally:
            self.core.leave()
        if rc == ResultCode.OK:
            if event.type in (_STREAMING_STOPPED, _DEVICE_STREAM_END):
                self.note_stream_end(event)
            elif event.type != _BUFFER_READY:
                self.note_event(event)
        elif rc in _FATAL or (rc == ResultCode.CANCELED and not self.core.is_open):
            return "gone"
        elif rc not in (ResultCode.TIMEOUT, ResultCode.CANCELED):
            if len(self.late_errors) < _KEPT:
                self.late_errors.append(error_for(rc, self.what))
        return "ok"

    def _stop_finished(self) -> bool:
        return self._stopper is not None and not self._stopper.is_alive()

    def _join_stop(self) -> None:
        if self._stopper is not None:
            self._stopper.join()
            if self._stop_rc and self.stop_error is None:
                self.stop_error = error_for(self._stop_rc, "QL_SN_SetStreamingMode(0)")

    def finish(self) -> None:
        if self.finished:
            return
        self.finished = True
        self._restore_sigint()
        with self.core.lock:
            stream = self.core.current_stream()
            if stream is not None and stream._run is self:
                self.core.stream = None

    # ---- Buffers ----

    def take(self, handle: int, buffer_id: int, out: Any, limit: bool) -> Optional[Block]:
        """Acquires a ready buffer as the stream's next block (None if the
        library refuses it); ``limit`` cuts it to the frame limit. The caller
        is registered with the core."""
        rc = lib.QL_SN_AcquireBuffer(handle, buffer_id, out)
        if rc:
            self.note_error(error_for(rc, f"QL_SN_AcquireBuffer({buffer_id})"))
            return None
        buffer = out[0]
        self.core.hold_buffer(self.generation, int(buffer.bufferId))
        # Until the block exists nobody else can give the buffer back: an
        # exception here, Ctrl-C included, must not leave it counted as held.
        try:
            frames, flags = int(buffer.numFrames), int(buffer.flags)
            interleaved = bool(flags & _INTERLEAVED)
            elements = len(self.names)
            if (int(buffer.numElements) != elements or buffer.data == ffi.NULL or interleaved != self.interleaved
                    or any(buffer.data[i] == ffi.NULL for i in range(1 if interleaved else elements))):
                raise error_for(ResultCode.PROTOCOL, self.what,
                                f"buffer {buffer_id} does not match the frame layout of {elements} elements")
            if limit and self.frame_limit is not None:
                frames = min(frames, self.frame_limit - self.frames_delivered)
            block = Block(self, buffer, frames, flags, self.blocks_delivered, self.frames_delivered)
        except BaseException:
            self.core.drop_buffer(self.generation, int(buffer.bufferId))
            raise
        self.blocks_delivered += 1
        self.frames_delivered += frames
        if flags & _DATA_LOST:
            self.lost_blocks += 1
        self.last_data = time.monotonic()
        return block

    def discard(self, handle: int, buffer_id: int, out: Any) -> None:
        """Takes a ready buffer and gives it straight back (frames past the end)."""
        if lib.QL_SN_AcquireBuffer(handle, buffer_id, out) == 0:
            self.frames_discarded += int(out[0].numFrames)
            lib.QL_SN_ReleaseBuffer(handle, buffer_id)

    def stop_wanted(self) -> Optional[str]:
        if self.close_requested:
            return "closed"
        if self.interrupted:
            return "interrupted"
        if self.frame_limit is not None and self.frames_delivered >= self.frame_limit:
            return "frames"
        if self.seconds is not None and time.monotonic() - self.started_at >= self.seconds:
            return "time"
        return None

    def note_error(self, error: Error) -> None:
        """An error event while frames are delivered: counted, kept (the first
        ones), and told once per code."""
        if error.name not in self.error_counts:
            warnings.warn(str(error), StreamWarning, stacklevel=4)
        self.error_counts[error.name] = self.error_counts.get(error.name, 0) + 1
        if len(self.errors) < _KEPT:
            self.errors.append(error)

    def note_event(self, event: Any) -> None:
        """A device event seen while streaming: kept (the first ones) and counted."""
        self.event_count += 1
        if len(self.events) < _KEPT:
            self.events.append(Event(int(event.type), int(event.parameter)))

    def note_stream_end(self, event: Any) -> None:
        if event.type == _STREAMING_STOPPED:
            self.end_status = int(event.parameter)
        else:
            self.note_event(event)
        self.running = False


def _iterate(run: _Run) -> Iterator[Block]:
    """The blocks of a started stream; also stops and drains it, however it ends."""
    core = run.core
    event = ffi.new("QL_SN_Event *")
    out = ffi.new("QL_SN_DataBuffer **")
    current: Optional[Block] = None
    try:
        while True:
            reason = run.stop_wanted()
            if reason is not None:
                run.stop_reason = reason
                break
            handle = core.enter()
            try:
                if current is not None:
                    current.release()
                    current = None
                rc = lib.QL_SN_WaitForEvent(handle, event, WAIT_SLICE_MS)
                if rc == 0 and event.type == _BUFFER_READY:
                    # Straight into `current`, so that however the iteration
                    # ends from here on, the cleanup below gives it back.
                    current = run.take(handle, int(event.parameter), out, True)
            finally:
                core.leave()
            if current is not None:
                yield current
                # The wait for data counts from here: time the program spent
                # on the block is no silence of the device.
                run.last_data = time.monotonic()
                continue
            if rc == ResultCode.OK:
                if event.type in (_STREAMING_STOPPED, _DEVICE_STREAM_END):
                    run.note_stream_end(event)
                    run.stop_reason = "device"
                    break
                if event.type != _BUFFER_READY:
                    run.note_event(event)
                continue
            if rc == ResultCode.TIMEOUT:
                if time.monotonic() - run.last_data > run.stall:
                    raise Timeout(rc, run.what, f"no data for {run.stall:.1f} s")
                continue
            if rc == ResultCode.CANCELED:
                if run.close_requested:
                    continue
                if not core.is_open:
                    raise NotOpen(ResultCode.NOT_OPEN, run.what, "the device was closed")
                if core.cancel_generation != run.cancel_generation:
                    raise Cancelled(rc, run.what)
                continue
            error = error_for(rc, run.what)
            if rc in _FATAL:
                raise error
            run.note_error(error)
        if current is not None:
            current.release()
            current = None
        if run.running:
            if run.stop_reason == "time":
                yield from _stop_and_drain(run, keep=True)
            else:
                for _ in _stop_and_drain(run, keep=False):
                    pass
        if run.stop_error is not None:
            raise run.stop_error
    except KeyboardInterrupt:
        run.interrupted = True
        raise
    finally:
        if run.stop_reason is None:
            run.stop_reason = ("interrupted" if run.interrupted else
                               "closed" if run.close_requested or not core.is_open else "error")
        try:
            if current is not None:
                current.release()
            if run.running:
                for _ in _stop_and_drain(run, keep=False):
                    pass
        finally:
            run.finish()


def _stop_and_drain(run: _Run, keep: bool) -> Iterator[Block]:
    """Switches streaming off and takes what the device still sends until it
    reports the end of the stream (``keep``: as blocks, else given back at
    once), for at most ``timeout`` seconds after the device accepted the stop."""
    core = run.core
    run.request_stop()
    event = ffi.new("QL_SN_Event *")
    out = ffi.new("QL_SN_DataBuffer **")
    deadline: Optional[float] = None
    current: Optional[Block] = None
    completed = False
    try:
        while run.running:
            if current is not None:
                current.release()
                current = None
            if deadline is None and run._stop_finished():
                if run._stop_rc:
                    break  # the device refused the stop; nothing more will come of waiting
                deadline = time.monotonic() + run.timeout
            if deadline is not None and time.monotonic() >= deadline:
                run.end_missing = True
                break
            if not keep:
                if run._drain_once(event, out) == "gone":
                    break
                continue
            try:
                handle = core.enter()
            except NotOpen:
                break
            try:
                rc = lib.QL_SN_WaitForEvent(handle, event, WAIT_SLICE_MS)
                if rc == 0 and event.type == _BUFFER_READY:
                    current = run.take(handle, int(event.parameter), out, False)
            finally:
                core.leave()
            if current is not None:
                yield current
                continue
            if rc == ResultCode.OK:
                if event.type in (_STREAMING_STOPPED, _DEVICE_STREAM_END):
                    run.note_stream_end(event)
                elif event.type != _BUFFER_READY:
                    run.note_event(event)
            elif rc in _FATAL or (rc == ResultCode.CANCELED and not core.is_open):
                break
            elif rc not in (ResultCode.TIMEOUT, ResultCode.CANCELED):
                run.note_error(error_for(rc, run.what))
        completed = True
    finally:
        if current is not None:
            current.release()
        run._join_stop()
        # Done, whether or not the end came in time; an interrupted drain is
        # left to the next one.
        if completed:
            run.running = False


class Stream:
    """An iterator of Blocks over one stream of a device, and a context manager.

    Streaming starts on ``with`` or at the first block and stops when the
    iteration ends, the stream is closed (also by leaving the ``with``, or by
    closing the device), or the program is interrupted with Ctrl-C: streaming
    is then switched off before KeyboardInterrupt reaches the program.

    After the stream: ``frames_delivered``, ``blocks_delivered``,
    ``lost_blocks`` (blocks flagged DATA_LOST), ``errors`` (error events while
    streaming, such as QL_SN_ERROR_BUFFER_OVERFLOW), ``events`` (device
    events), ``end_status`` (the status of the device's stream end) and
    ``stop_reason`` ("frames", "time", "device", "closed", "interrupted" or
    "error").
    """

    def __init__(self, device: Device, *, frames: Optional[int] = None, seconds: Optional[float] = None,
                 frames_per_buffer: Optional[int] = None, mode: int = 1, buffers: int = 16,
                 interleaved: bool = True, timeout: float = 5.0):
        if frames is not None and (not isinstance(frames, (int, np.integer)) or frames < 1):
            raise ValueError(f"frames must be a positive int, not {frames!r}")
        if seconds is not None and not seconds > 0:
            raise ValueError(f"seconds must be positive, not {seconds!r}")
        if mode not in (1, 2, 3):
            raise ValueError(f"streaming mode {mode!r} is not 1, 2 or 3")
        if not timeout > 0:
            raise ValueError(f"timeout must be positive, not {timeout!r}")
        self._run = _Run(device, None if frames is None else int(frames), seconds, frames_per_buffer, mode,
                         int(buffers), bool(interleaved), float(timeout))
        self._iterator: Optional[Iterator[Block]] = None
        self._state = "new"
        self._lock = threading.Lock()

    # The layout, known once the stream has started.
    dtype = property(lambda self: self._run.dtype, doc="numpy structured type of one frame")
    names = property(lambda self: self._run.names, doc='field names, "CH:SRC", in frame order')
    sources = property(lambda self: self._run.sources, doc="the streamed DataSources in frame order")
    frame_rate = property(lambda self: self._run.frame_rate, doc="the device's frame rate (frames/s), if known")
    frames_delivered = property(lambda self: self._run.frames_delivered)
    blocks_delivered = property(lambda self: self._run.blocks_delivered)
    lost_blocks = property(lambda self: self._run.lost_blocks)
    errors = property(lambda self: list(self._run.errors), doc="error events while streaming (the first 1000)")
    error_counts = property(lambda self: dict(self._run.error_counts), doc="error events by result code name")
    events = property(lambda self: list(self._run.events), doc="device events while streaming (the first 1000)")
    event_count = property(lambda self: self._run.event_count, doc="device events while streaming")
    end_status = property(lambda self: self._run.end_status)
    stop_reason = property(lambda self: self._run.stop_reason)
    running = property(lambda self: self._run.running, doc="streaming is on and its end not yet seen")

    def _start_locked(self) -> None:
        if self._state == "new":
            self._state = "starting"
            try:
                self._run.start(self)
            except BaseException:
                self._state = "done"
                self._run.finish()
                raise
            self._iterator = _iterate(self._run)
            self._state = "running"

    def start(self) -> "Stream":
        """Switches streaming on (done by ``with`` or the first block anyway)."""
        with self._lock:
            if self._state == "done":
                raise RuntimeError("this stream has ended; start a new one with Device.stream()")
            self._start_locked()
        return self

    def __enter__(self) -> "Stream":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __iter__(self) -> "Stream":
        return self

    def __next__(self) -> Block:
        with self._lock:
            self._start_locked()
            if self._iterator is None:
                raise StopIteration
            try:
                return next(self._iterator)
            except BaseException:
                self._iterator = None
                self._state = "done"
                raise

    def close(self) -> None:
        """Stops streaming, gives every buffer back and ends the iteration."""
        run = self._run
        run.close_requested = True
        if not self._lock.acquire(blocking=False):
            # Another thread waits inside next(): wake it; it sees the request and ends.
            try:
                handle = run.core.enter(closing_ok=True)
            except NotOpen:
                pass
            else:
                try:
                    lib.QL_SN_Cancel(handle)
                finally:
                    run.core.leave()
            self._lock.acquire()
        try:
            iterator, self._iterator = self._iterator, None
            self._state = "done"
            try:
                if iterator is not None:
                    iterator.close()  # type: ignore[attr-defined]
                # A stream started but never iterated has not stopped yet.
                if run.running:
                    for _ in _stop_and_drain(run, keep=False):
                        pass
            finally:
                run.finish()
        finally:
            self._lock.release()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return (f"<quelvorsn.Stream {self._run.device.locator!r} {self._state}: "
                f"{self._run.frames_delivered} frames in {self._run.blocks_delivered} blocks>")


def read_frames(device: Device, n: int, *, frames_per_buffer: Optional[int], buffers: int,
                timeout: float) -> np.ndarray:
    if not isinstance(n, (int, np.integer)) or n < 0:
        raise ValueError(f"the number of frames must be an int of 0 or more, not {n!r}")
    n = int(n)
    if n == 0:
        run = _Run(device, None, None, None, 1, buffers, True, timeout)
        if not device.selection:
            device.select_all()
        run.read_layout()
        return np.empty(0, dtype=run.dtype)
    with device.stream(frames=n, frames_per_buffer=frames_per_buffer, buffers=buffers, timeout=timeout) as stream:
        run = stream._run
        out = np.empty(n, dtype=run.dtype)
        destination = ffi.from_buffer(out.view(np.uint8))
        size = run.frame_size
        position = 0
        for block in stream:
            count = block.frames
            ffi.memmove(destination + position * size, block._buffer.data[0], count * size)
            position += count
    if run.lost_blocks:
        raise error_for(ResultCode.BUFFER_OVERFLOW, f"read_frames({n})",
                        f"frames were lost ({run.lost_blocks} blocks flagged DATA_LOST)")
    if run.errors:
        # Packets the library had to drop (out of order, too short) are frames missing too.
        first = run.errors[0]
        raise error_for(first.code, f"read_frames({n})", f"{len(run.errors)} error events while streaming")
    return out if position == n else out[:position]
