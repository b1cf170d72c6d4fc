#!/usr/bin/env bash
# Times the steps of make's stages for the table `make test` prints.
#   stage.sh NAME COMMAND [ARG ...]  runs COMMAND; when CORVANE_STAGE_LOG names a file, adds a
#                                    line to it: the stage, its wall time and its exit status
#   stage.sh --reset                 starts a new log (CORVANE_STAGE_LOG)
#   stage.sh --table                 prints the log as a table, one line per stage (its steps
#                                    summed, in the order the stages started), the total, and
#                                    the runs that tests repeated for the machine's load, by
#                                    cause (CORVANE_REPEAT_LOG: one "test<TAB>cause" line each)
# The exit status is the command's, so a failing step stops make as it would without this.
set -uo pipefail
log=${CORVANE_STAGE_LOG:-}
repeats=${CORVANE_REPEAT_LOG:-}
now() { date +%s.%N; }

case ${1:-} in
  --reset)
    [ -n "$log" ] || exit 0
    mkdir -p "$(dirname "$log")"
    printf 'start\t%s\n' "$(now)" >"$log"
    [ -z "$repeats" ] || : >"$repeats"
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
    exit 0 ;;
esac

[ $# -ge 2 ] || { echo "usage: stage.sh NAME COMMAND [ARG ...]" >&2; exit 2; }
name=$1; shift
[ -n "$log" ] || exec "$@"
begin=$(now)
"$@"
status=$?
printf '%s\t%s\t%d\n' "$name" "$(awk -v b="$begin" -v e="$(now)" 'BEGIN { printf "%.3f", e - b }')" "$status" >>"$log"
exit $status
