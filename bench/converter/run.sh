#!/usr/bin/env bash
# Converts a generated 9,000-node Clash YAML document and a 9,000-line share-link list with corvelay-sub
# (the client's call: --only-nodes --out -) and prints each run's CPU time (user + system, what a loaded
# machine inflates least), wall time and peak memory next to a bare parse of the same file, alternating the
# two commands: yaml-cpp for the YAML document, Python's standard URL, base64 and JSON parsers for the link
# list (links_bare_parse.py). 9,000 nodes keep the YAML document under the converter's 2 MiB input limit.
# Usage: run.sh [build-dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/converter/converter_bench_inputs" 9000 "$work/clash.yaml" "$work/links.txt"

measure() {  # prints "cpu-seconds wall-seconds KiB" of one run; a failed run stops the bench
  if ! /usr/bin/time -f '%U %S %e %M' -o "$work/t" "$@" >"$work/out" 2>"$work/err"; then
    echo "FAILED: $* ($(tail -n1 "$work/err"))" >&2
    exit 1
  fi
  awk '{ printf "%.2f %.2f %d", $1 + $2, $3, $4 }' "$work/t"
}

for input in clash.yaml links.txt; do
  echo "== $input ($(wc -c <"$work/$input") bytes); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [[ $input == clash.yaml ]]; then
    peer_name="yaml-cpp parse"
    peer_cmd=("$build/bench/converter/yaml_bare_parse")
  else
    peer_name="python link parse"
    peer_cmd=(python3 "$here/links_bare_parse.py")
  fi
  for ((i = 1; i <= runs; i++)); do
    read -r oc ow om <<<"$(measure "$build/bin/corvelay-sub" "$work/$input" --only-nodes --out -)"
    read -r pc pw pm <<<"$(measure "${peer_cmd[@]}" "$work/$input")"
    # The link parser reports the CPU time of its parse alone as well, without the interpreter's start.
    alone=""
    [[ $input == links.txt ]] && alone=", parse alone $(cut -d' ' -f2 "$work/out") s"
    echo "run $i: corvelay-sub CPU ${oc} s (wall ${ow} s) ${om} KiB | $peer_name CPU ${pc} s${alone} (wall ${pw} s) ${pm} KiB"
    # For bench/report.py.
    echo "@bench corvelay-sub, 9,000 nodes of $input, CPU s | ours | $oc"
    echo "@bench corvelay-sub, 9,000 nodes of $input, CPU s | peer $peer_name | $pc"
    echo "@bench corvelay-sub, 9,000 nodes of $input, peak KiB | ours | $om"
    echo "@bench corvelay-sub, 9,000 nodes of $input, peak KiB | peer $peer_name | $pm"
  done
  echo "@goal corvelay-sub, 9,000 nodes of $input, CPU s | reported"
  echo "@goal corvelay-sub, 9,000 nodes of $input, peak KiB | reported"
done
