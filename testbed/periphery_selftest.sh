#!/bin/bash
# Self-test of the testbed's periphery: the unit's own /sbin with its recording power controls,
# /dev/vexabios and the MSys requests answered by the driver library (with clock, refusals, log and
# state), the recorded and the failing /dev/ttyS1, the wall clock, the tarvd stand-in, and the
# options that ask for them. Exits 77 where no unit can be made.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RUN=$HERE/run
BIN=$(realpath -m -- "${VEXA_TESTBED_BIN:-$HERE/../build/testbed}")
export VEXA_TESTBED_BIN=$BIN
PROBE=(--put "$BIN/testbed-probe" /usr/vexa/bin/testbed-probe)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/testbed-periphery.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=selftest_checks.sh
source "$HERE/selftest_checks.sh"

status=0
"$RUN" -- true || status=$?
if ((status == 77)); then exit 77; fi
expect_status "a first run" 0 "$status"

host_sbin=$(readlink -f /sbin)
host_before=$(ls -la "$host_sbin" | md5sum)

# --- a unit as every unit is: its own /sbin, no driver, no serial line, this machine's clock ---
status=0
"$RUN" --keep "$WORK/plain" -- /bin/sh -c '
    [ -e /dev/vexabios ] && echo "/dev/vexabios exists"
    [ -e /dev/ttyS1 ] && echo "/dev/ttyS1 exists"
    [ -e /.testbed/clock ] && echo "a wall clock is set"
    [ "$(readlink /dev/ptmx)" = pts/ptmx ] || echo "no pseudo-terminals of its own"
    [ "$(readlink /sbin/poweroff)/$(readlink /sbin/halt)" = /sbin/reboot//sbin/reboot ] ||
        echo "poweroff and halt are no links to reboot"
    /sbin/reboot
    /sbin/poweroff -f
    halt -p
    touch /sbin/written && mv /sbin/reboot /sbin/reboot.bak && rm /sbin/halt || echo "/sbin is not writable"
    [ -x /sbin/sfdisk ] && [ -x /sbin/mke2fs ] || echo "the machine'"'"'s programs are missing from /sbin"
    touch /usr/bin/written 2>/dev/null && echo "/usr/bin is writable"
    touch /tmp/now; [ $(($(date +%s) - $(stat -c %Y /tmp/now))) -lt 100 ] || echo "date is not this machine'"'"'s"
    /.testbed/bin/tarvd 0.5 >/var/run/tarvd.pid
    pid=$(cat /var/run/tarvd.pid)
    [ "$(cat /proc/$pid/comm)" = tarvd ] || echo "the stand-in is named $(cat /proc/$pid/comm)"
    sleep 1.5
    [ -e /proc/$pid ] && echo "the stand-in outlived its time"
    pid=$(/.testbed/bin/tarvd)
    sleep 1
    kill -0 "$pid" || echo "the lasting stand-in ended"
    kill -9 "$pid"
    sleep 0.5
    [ -e /proc/$pid ] && echo "the killed stand-in was not reaped"
    exit 0' >"$WORK/plain.out" 2>&1 || status=$?
expect_status "a plain unit" 0 "$status"
expect_file "a plain unit" "$WORK/plain.out" ''
expect_file "the power controls" "$WORK/plain/.testbed/power.log" $'/sbin/reboot\n/sbin/poweroff -f\n/usr/sbin/halt -p\n'
[[ $(ls -la "$host_sbin" | md5sum) == "$host_before" && ! -e $host_sbin/written ]] ||
    fail "the unit changed this machine's $host_sbin"

# --- the hardware driver, with its clock set and one request refused; the wall clock ---
probe() { printf 'testbed-probe ioctl %s\n' "$*"; }
zeros() { printf "%0$1d" 0; }
status=0
"$RUN" --vexabios --bios-clock 10:59:10 --refuse K1 --refuse M26 --clock "2024-03-05 10:20:29" \
    --keep "$WORK/bios" "${PROBE[@]}" -- /bin/sh -c "
    [ -c /dev/vexabios ] || echo 'no /dev/vexabios'
    date '+%F %T'
    $(probe /dev/vexabios 0xC0074B05 ffffffffffffff)
    $(probe /dev/vexabios 0xC0884B01 "01570000$(zeros 264)")
    $(probe /dev/vexabios 0xC1344B13 "0100000001000000162a7f$(zeros 594)")
    $(probe /dev/null 0xC0074B05 00000000000000)
    echo 0:0:255 >/.testbed/vexabios.clock
    $(probe /dev/vexabios 0xC0074B05 00000000000000)
    [ -e /dev/mtd0 ] || touch /dev/mtd0; touch /tmp/other
    $(probe /dev/mtd0 0x80044D1A "$(zeros 128)")
    $(probe /dev/mtd0 0x40044D18 =968)
    $(probe /dev/mtd0 0x40044D18 =967)
    $(probe /dev/mtd0 0x40044D19 "0400000064000000140000000000000000000000000000000000000000000000")
    $(probe /dev/mtd0 0x40044D19 "c803000000000000000000000000000000000000000000000000000000000000")
    $(probe /tmp/other 0x40044D18 =967)
    rm /.testbed/ioctl.refuse
    $(probe /dev/mtd0 0x80044D1A "$(zeros 128)")
    " >"$WORK/bios.out" 2>&1 || status=$?
expect_status "the driver" 0 "$status"
expect_file "the driver's answers" "$WORK/bios.out" "2024-03-05 10:20:29
0 - 0a3b0affffffff
-1 EIO 01570000$(zeros 264)
0 - 0100000001000000162a7f$(zeros 594)
-1 ENOTTY 00000000000000
0 - ff000000000000
-1 EIO $(zeros 128)
-1 EINVAL 
0 - 
0 - 0400000064000000140000000000000000000000000000000000000000000000
-1 EINVAL c803000000000000000000000000000000000000000000000000000000000000
-1 ENOTTY 
0 - 00000100000000000000190000000000000005000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000
"
expect_file "the driver's log" "$WORK/bios/.testbed/vexabios.log" "K 5 -> 0 0a3b0affffffff
K 1 -> -1 EIO 01570000$(zeros 264)
K 19 -> 0 0100000001000000162a7f$(zeros 594)
K 5 -> 0 ff000000000000
"
expect_file "the MSys log" "$WORK/bios/.testbed/msys.log" "M 26 -> -1 EIO
M 24 968 -> -1 EINVAL
M 24 967 -> 0
M 25 4 100 20 0 0 0 0 0 -> 0
M 25 968 0 0 0 0 0 0 0 -> -1 EINVAL
M 26 -> 0 65536 0 1638400 0 327680 0 0 0 0 0 0 0 0 0 0 0
"
expect_file "the MSys layout" "$WORK/bios/.testbed/msys" "blocks 967
mtd0 65536 0
mtd1 1638400 0
mtd2 327680 0
mtd3 0 0
mtd4 0 0
mtd5 0 0
mtd6 0 0
mtd7 0 0
"

# --- the serial line: recorded, and failing ---
status=0
"$RUN" --uart record --keep "$WORK/uart" -- /bin/sh -c '
    stty -F /dev/ttyS1 raw 19200
    printf "LA1" >/dev/ttyS1
    sleep 0.5' >"$WORK/uart.out" 2>&1 || status=$?
expect_status "the recorded line" 0 "$status"
expect_file "the recorded line" "$WORK/uart.out" ''
if [[ -f $WORK/uart/.testbed/ttyS1.log ]]; then
    # The recorder sees the openers' events and their bytes apart: in a quick succession their
    # order may mix, so only what came is compared.
    sed -E 's/^[0-9]+\.[0-9]{6} //; s/ (cflag|iflag|oflag|lflag) 0x[0-9a-f]+//g' "$WORK/uart/.testbed/ttyS1.log" |
        sort >"$WORK/uart.events"
    expect_file "the line's log" "$WORK/uart.events" $'close\nclose\ndata 4c4131 ispeed 19200 ospeed 19200\nopen\nopen\n'
else
    fail "the recorded line: no /.testbed/ttyS1.log"
fi
status=0
"$RUN" --uart fail -- /bin/sh -c '
    [ -c /dev/ttyS1 ] || echo "no /dev/ttyS1"
    printf 4 >/dev/ttyS1 2>/dev/null && echo "a write succeeded"
    exit 0' >"$WORK/fail.out" 2>&1 || status=$?
expect_status "the failing line" 0 "$status"
expect_file "the failing line" "$WORK/fail.out" ''

# --- options that ask for what cannot be ---
for bad in "--refuse K2" "--bios-clock 10:99" "--bios-clock 256:0:0" "--uart maybe" "--clock not-a-time"; do
    status=0
    # shellcheck disable=SC2086
    "$RUN" $bad -- true 2>/dev/null || status=$?
    expect_status "$bad" 2 "$status"
done

exit "$FAILED"
