#!/usr/bin/env bash
# Measures the rate at which `qlsn stream` records the unpaced `fast` profile
# (8 INT32 sources, 32 bytes a frame) to a raw file, with nothing lost: over
# sim:// (the simulated device inside the process) and over tcp:// to a
# qlsn-devsim on loopback. A run counts only if qlsn exits 0, its summary says
# "losses    none", the file holds exactly the frames asked for, and every
# frame's counter and ramp values are those of the profile's signals for its
# frame index (a lost, repeated or reordered frame fails the run; the first
# good file is checked so, and every other run's file must equal it).
#
#   scripts/bench_qlsn.sh [FRAMES] [RUNS]      default 5000000 frames, 3 runs
#   scripts/bench_qlsn.sh --hdf5 [FRAMES] [RUNS]
#       HDF5 against raw: sim://fast recorded RUNS times (default 5) each as
#       raw and as HDF5, alternately; the raw file is checked as above, every
#       HDF5 file's frames must be the raw file's bytes. Prints the medians
#       and their ratio (HDF5 / raw), which must be at least 0.5.
#   scripts/bench_qlsn.sh --hdf5 --smoke       one short run of each, the
#       files checked, no ratio asked for (for the test script)
#   scripts/bench_qlsn.sh --replay [FRAMES] [RUNS]
#       A replay against its device: sim://fast recorded once to HDF5
#       (FRAMES, default 20000000), then RUNS times (default 5) in turn
#       sim://fast itself and sim://replay of the recording at replay-speed
#       max, each to a raw file; the replay's file must equal the device's
#       byte for byte. Prints each run, and the ratio replay / device of the
#       frames/s as median [min-max] of the runs, which must be at least 0.5.
#   scripts/bench_qlsn.sh --replay --smoke     one short run of each
#   scripts/bench_qlsn.sh --compare [RUNS]
#       qlsn stream sim://fast to a raw file (20,000,000 frames) and to a CSV
#       file (10,000,000 frames), beside sigrok-cli's demo driver (its eight
#       logic channels, samplerate 1 GHz so that it runs unpaced) writing
#       400,000,000 samples to a binary file and 10,000,000 to a CSV file,
#       RUNS times (default 5) in turn. Both sides are timed alike: wall
#       time from starting the program until its file is on storage (qlsn
#       syncs its file when it closes it; sigrok-cli's is synced with
#       sync(1) in its timing), less the program's start-up time (the
#       median of three runs of 1000 frames or samples each, measured
#       first). Prints each run, the medians and the ratios: raw MB/s against
#       binary MB/s, and CSV values/s (eight numbers a frame, eight a sample)
#       against sigrok-cli's; beside them the CSV text's MB/s (a qlsn value
#       is a 32-bit number, a sigrok-cli value one logic level, "0" or "1").
#       Without sigrok-cli (Debian package sigrok-cli) it says so and
#       measures qlsn alone. QLSN_BENCH_JSON=file appends one JSON line per
#       run.
#   scripts/bench_qlsn.sh --compare --smoke    one short run of each
#
#   QLSN_BUILD_DIR=dir     build tree (default build/default; configured and
#                          the two programs built when needed)
#   QLSN_BENCH_ARGS="..."  more qlsn stream options, e.g. "--buffers 64"
#   QLSN_BENCH_DIR=dir     where the raw file is written (default a temporary
#                          directory; the file is removed afterwards)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=raw
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --hdf5) mode=hdf5; shift ;;
    --compare) mode=compare; shift ;;
    --replay) mode=replay; shift ;;
    --smoke) smoke=1; shift ;;
    *) break ;;
  esac
done
if [ "$mode" = hdf5 ]; then
  frames=${1:-$([ $smoke = 1 ] && echo 200000 || echo 5000000)}
  runs=${2:-$([ $smoke = 1 ] && echo 1 || echo 5)}
elif [ "$mode" = replay ]; then
  frames=${1:-$([ $smoke = 1 ] && echo 200000 || echo 20000000)}
  runs=${2:-$([ $smoke = 1 ] && echo 1 || echo 5)}
elif [ "$mode" = compare ]; then
  runs=${1:-$([ $smoke = 1 ] && echo 1 || echo 5)}
else
  frames=${1:-5000000}
  runs=${2:-3}
fi
build=${QLSN_BUILD_DIR:-$root/build/default}
extra=${QLSN_BENCH_ARGS:-}

mkdir -p "$build"
log=$build/bench_qlsn.build.log
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
cmake --build "$build" --target qlsn qlsn-devsim >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
qlsn=$build/bin/qlsn
devsim=$build/bin/qlsn-devsim

work=$(mktemp -d "${QLSN_BENCH_DIR:-${TMPDIR:-/tmp}}/qlsn-bench-XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Checks a raw file of the fast profile frame by frame; prints the first
# mismatch and fails, or prints nothing.
verify() {
  perl -e '
    use strict; use warnings;
    my ($path, $frames) = @ARGV;
    open(my $in, "<:raw", $path) or die "cannot open $path: $!\n";
    my $size = -s $in;
    die "file holds $size bytes, expected " . 32 * $frames . "\n" if $size != 32 * $frames;
    sub i32 { my $w = $_[0] & 0xFFFFFFFF; return $w >= 2147483648 ? $w - 4294967296 : $w }
    my $k = 0;
    my $chunk;
    while (my $n = read($in, $chunk, 32 * 65536)) {
      my @v = unpack("l<*", $chunk);
      for (my $i = 0; $i < @v; $i += 8, ++$k) {
        # c5 (a sine) is left out: its rounding is the simulator'"'"'s own.
        my @want = (i32($k), i32(100 + 2 * $k), i32(-7 - 3 * $k), 5 * ($k % 977), -1000 + $k % 2000,
                    undef, 123456, i32(2147483000 + $k));
        for my $c (0 .. 7) {
          next unless defined $want[$c];
          die "frame $k, source 0:$c: $v[$i + $c], expected $want[$c]\n" if $v[$i + $c] != $want[$c];
        }
      }
    }
    die "read $k frames, expected $frames\n" if $k != $frames;
  ' "$1" "$2"
}

# One field of qlsn's stream summary ("  losses    none" -> "none").
field() { sed -n "s/^  $1 *//p" "$work/summary"; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# "median [min-max]" of the numbers given, with printf format $1.
spread() {
  local f=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$f" '{ v[NR] = $1 } END { printf f " [" f "-" f "]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

if [ "$mode" = replay ]; then
  echo "sim://replay of a recording of sim://fast ($frames frames) at replay-speed max against sim://fast," \
    "to raw files, $runs runs each in turn ($(nproc) cores)"
  "$qlsn" stream sim://fast --frames "$frames" --output "$work/fast.h5" -q
  printf '%-7s %4s %14s %10s\n' source run frames/s MB/s
  ratios=()
  declare -A rates
  for run in $(seq "$runs"); do
    declare -A fps
    for source in device replay; do
      out=$work/$source.raw
      if [ $source = device ]; then
        # shellcheck disable=SC2086
        "$qlsn" stream sim://fast --format raw --frames "$frames" --output "$out" $extra 2>"$work/summary"
      else
        # shellcheck disable=SC2086
        "$qlsn" stream sim://replay --options "replay-file $work/fast.h5" --options "replay-speed max" \
          --format raw --output "$out" $extra 2>"$work/summary"
      fi
      if [ "$(field losses)" != none ]; then echo "$source run $run lost frames:" >&2; cat "$work/summary" >&2; exit 1; fi
      read -r rate _ mbs _ < <(field rate | tr -d ,)
      fps[$source]=$rate
      rates[$source]+="$rate "
      printf '%-7s %4s %14.0f %10.1f\n' "$source" "$run" "$rate" "$mbs"
    done
    if [ "$run" = 1 ]; then verify "$work/device.raw" "$frames" || exit 1; fi
    cmp -s "$work/device.raw" "$work/replay.raw" || { echo "run $run: the replay's frames differ from the device's" >&2; exit 1; }
    ratios+=("$(awk -v a="${fps[replay]}" -v b="${fps[device]}" 'BEGIN { printf "%.3f", a / b }')")
    rm -f "$work/device.raw" "$work/replay.raw"
  done
  # shellcheck disable=SC2086
  echo "device $(spread %.0f ${rates[device]}) frames/s, replay $(spread %.0f ${rates[replay]}) frames/s"
  echo "replay / device: $(spread %.2f "${ratios[@]}") (median [min-max] of $runs runs)"
  med=$(median "${ratios[@]}")
  if [ $smoke = 0 ] && awk -v r="$med" 'BEGIN { exit !(r < 0.5) }'; then
    echo "replay / device is below 0.5" >&2
    exit 1
  fi
  exit 0
fi

if [ "$mode" = hdf5 ]; then
  echo "qlsn stream sim://fast --frames $frames $extra, raw and hdf5 alternately, $runs runs each ($(nproc) cores)"
  printf '%-6s %4s %14s %10s %9s\n' format run frames/s MB/s wall-s
  declare -A rates walls
  ratios=()
  failed=0
  checked=0
  for run in $(seq "$runs"); do
    for format in raw hdf5; do
      out=$work/fast.$format
      status=0
      start=$(date +%s.%N)
      # shellcheck disable=SC2086
      "$qlsn" stream sim://fast --format "$format" --frames "$frames" --output "$out" $extra 2>"$work/summary" || status=$?
      wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
      problem=
      if [ "$status" -ne 0 ]; then problem="exit status $status"
      elif [ "$(field losses)" != none ]; then problem="losses: $(field losses)"
      elif [ "$format" = raw ] && [ $checked = 1 ]; then
        cmp -s "$out" "$work/reference.raw" || problem="the file differs from the first run's, which was checked"
      elif [ "$format" = raw ]; then
        if verify "$out" "$frames" 2>"$work/verify"; then checked=1; cp "$out" "$work/reference.raw"
        else problem=$(cat "$work/verify"); fi
      elif [ $checked = 0 ]; then
        problem="no checked raw file to compare with"
      else
        # The frames of the HDF5 file, as packed bytes, are the raw file.
        /usr/bin/python3 -c '
import sys, h5py
with h5py.File(sys.argv[1], "r") as f, open(sys.argv[2], "rb") as raw:
    sys.exit(0 if f["frames"][...].tobytes() == raw.read() else 1)' "$out" "$work/reference.raw" ||
          problem="the HDF5 frames differ from the raw file"
      fi
      if [ -n "$problem" ]; then
        echo "$format run $run FAILED: $problem" >&2
        cat "$work/summary" >&2
        failed=1
        continue
      fi
      read -r fps _ mbs _ < <(field rate | tr -d ,)
      printf '%-6s %4s %14.0f %10.1f %9s\n' "$format" "$run" "$fps" "$mbs" "$wall"
      rates[$format]+="$fps "
      walls[$format]+="$wall "
      if [ "$format" = raw ]; then runRaw=$fps; else ratios+=("$(awk -v a="$fps" -v b="$runRaw" 'BEGIN { printf "%.3f", a / b }')"); fi
    done
    rm -f "$work/fast.hdf5" "$work/fast.raw"
  done
  [ $failed = 0 ] || exit 1
  # shellcheck disable=SC2086
  raw=$(median ${rates[raw]}); h5=$(median ${rates[hdf5]})
  # shellcheck disable=SC2086
  rawWall=$(median ${walls[raw]}); h5Wall=$(median ${walls[hdf5]})
  ratio=$(awk -v a="$h5" -v b="$raw" 'BEGIN { printf "%.2f", a / b }')
  printf 'median raw %.0f frames/s, hdf5 %.0f frames/s: hdf5 / raw = %s (wall clock %s s / %s s)\n' \
    "$raw" "$h5" "$ratio" "$rawWall" "$h5Wall"
  echo "hdf5 / raw of each run: $(spread %.2f "${ratios[@]}") (median [min-max] of $runs runs)"
  if [ $smoke = 0 ] && awk -v r="$ratio" 'BEGIN { exit !(r < 0.5) }'; then
    echo "hdf5 / raw is below 0.5" >&2
    exit 1
  fi
  exit 0
fi

if [ "$mode" = compare ]; then
  if [ $smoke = 1 ]; then rawFrames=200000 csvFrames=50000 binSamples=4000000 csvSamples=100000
  else rawFrames=20000000 csvFrames=10000000 binSamples=400000000 csvSamples=10000000; fi
  sigrok=$(command -v sigrok-cli || true)
  [ -n "$sigrok" ] || echo "sigrok-cli is not installed (Debian package sigrok-cli): qlsn is measured alone"
  echo "qlsn stream sim://fast (8 INT32, 32 bytes a frame) beside sigrok-cli --driver demo (8 logic channels," \
    "1 byte a sample), $runs runs in turn ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
  # Seconds of wall time the command takes until its file ($1) is on
  # storage; fails when it fails.
  timed() {
    local start file=$1
    shift
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/stderr" || { echo "FAILED: $*" >&2; cat "$work/stderr" >&2; return 1; }
    sync "$file"
    awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.4f", b - a }'
  }
  lost() { grep -q "^  losses    none" "$work/stderr" || { echo "qlsn lost frames:" >&2; cat "$work/stderr" >&2; return 1; }; }
  sr() { "$sigrok" --driver demo:analog_channels=0 --config samplerate=1g "$@"; }
  # Rate of n units in t seconds of which `startup` were start-up.
  rate() { awk -v n="$1" -v t="$2" -v s="$3" 'BEGIN { d = t - s; if (d < t / 10) d = t / 10; print n / d }'; }
  # Start-up: the median time of three runs of 1000 frames or samples.
  startup() {
    local times=() file=$1
    shift
    for _ in 1 2 3; do times+=("$(timed "$file" "$@")"); rm -f "$file"; done
    median "${times[@]}"
  }
  qStart=$(startup "$work/q.raw" "$qlsn" stream sim://fast --format raw --frames 1000 --output "$work/q.raw")
  qCsvStart=$(startup "$work/q.csv" "$qlsn" stream sim://fast --format csv --frames 1000 --output "$work/q.csv")
  line="start-up: qlsn raw $qStart s, csv $qCsvStart s"
  if [ -n "$sigrok" ]; then
    sStart=$(startup "$work/s.bin" sr --samples 1000 -O binary -o "$work/s.bin")
    sCsvStart=$(startup "$work/s.csv" sr --samples 1000 -O csv -o "$work/s.csv")
    line+="; sigrok-cli binary $sStart s, csv $sCsvStart s"
  fi
  echo "$line"
  declare -A all
  for run in $(seq "$runs"); do
    t=$(timed "$work/q.raw" "$qlsn" stream sim://fast --format raw --frames "$rawFrames" --output "$work/q.raw"); lost
    qRaw=$(rate $((rawFrames * 32)) "$t" "$qStart" | awk '{ print $1 / 1e6 }')
    rm -f "$work/q.raw"
    t=$(timed "$work/q.csv" "$qlsn" stream sim://fast --format csv --frames "$csvFrames" --output "$work/q.csv"); lost
    qCsv=$(rate $((csvFrames * 8)) "$t" "$qCsvStart" | awk '{ print $1 / 1e6 }')
    qCsvText=$(rate "$(stat -c %s "$work/q.csv")" "$t" "$qCsvStart" | awk '{ print $1 / 1e6 }')
    rm -f "$work/q.csv"
    line="run $run: qlsn raw $(printf %.1f "$qRaw") MB/s, csv $(printf %.1f "$qCsv") M values/s"
    line+=" ($(printf %.0f "$qCsvText") MB/s of text)"
    json="{\"qlsn_raw_fps\": $(awk -v r="$qRaw" 'BEGIN { print r / 32 }'), \"qlsn_csv_vps\": $qCsv"
    json+=", \"qlsn_csv_MBps\": $qCsvText"
    all[qraw]+="$qRaw "; all[qcsv]+="$qCsv "
    if [ -n "$sigrok" ]; then
      t=$(timed "$work/s.bin" sr --samples "$binSamples" -O binary -o "$work/s.bin")
      size=$(stat -c %s "$work/s.bin"); rm -f "$work/s.bin"
      [ "$size" -eq "$binSamples" ] || { echo "sigrok-cli wrote $size bytes, not $binSamples" >&2; exit 1; }
      sBin=$(rate "$size" "$t" "$sStart" | awk '{ print $1 / 1e6 }')
      t=$(timed "$work/s.csv" sr --samples "$csvSamples" -O csv -o "$work/s.csv")
      rows=$(grep -c '^[01],' "$work/s.csv" || true)
      sCsvText=$(rate "$(stat -c %s "$work/s.csv")" "$t" "$sCsvStart" | awk '{ print $1 / 1e6 }')
      rm -f "$work/s.csv"
      [ "$rows" -eq "$csvSamples" ] || { echo "sigrok-cli wrote $rows CSV rows, not $csvSamples" >&2; exit 1; }
      sCsv=$(rate $((rows * 8)) "$t" "$sCsvStart" | awk '{ print $1 / 1e6 }')
      rawRatio=$(awk -v a="$qRaw" -v b="$sBin" 'BEGIN { print a / b }')
      csvRatio=$(awk -v a="$qCsv" -v b="$sCsv" 'BEGIN { print a / b }')
      line+="; sigrok-cli binary $(printf %.1f "$sBin") MB/s, csv $(printf %.2f "$sCsv") M values/s"
      line+=" ($(printf %.0f "$sCsvText") MB/s of text);"
      line+=" raw/binary $(printf %.2f "$rawRatio"), csv/csv $(printf %.1f "$csvRatio")"
      json+=", \"sigrok_bin_MBps\": $sBin, \"sigrok_csv_vps\": $sCsv, \"sigrok_csv_MBps\": $sCsvText"
      json+=", \"raw_vs_sigrok\": $rawRatio, \"csv_vs_sigrok\": $csvRatio"
      all[raw]+="$rawRatio "; all[csv]+="$csvRatio "
    fi
    echo "$line"
    [ -z "${QLSN_BENCH_JSON:-}" ] || echo "$json}" >>"$QLSN_BENCH_JSON"
  done
  # shellcheck disable=SC2086
  summary="median: qlsn raw $(median ${all[qraw]}) MB/s, csv $(median ${all[qcsv]}) M values/s"
  # shellcheck disable=SC2086
  [ -z "$sigrok" ] || summary+="; raw/binary $(median ${all[raw]}), csv/csv $(median ${all[csv]})"
  echo "$summary"
  exit 0
fi

# A qlsn-devsim serving the fast profile on a free loopback port.
"$devsim" -d fast --no-discovery --ready-file "$work/ready" >"$work/devsim.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  grep -qx ready "$work/ready" 2>/dev/null && break
  sleep 0.1
done
grep -qx ready "$work/ready" 2>/dev/null || { echo "qlsn-devsim did not start:" >&2; cat "$work/devsim.log" >&2; exit 1; }
tcp=$(awk '$1 == "device" { print $2; exit }' "$work/ready")

echo "qlsn stream --format raw --frames $frames $extra (fast profile, 32 bytes a frame)"
printf '%-28s %4s %14s %10s %9s\n' locator run frames/s MB/s elapsed
failed=0
# Every run records the same frames: the first good file is checked value by
# value and kept, the later ones are compared with it byte for byte.
reference=$work/reference.raw
for loc in sim://fast "$tcp"; do
  rates=()
  for run in $(seq "$runs"); do
    out=$work/fast.raw
    status=0
    # shellcheck disable=SC2086
    "$qlsn" stream "$loc" --format raw --frames "$frames" --output "$out" $extra 2>"$work/summary" || status=$?
    problem=
    if [ "$status" -ne 0 ]; then problem="exit status $status"
    elif [ "$(field losses)" != none ]; then problem="losses: $(field losses)"
    elif [ -f "$reference" ]; then
      cmp -s "$out" "$reference" || problem="the file differs from the first run's, which was checked"
    elif verify "$out" "$frames" 2>"$work/verify"; then
      mv "$out" "$reference"
    else
      problem=$(cat "$work/verify")
    fi
    if [ -n "$problem" ]; then
      echo "$loc run $run FAILED: $problem" >&2
      cat "$work/summary" >&2
      failed=1
      continue
    fi
    # "rate      3037430.7 frames/s, 97.198 MB/s"
    read -r fps _ mbs _ < <(field rate | tr -d ,)
    printf '%-28s %4s %14.0f %10.1f %9s\n' "$loc" "$run" "$fps" "$mbs" "$(field elapsed)"
    rates+=("$fps")
    rm -f "$out"
  done
  if [ ${#rates[@]} -gt 0 ]; then
    median=$(printf '%s\n' "${rates[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    printf '%-28s %4s %14.0f %10.1f   (median of %d, nothing lost)\n' "$loc" med "$median" \
      "$(awk -v r="$median" 'BEGIN { print r * 32 / 1e6 }')" "${#rates[@]}"
  fi
done
exit $failed
