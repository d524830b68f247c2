"""Ctrl-C while a stream runs in the main thread.

Python runs a SIGINT handler in the main thread between two bytecodes of
whatever that thread is doing: inside this package's own bookkeeping (a
buffer being acquired or given back, a call being registered with the core,
a lock being released), inside a library like threading holding one of its
locks, and inside an earlier run of the same handler. So the handler here
takes no lock, starts no thread, and never raises into the package's code:

- It sets flags on the stream and writes a byte to a pipe. A service thread
  reading the pipe asks the stream to switch streaming off, so the device
  stops even when the program catches KeyboardInterrupt and never touches
  the stream again.
- When the main thread is inside the package, the interrupt is held back.
  The service thread delivers it again (``_thread.interrupt_main``) until the
  main thread is back in the program's own code, where KeyboardInterrupt is
  raised as usual; the package's loops see the stream's flags at their next
  slice and end the stream.
- While the main thread runs a stream's cleanup (switching streaming off and
  taking what the device still sends, bounded by the stream's timeout),
  further Ctrl-Cs do not cut it: KeyboardInterrupt follows once it is done.
  From the third Ctrl-C on, the cleanup ends as soon as the device has
  answered the request that switches streaming off.
"""

from __future__ import annotations

import _thread
import os
import signal
import sys
import threading
import time
import weakref
from typing import Any, Callable, Dict, Optional

#: The interrupt count from which a stream's cleanup is abandoned.
ABANDON_AFTER = 3

_MAIN_IDENT = threading.main_thread().ident

# A held-back interrupt is delivered again once the handler has returned: the
# service thread looks that often, at most that many times.
_HANDLER_WAIT_S = 0.0005
_HANDLER_WAITS = 400

_STOP = b"s"  # pipe byte: switch interrupted streams off
_REDELIVER = b"r"  # pipe byte: deliver a held-back interrupt again


def on_main_thread() -> bool:
    return threading.get_ident() == _MAIN_IDENT


# The modules whose frames an exception must not cut: every module of the
# package except the plot helper, which only uses the public interface (and
# whose drawing should end at once).
_GUARDED = ("_core", "_headers", "_interrupts", "_native", "_reasons", "codes", "device", "errors", "stream")


class _Files:
    # The file names the guarded modules' code carries (as compiled, which is
    # what a frame shows), read once the first stream runs.
    names: Optional[frozenset] = None


def _package_files() -> frozenset:
    if _Files.names is None:
        names = set()
        for short in _GUARDED:
            module = sys.modules.get(f"{__package__}.{short}")
            if module is None:
                continue
            names.add(os.path.abspath(module.__file__ or ""))
            for value in vars(module).values():
                code = getattr(value, "__code__", None)
                if code is not None and getattr(value, "__module__", None) == module.__name__:
                    names.add(code.co_filename)
        _Files.names = frozenset(names)
    return _Files.names


def in_package(frame: Any) -> bool:
    """Whether any frame of the stack from ``frame`` up belongs to the package."""
    files = _Files.names or _package_files()
    while frame is not None:
        if frame.f_code.co_filename in files:
            return True
        frame = frame.f_back
    return False


class _Held:
    # An interrupt arrived while the main thread was inside the package and
    # has not reached the program yet. Written by the main thread only.
    pending = False
    # The service thread has called interrupt_main: the next handler run is
    # that delivery, not a new Ctrl-C.
    tripped = False
    # Handler runs in progress in the main thread (a signal can arrive while
    # the handler runs, and the handler then runs again inside itself).
    depth = 0


class _Service:
    lock = threading.Lock()  # guards every member and each delivery; never taken by the handler
    pid: Optional[int] = None  # the process that started the thread (none after a fork)
    wake: Optional[int] = None  # write end of the pipe, non-blocking
    streams: Dict[int, Any] = {}  # id(run) -> weakref to the run


def _serve(read_fd: int) -> None:
    while True:
        try:
            data = os.read(read_fd, 512)
        except InterruptedError:
            continue
        except OSError:
            return
        if not data:
            return
        if _REDELIVER in data:
            # Not while the handler runs: the main thread would run it again
            # inside itself, and again from there, without end.
            for _ in range(_HANDLER_WAITS):
                if not _Held.depth:
                    break
                time.sleep(_HANDLER_WAIT_S)
            with _Service.lock:
                # Only while the interrupt is still held back: the package may
                # have raised it itself in the meantime.
                if _Held.pending:
                    _Held.tripped = True
                    _thread.interrupt_main(signal.SIGINT)
        if _STOP in data:
            with _Service.lock:
                runs = [ref() for ref in _Service.streams.values()]
            for run in runs:
                if run is not None and run.interrupted and run.running and not run.finished:
                    try:
                        run.request_stop()
                    except Exception:  # pragma: no cover - the stream reports its own failures
                        pass


def _start_service_locked() -> None:
    if _Service.pid == os.getpid():
        return
    read_fd, write_fd = os.pipe()
    os.set_blocking(write_fd, False)
    thread = threading.Thread(target=_serve, args=(read_fd,), name="quelvorsn interrupts", daemon=True)
    thread.start()
    _Service.wake = write_fd
    _Service.pid = os.getpid()


def _after_fork_in_child() -> None:
    # The service thread does not exist in a child; the next stream starts one.
    _Service.lock = threading.Lock()
    if _Service.wake is not None:
        try:
            os.close(_Service.wake)
        except OSError:
            pass
    _Service.pid = None
    _Service.wake = None
    _Service.streams = {}
    _Held.pending = False
    _Held.tripped = False


os.register_at_fork(after_in_child=_after_fork_in_child)


def _kick(what: bytes) -> None:
    """Wakes the service thread. Safe in a signal handler: one system call, no lock."""
    fd = _Service.wake
    if fd is None:
        return
    try:
        os.write(fd, what)
    except OSError:
        pass  # the pipe is full: the service thread is awake anyway


def redeliver() -> None:
    """Holds an interrupt back and has it delivered again shortly."""
    _Held.pending = True
    _kick(_REDELIVER)


def raise_held() -> None:
    """Raises the held-back interrupt here and now, at a point of the
    package's choosing; a delivery still on its way then does nothing."""
    _Held.pending = False
    raise KeyboardInterrupt


def held() -> bool:
    """Whether an interrupt is held back for the main thread (False elsewhere)."""
    return _Held.pending and on_main_thread()


# ---- Installing and removing the handler --------------------------------------------


def install(run: Any) -> Optional[Callable]:
    """Installs the Ctrl-C handler for a stream that runs in the main thread,
    unless the program handles SIGINT itself. Returns the handler or None."""
    if not on_main_thread():
        return None
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.default_int_handler and not getattr(previous, "_quelvorsn", False):
        return None
    _package_files()
    with _Service.lock:
        _start_service_locked()
        _Service.streams[id(run)] = weakref.ref(run)
    handler = _make_handler(weakref.ref(run), previous)
    signal.signal(signal.SIGINT, handler)
    return handler


def remove(run: Any, handler: Optional[Callable]) -> None:
    """The stream has ended: its handler gives SIGINT back to the previous
    one, at once, or, while an interrupt is held back, when it delivers that
    interrupt (the previous handler would raise it at any point)."""
    with _Service.lock:
        _Service.streams.pop(id(run), None)
        if handler is None or not on_main_thread() or _Held.pending or _Held.tripped:
            return
        if signal.getsignal(signal.SIGINT) is handler:
            signal.signal(signal.SIGINT, handler._previous)  # type: ignore[attr-defined]


def _make_handler(ref: "weakref.ref", previous: Callable) -> Callable:
    def restore() -> None:
        if signal.getsignal(signal.SIGINT) is on_sigint:
            signal.signal(signal.SIGINT, previous)

    def on_sigint(signum: int, frame: Any) -> None:
        if _Held.depth:
            # A signal while the handler runs: counted and held back; the run
            # it interrupted decides what becomes of it.
            nested(signum)
            return
        _Held.depth += 1
        try:
            deliver = handle(frame)
        finally:
            _Held.depth -= 1
        if deliver:
            # Outside the count above: the previous handler may be that of
            # another stream, which must see this as a signal of its own.
            previous(signum, frame)

    def nested(signum: int) -> None:
        if _Held.tripped:
            _Held.tripped = False
            return
        run = ref()
        if run is not None and not run.finished:
            run.interrupts += 1
            run.interrupted = True
            if run.interrupts >= ABANDON_AFTER:
                run.abandon = True
            _kick(_STOP)
        _Held.pending = True
        _kick(_REDELIVER)

    def handle(frame: Any) -> bool:
        """Counts the interrupt and holds it back where it must wait; True
        when it is to be raised now."""
        run = ref()
        live = run is not None and not run.finished
        if _Held.tripped:
            _Held.tripped = False
            if not _Held.pending:
                if not live:
                    restore()
                return False  # the package raised it already
        else:
            if live:
                run.interrupts += 1
                run.interrupted = True
                if run.interrupts >= ABANDON_AFTER:
                    run.abandon = True
                _kick(_STOP)
        if live and run.cleaning:
            # The cleanup is bounded and raises or delivers it once done.
            _Held.pending = True
            return False
        if in_package(frame):
            redeliver()
            return False
        _Held.pending = False
        if not live:
            restore()
        return True

    on_sigint._quelvorsn = True  # type: ignore[attr-defined]
    on_sigint._previous = previous  # type: ignore[attr-defined]
    return on_sigint


class Cleanup:
    """The main thread's stretch of a stream's cleanup: Ctrl-C is held back
    while it runs; at its end the interrupt is raised (``raise_at_end``) or
    delivered again once the thread is back in the program's code."""

    __slots__ = ("run", "raise_at_end", "main")

    def __init__(self, run: Any, raise_at_end: bool = False):
        self.run = run
        self.raise_at_end = raise_at_end
        self.main = on_main_thread()

    def __enter__(self) -> "Cleanup":
        if self.main:
            self.run.cleaning += 1
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if not self.main:
            return
        run = self.run
        run.cleaning -= 1
        if run.cleaning or not _Held.pending:
            return
        if exc_type is not None and issubclass(exc_type, KeyboardInterrupt):
            _Held.pending = False  # the program is being interrupted already
        elif self.raise_at_end:
            raise_held()
        else:
            redeliver()


def abandon_now(run: Any) -> bool:
    """Whether the main thread's cleanup of ``run`` should end at once: the
    program was interrupted often enough and the device has answered the
    request that switches streaming off (or the connection is gone)."""
    return run.abandon and run.switched_off and run.cleaning > 0 and on_main_thread()
