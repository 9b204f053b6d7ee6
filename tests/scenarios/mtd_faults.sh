#!/bin/bash
# The library's MTD operations when the flash's driver fails them: each failure gives -1 and its one
# line, the flash stays as it was, and every device opened is closed again.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"

MTD_CALL=$(tree_program tests/mtd_call)

# run_calls [testbed options] -- "CALL ARGS"...: one unit, one mtd_call per argument, in order;
# $OUT then holds their results, a line each.
run_calls() {
  local -a opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  local script="" call
  for call in "$@"; do script+="$MTD_CALL $call"$'\n'; done
  run_unit "${opts[@]}" -- /bin/sh -c "$script"
}

# The calls' system-log lines, their line numbers as N.
call_log() {
  [[ -f $UNIT/var/log/messages ]] || return 0
  awk -F'\t' '$2 == "mtd_call" { print $1 " " $3 }' "$UNIT/var/log/messages" | sed -E 's/\(([0-9]+)\): /(N): /'
}

expect_call_log() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(call_log)" == "$expected" ]] || fail "system log: got [$(call_log | tr '\n' '|')], expected [$(tr '\n' '|' <<<"$expected")]"
}

# Every open of the calls that succeeded has its close.
expect_opens_closed() {
  local opens closes
  opens=$(flash_ops mtd_call | grep -c '^open .* -> 0$')
  closes=$(flash_ops mtd_call | grep -c '^close ')
  expect_eq "$closes" "$opens" "closes of the calls' opens"
}

# The flash as the default layout made it: nothing was erased, locked away or rewritten.
expect_flash_untouched() {
  flash_build "$SCRATCH/default.img"
  cmp -s "$SCRATCH/default.img" "$UNIT/.testbed/flash.img" || fail "the flash changed"
}

# MEMGETINFO refused: the erases and the lock stop before their request; the information call
# says it could not get the size.
case_device_information_refused() {
  run_calls --flash-fault fail:getinfo:1+:mtd1 -- "erase /dev/mtd1" "range /dev/mtd1 0 0x10000" \
    "lock /dev/mtd1 1" "unlock /dev/mtd1" "info /dev/mtd1 64"
  expect_eq "$(cat "$OUT")" "-1
-1
-1
-1
-1" "the results"
  expect_call_log "user.err VEXAMTDErasePartition(N): Could not get MTD device info for /dev/mtd1, errno = 5" \
    "user.err VEXAMTDErasePartitionRange(N): Could not get MTD device info for /dev/mtd1, errno = 5" \
    "user.err VEXAMTDILock(N): Could not get MTD device info for /dev/mtd1, errno = 5" \
    "user.err VEXAMTDILock(N): Could not get MTD device info for /dev/mtd1, errno = 5" \
    "user.err VEXAMTDGetDeviceInfo(N): fail to get mtd size, errno = 5"
  expect_eq "$(flash_ops mtd_call | grep -cE '^(erase|lock|unlock) ')" 0 "requests after the refused MEMGETINFO"
  expect_opens_closed
  expect_flash_untouched
}

# The open refused: the read-only opens name no device, the read-write ones do.
case_open_refused() {
  run_calls --flash-fault fail:open:1+:mtd1:EACCES --flash-fault fail:open:1+:mtd5:EACCES -- "info /dev/mtd1 32" \
    "dir /dev/mtd5" "erase /dev/mtd1" "range /dev/mtd1 0 0x10000" "unlock /dev/mtd1" \
    "partsize /dev/mtd1 0x40000 0x200000" "fisentry /dev/mtd5 zImage 0x40000 0x200000 0x1c0000"
  expect_eq "$(tr '\n' ' ' <"$OUT")" "-1 -1 -1 -1 -1 -1 -1 -1 " "the results"
  expect_call_log "user.err VEXAMTDGetDeviceInfo(N): fail to open mtd device, errno = 13" \
    "user.err VEXAMTDGetPartitionInfo(N): fail to open mtd device, errno = 13" \
    "user.err VEXAMTDErasePartition(N): fail to open mtd device /dev/mtd1, errno = 13" \
    "user.err VEXAMTDErasePartitionRange(N): fail to open mtd device /dev/mtd1, errno = 13" \
    "user.err VEXAMTDILock(N): fail to open mtd device /dev/mtd1, errno = 13" \
    "user.err VEXAMTDModifyPartitionSize(N): fail to open mtd device /dev/mtd1, errno = 13" \
    "user.err VEXAMTDModifyFISEntry(N): fail to open mtd device /dev/mtd5, errno = 13"
  expect_eq "$(flash_ops mtd_call | grep -vc '^open ')" 0 "anything but the refused opens"
  expect_flash_untouched
}

# Each request refused by the driver: its own line, without prefix but for the FIS entry's.
case_requests_refused() {
  run_calls --flash-fault fail:erase:1+:mtd1 --flash-fault fail:lock:1:mtd1 --flash-fault fail:unlock:1:mtd1 \
    --flash-fault fail:partsize:1:mtd1 --flash-fault fail:fisentry:1:mtd5 -- "erase /dev/mtd1" \
    "range /dev/mtd1 0x10000 0x10000" "lock /dev/mtd1 1" "lock /dev/mtd1 2" "partsize /dev/mtd1 0x40000 0x100000" \
    "fisentry /dev/mtd5 zImage 0x40000 0x100000 0x1000"
  expect_eq "$(tr '\n' ' ' <"$OUT")" "-1 -1 -1 -1 -1 -1 " "the results"
  expect_call_log "user.err Could not erase MTD device: /dev/mtd1, errno = 5" \
    "user.err Could not erase MTD device: /dev/mtd1, errno = 5" \
    "user.err Could not lock/unlock MTD device: /dev/mtd1, errno = 5" \
    "user.err Could not lock/unlock MTD device: /dev/mtd1, errno = 5" \
    "user.err Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 5" \
    "user.err VEXAMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 5"
  expect_eq "$(cut -d' ' -f2 "$UNIT/.testbed/mtd.windows" | head -2 | tr '\n' ' ')" "0x00000000 0x00040000 " \
    "the windows' offsets"
  expect_opens_closed
  expect_flash_untouched
}

# A read of the directory that fails half-way: the read failure's line, no byte count.
case_directory_read_refused() {
  run_calls --flash-fault fail:read:3:mtd5 -- "dir /dev/mtd5" "dir /dev/mtd5 1536"
  expect_eq "$(cat "$OUT")" "-1 -1
6 1536" "the results"
  [[ $(call_log) =~ ^user\.err\ VEXAMTDGetPartitionInfo\(N\):\ failed\ to\ read\ from\ /dev/mtd5\(errno\ =\ [0-9]+\)$ ]] ||
    fail "system log: [$(call_log)]"
  expect_opens_closed
}

# A flash whose blocks all start locked refuses the erase until the device is unlocked.
case_locked_flash() {
  run_calls --flash-locked -- "erase /dev/mtd1" "unlock /dev/mtd1" "erase /dev/mtd1"
  expect_eq "$(tr '\n' ' ' <"$OUT")" "-1 0 0 " "the results"
  expect_call_log "user.err Could not erase MTD device: /dev/mtd1, errno = 13"
  expect_opens_closed
}

run_cases "$@"
