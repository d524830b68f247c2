"""Streaming: blocks of frames as numpy arrays that view the library's frame
buffers in place.

A Stream hands out one Block per frame buffer the library fills. The block's
arrays read the acquired buffer itself; taking the next block (or closing the
block) gives the buffer back to the library, after which the block refuses to
hand out its data. Memory viewed from a block before that and still
referenced afterwards, through an array, its ``base`` or anything made from
either, keeps its buffer acquired, so it never shows other or freed memory;
the library then has one buffer fewer to fill until the last such object is
gone. ``Block.copy()`` makes data outlive its block.

Each block carries the host's UTC and monotonic time at which its buffer-ready
event was taken; where frames were lost before a block, the number lost is
estimated from those times and the device's frame rate.
"""

from __future__ import annotations

import collections
import datetime
import gc
import threading
import time
import warnings
import weakref
from typing import Any, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple

import numpy as np

from . import _interrupts
from ._core import WAIT_SLICE_MS, Core
from ._native import ffi, lib, tables
from .codes import BufferFlag, EventType, Property, ResultCode
from .device import DataSource, Device, Event, numpy_type
from .errors import (BuffersInUseError, Cancelled, Error, NotOpen, ReleasedBlockError, Timeout, error_for)

_BUFFER_READY = int(EventType.BUFFER_READY)
_STREAMING_STOPPED = int(EventType.STREAMING_STOPPED)
# The device's own event that ends a stream too (QL_SN_DEVICE_EVENT_STREAM_END).
_DEVICE_STREAM_END = tables.defines["QL_SN_DEVICE_EVENT_STREAM_END"]
_INTERLEAVED = int(BufferFlag.INTERLEAVED)
_DATA_LOST = int(BufferFlag.DATA_LOST)
_PACKED_INVALID = int(BufferFlag.PACKED_INVALID)
# Error events and device events a stream keeps (all are counted), so that a
# device sending them without end cannot fill the memory.
_KEPT = 1000
# Errors after which the connection is gone: the stream cannot go on.
_FATAL = (int(ResultCode.COMMUNICATION), int(ResultCode.NOT_OPEN))
# Events taken at most from a stream whose end was not seen, before the next one starts.
_SETTLE_EVENTS = 100_000
# Error events that mean stream data was dropped: the next block follows a gap.
_DROPPED = (int(ResultCode.STREAM_PACKET), int(ResultCode.STREAM_SEQUENCE), int(ResultCode.BUFFER_OVERFLOW))

_utc_now = time.time
_monotonic_now = time.monotonic


class StreamWarning(RuntimeWarning):
    """Frames of a stream went missing (an error event while streaming)."""


class Element(NamedTuple):
    """One field of a stream's frames.

    ``key`` is the field's name in the stream's arrays, "CH:SRC", the same
    for every device of a model; ``name`` the short name the field also
    answers to (numpy's title of the field): the source's name where no other
    source of the device has it ("pressure"), else "channel.source", else
    None. ``full_name`` is "channel.source" ("analog.pressure") where the
    device names both. ``source`` is the DataSource, ``dtype`` the type in
    which frames deliver its values.
    """

    key: str
    name: Optional[str]
    full_name: Optional[str]
    channel: int
    index: int
    dtype: np.dtype
    source: DataSource


class Gap:
    """Frames lost before a block of a stream.

    ``position`` is the index in the stream of the first frame after the gap
    (the block's ``start``), ``block`` the block's index, ``time`` its UTC
    time. ``estimated_frames`` is an estimate of the frames lost: the frames
    the device's frame rate gives for the host time between the blocks
    before the gap and the blocks after it, less the frames they hold. It is
    None when the device reports no frame rate or the stream's first block
    follows the gap. The blocks of the next second after the gap refine it
    (a device held up by the loss catches up with its frames in a burst,
    which the first block after the gap cannot tell from frames lost), so it
    may still shrink while the stream goes on.
    """

    __slots__ = ("position", "block", "time", "estimated_frames")

    def __init__(self, position: int, block: int, time: float, estimated_frames: Optional[int]):
        self.position = position
        self.block = block
        self.time = time
        self.estimated_frames = estimated_frames

    def __repr__(self) -> str:
        return (f"Gap(position={self.position}, block={self.block}, time={self.time!r}, "
                f"estimated_frames={self.estimated_frames})")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Gap) and all(getattr(self, a) == getattr(other, a) for a in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


class _Segment:
    """The blocks between two gaps, which share the frames lost before them."""

    __slots__ = ("lost", "before", "start", "until", "gap")

    def __init__(self, lost: float, before: float, start: Optional[float], until: float, gap: Optional[Gap]):
        self.lost = lost  # frames lost since the stream began, up to this segment (estimated)
        self.before = before  # the same up to the segment before
        self.start = start  # host monotonic time of the stream's frame 0 as the blocks before the gap imply
        self.until = until  # blocks up to this monotonic time refine the estimate
        self.gap = gap


class _Clock:
    """The device's frames against the host's monotonic clock, for the length
    of a gap.

    A block's time is when its buffer-ready event was taken: about when the
    buffer filled when the program was waiting for it, later when the
    program was behind. So every block bounds the frames the device can have
    produced by then, ``(time - start) * rate``, where ``start`` is the time
    of the stream's frame 0, the earliest that one of the last blocks before
    a gap implies (the program cannot have been behind for more blocks than
    there are buffers; looking no further back keeps a small difference
    between the device's clock and the host's from adding up). Frames lost
    are at most that bound less the frames delivered; the blocks of the next
    second after a gap tighten it.
    """

    #: Seconds after a gap's block during which later blocks refine its estimate.
    REFINE_S = 1.0

    def __init__(self, rate: Optional[float], window: int):
        self.rate = rate
        self.delivered = 0
        self.segment = _Segment(0.0, 0.0, None, 0.0, None)
        self.recent: Deque[Tuple[float, int, _Segment]] = collections.deque(maxlen=window)

    def add(self, frames: int, monotonic: float, lost: bool) -> Optional[_Segment]:
        """Counts a block; returns the new segment when the block follows a gap
        (its estimate in ``lost - before``, or no ``start`` when none can be made)."""
        self.delivered += frames
        rate = self.rate
        segment = self.segment
        opened = None
        if lost:
            start = None
            total = segment.lost
            if rate and self.recent:
                start = min(t - (d + s.lost) / rate for t, d, s in self.recent)
                total = max(segment.lost, (monotonic - start) * rate - self.delivered)
            opened = self.segment = segment = _Segment(total, segment.lost, start, monotonic + self.REFINE_S, None)
        elif segment.start is not None and monotonic <= segment.until:
            bound = (monotonic - segment.start) * rate - self.delivered  # type: ignore[operator]
            if bound < segment.lost:
                segment.lost = max(segment.before, bound)
                if segment.gap is not None:
                    segment.gap.estimated_frames = int(round(segment.lost - segment.before))
        if rate:
            self.recent.append((monotonic, self.delivered, segment))
        return opened


class Block:
    """The frames of one frame buffer.

    ``data`` is a read-only structured numpy array viewing the buffer in
    place, one field per streamed data source (interleaved layout), named
    "CH:SRC" and titled with the source's name where it has one, so that
    ``data["0:2"]`` and ``data["pressure"]`` are the same field; ``arrays``
    maps each "CH:SRC" to its own array (any layout); ``block["0:2"]``,
    ``block["pressure"]`` and ``block["analog.pressure"]`` are
    ``block.arrays["0:2"]``. ``len(block)`` is the number of frames;
    ``time`` and ``monotonic`` the host's UTC (seconds since the epoch) and
    monotonic clock (``time.monotonic()``) when its buffer-ready event was
    taken; ``gap`` a Gap where frames were lost before it. The block is
    released when the stream's next block is taken, when ``release()`` is
    called or its ``with`` ends, and when the stream ends; after that
    ``data`` and ``arrays`` raise ReleasedBlockError.
    """

    __slots__ = ("_run", "_buffer", "_generation", "buffer_id", "frames", "flags", "index", "start", "time",
                 "monotonic", "gap", "_data", "_arrays", "_released", "__weakref__")

    def __init__(self, run: "_Run", buffer: Any, frames: int, flags: int, index: int, start: int, utc: float,
                 monotonic: float, gap: Optional[Gap]):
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
        #: Host UTC time (seconds since the epoch) when the buffer-ready event was taken.
        self.time = utc
        #: Host monotonic time (time.monotonic()) of the same moment.
        self.monotonic = monotonic
        #: Frames lost before this block (a Gap), or None.
        self.gap = gap
        self._data: Optional[np.ndarray] = None
        self._arrays: Optional[Dict[str, np.ndarray]] = None
        self._released = False

    def __len__(self) -> int:
        return self.frames

    def __repr__(self) -> str:
        state = "released" if self._released else "acquired"
        return (f"<quelvorsn.Block {self.index}: {self.frames} frames from frame {self.start}, "
                f"flags {self.flags:#x}, {state}>")

    @property
    def utc(self) -> datetime.datetime:
        """``time`` as an aware datetime in UTC."""
        return datetime.datetime.fromtimestamp(self.time, datetime.timezone.utc)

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
        """A read-only array over buffer memory that keeps the buffer acquired
        for as long as anything reaches that memory: the array, arrays made
        from it, and its ``base`` (the buffer object exporting the memory)
        with whatever views that in turn, all hold the one pointer object
        whose finalizer gives the buffer back."""
        core, generation, buffer_id = self._run.core, self._generation, self.buffer_id
        core.hold_buffer(generation, buffer_id)
        try:
            pinned = ffi.gc(ffi.cast("uint8_t *", pointer), lambda _: core.drop_buffer(generation, buffer_id))
        except BaseException:
            core.drop_buffer(generation, buffer_id)
            raise
        array = np.frombuffer(ffi.buffer(pinned, nbytes), dtype=dtype)
        array.flags.writeable = False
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
        """The array of one element, by "CH:SRC", by its name or by "channel.source"."""
        arrays = self.arrays
        key = self._run.keys.get(name)
        if key is None:
            raise KeyError(f"{name!r} is not streamed here; the fields are "
                           f"{', '.join(e.key + (f' ({e.name})' if e.name else '') for e in self._run.elements)}")
        return arrays[key]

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
        """Gives the frame buffer back to the library (taking the next block
        does so too). Views taken from the block and still referenced keep
        the buffer until they are gone."""
        core = self._run.core
        with core.lock:
            if self._released:
                return
            self._released = True
            try:
                self._data = None
                self._arrays = None
            finally:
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
        self.elements: Tuple[Element, ...] = ()
        self.keys: Dict[str, str] = {}  # every name of a field -> its "CH:SRC"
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
        self.gaps: List[Gap] = []
        self.gap_count = 0
        self.dropped = False  # stream data was dropped since the last block
        self.clock = _Clock(None, buffers + 1)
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
        # Set once the device has answered the request that switches
        # streaming off (or the connection was found gone).
        self.switched_off = False
        # Ctrl-C (see _interrupts): the handler, the interrupts counted while
        # the stream runs, the depth of the main thread's cleanup, and whether
        # that cleanup is to be (or was) abandoned.
        self._sigint: Optional[Any] = None
        self.interrupts = 0
        self.cleaning = 0
        self.abandon = False
        self.abandoned = False

    # ---- Layout and start ----

    def read_layout(self) -> None:
        """The frame layout: the selected sources in frame order and their
        delivery types (answered by the library itself, without requests)."""
        device = self.device
        pairs = device.selection
        names, types, formats, offsets, titles, elements = [], [], [], [], [], []
        offset = 0
        for ch, src in pairs:
            code = device._i32(Property.OUTPUT_DATA_TYPE, ch, src)
            dtype = numpy_type(code)
            name = f"{ch}:{src}"
            source = device.source(ch, src)
            title = device._names.titles.get((ch, src))
            names.append(name)
            titles.append(title)
            types.append((name, dtype.itemsize, dtype))
            formats.append(dtype)
            offsets.append(offset)
            elements.append(Element(name, title, source.full_name, ch, src, dtype, source))
            offset += dtype.itemsize
        self.sources = tuple(e.source for e in elements)
        self.names = tuple(names)
        self.elements = tuple(elements)
        keys = {name: name for name in names}
        for e in elements:
            for alias in (e.source.name, e.full_name):
                if alias and device._names.find(alias) == (e.channel, e.index):
                    keys.setdefault(alias, e.key)
        self.keys = keys
        self.element_types = tuple(types)
        self.frame_size = offset
        self.dtype = np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": offset,
                               "titles": titles})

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
                self.clock.rate = rate
                self.stall = max(self.timeout, 4.0 * per_buffer / rate)
        except Error:
            pass
        with core.lock:
            core.stream_generation += 1
            self.generation = core.stream_generation
            core.stream = weakref.ref(stream)
            self.cancel_generation = core.cancel_generation
            unfinished, core.unfinished = core.unfinished, None
        if unfinished is not None:
            unfinished.settle()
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
                    with _interrupts.Cleanup(self):
                        for _ in _stop_and_drain(self, keep=False):
                            pass
                except Exception:
                    pass
            raise

    # ---- Ctrl-C ----

    def _install_sigint(self) -> None:
        self._sigint = _interrupts.install(self)

    def _restore_sigint(self) -> None:
        handler, self._sigint = self._sigint, None
        _interrupts.remove(self, handler)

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
            self.switched_off = True
            return  # closing the device switches streaming off
        try:
            self._stop_rc = lib.QL_SN_SetStreamingMode(handle, 0)
        finally:
            self.core.leave()
            self.switched_off = True
        # After Ctrl-C the program may never iterate again: give back here
        # what the device still sends.
        if (drain or self.interrupted) and not self._stop_rc:
            event = ffi.new("QL_SN_Event *")
            out = ffi.new("QL_SN_DataBuffer **")
            deadline = time.monotonic() + self.timeout
            while self.running and time.monotonic() < deadline:
                if self._drain_once(event, out) == "gone":
                    break

    def _drain_once(self, event: Any, out: Any) -> str:
        """One slice of waiting while a stop is under way; buffers are given
        back at once. Returns "gone" when the device is closed or lost, or a
        new stream of the device is being set up."""
        if self.core.stream_generation != self.generation:
            return "gone"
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
        stopper = self._stopper
        if stopper is None or self.abandoned:
            return
        with _interrupts.Cleanup(self):
            while stopper.is_alive():
                stopper.join(WAIT_SLICE_MS / 1000.0)
                self._abandon_if_wanted()
        if self._stop_rc and self.stop_error is None:
            self.stop_error = error_for(self._stop_rc, "QL_SN_SetStreamingMode(0)")

    def _abandon_if_wanted(self) -> None:
        """Ends the main thread's cleanup with KeyboardInterrupt once the
        program was interrupted often enough and streaming is off."""
        if _interrupts.abandon_now(self):
            self.abandoned = True
            self.end_missing = self.running
            _interrupts.raise_held()

    def finish(self) -> None:
        if self.finished:
            return
        self.finished = True
        self._restore_sigint()
        with self.core.lock:
            stream = self.core.current_stream()
            if stream is not None and stream._run is self:
                self.core.stream = None
            if self.running and self.generation == self.core.stream_generation:
                # The end of this stream was not seen (its cleanup was
                # abandoned): the next stream takes what is left of it first.
                self.core.unfinished = self

    def settle(self) -> None:
        """Takes what is left of this stream, whose end was not seen, before
        the next stream of the device starts: its stop, which ends at its
        next slice now that a new stream is being set up, and its events
        still queued (buffers of its pool among them), so that the new stream
        sees none of them. Bounded: the device has been told to stop."""
        if self._stopper is not None:
            self._stopper.join()
        if not self.running:
            return
        event = ffi.new("QL_SN_Event *")
        out = ffi.new("QL_SN_DataBuffer **")
        try:
            handle = self.core.enter()
        except NotOpen:
            return
        try:
            for _ in range(_SETTLE_EVENTS):
                rc = lib.QL_SN_WaitForEvent(handle, event, 0)
                if rc == ResultCode.OK:
                    if event.type == _BUFFER_READY:
                        self.discard(handle, int(event.parameter), out)
                    elif event.type in (_STREAMING_STOPPED, _DEVICE_STREAM_END):
                        self.note_stream_end(event)
                    else:
                        self.note_event(event)
                elif rc in (ResultCode.TIMEOUT, ResultCode.CANCELED) or rc in _FATAL:
                    break
                elif len(self.late_errors) < _KEPT:
                    self.late_errors.append(error_for(rc, self.what))
        finally:
            self.core.leave()

    # ---- Buffers ----

    def take(self, handle: int, buffer_id: int, out: Any, limit: bool, utc: float, monotonic: float
             ) -> Optional[Block]:
        """Acquires a ready buffer as the stream's next block (None if the
        library refuses it); ``limit`` cuts it to the frame limit; ``utc``
        and ``monotonic`` are when its buffer-ready event was taken. The
        caller is registered with the core."""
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
            data = buffer.data
            if (int(buffer.numElements) != elements or data == ffi.NULL or interleaved != self.interleaved
                    or (data[0] == ffi.NULL if interleaved else any(data[i] == ffi.NULL for i in range(elements)))):
                raise error_for(ResultCode.PROTOCOL, self.what,
                                f"buffer {buffer_id} does not match the frame layout of {elements} elements")
            whole = frames
            if limit and self.frame_limit is not None:
                frames = min(frames, self.frame_limit - self.frames_delivered)
            gap = None
            segment = self.clock.add(whole, monotonic, bool(flags & _DATA_LOST) or self.dropped)
            if segment is not None:
                estimate = None if segment.start is None else int(round(segment.lost - segment.before))
                gap = segment.gap = Gap(self.frames_delivered, self.blocks_delivered, utc, estimate)
            block = Block(self, buffer, frames, flags, self.blocks_delivered, self.frames_delivered, utc, monotonic,
                          gap)
        except BaseException:
            self.core.drop_buffer(self.generation, int(buffer.bufferId))
            raise
        self.dropped = False
        if gap is not None:
            self.gap_count += 1
            if len(self.gaps) < _KEPT:
                self.gaps.append(gap)
        self.blocks_delivered += 1
        self.frames_delivered += frames
        if flags & _DATA_LOST:
            self.lost_blocks += 1
        self.last_data = monotonic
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
        if error.code in _DROPPED:
            self.dropped = True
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
                    current = run.take(handle, int(event.parameter), out, True, _utc_now(), _monotonic_now())
            finally:
                core.leave()
            if current is not None:
                yield current
                # The wait for data counts from here: time the program spent
                # on the block is no silence of the device.
                run.last_data = _monotonic_now()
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
                with _interrupts.Cleanup(run, raise_at_end=True):
                    for _ in _stop_and_drain(run, keep=False):
                        pass
        if run.stop_error is not None:
            raise run.stop_error
        if _interrupts.held():
            # Ctrl-C came while the package itself was busy: the iteration
            # ends with it now.
            _interrupts.raise_held()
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
                with _interrupts.Cleanup(run):
                    for _ in _stop_and_drain(run, keep=False):
                        pass
        finally:
            run.finish()


def _stop_and_drain(run: _Run, keep: bool) -> Iterator[Block]:
    """Switches streaming off and takes what the device still sends until it
    reports the end of the stream (``keep``: as blocks, else given back at
    once), for at most ``timeout`` seconds after the device accepted the stop.
    The main thread's cleanup (``keep`` false) ends at once after repeated
    Ctrl-C, once streaming is off."""
    if run.abandoned:
        return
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
            if not keep:
                run._abandon_if_wanted()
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
                    current = run.take(handle, int(event.parameter), out, False, _utc_now(), _monotonic_now())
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

    The layout, once the stream has started: ``elements`` (an Element per
    field: "CH:SRC" key, name, source, type), ``names`` (the keys), ``dtype``.

    After the stream: ``frames_delivered``, ``blocks_delivered``,
    ``lost_blocks`` (blocks flagged DATA_LOST), ``gaps`` (a Gap for each
    block after frames were lost, with the estimated number lost), ``errors``
    (error events while streaming, such as QL_SN_ERROR_BUFFER_OVERFLOW),
    ``events`` (device events), ``end_status`` (the status of the device's
    stream end) and ``stop_reason`` ("frames", "time", "device", "closed",
    "interrupted" or "error").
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
    elements = property(lambda self: self._run.elements, doc="an Element for each field, in frame order")
    sources = property(lambda self: self._run.sources, doc="the streamed DataSources in frame order")
    frame_rate = property(lambda self: self._run.frame_rate, doc="the device's frame rate (frames/s), if known")
    frames_delivered = property(lambda self: self._run.frames_delivered)
    blocks_delivered = property(lambda self: self._run.blocks_delivered)
    lost_blocks = property(lambda self: self._run.lost_blocks)
    gaps = property(lambda self: list(self._run.gaps), doc="a Gap for each block after lost frames (the first 1000)")
    gap_count = property(lambda self: self._run.gap_count, doc="blocks after lost frames")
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
        """Stops streaming, gives every buffer back and ends the iteration.
        Ctrl-C while it does so raises KeyboardInterrupt once it is done."""
        self._close()
        if _interrupts.held():
            _interrupts.raise_held()

    def _close(self) -> None:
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
                with _interrupts.Cleanup(run):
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
            self._close()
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
