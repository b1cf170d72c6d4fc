#!/usr/bin/env bash
# make fuzz: every fuzz target for FUZZ_SECONDS (600 by default), FUZZ_PARALLEL (3) at a
# time: the libFuzzer targets of the fuzz tree (build-fuzz/fuzz_targets.tsv) and the
# Atheris targets of the extension modules (on the build tree's modules). Each starts
# from its corpus in build-fuzz/fuzz-corpus/<target>, kept from one campaign to the
# next, and its seeds; a crash lands in build-fuzz/fuzz-artifacts/<target>/. At the end
# a table: per target the executions, the coverage (libFuzzer's cov and ft) and the
# corpus size. Exit status 1 when any target found something.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-600}
parallel=${FUZZ_PARALLEL:-3}
logs=build-fuzz/fuzz-campaign
mkdir -p "$logs"

# name, program, max_len, dictionary (- for none)
targets() {
  cat build-fuzz/fuzz_targets.tsv
  printf 'listener_space_fuzz_manifest\tsrc/corvane/listener_space/tests/fuzz/fuzz_manifest.py\t8192\t-\n'
  printf 'listener_space_fuzz_archive\tsrc/corvane/listener_space/tests/fuzz/fuzz_archive.py\t16384\t-\n'
  printf 'learner_fuzz_state\tsrc/corvane/learner/tests/fuzz/fuzz_state.py\t32768\t-\n'
}

run_one() {
  local name=$1 program=$2 max_len=$3 dict=$4
  local corpus=build-fuzz/fuzz-corpus/$name artifacts=build-fuzz/fuzz-artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  local cmd=("$program")
  [[ $program == *.py ]] && cmd=(.venv/bin/python "$program")
  local extra=()
  [[ $dict != - ]] && extra=(-dict="$dict")
  "${cmd[@]}" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
}

running=0
while IFS=$'\t' read -r name program max_len dict; do
  [[ -n $name ]] || continue
  echo "fuzz: $name for ${seconds} s"
  run_one "$name" "$program" "$max_len" "$dict" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done < <(targets)
wait

status=0
printf '%-30s %12s %8s %8s %8s %s\n' target executions cov ft corpus result
while IFS=$'\t' read -r name _ _ _; do
  [[ -n $name ]] || continue
  log=$logs/$name.log
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  last=$(grep -E '(INITED|NEW|REDUCE|pulse|DONE) +cov:' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(find "build-fuzz/fuzz-corpus/$name" -type f | wc -l)
  result=ok
  if [ "$(cat "$logs/$name.rc")" != 0 ]; then
    result="found: see $log"
    status=1
  fi
  printf '%-30s %12s %8s %8s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$result"
done < <(targets)
exit $status
