#!/usr/bin/env bash
# The canvas-load benchmarks (bench/canvas_load_bench.cpp) and Node's
# JSON.parse of the same /object_info dump, in one run, with the ratio.
# Usage: bench/canvas_load.sh [build dir with vantrel_bench, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/bench}"
dump="$(bench/object_info_dump)"
export VANTREL_OBJECT_INFO="$dump"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build_dir/vantrel_bench" --benchmark_filter='CanvasLoad|ObjectInfoWhole' --benchmark_min_time=2 \
  --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
node -e '
const fs = require("fs");
const text = fs.readFileSync(process.argv[1], "utf8");
for (let i = 0; i < 5; i++) JSON.parse(text);
const n = 50, cpu = process.cpuUsage();
for (let i = 0; i < n; i++) JSON.parse(text);
const used = process.cpuUsage(cpu);
const nodeMs = (used.user + used.system) / 1000 / n;
const ours = {};
for (const b of JSON.parse(fs.readFileSync(process.argv[2], "utf8")).benchmarks) ours[b.name] = b.cpu_time;
console.log(`node JSON.parse of ${process.argv[1]}: ${nodeMs.toFixed(1)} ms CPU`);
for (const [name, ms] of Object.entries(ours)) {
  console.log(`${name}: ${ms.toFixed(1)} ms CPU = ${(ms / nodeMs).toFixed(2)} x node`);
}
' "$dump" "$out"
