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
# The runs' tag: it is in the command lines of their testbed/run processes and loop holders, and in
# the paths of their disk images, so in the backing files of their loop devices; by it what these
# runs leave is told from what other runs in parallel have.
TOKEN=testbed-selftest-$$-$RANDOM
MARK=(--tag "$TOKEN")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/testbed-selftest.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=selftest_checks.sh
source "$HERE/selftest_checks.sh"

# The loop devices of these runs: their backing files lie in /.testbed/disks/TAG of a unit, and
# the kernel names them by that path (after the unit's root, or alone once the unit is gone).
our_loops() {
    local file
    for file in /sys/block/loop*/loop/backing_file; do
        grep -sF "/.testbed/disks/$TOKEN/" "$file" | sed "s|^|${file%/loop/backing_file}: |" || true
    done
}
# no_loops_left WHAT: the kernel releases a unit's devices soon after the unit's end, not at once.
no_loops_left() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -z $(our_loops) ]] && return 0
        sleep 0.1
    done
    fail "$1: loop devices left: $(our_loops)"
}

status=0
"$RUN" -- true || status=$?
if ((status == 77)); then exit 77; fi
expect_status "a first run" 0 "$status"
status=0
"$RUN" --disk "${MARK[@]}" -- true || status=$?
if ((status == 77)); then exit 77; fi
expect_status "a first run with a disk" 0 "$status"

cat /proc/self/mountinfo >"$WORK/mounts.before"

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
        od -c /tmp/update.progress >/dev/null
        kill -9 $$' >"$WORK/$mode.out" 2>&1 || status=$?
    expect_status "call405 $mode" 137 "$status"
    expect_file "call405 $mode: answers" "$WORK/$mode.out" "${ANSWERS[$mode]}"$'\n'
    expect_file "call405 $mode: log" "$WORK/$mode/.testbed/call405.log" "${ANSWERS[$mode]}"$'\n'
    expect_file "progress capture" "$WORK/$mode/.testbed/progress.log" $'P:10:      \nP:20:      \n'
    expect_file "progress file" "$WORK/$mode/tmp/update.progress" 'P:20:      '
done

# --- disks: a boot-device unit with the default disk ---
mkdir -p "$WORK/boot-files"
printf 'kernel\n' >"$WORK/boot-files/zImage"
printf 'majorversion=6\nbuildnumber=7000\n' >"$WORK/VERSION"
status=0
"$RUN" --kind bootdev --disk --boot-dir "$WORK/boot-files" --put "$WORK/VERSION" /etc.defaults/VERSION \
    --keep "$WORK/bootdev" "${MARK[@]}" -- /bin/sh -c '
        for n in sda sda1 sda2 sda3 vexaboot2; do [ -b /dev/$n ] || echo "no /dev/$n"; done
        for n in sda4 md0 vexaboot1; do [ ! -e /dev/$n ] || echo "/dev/$n exists"; done
        echo "flag $(cat /proc/sys/kernel/vexa_dyn_module)"
        echo "sizes $(blockdev --getsize64 /dev/sda1) $(blockdev --getsize64 /dev/sda) $(blockdev --getsize64 /dev/vexaboot2)"
        sfdisk -l -uS -N1 /dev/sda >/tmp/N1
        sfdisk -l -uS -N3 /dev/sda >/tmp/N3
        sfdisk -l -uS -N4 /dev/sda 2>/dev/null || echo "no partition 4: $? [$(sfdisk -l -uS -N4 /dev/sda 2>/dev/null)]"
        sfdisk -l /dev/sda 2>/dev/null || echo "-l alone: $?"
        sfdisk -l -uS -N1 -x /dev/sda 2>/dev/null || echo "an unknown option: $?"
        mkdir /tmpRoot && /bin/mount /dev/sda1 /tmpRoot && awk "\$2 == \"/tmpRoot\" { print \$1, \$2, \$3 }" /proc/mounts
        cat /tmpRoot/etc.defaults/VERSION
        echo on-disk >/tmpRoot/written
        /bin/umount /tmpRoot
        mkdir -p /tmp/bootmnt && /bin/mount /dev/vexaboot2 /tmp/bootmnt &&
            awk "\$2 == \"/tmp/bootmnt\" { print \$1, \$2, \$3 }" /proc/mounts
        cat /tmp/bootmnt/zImage' >"$WORK/bootdev.out" 2>&1 || status=$?
expect_status "boot-device unit" 0 "$status"
expect_file "boot-device unit" "$WORK/bootdev.out" 'flag 1
sizes 2550005760 5905580032 8388608
no partition 4: 1 []
-l alone: 1
an unknown option: 1
/dev/sda1 /tmpRoot ext2
majorversion=6
buildnumber=7000
/dev/vexaboot2 /tmp/bootmnt ext2
kernel
'
expect_file "sfdisk -N3 line" "$WORK/bootdev/tmp/N3" $'/dev/sda3 9437184 11534335 2097152 83 Linux\n'
expect_file "sfdisk -N1 line" "$WORK/bootdev/tmp/N1" $'/dev/sda1 2048 4982527 4980480 83 Linux\n'
# --keep: the file systems' files, which the command changed, and not the images.
expect_file "--keep of /dev/sda1" "$WORK/bootdev/.testbed/partitions/sda1/written" $'on-disk\n'
expect_file "--keep of /dev/sda1" "$WORK/bootdev/.testbed/partitions/sda1/etc.defaults/VERSION" "$(cat "$WORK/VERSION")"$'\n'
expect_file "--keep of /dev/vexaboot2" "$WORK/bootdev/.testbed/partitions/vexaboot2/zImage" $'kernel\n'
[[ ! -e $WORK/bootdev/.testbed/disks ]] || fail "--keep copied the disk images"

# --- disks: an eMMC unit on RAID, with a geometry and an on-disk system of its own ---
printf 'unique="vexa_x"\nsupportraid="no"\nos_name="OXM"' >"$WORK/vexainfo.conf"
printf 'majorversion=5\nbuildnumber=5000\n' >"$WORK/disk-VERSION"
status=0
"$RUN" --kind emmc --raid --part 1:2048:273042 --part 3:1333332:100000 --sys-kb 4096 \
    --put "$WORK/vexainfo.conf" /etc.defaults/vexainfo.conf \
    --sys-etc VERSION "$WORK/disk-VERSION" --sys-etc vexainfo.conf unreadable \
    --keep "$WORK/emmc" "${MARK[@]}" -- /bin/sh -c '
        for n in sda sda1 sda2 sda3 sda4 md0; do [ -b /dev/$n ] || echo "no /dev/$n"; done
        [ ! -e /dev/vexaboot2 ] || echo "/dev/vexaboot2 exists"
        [ "$(stat -c %t:%T /dev/md0)" = "$(stat -c %t:%T /dev/sda1)" ] || echo "/dev/md0 is not /dev/sda1"
        echo "flag $(cat /proc/sys/kernel/vexa_dyn_module)"
        cat /etc.defaults/vexainfo.conf
        echo "sizes $(blockdev --getsize64 /dev/md0) $(blockdev --getsize64 /dev/sda1) $(blockdev --getsize64 /dev/sda4)"
        for n in 1 3 4; do sfdisk -l -uS -N$n /dev/sda >/tmp/N$n; done
        mkdir /tmpRoot && /bin/mount /dev/md0 /tmpRoot && awk "\$2 == \"/tmpRoot\" { print \$1, \$2, \$3 }" /proc/mounts
        cat /tmpRoot/etc.defaults/VERSION
        [ -d /tmpRoot/etc.defaults/vexainfo.conf ] && ! cat /tmpRoot/etc.defaults/vexainfo.conf 2>/dev/null &&
            echo "vexainfo.conf unreadable"
        tune2fs -l /dev/md0 | awk -F: "/^Block (count|size)/ { gsub(/ /, \"\", \$2); n = n ? n * \$2 : \$2 } END { print \"file system\", n }"
        /bin/umount /tmpRoot
        mkdir -p /tmp/bootmnt && /bin/mount /dev/sda4 /tmp/bootmnt &&
            awk "\$2 == \"/tmp/bootmnt\" { print \$1, \$2, \$3 }" /proc/mounts' >"$WORK/emmc.out" 2>&1 || status=$?
expect_status "eMMC unit on RAID" 0 "$status"
expect_file "eMMC unit on RAID" "$WORK/emmc.out" 'flag 0
unique="vexa_x"
os_name="OXM"
support_emmc_boot="yes"
supportraid="yes"
sizes 139797504 139797504 8388608
/dev/md0 /tmpRoot ext2
majorversion=5
buildnumber=5000
vexainfo.conf unreadable
file system 4194304
/dev/sda4 /tmp/bootmnt ext2
'
expect_file "RAID sfdisk -N1 line" "$WORK/emmc/tmp/N1" $'/dev/sda1 2048 275089 273042 fd Linux raid autodetect\n'
expect_file "RAID sfdisk -N3 line" "$WORK/emmc/tmp/N3" $'/dev/sda3 1333332 1433331 100000 fd Linux raid autodetect\n'
expect_file "eMMC sfdisk -N4 line" "$WORK/emmc/tmp/N4" $'/dev/sda4 9177088 9193471 16384 83 Linux\n'
[[ -d $WORK/emmc/.testbed/partitions/md0/etc.defaults && -d $WORK/emmc/.testbed/partitions/sda4 ]] ||
    fail "--keep of an eMMC unit on RAID: partitions missing"

# --- an MTD unit has no disk; the kind's flag file takes any content, or is missing ---
declare -A FLAGS=([none]="" [abc]=vexa_dyn_module=abc [empty]=vexa_dyn_module= [missing]=vexa_dyn_module)
declare -A FLAG_CONTENT=([none]="0" [abc]="abc" [empty]="" [missing]="missing")
for flag in "${!FLAGS[@]}"; do
    option=(--kernel-flag "${FLAGS[$flag]}")
    [[ $flag != none ]] || option=()
    status=0
    "$RUN" "${option[@]}" "${MARK[@]}" -- /bin/sh -c '
        ls /dev | grep -E "^(sd|md|vexaboot)" && echo "block devices in an MTD unit"
        sfdisk -l -uS -N1 /dev/sda 2>/dev/null || echo "no disk: $?"
        if [ -e /proc/sys/kernel/vexa_dyn_module ]; then cat /proc/sys/kernel/vexa_dyn_module; else printf missing; fi' \
        >"$WORK/flag-$flag.out" 2>&1 || status=$?
    expect_status "flag $flag" 0 "$status"
    expect_file "flag $flag" "$WORK/flag-$flag.out" "no disk: 1
${FLAG_CONTENT[$flag]}"
done

# --- volumes: sizes and access in statfs and the mount table; a read-only one filled before ---
head -c 5000 /dev/zero >"$WORK/patch"
status=0
"$RUN" --volume /volume1:1024:ro --volume /volume2:2048 --volume /volumeUSB1/usbshare:510:rw \
    --put "$WORK/patch" /volume1/upd@te/patch --setup 'head -c 4096 /dev/zero >/volume2/f' \
    "${MARK[@]}" -- /bin/sh -c '
        stat -f -c "%n %S %b %a" /volume1 /volume2 /volumeUSB1/usbshare
        df -k --output=target,size,avail /volume1 /volume2 /volumeUSB1/usbshare | awk "NR > 1 { print \$1, \$2, \$3 }"
        awk "\$2 ~ /^\/volume/ { split(\$4, o, \",\"); print \$1, \$2, o[1] }" /proc/mounts
        touch /volume1/x 2>/dev/null && echo "/volume1 is writable"
        touch /volumeUSB1/usbshare/x || echo "/volumeUSB1/usbshare is read-only"' >"$WORK/volumes.out" 2>&1 || status=$?
expect_status "volumes" 0 "$status"
expect_file "volumes" "$WORK/volumes.out" '/volume1 4096 256 254
/volume2 4096 512 511
/volumeUSB1/usbshare 4096 128 128
/volume1 1024 1016
/volume2 2048 2044
/volumeUSB1/usbshare 512 512
testbed-volume1 /volume1 ro
testbed-volume2 /volume2 rw
testbed-volumeUSB1-usbshare /volumeUSB1/usbshare rw
'
status=0
"$RUN" --volume /volume1:none "${MARK[@]}" -- /bin/sh -c 'grep " /volume" /proc/mounts' >"$WORK/novolume.out" 2>&1 ||
    status=$?
expect_status "no /volume1" 1 "$status"
expect_file "no /volume1" "$WORK/novolume.out" ''

# --- the checksum tool: both CRCs, its refusals, the knobs and the call log ---
printf 'hello\n' >"$WORK/hello"
posix=$(cksum <"$WORK/hello" | cut -d' ' -f1)
status=0
"$RUN" --keep "$WORK/cksum" "${MARK[@]}" --put "$WORK/hello" /tmp/a --put "$WORK/hello" /tmp/f \
    --put "$WORK/hello" /tmp/s --cksum-lie '*/a' 2 --cksum-fail '/tmp/f' 9 --cksum-silent '*/s' -- /bin/sh -c '
    for i in 1 2 3; do cksum -o 3 /tmp/a; done >/tmp/lies
    /bin/cksum /tmp/a >/tmp/posix
    cksum -o3 /tmp/a /tmp/nothing >/tmp/two 2>/dev/null || echo "a missing path: $?"
    cksum -o 2 /tmp/a 2>/dev/null || echo "-o 2: $?"
    cksum /tmp/f 2>/dev/null || echo "fail knob: $?"
    cksum -o 3 /tmp/s >/tmp/silent && echo "silent knob: $? [$(cat /tmp/silent)]"
    cksum /tmp 2>/dev/null || echo "a directory: $?"' >"$WORK/cksum.out" 2>&1 || status=$?
expect_status "checksum tool" 0 "$status"
expect_file "checksum tool" "$WORK/cksum.out" $'a missing path: 1\n-o 2: 1\nfail knob: 9\nsilent knob: 0 []\na directory: 1\n'
# zlib's CRC-32 of "hello\n" is 909783072; the lie adds 1 twice, then the truth again.
expect_file "cksum -o 3 with a lie for two calls" "$WORK/cksum/tmp/lies" \
    $'909783073 6 /tmp/a\n909783073 6 /tmp/a\n909783072 6 /tmp/a\n'
expect_file "plain cksum" "$WORK/cksum/tmp/posix" "$posix 6 /tmp/a"$'\n'
expect_file "cksum of a path and a missing one" "$WORK/cksum/tmp/two" $'909783072 6 /tmp/a\n'
expect_file "knobs counted down" "$WORK/cksum/.testbed/cksum.knobs" $'lie 0 */a\nfail 9 /tmp/f\nsilent */s\n'
expect_line "call log" "$WORK/cksum/.testbed/cksum.log" $'cksum -o 3 /tmp/a\t0\t909783073 6 /tmp/a'
expect_line "call log" "$WORK/cksum/.testbed/cksum.log" $'/bin/cksum /tmp/a\t0\t'"$posix 6 /tmp/a"
expect_line "call log" "$WORK/cksum/.testbed/cksum.log" $'cksum -o3 /tmp/a /tmp/nothing\t1\t909783072 6 /tmp/a'
expect_line "call log" "$WORK/cksum/.testbed/cksum.log" $'cksum -o 2 /tmp/a\t1\t'
expect_line "call log" "$WORK/cksum/.testbed/cksum.log" $'cksum /tmp/f\t9\t'
[[ $(wc -l <"$WORK/cksum/.testbed/cksum.log") == 9 ]] || fail "call log: not 9 lines: $(cat "$WORK/cksum/.testbed/cksum.log")"

# --- parallel runs never share a loop device ---
for i in 1 2 3 4; do
    "$RUN" --raid "${MARK[@]}" -- /bin/sh -c "
        mkdir /tmpRoot && mount /dev/md0 /tmpRoot && echo $i >/tmpRoot/id && umount /tmpRoot && sleep 0.5 &&
        mount /dev/md0 /tmpRoot && [ \"\$(cat /tmpRoot/id)\" = $i ] && stat -c %t:%T /dev/md0 /dev/sda /dev/sda2 /dev/sda3" \
        >"$WORK/parallel.$i" 2>&1 &
done
wait
cat "$WORK"/parallel.* >"$WORK/parallel.all"
[[ $(wc -l <"$WORK/parallel.all") == 16 && $(sort -u "$WORK/parallel.all" | wc -l) == 16 ]] ||
    fail "parallel runs: [$(tr '\n' ' ' <"$WORK/parallel.all")], expected 16 distinct devices"

# --- a disk that cannot be made fails the run, and leaves no device behind ---
for bad in "--part 1:2048:40" "--part 1:2048:100000 --part 3:4096:100"; do
    status=0
    # shellcheck disable=SC2086
    "$RUN" $bad "${MARK[@]}" -- true >"$WORK/bad.out" 2>&1 || status=$?
    expect_status "a disk $bad" 1 "$status"
done
no_loops_left "failed disks"

# --- testbed/run killed while its command runs: the unit goes with it, disks and all ---
# The sleep's own command line is its alone; the unit's shells carry the whole text.
nap="sleep 6$$$RANDOM"
"$RUN" --kind bootdev --raid "${MARK[@]}" -- /bin/sh -c "
    mkdir /tmpRoot /tmp/bootmnt && mount /dev/md0 /tmpRoot && mount /dev/vexaboot2 /tmp/bootmnt && $nap; : $TOKEN" &
victim=$!
for ((i = 0; i < 100; i++)); do
    pgrep -xf -- "$nap" >/dev/null && break
    sleep 0.05
done
pgrep -xf -- "$nap" >/dev/null || fail "the command of the run to kill did not start"
# The check below must see this run's devices, or it would pass whatever is left.
[[ $(our_loops | wc -l) == 5 ]] || fail "the run to kill has not its 5 loop devices: $(our_loops)"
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
no_loops_left "after every run"
((FAILED == 0)) && echo "testbed self-test passed"
exit "$FAILED"
