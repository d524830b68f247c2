"""The transport's reason for a failed open.

The library answers a failed ``QL_SN_Open`` with a result code only
(QL_SN_ERROR_OPEN_FAILED for "no such profile", "connection refused", "device
in use" alike). The transport library says why on standard error, one line
"QuelvorIO: cannot open LOCATOR: REASON", when the option text holds the word
"log-errors", as ``qlsn`` asks it to. While opens are in progress this module
reads standard error through a pipe: those lines become the detail of the
exception; everything else written to standard error meanwhile passes through
to it unchanged.
"""

from __future__ import annotations

import os
import threading
from typing import Dict, List, Optional

_PREFIX = b"QuelvorIO: cannot open "
_MARKER = b"\0quelvorsn reasons "
#: Longest wait for the reader to reach what an open wrote.
_SETTLE_S = 2.0
#: Reason lines kept for the opens in progress.
_KEPT = 64


def _locator_text(locator: str) -> bytes:
    # The transport names the locator as it got it, its first 200 characters,
    # control characters as '?'.
    text = "".join("?" if ord(c) < 0x20 else c for c in locator[:200])
    return text.encode("utf-8", "replace")


class _Capture:
    """Standard error read through a pipe while at least one open runs."""

    def __init__(self) -> None:
        self.lock = threading.Lock()  # guards every member below
        self.users = 0
        self.saved: Optional[int] = None  # the original standard error (a duplicate)
        self.write: Optional[int] = None  # write end of the pipe while it is standard error
        self.lines: List[bytes] = []  # "LOCATOR: REASON" of the latest failures
        self.markers: Dict[int, threading.Event] = {}
        self.next_marker = 0
        self.forward_reasons = False

    def begin(self, forward: bool) -> bool:
        with self.lock:
            if self.users == 0:
                try:
                    self._redirect_locked()
                except OSError:
                    return False
            self.users += 1
            self.forward_reasons = self.forward_reasons or forward
            return True

    def _redirect_locked(self) -> None:
        saved = os.dup(2)
        try:
            read_fd, write_fd = os.pipe()
        except OSError:
            os.close(saved)
            raise
        forward = os.dup(saved)
        os.dup2(write_fd, 2, inheritable=True)
        self.saved, self.write = saved, write_fd
        reader = threading.Thread(target=self._read, args=(read_fd, forward), name="quelvorsn stderr", daemon=True)
        reader.start()

    def end(self, locator: str, failed: bool) -> Optional[str]:
        reason = None
        if failed:
            reason = self._settle_and_take(locator)
        with self.lock:
            self.users -= 1
            if self.users == 0:
                saved, write = self.saved, self.write
                self.saved = self.write = None
                self.forward_reasons = False
                self.lines.clear()
                # Standard error is the original again before the pipe's
                # write end closes; the reader forwards what is left and ends.
                os.dup2(saved, 2, inheritable=True)
                os.close(saved)
                os.close(write)
        return reason

    def _settle_and_take(self, locator: str) -> Optional[str]:
        """Waits until the reader has read everything written so far (a marker
        line behind it comes through), then takes this locator's reason."""
        with self.lock:
            number = self.next_marker
            self.next_marker += 1
            seen = self.markers[number] = threading.Event()
            write = self.write
        try:
            os.write(write, _MARKER + str(number).encode() + b"\n")
            seen.wait(_SETTLE_S)
        except OSError:
            pass
        # The locator, then ": ", then the reason (which may hold ": " itself).
        head = _locator_text(locator) + b": "
        with self.lock:
            self.markers.pop(number, None)
            for i, line in enumerate(self.lines):
                if line.startswith(head):
                    del self.lines[i]
                    return line[len(head):].decode("utf-8", "replace")
        return None

    def _read(self, read_fd: int, forward: int) -> None:
        pending = b""
        try:
            while True:
                try:
                    chunk = os.read(read_fd, 65536)
                except InterruptedError:
                    continue
                if not chunk:
                    break
                pending += chunk
                lines = pending.split(b"\n")
                pending = lines.pop()
                out = b"".join(line + b"\n" for line in lines if self._take(line))
                # A partial line that cannot become one of ours goes out at once
                # (a progress line ending in a carriage return, for instance).
                if pending and not (_PREFIX.startswith(pending[:len(_PREFIX)]) or
                                    _MARKER.startswith(pending[:len(_MARKER)])):
                    out += pending
                    pending = b""
                if out:
                    _write_all(forward, out)
            if pending:
                _write_all(forward, pending)
        finally:
            os.close(read_fd)
            os.close(forward)

    def _take(self, line: bytes) -> bool:
        """Files a line of ours; True when the line is to go on to standard error."""
        if line.startswith(_MARKER):
            try:
                number = int(line[len(_MARKER):])
            except ValueError:
                return True
            with self.lock:
                seen = self.markers.get(number)
            if seen is not None:
                seen.set()
            return False
        if not line.startswith(_PREFIX):
            return True
        with self.lock:
            self.lines.append(line[len(_PREFIX):])
            del self.lines[:-_KEPT]
            return self.forward_reasons


def _write_all(fd: int, data: bytes) -> None:
    while data:
        try:
            done = os.write(fd, data)
        except InterruptedError:
            continue
        except OSError:
            return
        data = data[done:]


_capture = _Capture()


def wanted_logged(options_text: str) -> bool:
    """Whether the caller asked for the transport's lines on standard error itself."""
    env = os.environ.get("QL_IO_LOG_ERRORS", "")
    if env not in ("", "0"):
        return True
    return any(line.strip() == "log-errors" for line in options_text.split("\n"))


def begin(forward: bool) -> bool:
    """Starts reading standard error for one open (``forward``: its reason
    goes on to standard error too); False when it cannot be read."""
    return _capture.begin(forward)


def end(locator: str, failed: bool) -> Optional[str]:
    """Ends one open's reading; the transport's reason when the open failed."""
    return _capture.end(locator, failed)
