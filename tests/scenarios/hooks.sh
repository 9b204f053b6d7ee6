#!/bin/bash
# The version hooks (-k pre, -k post): the tables' actions, each in a child of its own, watched
# with strace.
source "$(dirname "$0")/lib.sh"

# run_traced ARGS...: one run of the updater on the unit's PATH under strace, each process's calls
# in a file of its own, /tmp/trace.PID. A leak check stops the world with ptrace, which a traced
# program cannot do: the sanitizer tree's program runs without it here.
run_traced() {
  unit_system 8000 vexa_model_a
  unit_updater_on_path
  run_unit -- sh -c 'ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 exec strace -ff -o /tmp/trace \
    -e trace=execve,clone,clone3,fork,vfork,wait4 updater "$@"' sh "$@"
}

# The trace of the updater itself.
updater_trace() { grep -l '^execve("/usr/vexa/bin/updater"' "$UNIT"/tmp/trace.* 2>/dev/null | head -n 1; }

# FORKED: the pids of the processes that the updater forked (clones that share no memory: a
# sanitizer's own threads do). Set in this shell, not printed: a missing trace must count as a
# failure, which a command substitution's subshell would lose.
read_forked_pids() {
  local trace
  FORKED=""
  trace=$(updater_trace)
  [[ -n $trace ]] || { fail "no trace of the updater"; return; }
  FORKED=$(grep -E '^(clone|clone3|fork|vfork)\(' "$trace" | grep -v CLONE_VM | sed -nE 's/.* = ([0-9]+)$/\1/p')
}

# No line of the hook walk in the system log.
expect_no_hook_line() {
  ! grep -q 'updater_hook\.cpp:' "$UNIT/var/log/messages" ||
    fail "hook lines: $(grep 'updater_hook\.cpp:' "$UNIT/var/log/messages")"
}

# -k pre runs the pre table's one entry: a child that does nothing, ends with 0 and is reaped.
case_pre_runs_its_entry_in_a_child() {
run_traced -k pre
expect_eq "$RC" 0 "exit status"
local pids
read_forked_pids
pids=$FORKED
expect_eq "$(wc -w <<<"$pids")" 1 "children forked"
if [[ -n $pids ]]; then
  grep -qxF "wait4($pids, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = $pids" "$(updater_trace)" ||
    fail "child $pids not reaped: $(cat "$(updater_trace)")"
  expect_eq "$(tail -n 1 "$UNIT/tmp/trace.$pids")" "+++ exited with 0 +++" "the child's end"
  expect_eq "$(grep -c '^execve' "$UNIT/tmp/trace.$pids")" 0 "programs the child started"
fi
expect_no_hook_line
expect_missing /tmp/update.progress
expect_update_log "Start of the update..."
}

# -k post has an empty table: nothing is forked.
case_post_forks_nothing() {
run_traced -k post
expect_eq "$RC" 0 "exit status"
read_forked_pids
expect_eq "$FORKED" "" "children forked"
expect_no_hook_line
expect_missing /tmp/update.progress
}

# A build number that cannot be read is logged (a missing key is not), and the walk goes on with 0.
declare -A buildnum_setup=(
  [missing_file]="rm /etc.defaults/VERSION"
  [too_long]="echo buildnumber=1234567890123456 >>/etc.defaults/VERSION; sed -i /^buildnumber=8000/d /etc.defaults/VERSION"
  [missing_key]="sed -i /^buildnumber=/d /etc.defaults/VERSION"
)
case_build_number_unreadable() {
local what
for what in "${!buildnum_setup[@]}"; do
  unit_reset
  unit_setup "${buildnum_setup[$what]}"
  run_traced -k pre
  expect_eq "$RC" 0 "exit status ($what)"
  read_forked_pids
  expect_eq "$(wc -w <<<"$FORKED")" 1 "children forked ($what)"
  if [[ $what == missing_key ]]; then
    expect_no_hook_line
  else
    expect_syslog "Failed to get buildnum from /etc.defaults/VERSION"
  fi
done
}

# In the installer environment -k is ignored and the update run starts.
case_installer_starts_update_run() {
local table
for table in pre post; do
  unit_reset
  unit_updater_on_path
  run_unit --installer -- sh -c 'exec updater -k "$1" -v /volume9' sh $table
  expect_eq "$RC" 3 "exit status (-k $table)"
  expect_progress "A:-3:"
  expect_no_hook_line
done
}

run_cases "$@"
