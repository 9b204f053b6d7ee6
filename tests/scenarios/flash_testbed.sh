#!/bin/bash
# The testbed's flash on its own: NOR writes, erase blocks, lock bits, window ends, the driver's own
# requests, the operations log, the fault knobs, the power cuts, --keep and the unit's end.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"

# The request tool and the progress writer, on the unit's PATH; the request tool's name is short
# enough to stand whole in the operations log.
probes() {
  UNIT_OPTS+=(--put "$VEXA_TESTBED_BIN/testbed-mtdprobe" /usr/vexa/bin/mtdprobe
              --put "$VEXA_TESTBED_BIN/testbed-probe" /usr/vexa/bin/testbed-probe)
}

# A host file of COUNT bytes of VALUE (octal, for tr).
bytes_file() {
  local file
  file=$(mktemp "$SCRATCH/bytes.XXXXXX")
  head -c "$1" /dev/zero | tr '\0' "\\$2" >"$file"
  printf '%s' "$file"
}

# NOR writes only clear bits: 0xFF over 0x00 leaves 0x00, and 0x0F over 0xF0 gives 0x00.
case_nor_writes_only_clear_bits() {
run_unit -- /bin/sh -c '
  printf "\000\360" | dd of=/dev/mtd1 conv=notrunc 2>/dev/null
  printf "\377\017" | dd of=/dev/mtd1 conv=notrunc 2>/dev/null
  od -A n -t x1 -N 4 /dev/mtd1'
expect_eq "$RC" 0 "exit status"
expect_eq "$(cat "$OUT")" " 00 00 ff ff" "the bytes after two writes"
}

# An erase sets whole blocks to 0xFF and leaves every byte around them as it was.
case_erase_restores_erased_flash() {
probes
flash_layout <<<"$FLASH_DEFAULT_TABLE"
run_unit -- mtdprobe erase /dev/mtd1 0x10000 0x10000
expect_eq "$(cat "$OUT")" "0" "the erase"
flash_build "$SCRATCH/before.img"
expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "RedBoot same" \
  "zImage differs: bytes from 0x10000" "rd.gz same" "vendor same" "RedBoot Config same" "FIS Directory same" "rest same"
local expected=$SCRATCH/expected.bin
{ head -c $((0x10000)) "${FLASH_FILE[zImage]}"; head -c $((0x10000)) /dev/zero | tr '\0' '\377'
  tail -c +$((0x20001)) "${FLASH_FILE[zImage]}"; } >"$expected"
expect_window mtd1 "$expected"
}

# MEMGETINFO: a NOR device of the window's size and its erase size, per device where one is given.
case_device_information() {
probes
run_unit --erase-size 0x20000 --erase-size mtd4=0x1000 -- /bin/sh -c '
  mtdprobe getinfo /dev/mtd1; mtdprobe getinfo /dev/mtd4
  mtdprobe erase /dev/mtd4 0x1000 0x1000; mtdprobe erase /dev/mtd1 0x10000 0x10000'
expect_eq "$(cat "$OUT")" "type=3 flags=0xc00 size=0x200000 erasesize=0x20000 writesize=1 oobsize=0 0
type=3 flags=0xc00 size=0x10000 erasesize=0x1000 writesize=1 oobsize=0 0
0
-1 EINVAL" "the answers"
}

# MEMERASE takes whole blocks within the window: past the end, at the end or misaligned is EINVAL,
# the whole window and an empty range are fine.
case_erase_ranges() {
probes
run_unit -- /bin/sh -c '
  for range in "0x1f0000 0x20000" "0x200000 0x10000" "0x8000 0x10000" "0 0x8000" "0 0x200000" "0x10000 0"; do
    echo "$range: $(mtdprobe erase /dev/mtd1 $range)"
  done'
expect_eq "$(cat "$OUT")" "0x1f0000 0x20000: -1 EINVAL
0x200000 0x10000: -1 EINVAL
0x8000 0x10000: -1 EINVAL
0 0x8000: -1 EINVAL
0 0x200000: 0
0x10000 0: 0" "the answers"
expect_eq "$(flash_ops | grep -c '^erase')" 6 "every range reached the driver"
}

# A locked block refuses erase and write with EACCES; MEMUNLOCK and MEMLOCK work per block.
case_locked_blocks() {
probes
run_unit --flash-locked -- /bin/sh -c '
  echo "erase locked: $(mtdprobe erase /dev/mtd1 0 0x10000)"
  printf x | dd of=/dev/mtd1 conv=notrunc 2>/dev/null; echo "write locked: $?"
  echo "unlock: $(mtdprobe unlock /dev/mtd1 0 0x10000)"
  echo "erase unlocked: $(mtdprobe erase /dev/mtd1 0 0x10000)"
  printf x | dd of=/dev/mtd1 conv=notrunc 2>/dev/null; echo "write unlocked: $?"
  echo "erase the next block: $(mtdprobe erase /dev/mtd1 0x10000 0x10000)"
  echo "lock: $(mtdprobe lock /dev/mtd1 0 0x10000)"
  echo "erase locked again: $(mtdprobe erase /dev/mtd1 0 0x10000)"'
expect_eq "$(cat "$OUT")" "erase locked: -1 EACCES
write locked: 1
unlock: 0
erase unlocked: 0
write unlocked: 0
erase the next block: -1 EACCES
lock: 0
erase locked again: -1 EACCES" "the answers"
expect_eq "$(flash_ops | grep '^write')" "write mtd1 offset=0x0 length=0x1 -> -1 EACCES
write mtd1 offset=0x0 length=0x1 -> 0x1" "the writes in the log"
}

# At the window's end: a write there gives ENOSPC, one across it is cut short, a read gives nothing.
case_window_end() {
run_unit -- /bin/sh -c '
  printf ab | dd of=/dev/mtd4 bs=2 seek=32768 conv=notrunc 2>/dev/null; echo "write at the end: $?"
  printf abcd | dd of=/dev/mtd4 bs=4 oflag=seek_bytes seek=65534 conv=notrunc 2>/dev/null; echo "write across: $?"
  echo "read at the end: $(dd if=/dev/mtd4 bs=16 iflag=skip_bytes skip=65536 2>/dev/null | wc -c)"
  echo "read across: $(dd if=/dev/mtd4 bs=16 iflag=skip_bytes skip=65534 2>/dev/null | od -A n -c)"'
expect_eq "$(cat "$OUT")" "write at the end: 1
write across: 1
read at the end: 0
read across:    a   b" "the answers"
expect_eq "$(flash_ops | grep -E '^(write|read)')" "write mtd4 offset=0x10000 length=0x2 -> -1 ENOSPC
write mtd4 offset=0xfffe length=0x4 -> 0x2
write mtd4 offset=0x10000 length=0x2 -> -1 ENOSPC
read mtd4 offset=0x10000 length=0x10 -> 0x0
read mtd4 offset=0xfffe length=0x10 -> 0x2
read mtd4 offset=0x10000 length=0x10 -> 0x0" "the log"
}

# dd and a shell redirection open with O_TRUNC; the device ignores it, as a character device does.
case_truncating_writers() {
local image=$SCRATCH/image
flash_pattern "$image" 70000 image
UNIT_OPTS+=(--put "$image" /tmp/image)
run_unit -- /bin/sh -c 'dd if=/tmp/image of=/dev/mtd1 bs=16384 2>/dev/null && stat -c %s /dev/mtd1 &&
  cat /tmp/image >/dev/mtd3 && stat -c %s /dev/mtd3'
expect_eq "$RC" 0 "exit status"
expect_eq "$(cat "$OUT")" "2097152
1048576" "the windows' sizes"
expect_window mtd1 "$image"
expect_window mtd3 "$image"
expect_eq "$(flash_ops dd | head -n 3)" "open mtd1 wronly,trunc -> 0
write mtd1 offset=0x0 length=0x4000 -> 0x4000
write mtd1 offset=0x4000 length=0x4000 -> 0x4000" "dd's requests"
}

# Two processes meet the same bytes at once: what one writes through its open descriptor, the other
# reads at once, with no cache and no close in between.
case_two_processes_same_bytes() {
run_unit -- /bin/sh -c '
  exec 3<>/dev/mtd2
  printf "\001" >&3
  od -A n -t x1 -N 2 /dev/mtd2
  printf "\002" >&3
  od -A n -t x1 -N 2 /dev/mtd2
  dd if=/dev/zero of=/dev/mtd2 bs=1 count=1 seek=2 conv=notrunc 2>/dev/null
  od -A n -t x1 -N 1 <&3'
expect_eq "$(cat "$OUT")" " 01 ff
 01 02
 00" "what the readers saw"
}

# Request 22 moves and resizes a window for everything after it: MEMGETINFO, stat, and a later dd
# read and write at the new place; the old place and the directory stay as they were.
case_partition_size_request_moves_window() {
probes
flash_layout <<<"$FLASH_DEFAULT_TABLE"
run_unit -- /bin/sh -c '
  mtdprobe partsize /dev/mtd1 0x900000 0x100000
  mtdprobe getinfo /dev/mtd1
  stat -c %s /dev/mtd1
  printf "\000" | dd of=/dev/mtd1 conv=notrunc 2>/dev/null
  dd if=/dev/mtd1 bs=65536 2>/dev/null | od -A x -t x1 | head -n 3
  mtdprobe partsize /dev/mtd1 0xff0000 0x20000
  mtdprobe partsize /dev/mtd1 0 0'
expect_eq "$(cat "$OUT")" "0
type=3 flags=0xc00 size=0x100000 erasesize=0x10000 writesize=1 oobsize=0 0
1048576
000000 00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
000010 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
*
-1 EINVAL
-1 EINVAL" "the answers"
expect_eq "$(grep '^mtd1 ' "$UNIT/.testbed/mtd.windows")" "mtd1 0x00900000 0x00100000 0x00010000" "the window"
flash_build "$SCRATCH/before.img"
expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "RedBoot same" "zImage same" "rd.gz same" \
  "vendor same" "RedBoot Config same" "FIS Directory same" "rest differs: from 0x900000"
expect_eq "$(stat -c %s "$UNIT/.testbed/mtd1.bin")" 1048576 "the kept window's size"
}

# Request 23 rewrites base, size and data length of the named entry (exact name, on any device)
# and no other byte of the directory; an unknown name, another case or a cut name is EINVAL.
case_fis_entry_request_rewrites_one_entry() {
probes
flash_layout <<'EOF'
RedBoot          | 0        | 0x40000  | 0x40000 | empty
ABCDEFGHIJKLMNOP | 0x40000  | 0x10000  | 0x100   | empty
rd.gz            | 0x240000 | 0x500000 | 0x480000 | empty
FIS Directory    | 0xff0000 | 0x10000  | 0x1000  | empty
EOF
run_unit -- /bin/sh -c '
  mtdprobe fisentry /dev/mtd2 rd.gz 0x300000 0x400000 0x123456
  mtdprobe fisentry /dev/mtd5 RD.GZ 1 2 3
  mtdprobe fisentry /dev/mtd5 nothing 1 2 3
  mtdprobe fisentry /dev/mtd5 ABCDEFGHIJKLMNO 1 2 3
  mtdprobe fisentry /dev/mtd5 ABCDEFGHIJKLMNOP 0x50000 0x20000 0x200'
expect_eq "$(cat "$OUT")" "0
-1 EINVAL
-1 EINVAL
-1 EINVAL
0" "the answers"
expect_eq "$(flash_fis)" "RedBoot 0x00000000 0x00040000 0x00040000
ABCDEFGHIJKLMNOP 0x00050000 0x00020000 0x00000200
rd.gz 0x00300000 0x00400000 0x00123456
FIS Directory 0x00ff0000 0x00010000 0x00001000" "the directory"
# Only the three fields of the two entries changed (cmp counts from 1).
flash_build "$SCRATCH/before.img"
local changed
changed=$(cmp -l <(flash_window "$SCRATCH/before.img" "FIS Directory") "$UNIT/.testbed/mtd5.bin" |
  awk '{ at = $1 - 1; f = at % 256; if (!((f >= 16 && f < 20) || (f >= 24 && f < 28) || (f >= 32 && f < 36))) print at }')
expect_eq "$changed" "" "bytes changed outside the fields"
expect_eq "$(cmp -l <(flash_window "$SCRATCH/before.img" "FIS Directory") "$UNIT/.testbed/mtd5.bin" | wc -l)" 8 \
  "bytes changed in the fields"
expect_eq "$(head -n 1 "$UNIT/.testbed/mtd.windows")" "mtd0 0x00000000 0x00040000 0x00010000" "the windows stay"
expect_eq "$(flash_ops mtdprobe | grep '^fisentry' | head -n 1)" \
  'fisentry mtd2 name="rd.gz" base=0x300000 size=0x400000 datalen=0x123456 -> 0' "the log line"
}

# The layout from --fis: content at the bases, a 16-byte name without its NUL, a name the map lacks
# (in the directory, no device), a device the layout lacks (no node), a duplicate (the first counts).
case_layout_from_table() {
local zimage=$SCRATCH/zimage
flash_pattern "$zimage" 300 z
run_unit --flash-size 0x200000 --fis "RedBoot:0:0x20000:0x100" --fis "zImage:0x20000:0x40000:300:$zimage" \
  --fis "Extra name here!:0x60000:0x10000:0" --fis "zimage:0x100000:0x10000:0" \
  --fis "FIS Directory:0x1f0000:0x600:0x600" -- /bin/sh -c '
  ls /dev | grep mtd | tr "\n" " "; echo
  stat -c %s /dev/mtd1 /dev/mtd5
  cat /dev/mtd3 2>/dev/null || echo "no mtd3"'
expect_eq "$(cat "$OUT")" "mtd0 mtd1 mtd5 
262144
1536
no mtd3" "the devices"
expect_eq "$(flash_fis)" "RedBoot 0x00000000 0x00020000 0x00000100
zImage 0x00020000 0x00040000 0x0000012c
Extra name here! 0x00060000 0x00010000 0x00000000
zimage 0x00100000 0x00010000 0x00000000
FIS Directory 0x001f0000 0x00000600 0x00000600" "the directory"
expect_window mtd1 "$zimage"
expect_eq "$(dd if="$UNIT/.testbed/mtd5.bin" bs=1 skip=523 count=6 2>/dev/null | od -A n -c | tr -s ' ')" " h e r e ! \\0" \
  "a 16-byte name and the base after it"
expect_eq "$(stat -c %s "$UNIT/.testbed/flash.img")" $((0x200000)) "the flash's size"
}

# Only units of kind mtd and emmc have the flash; flash options on a boot-device unit are refused.
case_kinds() {
run_unit --kind emmc -- /bin/sh -c 'ls /dev | grep -c "^mtd[0-5]$"'
expect_eq "$(cat "$OUT")" 6 "eMMC unit"
run_unit --kind bootdev -- /bin/sh -c 'ls /dev | grep -c "^mtd" ; grep -c testbed-flash /proc/mounts'
expect_eq "$(cat "$OUT")" "0
0" "boot-device unit"
unit_reset
run_unit --kind bootdev --flash-locked -- true
expect_eq "$RC" 2 "flash option on a boot-device unit"
local bad
for bad in "--fis x:1" "--flash-size 0" "--flash-size 010" "--erase-size mtd6=4" "--flash-fault fail:erase:0" \
  "--flash-fault fail:bogus:1" "--flash-fault stuck:1:8" "--kill-at mtd:write:1:later" "--kill-at progress:" \
  "--fis 12345678901234567:0:1:1"; do
  unit_reset
  # shellcheck disable=SC2086
  run_unit $bad -- true
  expect_eq "$RC" 2 "bad option $bad"
done
}

# The operations log: opens with their mode, every request with its arguments and its answer, reads
# and writes with offset, length and count, closes, in order, each with its program's name.
case_operations_log() {
probes
run_unit -- /bin/sh -c '
  mtdprobe getinfo /dev/mtd1 >/dev/null
  mtdprobe unlock /dev/mtd1 0 0x200000 >/dev/null
  mtdprobe lock /dev/mtd1 0 0x10000 >/dev/null
  mtdprobe erase /dev/mtd1 0 0x10000 >/dev/null
  mtdprobe partsize /dev/mtd1 0x40000 0x200000 >/dev/null
  mtdprobe fisentry /dev/mtd5 zImage 0x40000 0x200000 0x10 >/dev/null
  mtdprobe request /dev/mtd0 0x40044d30 >/dev/null
  head -c 16 /dev/mtd0 >/dev/null
  printf x >/dev/mtd3'
expect_file_eq /.testbed/mtd.log "mtdprobe open mtd1 rdonly -> 0
mtdprobe getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000
mtdprobe close mtd1
mtdprobe open mtd1 rdwr -> 0
mtdprobe unlock mtd1 start=0x0 length=0x200000 -> 0
mtdprobe close mtd1
mtdprobe open mtd1 rdwr -> 0
mtdprobe lock mtd1 start=0x0 length=0x10000 -> 0
mtdprobe close mtd1
mtdprobe open mtd1 rdwr -> 0
mtdprobe erase mtd1 start=0x0 length=0x10000 -> -1 EACCES
mtdprobe close mtd1
mtdprobe open mtd1 rdwr -> 0
mtdprobe partsize mtd1 offset=0x40000 size=0x200000 -> 0
mtdprobe close mtd1
mtdprobe open mtd5 rdwr -> 0
mtdprobe fisentry mtd5 name=\"zImage\" base=0x40000 size=0x200000 datalen=0x10 -> 0
mtdprobe close mtd5
mtdprobe open mtd0 rdwr -> 0
mtdprobe ioctl mtd0 request=0x40044d30 -> -1 ENOTTY
mtdprobe close mtd0
head open mtd0 rdonly -> 0
head read mtd0 offset=0x0 length=0x10 -> 0x10
head close mtd0
sh open mtd3 wronly,trunc -> 0
sh write mtd3 offset=0x0 length=0x1 -> 0x1
sh close mtd3
"
}

# Fault knobs, counted from the command on (a set-up meets a plain flash): the Nth request of a kind
# on a device fails with the errno given, N+ from the Nth on; an open can fail too.
case_fault_knobs_fail_requests() {
probes
unit_setup 'printf x | dd of=/dev/mtd1 conv=notrunc 2>/dev/null && mtdprobe getinfo /dev/mtd1 >/dev/null'
run_unit --flash-fault fail:getinfo:2:mtd1:ENODEV --flash-fault fail:write:2+:mtd3 --flash-fault fail:open:1:mtd4 \
  --flash-fault fail:erase:1:any:5 -- /bin/sh -c '
  for d in 1 2 1 1; do mtdprobe getinfo /dev/mtd$d | sed "s/.*oobsize=0 //"; done
  for i in 1 2 3; do printf x | dd of=/dev/mtd3 conv=notrunc 2>/dev/null; echo "write $i: $?"; done
  mtdprobe getinfo /dev/mtd4; mtdprobe getinfo /dev/mtd4 | sed "s/.*oobsize=0 //"
  mtdprobe erase /dev/mtd2 0 0x10000'
expect_eq "$(cat "$OUT")" "0
0
-1 ENODEV
0
write 1: 0
write 2: 1
write 3: 1
open: EIO
0
-1 EIO" "the answers"
expect_eq "$(flash_ops mtdprobe | grep -E ' fault$')" "getinfo mtd1 -> -1 ENODEV fault
open mtd4 rdonly -> -1 EIO fault
erase mtd2 start=0x0 length=0x10000 -> -1 EIO fault" "the log's faults"
}

# A stuck bit reads 0 after every erase, so a write that wants it 1 never verifies; a bad write
# goes wrong once (its first byte inverted) and the next one is right.
case_fault_knobs_stuck_bit_and_bad_write() {
probes
run_unit --flash-fault stuck:0x40001:7 --flash-fault badwrite:1:mtd2 -- /bin/sh -c '
  od -A n -t x1 -N 2 /dev/mtd1
  mtdprobe erase /dev/mtd1 0 0x10000 >/dev/null
  printf "\377\377" | dd of=/dev/mtd1 conv=notrunc 2>/dev/null
  od -A n -t x1 -N 2 /dev/mtd1
  for i in 1 2; do
    mtdprobe erase /dev/mtd2 0 0x10000 >/dev/null
    printf "\132\132" | dd of=/dev/mtd2 conv=notrunc 2>/dev/null
    od -A n -t x1 -N 2 /dev/mtd2
  done'
expect_eq "$(cat "$OUT")" " ff 7f
 ff 7f
 a5 5a
 5a 5a" "the bytes"
expect_eq "$(flash_ops dd | grep '^write mtd2')" "write mtd2 offset=0x0 length=0x2 -> 0x2 badwrite
write mtd2 offset=0x0 length=0x2 -> 0x2" "the log"
}

# --keep: the whole image, each window as it stands, the directory as text.
case_keep_output() {
run_unit -- true
expect_eq "$(flash_fis)" "RedBoot 0x00000000 0x00040000 0x00040000
zImage 0x00040000 0x00200000 0x001c0000
rd.gz 0x00240000 0x00500000 0x00480000
vendor 0x00740000 0x00100000 0x000c0000
RedBoot Config 0x00fe0000 0x00010000 0x00001000
FIS Directory 0x00ff0000 0x00010000 0x00001000" "the default directory"
flash_build "$SCRATCH/default.img"
cmp -s "$SCRATCH/default.img" "$UNIT/.testbed/flash.img" || fail "the kept image is not the default one"
local device name
for device in 0 1 2 3 4 5; do
  name=$(sed -n "$((device + 1))p" "$UNIT/.testbed/fis.txt" | awk '{ NF -= 3; print }')
  cmp -s <(flash_window "$SCRATCH/default.img" "$name") "$UNIT/.testbed/mtd$device.bin" || fail "mtd$device.bin is not $name"
done
[[ ! -e $UNIT/.testbed/mtd ]] || [[ -z $(ls -A "$UNIT/.testbed/mtd") ]] || fail "the daemon's mount point was copied"
}

# A kept image starts a later unit: its windows come from the directory inside it.
case_kept_image_starts_a_unit() {
probes
run_unit -- /bin/sh -c 'mtdprobe fisentry /dev/mtd5 zImage 0x800000 0x80000 0x10 && printf "\000" >/dev/mtd1'
local kept=$SCRATCH/kept.img
cp "$UNIT/.testbed/flash.img" "$kept"
unit_reset
run_unit --flash-image "$kept" -- /bin/sh -c 'stat -c %s /dev/mtd1; od -A n -t x1 -N 1 /dev/mtd1'
expect_eq "$(cat "$OUT")" "524288
 ff" "the moved window"
cmp -s "$kept" "$UNIT/.testbed/flash.img" || fail "the image changed"
# A directory read elsewhere: here erased flash, an empty directory, so no devices.
unit_reset
run_unit --flash-image "$kept" --fis-dir-at 0x1000 -- /bin/sh -c 'ls /dev | grep -c "^mtd"'
expect_eq "$(cat "$OUT")" 0 "devices of an empty directory"
unit_reset
run_unit --flash-image "$kept" --fis-dir-at 0x1000000 -- true
expect_eq "$RC" 1 "a directory past the flash's end"
}

# A directory written and read elsewhere than its own entry's partition: mtd5 then shows erased
# flash, an empty FIS directory, while the entries still give the windows.
case_empty_directory_window() {
run_unit --fis-dir-at 0xfe0000 --fis "RedBoot:0:0x40000:0x40000" --fis "FIS Directory:0xff0000:0x10000:0" \
  -- /bin/sh -c 'od -A n -t x1 -N 4 /dev/mtd5; ls /dev | grep "^mtd" | tr "\n" " "'
expect_eq "$(cat "$OUT")" " ff ff ff ff
mtd0 mtd5 " "the devices and the directory's first bytes"
expect_eq "$(flash_fis)" "" "the directory in mtd5's window"
}

# A power cut before the Nth write of a device: dd dies with the request undone, the earlier writes
# stay; the unit ends as usual and keeps its files.
case_cut_before_write() {
local image=$SCRATCH/image
flash_pattern "$image" 65536 image
UNIT_OPTS+=(--put "$image" /tmp/image)
run_unit --kill-at mtd:write:3:mtd1 -- dd if=/tmp/image of=/dev/mtd1 bs=16384
expect_eq "$RC" 137 "exit status"
head -c 32768 "$image" >"$SCRATCH/written"
expect_window mtd1 "$SCRATCH/written"
expect_file_eq /.testbed/power-cut.log "mtd:write:3:mtd1
"
expect_eq "$(flash_ops | tail -n 3)" "write mtd1 offset=0x4000 length=0x4000 -> 0x4000
cut before mtd:write:3:mtd1
close mtd1" "the log's end"
}

# A power cut after a request: it is done, and the whole process group dies (the shell too).
case_cut_after_erase() {
probes
flash_layout <<<"$FLASH_DEFAULT_TABLE"
run_unit --kill-at mtd:erase:1:after -- /bin/sh -c 'mtdprobe erase /dev/mtd1 0 0x10000; echo survived'
expect_eq "$RC" 137 "exit status"
expect_eq "$(cat "$OUT")" "" "the output"
cmp -s <(head -c 65536 "$UNIT/.testbed/mtd1.bin") <(head -c 65536 /dev/zero | tr '\0' '\377') ||
  fail "the first block is not erased"
expect_eq "$(flash_ops | grep -E '^(erase|cut)')" "erase mtd1 start=0x0 length=0x10000 -> 0
cut after mtd:erase:1:after" "the log"
}

# A cut hits one process group: a shell that started the victim in a session of its own goes on,
# and the cut point does not fire twice.
case_cut_spares_other_groups() {
run_unit --kill-at mtd:write:1 -- /bin/sh -c '
  printf x | setsid -w dd of=/dev/mtd1 conv=notrunc 2>/dev/null; echo "first: $?"
  printf x | dd of=/dev/mtd1 conv=notrunc 2>/dev/null; echo "second: $?"'
expect_eq "$RC" 0 "exit status"
expect_eq "$(cat "$OUT")" "first: 137
second: 0" "the writers"
}

# A power cut at a progress record: the writer's group dies right after the record is written; with
# @N at the Nth time; a set-up's records do not count.
case_cut_at_progress_record() {
probes
unit_setup 'testbed-probe progress "P:20:      "'
run_unit --kill-at 'progress:P:20:@2' -- /bin/sh -c '
  testbed-probe progress "P:10:      " "P:20:      " "P:30:      " "P:20:      " "P:40:      "; echo survived'
expect_eq "$RC" 137 "exit status"
expect_eq "$(cat "$OUT")" "" "the output"
expect_file_eq /.testbed/progress.log "P:20:      
P:10:      
P:20:      
P:30:      
P:20:      
"
expect_file_eq /tmp/update.progress "P:20:      "
expect_file_eq /.testbed/power-cut.log "progress:P:20:@2
"
}

# A unit killed with SIGKILL, while a writer keeps its flash busy, leaves no FUSE mount, no flash
# daemon and no other process behind.
case_killed_unit_leaves_nothing() {
local tag=flash-kill-$$-$RANDOM nap="sleep 7$$$RANDOM" victim i
"$TOP/testbed/run" --tag "$tag" -- /bin/sh -c "
  (while :; do dd if=/dev/zero of=/dev/mtd2 bs=65536 count=16 2>/dev/null; done) & $nap; : $tag" \
  >/dev/null 2>&1 &
victim=$!
for ((i = 0; i < 200; i++)); do
  pgrep -xf -- "$nap" >/dev/null && break
  sleep 0.05
done
pgrep -f -- "testbed-flash-$tag" >/dev/null || fail "no flash daemon seen"
kill -KILL "$victim"
wait "$victim" 2>/dev/null
for ((i = 0; i < 200; i++)); do
  pgrep -f -- "$tag" >/dev/null || break
  sleep 0.05
done
if pgrep -f -- "$tag" >/dev/null; then fail "processes left: $(pgrep -af -- "$tag")"; fi
if grep -q -- "testbed-flash-$tag" /proc/self/mountinfo; then fail "a flash mount is left"; fi
}

run_cases "$@"
