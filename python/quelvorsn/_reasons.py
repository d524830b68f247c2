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
import re
import threading
from typing import Dict, List, Optional, Tuple

_PREFIX = b"QuelvorIO: cannot open "
_MARKER = b"\0quelvorsn reasons "
_MARKER_LINE = re.compile(re.escape(_MARKER) + rb"(\d+)\n")
#: Longest wait for the reader to reach what an open wrote.
_SETTLE_S = 2.0
#: Longest wait, once standard error is the original again, for the reader to
#: pass on what is left in the pipe (a child process started meanwhile may
#: hold the pipe open for longer; the reader then goes on by itself).
_DRAIN_S = 0.2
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
        self.reader: Optional[threading.Thread] = None
        self.lines: List[bytes] = []  # "LOCATOR: REASON" of the latest failures
        self.opening: List[bytes] = []  # "LOCATOR: " of each open in progress
        self.markers: Dict[int, threading.Event] = {}
        self.next_marker = 0
        self.forward_reasons = False

    def begin(self, locator: str, forward: bool) -> bool:
        with self.lock:
            if self.users == 0:
                try:
                    self._redirect_locked()
                except OSError:
                    return False
            self.users += 1
            self.opening.append(_locator_text(locator) + b": ")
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
        self.reader = threading.Thread(target=self._read, args=(read_fd, forward), name="quelvorsn stderr",
                                       daemon=True)
        self.reader.start()

    def end(self, locator: str, failed: bool) -> Optional[str]:
        reason = None
        if failed:
            reason = self._settle_and_take(locator)
        reader = None
        with self.lock:
            self.users -= 1
            self.opening.remove(_locator_text(locator) + b": ")
            if self.users == 0:
                saved, write, reader = self.saved, self.write, self.reader
                self.saved = self.write = self.reader = None
                self.forward_reasons = False
                self.lines.clear()
                # Standard error is the original again before the pipe's
                # write end closes; the reader forwards what is left and ends.
                os.dup2(saved, 2, inheritable=True)
                os.close(saved)
                os.close(write)
        if reader is not None:
            # What was written before comes out before what is written next.
            reader.join(_DRAIN_S)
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
                pending, markers = _markers_out(pending + chunk)
                lines = pending.split(b"\n")
                pending = lines.pop()
                out = b"".join(self._take(line) for line in lines)
                # An opener whose marker came through looks for its reason
                # next: the lines before the marker are filed first.
                for number in markers:
                    with self.lock:
                        seen = self.markers.get(number)
                    if seen is not None:
                        seen.set()
                # The start of a line goes out at once (a progress line ending
                # in a carriage return, say), up to where a line of ours or a
                # marker may begin.
                cut = min(_may_begin(pending, _PREFIX), _may_begin(pending, _MARKER))
                out += pending[:cut]
                pending = pending[cut:]
                if out:
                    _write_all(forward, out)
            if pending:
                _write_all(forward, pending)
        finally:
            os.close(read_fd)
            os.close(forward)

    def _take(self, line: bytes) -> bytes:
        """Files the transport's reason for an open of ours; returns what goes
        on to standard error. Another thread's unfinished line may stand before
        the reason (the transport writes its line in one piece): it goes on
        without the reason's line break."""
        at = line.find(_PREFIX)
        if at < 0:
            return line + b"\n"
        rest = line[at + len(_PREFIX):]
        with self.lock:
            if not any(rest.startswith(head) for head in self.opening):
                return line + b"\n"  # an open by someone else that logs its failures
            self.lines.append(rest)
            del self.lines[:-_KEPT]
            return line + b"\n" if self.forward_reasons else line[:at]


def _markers_out(data: bytes) -> Tuple[bytes, List[int]]:
    """``data`` without its complete marker lines (another thread's line may
    be cut by one), and the markers' numbers."""
    if _MARKER not in data:
        return data, []
    # split() returns the text between markers at even places and each
    # marker's number at the odd ones.
    pieces = _MARKER_LINE.split(data)
    return b"".join(pieces[0::2]), [int(number) for number in pieces[1::2]]


def _may_begin(data: bytes, token: bytes) -> int:
    """The first position from which ``data`` holds ``token`` or a beginning of
    it that more data may complete; len(data) if there is none."""
    at = data.find(token)
    if at >= 0:
        return at
    for size in range(min(len(token) - 1, len(data)), 0, -1):
        if data.endswith(token[:size]):
            return len(data) - size
    return len(data)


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


def begin(locator: str, forward: bool) -> bool:
    """Starts reading standard error for one open (``forward``: its reason
    goes on to standard error too); False when it cannot be read."""
    return _capture.begin(locator, forward)


def end(locator: str, failed: bool) -> Optional[str]:
    """Ends one open's reading; the transport's reason when the open failed."""
    return _capture.end(locator, failed)
