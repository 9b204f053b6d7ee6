# Shared helpers of the scenario tests: whole runs of the real updater in a fresh testbed unit.
# A scenario sources this file, calls `run_unit` once per run, checks what the unit holds with the
# expect_* helpers, and ends with `finish`.
set -uo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${VEXA_BUILD_DIR:-$TOP/build}" && pwd)
# tree_program PATH: a program of the build tree (PATH below it) as a unit starts it. A tree built
# for the unit's processor has beside it a launcher of the same name that starts it through the
# emulator (this machine's kernel runs no ARM program); the launcher is what goes into the unit.
tree_program() {
  local launcher=$BUILD/unit-bin/${1##*/}
  if [[ -x $launcher ]]; then echo "$launcher"; else echo "$BUILD/$1"; fi
}
UPDATER=$(tree_program updater/updater)
# The emulator that such a launcher starts (a program the unit runs, too); none in a native tree.
UNIT_EMULATOR=$(cat "$BUILD/unit-bin/emulator" 2>/dev/null || true)
export VEXA_TESTBED_BIN=${VEXA_TESTBED_BIN:-$BUILD/testbed}

SCRATCH=$(mktemp -d /tmp/vexa-scenario.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
FAILURES=0
CASE=""
RUNS=0

# The case under way, for the failure messages.
case_name() { CASE=$1; }

fail() {
  echo "FAIL [$CASE]: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# The unit of the next run is described first: files and directories put into it.
UNIT_OPTS=()
unit_reset() { UNIT_OPTS=(); }

# unit_file PATH CONTENT: a file of the unit, with exactly CONTENT.
unit_file() {
  local src
  src=$(mktemp "$SCRATCH/put.XXXXXX")
  printf '%s' "$2" >"$src"
  UNIT_OPTS+=(--put "$src" "$1")
}

# unit_setup SHELLTEXT: run inside the unit before the command.
unit_setup() { UNIT_OPTS+=(--setup "$1"); }

# key_lines DEFAULT-LINES... -- OVERRIDE-LINES...: KEY=VALUE lines, an override replacing the
# default line of its key (a line "KEY=" alone removes it), new keys appended in order.
key_lines() {
  local -a lines=() keys=()
  local word key i found
  local overriding=0
  for word in "$@"; do
    if [[ $word == -- ]]; then overriding=1; continue; fi
    key=${word%%=*}
    found=-1
    for i in "${!keys[@]}"; do [[ ${keys[$i]} == "$key" ]] && found=$i; done
    if ((overriding && found >= 0)); then
      if [[ $word == "$key=" ]]; then unset 'lines[found]' 'keys[found]'; else lines[found]=$word; fi
    else
      lines+=("$word"); keys+=("$key")
    fi
  done
  printf '%s\n' "${lines[@]}"
}

# unit_system BUILD UNIQUE [VERSION LINES...]: the installed system's VERSION and vexainfo.conf.
unit_system() {
  local build=$1 unique=$2; shift 2
  unit_file /etc.defaults/VERSION "$(key_lines majorversion=6 minorversion=0 buildphase=3 \
    productversion=6.0 "buildnumber=$build" -- "$@")
"
  unit_file /etc.defaults/vexainfo.conf "unique=\"$unique\"
os_name=\"OXM\"
"
}

# unit_patch DIR BUILD UNIQUE [VERSION LINES...]: a patch directory with its VERSION.
unit_patch() {
  local dir=$1 build=$2 unique=$3; shift 3
  unit_file "$dir/VERSION" "$(key_lines "unique=\"$unique\"" majorversion=6 minorversion=1 \
    buildphase=0 productversion=6.1 "buildnumber=$build" extractsize=1000 packageextractsize=10 \
    indexdbextractsize=10 vexahdpackimgextractsize=10 -- "$@")
"
}

# A data volume of 20 TiB, in KB for --volume: common on these units, and past what 32-bit block
# counts and sizes hold.
TWENTY_TIB_KB=21474836480

# The patch directory of the scenarios, on the default volume.
PATCH=/volume1/upd@te

# unit_with_patch INSTALLED-BUILD PATCH-BUILD PATCH-UNIQUE [PATCH VERSION LINES...]: a unit with an
# installed system of the model vexa_model_a, and a patch in $PATCH that holds the program itself.
unit_with_patch() {
  local installed=$1 build=$2 unique=$3; shift 3
  unit_reset
  unit_system "$installed" vexa_model_a
  unit_patch $PATCH "$build" "$unique" "$@"
  UNIT_OPTS+=(--put "$UPDATER" $PATCH/updater)
}

# The program on the unit's PATH, for runs that invoke it without a directory.
unit_updater_on_path() { UNIT_OPTS+=(--put "$UPDATER" /usr/vexa/bin/updater); }

# run_unit [testbed options] -- COMMAND ARGS...: one run in a fresh unit made of what was described;
# the unit's files are then under $UNIT, the exit status in $RC and the standard output in $OUT.
run_unit() {
  RUNS=$((RUNS + 1))
  UNIT=$SCRATCH/unit.$RUNS
  "$TOP/testbed/run" --keep "$UNIT" "${UNIT_OPTS[@]}" "$@" >"$SCRATCH/out.$RUNS" 2>"$SCRATCH/err.$RUNS"
  RC=$?
  OUT=$SCRATCH/out.$RUNS
  if [[ $RC -eq 77 && ! -d $UNIT ]]; then
    cat "$SCRATCH/err.$RUNS" >&2
    exit 77
  fi
}

# The kernel calls 405 that the run made, as the testbed recorded them.
call405_log() { cat "$UNIT/.testbed/call405.log" 2>/dev/null; }

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
  [[ "$1" == "$2" ]] || fail "$3: got [$1], expected [$2]"
}

# expect_file_eq PATH-IN-UNIT EXPECTED-CONTENT (exact bytes, printf %s)
expect_file_eq() {
  local actual
  if [[ ! -e $UNIT$1 ]]; then fail "$1 is missing"; return; fi
  actual=$(cat "$UNIT$1"; printf x)
  actual=${actual%x}
  [[ "$actual" == "$2" ]] || fail "$1: got [$actual], expected [$2]"
}

expect_missing() { [[ ! -e $UNIT$1 ]] || fail "$1 exists"; }

# Every progress record that the run wrote, one per line, trailing blanks removed.
progress_records() {
  [[ -f $UNIT/.testbed/progress.log ]] || return 0
  sed -e 's/ *$//' "$UNIT/.testbed/progress.log"
}

expect_progress() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(progress_records)" == "$expected" ]] || fail "progress records: got [$(progress_records | tr '\n' ' ')], expected [$*]"
}

# The texts of the updater's system-log lines at user.err, prefixes like "file.cpp:12 " removed.
# SYSLOG_IDENT names another program whose lines are meant (a driver of some routines, say).
syslog_texts() {
  [[ -f $UNIT/var/log/messages ]] || return 0
  awk -F'\t' -v ident="${SYSLOG_IDENT:-updater}" '$1 == "user.err" && $2 == ident { print $3 }' "$UNIT/var/log/messages" |
    sed -E 's/^[A-Za-z0-9_.]+:[0-9]+ //'
}

# expect_syslog_prefix TEXT: a line whose text begins with TEXT.
expect_syslog_prefix() {
  syslog_texts | awk -v p="$1" 'index($0, p) == 1 { found = 1 } END { exit !found }' ||
    fail "no system-log line beginning [$1]"
}

# expect_syslog TEXT: a line whose text (after "file:line ") is TEXT.
# The texts are read whole first: grep -q leaves at its first match, and a writer still feeding the
# pipe would then end the pipeline with SIGPIPE.
expect_syslog() {
  local texts
  texts=$(syslog_texts)
  grep -qxF -- "$1" <<<"$texts" || fail "no system-log line [$1]"
}
expect_no_syslog() {
  local texts
  texts=$(syslog_texts)
  ! grep -qF -- "$1" <<<"$texts" || fail "unexpected system-log line [$1]"
}

# The update log's texts, time stamps removed (the stamp's own form is checked where it matters).
update_log_texts() {
  [[ -f $UNIT/var/log/vexaupdate.log ]] || return 0
  cut -f2- "$UNIT/var/log/vexaupdate.log"
}

expect_update_log() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(update_log_texts)" == "$expected" ]] || fail "update log: got [$(update_log_texts | tr '\n' '|')], expected [$*]"
}

# checksum_lines DIR NAME...: the checksum-list lines of the host files DIR/NAME, in order, as a
# list for the unit is made: the first two fields of the unit's checksum tool with "-o 3" (the same
# program, run here on the host), the name, the sample's offset plus the size, and the sum of the
# sample's bytes. The sample is taken where the verifier leaves it: at the middle of the file,
# held four bytes from its end, or at 0 for files of fewer than four bytes; an empty file gets the
# fixed sum 2767. checksum_trailer then closes a list with its totals.
checksum_lines() {
  local dir=$1 name crc size rest offset sum
  shift
  for name in "$@"; do
    read -r crc size rest < <(cd "$dir" && "$VEXA_TESTBED_BIN/testbed-cksum" -o 3 "$name") ||
      { echo "checksum_lines: no checksum for $dir/$name" >&2; return 1; }
    offset=$((size / 2))
    if ((offset > size - 4)); then offset=$((size - 4)); fi
    if ((offset < 0)); then offset=0; fi
    if ((size == 0)); then
      sum=2767
    else
      sum=$(od -An -v -tu1 -j "$offset" -N 4 "$dir/$name" | awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s + 0 }')
    fi
    printf '%s %s %s %s %s\n' "$crc" "$size" "$name" $((offset + size)) "$sum"
  done
}

# checksum_trailer < LINES: the trailer line of a complete list of these entry lines (totals of
# the sizes, of the positions and of the sums, in 32-bit signed arithmetic).
checksum_trailer() {
  awk 'function wrap(v) { v = v % 4294967296; if (v >= 2147483648) v -= 4294967296; return v }
       { sizes += $2; positions += $4; sums += $5 }
       END { printf "#Vexacksum %d %d %d\n", wrap(sizes), wrap(positions), wrap(sums) }'
}

# run_cases [--list | CASE]: a scenario file defines each case as a function case_NAME (one line
# per case at the left margin, "case_NAME() {"), each describing and running its own units, and
# ends with `run_cases "$@"`. With a NAME only that case runs (CTest has one entry per case);
# with none, every case in file order; --list prints the names.
run_cases() {
  local -a cases
  mapfile -t cases < <(sed -nE 's/^case_([a-z0-9_]+)\(\) *\{.*/\1/p' "$0")
  if [[ ${1:-} == --list ]]; then
    printf '%s\n' "${cases[@]}"
    exit 0
  fi
  if (($# > 0)); then
    [[ " ${cases[*]} " == *" $1 "* ]] || { echo "no case [$1] in $0" >&2; exit 2; }
    cases=("$1")
  fi
  local c
  for c in "${cases[@]}"; do
    case_name "$c"
    unit_reset
    "case_$c"
  done
  finish
}

finish() {
  if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
