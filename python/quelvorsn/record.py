"""Recording a stream to an HDF5 file, as ``qlsn stream --format hdf5`` does.

The file is written by the qlsn program itself, run for the purpose: one
writer of the format for the command line and for Python, so that a file
recorded from Python is the file qlsn would have made (names, units, times,
gap estimates, the handling of a failing disk), and a replay of either serves
the same device. qlsn opens the device on a connection of its own; a device
that takes one connection at a time (a USB sensor) must not be open in this
program meanwhile.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path
from typing import Any, Dict, Iterable, Optional, Union

from ._native import library_name
from .device import _option_lines

__all__ = ["record", "RecordError", "qlsn_program"]

PROGRAM_ENV = "QUELVORSN_QLSN"


class RecordError(RuntimeError):
    """qlsn could not record: ``status`` is its exit status (1: the device, a
    library call or the file failed; 2: an argument was refused, nothing was
    started), ``message`` what it said, ``summary`` its summary where it
    printed one (a stream that failed midway still leaves a readable file)."""

    def __init__(self, status: int, message: str, summary: Optional[Dict[str, Any]] = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.summary = summary


def qlsn_program() -> str:
    """The qlsn program that records: $QUELVORSN_QLSN, else the one built or
    installed beside the loaded library (``../bin/qlsn``), else qlsn on the
    PATH."""
    named = os.environ.get(PROGRAM_ENV)
    if named:
        return named
    library = Path(library_name)
    if library.is_absolute():
        beside = library.resolve().parent.parent / "bin" / "qlsn"
        if beside.is_file() and os.access(beside, os.X_OK):
            return str(beside)
    found = shutil.which("qlsn")
    if found:
        return found
    raise RecordError(1, f"cannot find the qlsn program (set ${PROGRAM_ENV}, or put qlsn on the PATH)")


def record(locator: str, path: Union[str, os.PathLike], *, frames: Optional[int] = None,
           seconds: Optional[float] = None, sources: Optional[Iterable[str]] = None,
           options: Union[None, str, Iterable[str]] = None, crc: bool = False, buffers: Optional[int] = None,
           frames_per_buffer: Optional[int] = None, mode: Optional[str] = None, compress: Optional[int] = None,
           timeout_ms: Optional[int] = None, program: Optional[str] = None) -> Dict[str, Any]:
    """Records the stream of the device at ``locator`` into the HDF5 file
    ``path`` and returns qlsn's summary (the document of ``qlsn stream
    --json``: ``frames_written``, ``gaps``, ``gaps_before_frames``,
    ``gap_frames_estimated``, ``complete``, ...).

    ``frames`` or ``seconds`` end the recording; with neither it goes on
    until Ctrl-C (KeyboardInterrupt), which stops it cleanly: the file is
    finished and the summary returned. ``sources`` are "CH:SRC" texts
    (default: all), ``options`` the option text of the open (one line or a
    list of lines, as for quelvorsn.open; ``"replay-file rec.h5"`` with
    ``sim://replay`` records a replay), ``compress`` a deflate level 1..9;
    ``buffers``, ``frames_per_buffer``, ``mode`` ("continuous",
    "full-frames", "segmented") and ``timeout_ms`` as qlsn's options of those
    names. A stream with losses or gaps is still a recording: its summary
    says ``complete`` False. Raises RecordError when qlsn fails or refuses
    an argument.
    """
    if frames is not None and seconds is not None:
        raise ValueError("record: frames and seconds exclude each other")
    args = [program or qlsn_program(), "--json"]
    for line in _option_lines(options):
        args += ["--options", line]
    if crc:
        args.append("--crc")
    if timeout_ms is not None:
        args += ["--timeout", str(int(timeout_ms))]
    args += ["stream", str(locator), "--format", "hdf5", "--output", os.fspath(path)]
    if frames is not None:
        args += ["--frames", str(int(frames))]
    if seconds is not None:
        args += ["--seconds", repr(float(seconds))]
    for source in sources or ():
        args += ["--source", str(source)]
    if buffers is not None:
        args += ["--buffers", str(int(buffers))]
    if frames_per_buffer is not None:
        args += ["--frames-per-buffer", str(int(frames_per_buffer))]
    if mode is not None:
        args += ["--mode", str(mode)]
    if compress is not None:
        args += ["--compress-level", str(int(compress))]

    # qlsn prints its summary on stderr, with --json as one JSON document
    # after any error lines (no progress line: stderr is no terminal).
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
    try:
        _, err = child.communicate()
    except KeyboardInterrupt:
        # A stop as qlsn takes Ctrl-C: streaming switched off, the file
        # finished, the summary printed.
        child.send_signal(signal.SIGINT)
        _, err = child.communicate()
    summary = None
    start = err.find("{")
    if start >= 0:
        try:
            summary = json.loads(err[start:])
        except ValueError:
            summary = None
    message = (err[:start] if start >= 0 else err).strip()
    if child.returncode in (0, 3, 130, 143) and summary is not None:
        return summary
    raise RecordError(child.returncode, message or f"qlsn ended with exit status {child.returncode}", summary)
