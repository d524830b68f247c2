#!/usr/bin/python3
"""Python streaming against a C client, in the same run.

Streams the unpaced sim://fast profile (8 INT32 sources) two ways, each run
once through the quelvorsn package in this process and once through the C
client qlsn_stream_client (bench/stream_client.c) in a child process, with
the same settings (16 buffers, interleaved, the device's frames per buffer):

  stream  Device.stream counting frames without touching them, against the
          C client taking and giving back each buffer: frames/s from
          switching streaming on to the last frame in hand; ratio Python/C.
  read    Device.read_frames(n) into one array, against the C client copying
          every frame into one array: the whole call until the device has
          reported the end of the stream; ratio Python time / C time.

Both sides stream once unmeasured first (the C client in its process, the
Python side before its first run). Prints each run and the median [min-max]
of the ratios, with the core count.

  bench/bench_python.py [--build DIR] [--runs 5] [--frames N] [--read-frames N] [--smoke]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def c_client(client: Path, mode: str, frames: int, locator: str) -> dict:
    out = subprocess.run([str(client), locator, mode, str(frames)], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"bench_python: {client.name} {mode} failed ({out.returncode}): {out.stderr.strip()}")
    return json.loads(out.stdout)


def python_stream(dev, frames: int) -> float:
    with dev.stream(frames=frames) as stream:
        started = time.perf_counter()
        count = 0
        for block in stream:
            count += len(block)
        elapsed = time.perf_counter() - started
    if count != frames or stream.lost_blocks or stream.errors:
        raise SystemExit(f"bench_python: stream delivered {count} frames, {stream.lost_blocks} lost blocks, "
                         f"errors {stream.errors}")
    return frames / elapsed


def python_read(dev, frames: int) -> float:
    started = time.perf_counter()
    array = dev.read_frames(frames)
    elapsed = time.perf_counter() - started
    counter = array["0:0"]
    if len(array) != frames or counter[0] != 0 or counter[-1] != frames - 1:
        raise SystemExit("bench_python: read_frames returned other frames than the fast profile's")
    return elapsed


def summary(values: list) -> str:
    return f"{statistics.median(values):.3f} [{min(values):.3f}-{max(values):.3f}]"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QLSN_BUILD_DIR", str(ROOT / "build" / "default")))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--frames", type=int, default=100_000_000, help="frames of each stream run (long enough for steady rates against the unpaced simulator)")
    parser.add_argument("--read-frames", type=int, default=1_000_000, help="frames of each read_frames run")
    parser.add_argument("--locator", default="sim://fast")
    parser.add_argument("--smoke", action="store_true", help="one short run of each, to see that all works")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.frames, args.read_frames = 1, 100_000, 50_000

    build = Path(args.build).resolve()
    client = build / "bin" / "qlsn_stream_client"
    if not client.exists():
        raise SystemExit(f"bench_python: {client} is missing; build the target qlsn_stream_client")
    os.environ.setdefault("QUELVORSN_LIBRARY", str(build / "lib" / "libQuelvorSN.so"))
    sys.path.insert(0, str(ROOT / "python"))
    import quelvorsn

    print(f"bench_python: {args.locator}, {os.cpu_count()} cores, library {quelvorsn.library_name}")
    stream_ratios, read_ratios = [], []
    with quelvorsn.open(args.locator) as dev:
        dev.select_all()
        # Warm up as the C client does before its measured stream.
        python_stream(dev, args.frames)
        python_read(dev, args.read_frames)
        for run in range(1, args.runs + 1):
            c = c_client(client, "count", args.frames, args.locator)
            c_rate = c["frames"] / c["frames_seconds"]
            py_rate = python_stream(dev, args.frames)
            stream_ratios.append(py_rate / c_rate)
            c_copy = c_client(client, "copy", args.read_frames, args.locator)
            py_time = python_read(dev, args.read_frames)
            read_ratios.append(py_time / c_copy["total_seconds"])
            print(f"run {run}: stream {args.frames} frames: Python {py_rate / 1e6:.2f} M frames/s, "
                  f"C {c_rate / 1e6:.2f} M frames/s, ratio {stream_ratios[-1]:.3f}; "
                  f"read_frames({args.read_frames}): Python {py_time * 1e3:.1f} ms, "
                  f"C {c_copy['total_seconds'] * 1e3:.1f} ms, ratio {read_ratios[-1]:.3f}")
    print(f"stream: Python/C frames/s {summary(stream_ratios)} (target >= 0.8)")
    print(f"read_frames: Python/C time {summary(read_ratios)} (target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
