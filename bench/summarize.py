#!/usr/bin/python3
"""The performance figures of scripts/bench.sh from its measurements.

Reads the JSON files of the Google Benchmark programs (run with repetitions)
and the JSON lines of scripts/bench_qlsn.sh --compare, and prints every
figure as median [min-max] over the repetitions, with the number of runs and
the machine's core count and load. A figure that comes as a ratio was
measured within one repetition (its two sides alternating).

  bench/summarize.py DIR     the files bench.sh wrote into DIR
"""

from __future__ import annotations

import json
import os
import statistics
import sys
from pathlib import Path

# (label, program, benchmark run name, counter, floor, how the floor reads)
FIGURES = [
    ("decode 8xINT32 interleaved, CRC off / memcpy", "bench_streaming",
     "BM_StreamReceive/a_int32_interleaved/no_crc/real_time", "vs_memcpy", 0.25, ">="),
    ("decode INT16->FLOAT32 scaled, per element, CRC off / memcpy", "bench_streaming",
     "BM_StreamReceive/b_int16_as_float32_per_element/no_crc/real_time", "vs_memcpy", 0.25, ">="),
    ("decode 16xINT32 16-bit packed -> INT64, CRC off / memcpy", "bench_streaming",
     "BM_StreamReceive/c_int32_packed16_as_int64/no_crc/real_time", "vs_memcpy", 0.25, ">="),
    ("decode 8xINT32 interleaved, CRC on / memcpy", "bench_streaming",
     "BM_StreamReceive/a_int32_interleaved/crc/real_time", "vs_memcpy", 0.25, ">="),
    ("  same / the frame CRC alone", "bench_streaming",
     "BM_StreamReceive/a_int32_interleaved/crc/real_time", "vs_crc", None, ""),
    ("decode INT16->FLOAT32 per element, CRC on / memcpy", "bench_streaming",
     "BM_StreamReceive/b_int16_as_float32_per_element/crc/real_time", "vs_memcpy", None, ""),
    ("decode 16xINT32 packed16 -> INT64, CRC on / memcpy", "bench_streaming",
     "BM_StreamReceive/c_int32_packed16_as_int64/crc/real_time", "vs_memcpy", None, ""),
    ("CRC 36 B: ours GB/s", "bench_link", "BM_Crc/bytes:36", "ours_GBps", None, ""),
    ("CRC 36 B: ours / memcpy", "bench_link", "BM_Crc/bytes:36", "ours_vs_memcpy", None, ""),
    ("CRC 36 B: ours / zlib", "bench_link", "BM_Crc/bytes:36", "ours_vs_zlib", None, ""),
    ("CRC 36 B: ours / table method", "bench_link", "BM_Crc/bytes:36", "ours_vs_portable", None, ""),
    ("CRC 64 KiB: ours GB/s", "bench_link", "BM_Crc/bytes:65536", "ours_GBps", None, ""),
    ("CRC 64 KiB: ours / memcpy", "bench_link", "BM_Crc/bytes:65536", "ours_vs_memcpy", None, ""),
    ("CRC 64 KiB: ours / zlib", "bench_link", "BM_Crc/bytes:65536", "ours_vs_zlib", None, ""),
    ("CRC 64 KiB: ours / table method", "bench_link", "BM_Crc/bytes:65536", "ours_vs_portable", None, ""),
    ("replay over loopback TCP, M frames/s", "bench_e2e", "BM_Stream/process_time/real_time", "replay_Mfps",
     None, ""),
    ("replay over loopback TCP / plain socket reader", "bench_e2e", "BM_Stream/process_time/real_time",
     "replay_vs_reader", None, ""),
    ("sim://fast, M frames/s", "bench_e2e", "BM_Stream/process_time/real_time", "sim_Mfps", None, ""),
    ("sim://fast / replay", "bench_e2e", "BM_Stream/process_time/real_time", "sim_vs_replay", 0.5, ">="),
    ("tcp:// qlsn-devsim fast, M frames/s", "bench_e2e", "BM_Stream/process_time/real_time", "tcp_Mfps",
     None, ""),
    ("tcp:// qlsn-devsim fast / replay", "bench_e2e", "BM_Stream/process_time/real_time", "tcp_vs_replay",
     None, ""),
    ("property get, 1 caller, sim://: time / condvar ping-pong", "bench_e2e",
     "BM_PropertyGet/tcp:0/callers:1/real_time", "time_vs_condvar", None, ""),
    ("property get, 32 callers, sim:// / condvar ping-pong", "bench_e2e",
     "BM_PropertyGet/tcp:0/callers:32/real_time", "library_vs_condvar", None, ""),
    ("property get, 1 caller, tcp://: time / TCP ping-pong", "bench_e2e",
     "BM_PropertyGet/tcp:1/callers:1/real_time", "time_vs_pingpong", 1.3, "<="),
    ("property get, 32 callers, tcp:// / raw TCP 32 in flight", "bench_e2e",
     "BM_PropertyGet/tcp:1/callers:32/real_time", "library_vs_inflight", 0.25, ">="),
    ("property get, 32 callers, tcp://, M requests/s", "bench_e2e",
     "BM_PropertyGet/tcp:1/callers:32/real_time", "library_Mrps", None, ""),
    ("qlsn CSV writer alone to /dev/null, own thread, M values/s", "bench_qlsn_writers",
     "BM_CsvWriter/workers:0/manual_time", "Mvalues", None, ""),
    ("qlsn CSV writer alone to /dev/null, 4 workers, M values/s", "bench_qlsn_writers",
     "BM_CsvWriter/workers:4/manual_time", "Mvalues", None, ""),
    ("qlsn CSV writer alone to /dev/null, 12 workers, M values/s", "bench_qlsn_writers",
     "BM_CsvWriter/workers:12/manual_time", "Mvalues", None, ""),
]

# The figures of bench_qlsn.sh --compare: (label, key, floor, how it reads).
QLSN_FIGURES = [
    ("qlsn stream sim://fast raw, M frames/s", "qlsn_raw_fps", None, ""),
    ("qlsn stream raw MB/s / sigrok-cli demo binary MB/s", "raw_vs_sigrok", 1.0, ">="),
    ("qlsn stream sim://fast csv, M values/s", "qlsn_csv_vps", None, ""),
    ("qlsn stream csv values/s / sigrok-cli demo csv values/s", "csv_vs_sigrok", 30.0, ">="),
    ("qlsn stream csv, MB/s of text", "qlsn_csv_MBps", None, ""),
    ("sigrok-cli demo csv, MB/s of text", "sigrok_csv_MBps", None, ""),
]


def fmt(values: list[float]) -> str:
    return f"{statistics.median(values):.3g} [{min(values):.3g}-{max(values):.3g}]"


def verdict(values: list[float], floor, how) -> str:
    if floor is None:
        return ""
    m = statistics.median(values)
    ok = m >= floor if how == ">=" else m <= floor
    return f"  (floor {how} {floor}: {'met' if ok else 'NOT met'})"


def main() -> int:
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    runs: dict[tuple[str, str], list[dict]] = {}
    for path in sorted(folder.glob("bench_*.json")):
        program = path.stem
        for b in json.loads(path.read_text()).get("benchmarks", []):
            if b.get("run_type") == "iteration" and not b.get("error_occurred"):
                runs.setdefault((program, b["run_name"]), []).append(b)
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} now; median [min-max] of the runs")
    width = max(len(f[0]) for f in FIGURES + QLSN_FIGURES)
    for label, program, name, counter, floor, how in FIGURES:
        values = [b[counter] for b in runs.get((program, name), []) if counter in b]
        if values:
            print(f"{label:<{width}}  {fmt(values)}  ({len(values)} runs){verdict(values, floor, how)}")
        else:
            print(f"{label:<{width}}  not measured")
    lines = folder / "qlsn_compare.jsonl"
    records = [json.loads(l) for l in lines.read_text().splitlines() if l.strip()] if lines.exists() else []
    for label, key, floor, how in QLSN_FIGURES:
        values = [r[key] for r in records if key in r]
        if values:
            print(f"{label:<{width}}  {fmt(values)}  ({len(values)} runs){verdict(values, floor, how)}")
        else:
            print(f"{label:<{width}}  not measured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
