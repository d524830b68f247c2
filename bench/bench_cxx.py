#!/usr/bin/python3
"""The C++ interface against the C interface, in the same run.

  stream  The unpaced sim://fast profile (8 INT32 sources) streamed through
          quelvorsn::Stream's range and through the C client's code
          (bench/stream_client.c) with the same settings (16 buffers,
          interleaved, the device's frames per buffer), counting frames
          without touching them: frames/s from switching streaming on to the
          last frame in hand; ratio C++/C. Each run is the median of 40
          rounds in one process (qlsn_stream_client_cxx pair), a stream of
          each per round, taking turns: a stream's rate sways by a third
          with the placement of the device's and the program's threads on
          the cores, which both streams of a round share.
          Beside it, for reference, the two clients each in a process of its
          own (qlsn_stream_client_cxx and qlsn_stream_client), once per run:
          the same ratio, with that sway in it.
  get     Property reads through Device::get against QL_SN_GetProperty_* in
          one process (bench_cxx's BM_GetPaired, which takes turns between
          the two in stretches of about 0.2 ms): a library key answered by
          the library, and the frame rate asked of the simulated device;
          ratio C++ time / C time, one per repetition.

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


def paired(program: Path, frames: int, rounds: int, locator: str) -> dict:
    out = subprocess.run([str(program), locator, "pair", str(frames), str(rounds)], capture_output=True, text=True,
                         timeout=900)
    if out.returncode != 0:
        raise SystemExit(f"bench_cxx: {program.name} pair failed ({out.returncode}): {out.stderr.strip()}")
    return json.loads(out.stdout)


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
    """The ratios of BM_GetPaired's repetitions, with the median times of each side."""
    out = subprocess.run([str(bench), "--benchmark_filter=BM_GetPaired", f"--benchmark_repetitions={runs}",
                          "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"bench_cxx: {bench.name} failed ({out.returncode}): {out.stderr.strip()}")
    runs_by_name: dict = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs_by_name.setdefault(b["run_name"], []).append(b)
    ratios = {}
    for name, arg in (("library key", "0"), ("frame rate from the device", "1")):
        found = runs_by_name[f"BM_GetPaired/{arg}"]
        ratios[name] = ([b["cxx_over_c"] for b in found], statistics.median(b["c_ns"] for b in found),
                        statistics.median(b["cxx_ns"] for b in found))
    return ratios


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QLSN_BUILD_DIR", str(ROOT / "build" / "default")))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--frames", type=int, default=100_000_000, help="frames of each stream run of a client process")
    parser.add_argument("--pair-frames", type=int, default=10_000_000, help="frames of each stream of a paired round")
    parser.add_argument("--rounds", type=int, default=40, help="paired rounds of a run")
    parser.add_argument("--locator", default="sim://fast")
    parser.add_argument("--smoke", action="store_true", help="one short run of each, to see that all works")
    args = parser.parse_args()
    min_time = 1.0
    if args.smoke:
        args.runs, args.frames, args.pair_frames, args.rounds, min_time = 1, 200_000, 200_000, 2, 0.01

    bin_dir = Path(args.build).resolve() / "bin"
    programs = {name: bin_dir / name for name in ("qlsn_stream_client", "qlsn_stream_client_cxx", "bench_cxx")}
    for program in programs.values():
        if not program.exists():
            raise SystemExit(f"bench_cxx: {program} is missing; build the target {program.name}")

    print(f"bench_cxx: {args.locator}, {os.cpu_count()} cores")
    stream_ratios = []
    process_ratios = []
    for run in range(1, args.runs + 1):
        p = paired(programs["qlsn_stream_client_cxx"], args.pair_frames, args.rounds, args.locator)
        stream_ratios.append(p["ratio_median"])
        order = ["qlsn_stream_client", "qlsn_stream_client_cxx"]
        if run % 2 == 0:
            order.reverse()
        rates = {name: client(programs[name], args.frames, args.locator) for name in order}
        c = rates["qlsn_stream_client"]["frames"] / rates["qlsn_stream_client"]["frames_seconds"]
        cxx = rates["qlsn_stream_client_cxx"]["frames"] / rates["qlsn_stream_client_cxx"]["frames_seconds"]
        process_ratios.append(cxx / c)
        print(f"run {run}: paired, {args.rounds} rounds of {args.pair_frames} frames: C++ "
              f"{p['cxx_rate_median'] / 1e6:.1f} M frames/s, C {p['c_rate_median'] / 1e6:.1f} M frames/s, "
              f"ratio {stream_ratios[-1]:.3f}; processes of their own, {args.frames} frames: C++ {cxx / 1e6:.1f}, "
              f"C {c / 1e6:.1f} M frames/s, ratio {process_ratios[-1]:.3f}")
    gets = property_ratios(programs["bench_cxx"], args.runs, min_time)
    print(f"stream: C++/C frames/s {summary(stream_ratios)} (target >= 0.98; "
          f"in processes of their own {summary(process_ratios)})")
    for label, (ratios, c, cxx) in gets.items():
        print(f"get, {label}: C++/C time {summary(ratios)} (target <= 1.02; C {c:.1f} ns, C++ {cxx:.1f} ns)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
