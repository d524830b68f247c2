#!/usr/bin/python3
"""The C++ interface against the C interface, in the same run.

  stream  The unpaced sim://fast profile (8 INT32 sources) streamed through
          quelvorsn::Stream's range (qlsn_stream_client_cxx) and through the
          C client qlsn_stream_client (bench/stream_client.c), each in a
          process of its own with the same settings (16 buffers, interleaved,
          the device's frames per buffer), counting frames without touching
          them: frames/s from switching streaming on to the last frame in
          hand; ratio C++/C. The two take turns going first.
  get     Property reads through Device::get against QL_SN_GetProperty_* in
          one process (bench_cxx, Google Benchmark, random interleaving): a
          library key answered by the library, and the frame rate asked of
          the simulated device; ratio C++ time / C time of the same round.

Prints each run and the median [min-max] of the ratios, with the core count.

  bench/bench_cxx.py [--build DIR] [--runs 7] [--frames N] [--smoke]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def client(program: Path, frames: int, locator: str) -> dict:
    out = subprocess.run([str(program), locator, "count", str(frames)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"bench_cxx: {program.name} failed ({out.returncode}): {out.stderr.strip()}")
    result = json.loads(out.stdout)
    if result["frames"] != frames or result["lost"] or result["errors"]:
        raise SystemExit(f"bench_cxx: {program.name} streamed {result}")
    return result


def summary(values: list) -> str:
    return f"{statistics.median(values):.3f} [{min(values):.3f}-{max(values):.3f}]"


def property_ratios(bench: Path, runs: int, min_time: float) -> dict:
    out = subprocess.run([str(bench), f"--benchmark_repetitions={runs}", "--benchmark_enable_random_interleaving=true",
                          f"--benchmark_min_time={min_time}", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=false"], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"bench_cxx: {bench.name} failed ({out.returncode}): {out.stderr.strip()}")
    times: dict = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times.setdefault(b["run_name"], []).append(b["real_time"])
    ratios = {}
    for name in ("BM_GetLibraryKey", "BM_GetFrameRate"):
        c, cxx = times[f"{name}_C"], times[f"{name}_Cxx"]
        ratios[name] = ([x / y for x, y in zip(cxx, c)], statistics.median(c), statistics.median(cxx))
    return ratios


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QLSN_BUILD_DIR", str(ROOT / "build" / "default")))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--frames", type=int, default=100_000_000, help="frames of each stream run")
    parser.add_argument("--locator", default="sim://fast")
    parser.add_argument("--smoke", action="store_true", help="one short run of each, to see that all works")
    args = parser.parse_args()
    min_time = 0.5
    if args.smoke:
        args.runs, args.frames, min_time = 1, 200_000, 0.01

    bin_dir = Path(args.build).resolve() / "bin"
    programs = {name: bin_dir / name for name in ("qlsn_stream_client", "qlsn_stream_client_cxx", "bench_cxx")}
    for program in programs.values():
        if not program.exists():
            raise SystemExit(f"bench_cxx: {program} is missing; build the target {program.name}")

    print(f"bench_cxx: {args.locator}, {os.cpu_count()} cores")
    stream_ratios = []
    for run in range(1, args.runs + 1):
        order = ["qlsn_stream_client", "qlsn_stream_client_cxx"]
        if run % 2 == 0:
            order.reverse()
        rates = {}
        for name in order:
            r = client(programs[name], args.frames, args.locator)
            rates[name] = r["frames"] / r["frames_seconds"]
        stream_ratios.append(rates["qlsn_stream_client_cxx"] / rates["qlsn_stream_client"])
        print(f"run {run}: stream {args.frames} frames: C++ {rates['qlsn_stream_client_cxx'] / 1e6:.1f} M frames/s, "
              f"C {rates['qlsn_stream_client'] / 1e6:.1f} M frames/s, ratio {stream_ratios[-1]:.3f}")
    gets = property_ratios(programs["bench_cxx"], args.runs, min_time)
    print(f"stream: C++/C frames/s {summary(stream_ratios)} (target >= 0.98)")
    for name, label in (("BM_GetLibraryKey", "library key"), ("BM_GetFrameRate", "frame rate from the device")):
        ratios, c, cxx = gets[name]
        print(f"get, {label}: C++/C time {summary(ratios)} (target <= 1.02; C {c:.0f} ns, C++ {cxx:.0f} ns)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
