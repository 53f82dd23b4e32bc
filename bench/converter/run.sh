#!/usr/bin/env bash
# Converts a generated 10,000-node Clash YAML document and a 10,000-line share-link list with corvelay-sub
# (the client's call: --only-nodes --out -) and prints each run's wall time and peak memory next to
# yaml-cpp's bare parse of the same file, alternating the two commands. Usage: run.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build-bench}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/converter/converter_bench_inputs" 10000 "$work/clash.yaml" "$work/links.txt"

measure() {  # prints "seconds KiB" of one run
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>&1
  cat "$work/t"
}

for input in clash.yaml links.txt; do
  echo "== $input ($(wc -c <"$work/$input") bytes)"
  for ((i = 1; i <= runs; i++)); do
    ours=$(measure "$build/bin/corvelay-sub" "$work/$input" --only-nodes --out -)
    peer=$(measure "$build/bench/converter/yaml_bare_parse" "$work/$input")
    echo "run $i: corvelay-sub ${ours% *} s ${ours#* } KiB | yaml-cpp parse ${peer% *} s ${peer#* } KiB"
  done
done
