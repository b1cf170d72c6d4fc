#!/usr/bin/env bash
# Times the steps of make's stages for the table `make test` prints.
#   stage.sh NAME COMMAND [ARG ...]  runs COMMAND; when CORVANE_STAGE_LOG names a file, adds a
#                                    line to it: the stage, its wall time and its exit status
#   stage.sh --reset                 starts a new log (CORVANE_STAGE_LOG)
#   stage.sh --table                 prints the log as a table, one line per stage (its steps
#                                    summed, in the order the stages started), the total, and
#                                    the runs that tests repeated for the machine's load, by
#                                    cause (CORVANE_REPEAT_LOG: one "test<TAB>cause" line each),
#                                    and the tests that skipped, each with its reason
#                                    (CORVANE_SKIP_LOG: one "test<TAB>reason" line each)
# A step that is a ctest run (`ctest --test-dir DIR ...`) adds the GoogleTest cases it saw
# skip, from DIR's ctest log, to CORVANE_SKIP_LOG; the Python tests add theirs themselves
# (conftest.py).
# The exit status is the command's, so a failing step stops make as it would without this.
set -uo pipefail
log=${CORVANE_STAGE_LOG:-}
repeats=${CORVANE_REPEAT_LOG:-}
skips=${CORVANE_SKIP_LOG:-}
now() { date +%s.%N; }

# The skipped GoogleTest cases of the ctest run in the folder given after --test-dir in the
# words, as "case (folder)<TAB>reason" lines: the reason is the text after the case's
# "Skipped" line.
ctest_skips() {
  local dir=""
  while [ $# -gt 0 ]; do
    if [ "$1" = --test-dir ] && [ $# -ge 2 ]; then dir=$2; fi
    shift
  done
  [ -n "$dir" ] && [ -f "$dir/Testing/Temporary/LastTest.log" ] || return 0
  awk -v tree="$(basename "$dir")" '
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { name = $4; reason = ""; taking = 0; next }
    /: Skipped$/ { taking = 1; next }
    /^\[  SKIPPED \] / && NF == 6 {
      printf "%s (%s)\t%s\n", $4, tree, (reason == "" ? "(no reason given)" : reason)
      taking = 0; next
    }
    /^\[/ { taking = 0 }
    taking && $0 != "" { reason = (reason == "" ? $0 : reason " " $0) }
  ' "$dir/Testing/Temporary/LastTest.log"
}

case ${1:-} in
  --reset)
    [ -n "$log" ] || exit 0
    mkdir -p "$(dirname "$log")"
    printf 'start\t%s\n' "$(now)" >"$log"
    [ -z "$repeats" ] || : >"$repeats"
    [ -z "$skips" ] || : >"$skips"
    exit 0 ;;
  --table)
    [ -n "$log" ] && [ -f "$log" ] || exit 0
    end=$(now)
    awk -F'\t' -v end="$end" '
      $1 == "start" { start = $2; next }
      {
        if (!($1 in time)) order[++n] = $1
        time[$1] += $2
        if ($3 != 0) failed[$1] = $3
      }
      END {
        printf "\n%-28s %9s\n", "stage", "wall time"
        for (i = 1; i <= n; i++) {
          s = order[i]
          printf "%-28s %7.1f s%s\n", s, time[s], (s in failed) ? "  FAILED (exit " failed[s] ")" : ""
        }
        if (start != "") printf "%-28s %7.1f s\n", "total (make test)", end - start
      }' "$log"
    if [ -n "$repeats" ]; then
      [ -f "$repeats" ] || : >"$repeats"
      awk -F'\t' '
        NF >= 2 { n++; if (!($2 in count)) order[++k] = $2; count[$2]++ }
        END {
          line = ""
          for (i = 1; i <= k; i++) line = line (i > 1 ? ", " : "") order[i] ": " count[order[i]]
          printf "%-28s %7d%s\n", "repeats for load", n, (k > 0) ? "  (" line ")" : ""
        }' "$repeats"
    fi
    if [ -n "$skips" ]; then
      [ -f "$skips" ] || : >"$skips"
      sort -u "$skips" | awk -F'\t' '
        NF >= 2 { line[++n] = "  " $1 ": " $2 }
        END {
          printf "%-28s %7d\n", "skips", n
          for (i = 1; i <= n; i++) print line[i]
        }'
    fi
    exit 0 ;;
esac

[ $# -ge 2 ] || { echo "usage: stage.sh NAME COMMAND [ARG ...]" >&2; exit 2; }
name=$1; shift
[ -n "$log" ] || exec "$@"
begin=$(now)
"$@"
status=$?
[ -z "$skips" ] || ctest_skips "$@" >>"$skips"
printf '%s\t%s\t%d\n' "$name" "$(awk -v b="$begin" -v e="$(now)" 'BEGIN { printf "%.3f", e - b }')" "$status" >>"$log"
exit $status
