"""Loads libQuelvorSN.so through cffi's ABI mode.

cffi reads the C declarations straight from QuelvorSN.h (see _headers), so
the binding restates none of the 31 prototypes, and it needs no compiler: the
library is opened with dlopen at import time. cffi releases the GIL around
every call into the library, so a thread blocked in a wait lets the others run.
"""

from __future__ import annotations

import os

try:
    import cffi
except ImportError as exc:  # pragma: no cover - a packaging fault
    raise ImportError("quelvorsn needs cffi (Debian: python3-cffi)") from exc

from . import _headers

tables = _headers.load_tables()
VERSION = _headers.read_version()

ffi = cffi.FFI()
ffi.cdef(tables.cdef)

LIBRARY_ENV = "QUELVORSN_LIBRARY"


def _candidates() -> list[str]:
    named = os.environ.get(LIBRARY_ENV)
    if named:
        return [named]
    # The runtime name first (the SONAME carries the major version), then the
    # development link.
    major = VERSION.split(".")[0]
    return [f"libQuelvorSN.so.{major}", "libQuelvorSN.so"]


def _load():
    failures = []
    for name in _candidates():
        try:
            lib = ffi.dlopen(name)
        except OSError as exc:
            failures.append(f"{name}: {exc}")
            continue
        missing = []
        for function in tables.functions:
            try:
                getattr(lib, function)
            except AttributeError:
                missing.append(function)
        if missing:
            failures.append(f"{name}: not the QuelvorSN library, it lacks {', '.join(missing)}")
            continue
        return lib, name
    where = f"${LIBRARY_ENV}" if os.environ.get(LIBRARY_ENV) else f"the system's loader (set ${LIBRARY_ENV} to a file)"
    raise ImportError("quelvorsn: cannot load libQuelvorSN through " + where + ":\n  " + "\n  ".join(failures))


lib, library_name = _load()
