#!/usr/bin/env bash
# Builds the project and streams a few seconds from the built-in simulated
# device: `qlsn stream sim://demo`, writing demo.csv and printing a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/default -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j "$(nproc)" >/dev/null
if [ -x build/default/bin/qlsn ]; then
  build/default/bin/qlsn info sim://demo
  build/default/bin/qlsn stream sim://demo --seconds "${1:-3}" --output demo.csv
  echo "frames written to demo.csv:"
  head -n 5 demo.csv
else
  build/default/bin/example_stream_demo sim://demo "${1:-3}"
fi
