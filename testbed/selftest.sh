#!/bin/bash
# Self-test of the testbed: a few runs of testbed/run, each checking pieces of the unit, and a
# check that nothing of them is left on the host afterwards. Exits 77 where no unit can be made.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CHECKOUT=${HERE%/*}
RUN=$HERE/run
BIN=$(realpath -m -- "${VEXA_TESTBED_BIN:-$HERE/../build/testbed}")
export VEXA_TESTBED_BIN=$BIN
PROBE=(--put "$BIN/testbed-probe" /usr/vexa/bin/testbed-probe)
# Marks every process of these runs, so that leftovers are found among parallel runs of others.
TOKEN=testbed-selftest-$$-$RANDOM
MARK=(--setup ": $TOKEN")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/testbed-selftest.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

FAILED=0
fail() { printf 'FAIL: %s\n' "$*" >&2; FAILED=1; }
# expect_status WHAT WANT GOT
expect_status() { [[ $3 == "$2" ]] || fail "$1: exit status $3, expected $2"; }
# expect_file WHAT FILE CONTENT: FILE holds exactly CONTENT.
expect_file() {
    if [[ ! -f $2 ]]; then fail "$1: $2 missing"; return; fi
    [[ $(cat -A "$2") == "$(printf '%s' "$3" | cat -A)" ]] ||
        fail "$1: $2 holds [$(cat -A "$2")], expected [$(printf '%s' "$3" | cat -A)]"
}
expect_line() { grep -qxF -- "$3" "$2" || fail "$1: no line [$3] in $2"; }

# Loop devices on files inside a unit (the root of every unit is mounted on testbed/mnt).
loop_devices() { losetup -n -l -O NAME,BACK-FILE 2>/dev/null | grep -F " $HERE/mnt/" || true; }

status=0
"$RUN" -- true || status=$?
if ((status == 77)); then exit 77; fi
expect_status "a first run" 0 "$status"

cat /proc/self/mountinfo >"$WORK/mounts.before"
loop_devices >"$WORK/loops.before"

# --- an installed unit: layout, mounts, the system log, --put, --setup, --keep, exit status ---
status=0
"$RUN" --keep "$WORK/unit" "${PROBE[@]}" "${MARK[@]}" \
    --put "$HERE/run" /usr/vexa/lib/deep/run \
    --setup 'printf "1.0\n" >/etc.defaults/VERSION' \
    --setup 'mkdir -p /volume1/upd@te && echo from-setup >/volume1/upd@te/patch' -- /bin/sh -c '
        for d in /tmp /var/log /var/run /var/packages /run /etc.defaults /usr/vexa /volume1 /initrd /root /.testbed; do
            [ -d "$d" ] || echo "no directory $d"
        done
        for n in null zero random urandom tty; do [ -c "/dev/$n" ] || echo "no device /dev/$n"; done
        [ -S /dev/log ] || echo "no socket /dev/log"
        [ "$(cat /proc/sys/kernel/vexa_dyn_module)/$(cat /proc/sys/kernel/vexa_install_flag)" = 0/0 ] ||
            echo "flag files hold something else"
        [ -x /usr/vexa/lib/deep/run ] || echo "--put lost the mode"
        touch /usr/bin/x 2>/dev/null && echo "/usr is writable"
        [ "$PATH" = /usr/vexa/bin:/usr/sbin:/usr/bin:/sbin:/bin ] || echo "PATH is $PATH"
        cp /proc/mounts /tmp/mounts
        logger -p user.err -t x hello
        testbed-probe syslog "two
lines
"
        exit 7' >"$WORK/unit.out" 2>&1 || status=$?
expect_status "installed unit" 7 "$status"
[[ ! -s $WORK/unit.out ]] || fail "installed unit: $(cat "$WORK/unit.out")"
for mount in "testbed / tmpfs" "testbed-volume1 /volume1 tmpfs" "testbed-vexa /usr/vexa tmpfs" \
    "testbed-kernel /proc/sys/kernel tmpfs" "proc /proc proc"; do
    grep -q "^$mount " "$WORK/unit/tmp/mounts" || fail "/proc/mounts of the unit lacks [$mount]"
done
if grep -q " $HERE/mnt " "$WORK/unit/tmp/mounts"; then fail "/proc/mounts shows host paths"; fi
expect_line "logger" "$WORK/unit/var/log/messages" $'user.err\tx\thello'
expect_line "syslog(3) without openlog" "$WORK/unit/var/log/messages" $'auth.err\ttestbed-probe\ttwo#012lines'
expect_file "--setup" "$WORK/unit/etc.defaults/VERSION" $'1.0\n'
expect_file "--setup" "$WORK/unit/volume1/upd@te/patch" $'from-setup\n'
[[ -x $WORK/unit/usr/vexa/lib/deep/run ]] || fail "--keep: /usr/vexa/lib/deep/run missing"
[[ -d $WORK/unit/initrd ]] || fail "--keep: /initrd missing"
[[ $(stat -c %a "$WORK/unit/tmp") == 1777 ]] || fail "--keep: mode of /tmp not kept"
[[ $(readlink "$WORK/unit/bin") == usr/bin ]] || fail "--keep: the /bin link not kept"
for shared in usr/bin proc dev etc/passwd "${CHECKOUT#/}"; do
    [[ ! -e $WORK/unit/$shared ]] || fail "--keep copied /$shared"
done

# --- an installer unit: kernel call 405 in each mode, progress capture, death by SIGKILL ---
declare -A ANSWERS=(
    [default]=$'405 1 -> -1 ENOSYS\n405 0 -> -1 ENOSYS'
    [enosys]=$'405 1 -> -1 ENOSYS\n405 0 -> -1 ENOSYS'
    [ok]=$'405 1 -> 0\n405 0 -> 0'
    [fail-reserve]=$'405 1 -> -1 EPERM\n405 0 -> 0'
    [fail-release]=$'405 1 -> 0\n405 0 -> -1 EPERM'
)
for mode in "${!ANSWERS[@]}"; do
    option=(--call405 "$mode")
    [[ $mode != default ]] || option=()
    status=0
    "$RUN" --installer "${option[@]}" --keep "$WORK/$mode" "${PROBE[@]}" "${MARK[@]}" -- /bin/sh -c '
        [ ! -e /initrd ] || echo "/initrd in an installer unit"
        testbed-probe call405
        testbed-probe progress "P:10:      " "P:20:      "
        cat /tmp/update.progress >/dev/null
        kill -9 $$' >"$WORK/$mode.out" 2>&1 || status=$?
    expect_status "call405 $mode" 137 "$status"
    expect_file "call405 $mode: answers" "$WORK/$mode.out" "${ANSWERS[$mode]}"$'\n'
    expect_file "call405 $mode: log" "$WORK/$mode/.testbed/call405.log" "${ANSWERS[$mode]}"$'\n'
    expect_file "progress capture" "$WORK/$mode/.testbed/progress.log" $'P:10:      \nP:20:      \n'
    expect_file "progress file" "$WORK/$mode/tmp/update.progress" 'P:20:      '
done

# --- testbed/run killed while its command runs: the unit goes with it ---
"$RUN" "${MARK[@]}" -- /bin/sh -c "sleep 600; : $TOKEN" &
victim=$!
for ((i = 0; i < 100; i++)); do
    pgrep -f -- "sleep 600; : $TOKEN" >/dev/null && break
    sleep 0.05
done
pgrep -f -- "sleep 600; : $TOKEN" >/dev/null || fail "the command of the run to kill did not start"
kill -KILL "$victim"
wait "$victim" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do
    pgrep -f -- "$TOKEN" >/dev/null || break
    sleep 0.05
done

# --- nothing left on the host ---
if pgrep -f -- "$TOKEN" >/dev/null; then fail "processes left: $(pgrep -af -- "$TOKEN")"; fi
cat /proc/self/mountinfo >"$WORK/mounts.after"
diff "$WORK/mounts.before" "$WORK/mounts.after" >&2 || fail "the host's mounts changed"
# A loop device of a unit that is gone stays; one of another run going on now soon goes.
for ((i = 0; i < 50; i++)); do
    loop_devices | grep -vxFf "$WORK/loops.before" >"$WORK/loops.new" || true
    [[ -s $WORK/loops.new ]] || break
    sleep 0.1
done
[[ ! -s $WORK/loops.new ]] || fail "loop devices left: $(cat "$WORK/loops.new")"

((FAILED == 0)) && echo "testbed self-test passed"
exit "$FAILED"
