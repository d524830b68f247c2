"""The simulator's deterministic signals (devsim/Signals.h), recomputed in
Python for the frame indexes of a stream, in the types frame buffers deliver."""

from __future__ import annotations

import math

import numpy as np

SIGNED = {"int8", "int16", "int32", "int48", "int64"}
BITS = {"int8": 8, "uint8": 8, "int16": 16, "uint16": 16, "int32": 32, "uint32": 32, "int48": 48, "uint48": 48,
        "int64": 64, "uint64": 64}
MASK64 = (1 << 64) - 1


def _llround(x: float) -> int:
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def _wrap(v: int, type_name: str) -> int:
    bits = BITS[type_name]
    v &= (1 << bits) - 1
    if type_name in SIGNED and v >> (bits - 1):
        v -= 1 << bits
    return v


def _phase(signal: dict, k: int) -> float:
    period = signal.get("period", 1000) or 1
    return math.sin(2.0 * math.pi * float(k % period) / float(period))


def integer(signal: dict, type_name: str, k: int) -> int:
    kind = signal.get("kind", "constant")
    period = signal.get("period", 1000) or 1
    offset = _llround(signal.get("offset", 0.0))
    step = _llround(signal.get("step", 1.0))
    if kind == "constant":
        v = offset
    elif kind == "ramp":
        v = offset + step * (k % period)
    elif kind == "counter":
        v = offset + step * k
    else:
        v = _llround(signal.get("offset", 0.0) + signal.get("amplitude", 0.0) * _phase(signal, k))
    return _wrap(v & MASK64, type_name)


def real(signal: dict, k: int) -> float:
    kind = signal.get("kind", "constant")
    period = signal.get("period", 1000) or 1
    offset, step = float(signal.get("offset", 0.0)), float(signal.get("step", 1.0))
    if kind == "constant":
        return offset
    if kind == "ramp":
        return offset + step * float(k % period)
    if kind == "counter":
        return offset + step * float(k)
    return offset + float(signal.get("amplitude", 0.0)) * _phase(signal, k)


def expected(source: dict, delivery: str, frames: int, scale: float = 1.0) -> np.ndarray:
    """Values of a profile's source in frames 0..frames-1 as delivered in ``delivery``."""
    wire = source["type"]
    signal = source.get("signal", {})
    if wire in ("float32", "float64"):
        values = [real(signal, k) for k in range(frames)]
        if wire == "float32":
            values = [float(np.float32(v)) for v in values]
    else:
        values = [integer(signal, wire, k) for k in range(frames)]
    if delivery in ("float32", "float64") and wire not in ("float32", "float64"):
        values = [float(v) * scale for v in values]
    if delivery == "uint64":
        values = [v & MASK64 for v in values]
    return np.array(values, dtype=np.dtype(delivery))
