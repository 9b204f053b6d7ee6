#!/bin/bash
# The flash phase of whole update runs on each kind of unit: the boot device, the eMMC boot partition
# followed by the MTD flash, and the MTD flash alone; their progress with every option, their
# retries, restores and roll-back, and what the partitions, the flash and the boot lock are after.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"

OLD=$SCRATCH/old   # the unit's images: its boot partition's files and its flash partitions' data
NEW=$SCRATCH/new   # the patch's images and list
MNT=/tmp/bootmnt
ORIGINAL=$SCRATCH/original.img   # the flash as the unit starts

# The images: old ones as the unit has them, new ones of other sizes. The partition's list names its
# images; the patch's names the new ones and the partition's old rd.gz, which stays beside the new
# rd.bin. Each new image nearly fills its flash partition, so that the write's progress climbs
# in steps of its own rather than jump to 100 with the first erase.
images() {
  rm -rf "$OLD" "$NEW"
  mkdir -p "$OLD" "$NEW"
  sample_old_images "$OLD"
  sample_new_images "$NEW"
  { checksum_lines "$NEW" zImage rd.bin vendor; checksum_lines "$OLD" rd.gz; } >"$SCRATCH/lines"
  { cat "$SCRATCH/lines"; checksum_trailer <"$SCRATCH/lines"; } >"$NEW/checksum.vexa"
}

FLASH_TABLE=$(sample_flash_table "$OLD")

# unit_of KIND [BOOT-DIR]: a unit of KIND (bootdev, emmc, mtd) with a disk (the analysis measures
# the system partition), the installed system and the patch with the new images; the boot partition
# holds BOOT-DIR's files (default: the old images), the flash the old images in FLASH_TABLE's layout.
unit_of() {
  local kind=$1 boot=${2:-$OLD} file
  unit_with_patch 8000 8100 vexa_model_a
  for file in zImage rd.bin vendor checksum.vexa; do UNIT_OPTS+=(--put "$NEW/$file" "$PATCH/$file"); done
  UNIT_OPTS+=(--disk --kind "$kind")
  [[ $kind == mtd ]] || UNIT_OPTS+=(--boot-dir "$boot")
  # The boot partition's runs are watched under strace (an MTD unit has no partition to mount).
  TRACE=0
  [[ $kind == mtd ]] || TRACE=1
  if [[ $kind != bootdev ]]; then
    UNIT_OPTS+=(--flash-size 0x100000)
    flash_layout "$FLASH_TABLE"
    flash_build "$ORIGINAL" 0x100000 0xf0000 >/dev/null
  fi
}

# run_flash [testbed options] -- UPDATER OPTIONS...: the updater of the patch, with TRACE under
# strace (the boot lock's semaphore, the install flag, mounts, pauses, programs started), then what
# stays mounted at /tmp/bootmnt and the install flag as the run left them. (The leak check of the
# sanitizers cannot work under ptrace.)
run_flash() {
  local opts=()
  while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  run_unit "${opts[@]}" -- sh -c '
    if [ "$0" = 1 ]; then
      ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -o /tmp/strace.log \
        -e trace=semop,semtimedop,mount,umount2,openat,write,clock_nanosleep,execve,clone,clone3 "$@"
    else
      : >/tmp/strace.log
      "$@"
    fi
    rc=$?
    grep " /tmp/bootmnt " /proc/mounts >/tmp/bootmnt.after
    cat /proc/sys/kernel/vexa_install_flag >/tmp/flag.after
    exit $rc' "$TRACE" "$PATCH/updater" "$@"
}

# The boot lock, the install flag, the mounts at /tmp/bootmnt and the pauses, in order: "lock" and
# "unlock" (the semaphore taken and given), "flag 1" / "flag 0", "mount" (or "mount ERRNO"),
# "umount", "pause". The calls of the run's processes only: a thread that a process starts (the
# emulator's own, in the tree of the unit's processor, which sleep now and then) is left out. The
# first pass finds the threads: a clone with CLONE_THREAD, whose new id strace may give only when
# the call resumes.
lock_events() {
  awk 'NR == FNR {
         if ($2 ~ /^clone3?\(/ && /CLONE_THREAD/) { if (/ = [0-9]+$/) thread[$NF] = 1; else pending[$1] = 1 }
         else if ($2 == "<..." && $3 ~ /^clone3?$/ && ($1 in pending) && / = [0-9]+$/) { thread[$NF] = 1; delete pending[$1] }
         next }
       $1 in thread { next }
       $2 ~ /^sem(timed)?op\(/ { print (/sem_op=-1/ ? "lock" : "unlock"); next }
       $2 ~ /^openat\(/ && /vexa_install_flag/ { flag[$1] = $NF; next }
       $2 ~ /^write\(/ && ($1 in flag) {
         fd = $2; sub(/^write\(/, "", fd); sub(/,$/, "", fd)
         if (fd == flag[$1]) { v = $3; gsub(/[",]/, "", v); print "flag " v; delete flag[$1] }
         next }
       $2 ~ /^mount\(/ && /"\/tmp\/bootmnt"/ {
         if (/ = 0$/) print "mount"; else { e = $0; sub(/.* = -1 /, "", e); sub(/ .*/, "", e); print "mount " e }
         next }
       $2 ~ /^umount2\("\/tmp\/bootmnt"/ { print "umount"; next }
       $2 ~ /^clock_nanosleep/ { print "pause" }' "$UNIT/tmp/strace.log" "$UNIT/tmp/strace.log"
}

expect_lock_events() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(lock_events)" == "$expected" ]] || fail "lock events: got [$(lock_events | tr '\n' ',')], expected [$(tr '\n' ',' <<<"$expected")]"
}

# Every way out leaves the boot partition unmounted and the lock given back as often as it was
# taken, with the install count lowered last.
expect_released() {
  expect_file_eq /tmp/bootmnt.after ""
  expect_eq "$(lock_events | grep -c '^lock$')" "$(lock_events | grep -c '^unlock$')" "locks and unlocks"
  expect_file_eq /tmp/flag.after "0"
}

# One round of the boot partition: taken (lock, count raised, mounted) and given (the reverse).
TAKE=(lock "flag 1" mount)
GIVE=(umount "flag 0" unlock)
# The pause of a verification, between giving the partition and taking it again.
VERIFY_ROUND=("${GIVE[@]}" pause "${TAKE[@]}")

# The write records of UPDTDoPatch for these images and partitions: 60 + 40 × done / total, where
# total is 7.7 × the bytes of the three images and each erase counts 5 per byte, each chunk written
# or compared its bytes; for zImage, rd.gz (two erase blocks) and vendor in turn: the start of the
# row, its erases, its writes of 16 KiB and its comparisons of 8 KiB.
WRITES=(P:60: P:66: P:67: P:67: P:67: P:68: P:68: P:68: P:68: P:68: P:69: P:69: P:69: P:69: P:69:
        P:76: P:83: P:83: P:83: P:84: P:84: P:84: P:85: P:85: P:85: P:86: P:86: P:86: P:86: P:86:
        P:86: P:87: P:87: P:87: P:87: P:87: P:87: P:88: P:88: P:88: P:88: P:88: P:95: P:95: P:96:
        P:96: P:96: P:96: P:96: P:97: P:97: P:97: P:97: P:97: P:97:)
# rd.gz's partition refuses the first write of each of the three attempts (the roll-back's dd
# comes later and passes).
WRITE_FAILS=(--flash-fault fail:write:1:mtd2 --flash-fault fail:write:2:mtd2 --flash-fault fail:write:3:mtd2)
# The dumps of the six partitions, one record after each.
DUMPS=(P:30: P:35: P:40: P:45: P:50: P:55:)
SUCCESS=(C:0: C:100: R:0: R:0:)
# The plain run's analysis tells the update log what it upgrades.
UPGRADE_LINE="Upgrade from version 6.0.8000 to version 6.1.8100"

# expect_flash_phase RECORDS...: the run's records up to the start of phase C (C 0) are RECORDS and
# C 0. What follows is the staging's, which a plain run enters and -g or -r skip.
expect_flash_phase() {
  local expected got
  expected=$(printf '%s\n' "$@" C:0:)
  got=$(progress_records | sed '/^C:0:$/q')
  [[ "$got" == "$expected" ]] || fail "records up to phase C: got [$(tr '\n' ' ' <<<"$got")], expected [$*]"
}

# expect_run OPTIONS RECORDS...: the flash phase's records, and for -g or -r the end of a run
# that succeeds.
expect_run() {
  local opts=$1; shift
  expect_flash_phase "$@"
  if [[ -n $opts ]]; then
    expect_eq "$RC" 0 "exit status"
    expect_progress "$@" "${SUCCESS[@]}"
    expect_update_log "Start of the update..." "Congratulations!! The update has been completed!!"
  fi
}

# expect_partition FILE OLD|NEW|GONE: the kept boot partition's FILE.
expect_partition() {
  local kept=$UNIT/.testbed/partitions/$BOOT_NAME/$1
  case $2 in
  GONE) [[ ! -e $kept ]] || fail "$MNT/$1 is there" ;;
  *) cmp -s "$kept" "$2" || fail "$MNT/$1 is not $2" ;;
  esac
}

# The new images in the boot partition, with the list rebuilt from the patch's (or the old list).
expect_boot_new() {
  expect_partition zImage "$NEW/zImage"
  expect_partition rd.gz "$OLD/rd.gz"
  expect_partition rd.bin "$NEW/rd.bin"
  expect_partition vendor "$NEW/vendor"
  if [[ ${1:-} == old-list ]]; then
    expect_partition checksum.vexa "$OLD/checksum.vexa"
  else
    local part
    for part in zImage rd.gz vendor; do grep -i "$part" "$NEW/checksum.vexa"; done >"$SCRATCH/rebuilt"
    expect_partition checksum.vexa "$SCRATCH/rebuilt"
  fi
}

# The old images put back (the new rd.bin, which no row restores, stays).
expect_boot_restored() {
  expect_partition zImage "$OLD/zImage"
  expect_partition rd.gz "$OLD/rd.gz"
  expect_partition vendor "$OLD/vendor"
}

# expect_backup_made VOLUME [IMAGES]: vexab@ckup on VOLUME holds the partition's images as they
# were (default: the old ones).
expect_backup_made() {
  local f images=${2:-$OLD}
  for f in zImage rd.gz vendor; do
    cmp -s "$UNIT$1/vexab@ckup/$f" "$images/$f" || fail "$1/vexab@ckup/$f is not $images/$f"
  done
}

# The flash as the unit started.
expect_flash_unchanged() { cmp -s "$UNIT/.testbed/flash.img" "$ORIGINAL" || fail "the flash changed"; }

# The new images in their partitions, each with its new entry.
expect_flash_new() {
  expect_window mtd1 "$NEW/zImage"
  expect_window mtd2 "$NEW/rd.bin"
  expect_window mtd3 "$NEW/vendor"
  expect_eq "$(flash_fis)" "RedBoot 0x00000000 0x00010000 0x00008000
zImage 0x00010000 0x00010000 0x0000f000
rd.gz 0x00020000 0x00020000 0x0001f000
vendor 0x00040000 0x00010000 0x0000e800
RedBoot Config 0x000e0000 0x00010000 0x00001000
FIS Directory 0x000f0000 0x00010000 0x00001000" "the FIS directory"
}

# The verification's calls of the checksum tool, one per listed image in the partition.
verify_calls() { grep -c "^/usr/bin/cksum -o 3 $MNT/" "$UNIT/.testbed/cksum.log" 2>/dev/null; }

# --- the unit with the boot device ---

BOOT_NAME=vexaboot2

# The records of each option, the backup only without -g, the verification (its pause and the
# partition taken again) only without -r, the list rebuilt only without -r.
case_bootdev_progress() {
  images
  local opts
  for opts in "" "-r /volume1" "-g" "-g -r /volume1"; do
    CASE="bootdev_progress [$opts]"
    unit_of bootdev
    # shellcheck disable=SC2086
    run_flash -- $opts
    expect_run "$opts" A:10: P:0: P:10: P:30: P:40: P:60: P:70: P:80: P:100:
    expect_syslog "The VexaBoot partitions exist."
    expect_syslog "==== Finish flash update ===="
    if [[ $opts == *-r* ]]; then
      expect_boot_new old-list
      expect_lock_events "${TAKE[@]}" "${GIVE[@]}"
      expect_eq "$(verify_calls)" 0 "no verification"
    else
      expect_boot_new
      expect_lock_events "${TAKE[@]}" "${VERIFY_ROUND[@]}" "${GIVE[@]}"
      expect_eq "$(verify_calls)" 3 "one verification"
    fi
    if [[ $opts == *-g* ]]; then expect_missing /volume1/vexab@ckup; else expect_backup_made /volume1; fi
    expect_released
  done
}

# A verification that fails in attempts 0 to 3 and passes in 4: five installs, each followed by
# P 60, the partition given back, a pause and the partition taken again.
case_bootdev_verify_passes_in_attempt_4() {
  images
  unit_of bootdev
  run_flash --cksum-lie "$MNT/zImage" 4 --
  expect_flash_phase A:10: P:0: P:10: P:30: P:40: P:60: P:60: P:60: P:60: P:60: P:70: P:80: P:100:
  local i
  for i in 0 1 2 3; do expect_syslog "failed to verify images, retry $i"; done
  expect_no_syslog "retry 4"
  expect_eq "$(syslog_texts | grep -c '^file \[zImage\] is being copied')" 5 "five installs"
  expect_lock_events "${TAKE[@]}" "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" \
    "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" "${GIVE[@]}"
  expect_no_syslog "Restoring"
  expect_boot_new
  expect_released
}

# All five verifications fail: the old images come back from vexab@ckup while the partition is
# still held, then 21 and the roll-back path (which has no FIS directory to use).
case_bootdev_verify_fails_five_times() {
  images
  unit_of bootdev
  run_flash --cksum-lie "$MNT/zImage" 5 --
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:10: P:30: P:40: P:60: P:60: P:60: P:60: P:60: P:-21:
  expect_syslog "failed to verify images, retry 4"
  expect_syslog "Restoring [zImage]"
  expect_syslog "Copying file [/volume1/vexab@ckup/zImage] as [$MNT/zImage], result[0]"
  expect_syslog "Restoring [vendor]"
  expect_syslog "UPDTRollBack() fail"
  expect_syslog "Failed to accomplish the update! (errno = 21)"
  expect_update_log "Start of the update..." "$UPGRADE_LINE" "Failed to accomplish the update! (errno = 21)"
  expect_lock_events "${TAKE[@]}" "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" \
    "${VERIFY_ROUND[@]}" "${VERIFY_ROUND[@]}" "${GIVE[@]}"
  expect_boot_restored
  expect_released
}

# With -g a failed verification ends the run at once: one retry line, 21, nothing restored (there
# is no backup).
case_bootdev_group_verify_fails() {
  images
  unit_of bootdev
  run_flash --cksum-lie "$MNT/zImage" 1 -- -g
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:10: P:30: P:40: P:60: P:-21:
  expect_eq "$(syslog_texts | grep -c 'failed to verify images, retry')" 1 "retry lines"
  expect_syslog "failed to verify images, retry 0"
  expect_no_syslog "Restoring"
  expect_no_syslog "UPDTRollBack"
  expect_lock_events "${TAKE[@]}" "${VERIFY_ROUND[@]}" "${GIVE[@]}"
  expect_boot_new
  expect_released
}

# The partition mounted by someone else: the mount is refused, the lock taken and given back once,
# 21; the other mount stays.
case_bootdev_partition_already_mounted() {
  images
  unit_of bootdev
  unit_setup "mkdir -p $MNT && mount /dev/vexaboot2 $MNT"
  run_flash -- -r /volume1
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:-21:
  expect_syslog "fail to unlock boot partition"
  expect_lock_events lock "flag 1" "mount EBUSY" "flag 0" unlock
  expect_file_eq /tmp/bootmnt.after "/dev/vexaboot2 $MNT ext2 rw,relatime 0 0
"
  expect_file_eq /tmp/flag.after "0"
  expect_boot_restored
}

# A patch list without a line for vendor: the install stops at that row with 16; without -g the
# old images are restored first, with -g the images copied before it stay.
case_bootdev_install_fails() {
  images
  grep -v vendor "$NEW/checksum.vexa" >"$SCRATCH/list" && mv "$SCRATCH/list" "$NEW/checksum.vexa"
  local opts
  for opts in "" "-g"; do
    CASE="bootdev_install_fails [$opts]"
    unit_of bootdev
    # shellcheck disable=SC2086
    run_flash -- $opts
    expect_eq "$RC" 16 "exit status"
    expect_progress A:10: P:0: P:10: P:30: P:40: P:-16:
    expect_syslog "failed to install images"
    if [[ -z $opts ]]; then
      expect_syslog "Restoring [zImage]"
      expect_syslog "Restoring [rd.gz]"
      expect_syslog "Restoring [vendor]"
      expect_boot_restored
    else
      expect_no_syslog "Restoring"
      expect_partition zImage "$NEW/zImage"
      expect_partition vendor "$OLD/vendor"
    fi
    expect_lock_events "${TAKE[@]}" "${GIVE[@]}"
    expect_released
  done
}

# --- the unit that boots from eMMC ---

BOOT_NAME_EMMC=sda4

# The eMMC step (10 to 50) and the MTD step after it (60, 70, the dumps from 30, 80, the writes
# from 60); -g takes /tmp as the volume and makes no backup. A small update verifies the images
# against the partition's own list, which it leaves alone: here the partition already holds the
# patch's images and their list. The plain run goes on into the staging.
case_emmc_progress() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  local same=$SCRATCH/same part
  mkdir -p "$same"
  cp "$NEW/zImage" "$NEW/rd.bin" "$NEW/vendor" "$OLD/rd.gz" "$same/"
  for part in zImage rd.gz vendor; do grep -i "$part" "$NEW/checksum.vexa"; done >"$same/checksum.vexa"
  local opts
  for opts in "" "-r /volume1" "-g" "-g -r /volume1"; do
    CASE="emmc_progress [$opts]"
    if [[ $opts == *-r* ]]; then unit_of emmc "$same"; else unit_of emmc; fi
    # shellcheck disable=SC2086
    run_flash -- $opts
    local dumps=("${DUMPS[@]}")
    [[ $opts == *-g* ]] && dumps=()
    expect_run "$opts" A:10: P:0: P:10: P:20: P:30: P:40: P:50: P:60: P:70: "${dumps[@]}" P:80: \
      "${WRITES[@]}" P:100:
    expect_syslog "The Emmc exist."
    expect_eq "$(verify_calls)" 3 "one verification"
    expect_no_syslog "already mounted"
    if [[ $opts == *-g* ]]; then
      # -g takes /tmp as the volume, and makes no backup there either.
      expect_missing /volume1/vexab@ckup
      expect_missing /tmp/vexab@ckup
    elif [[ $opts == *-r* ]]; then
      expect_backup_made /volume1 "$same"
    else
      expect_backup_made /volume1
    fi
    if [[ -n $opts ]]; then
      expect_lock_events mount umount
      expect_boot_new
      expect_flash_new
      expect_missing $PATCH/b@ckup
    fi
    expect_released
  done
}

# A small update whose images differ from the partition's: its list still names the old ones, so
# the verification fails: 21, the old images restored, the flash never touched.
case_emmc_small_update_of_new_images() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  unit_of emmc
  run_flash -- -r /volume1
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:10: P:20: P:30: P:40: P:-21:
  expect_syslog "failed to verify images"
  expect_boot_restored
  expect_eq "$(flash_ops)" "" "operations log"
  expect_released
}

# "/dev/sda4" already at /tmp/bootmnt: the step says so and runs no mount of its own.
case_emmc_partition_already_mounted() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  unit_of emmc
  unit_setup "mkdir -p $MNT && mount /dev/sda4 $MNT"
  run_flash -- -g
  expect_eq "$RC" 0 "exit status"
  expect_syslog "root [/dev/sda4] is already mounted on [$MNT]"
  grep -q 'execve("/bin/mount"' "$UNIT/tmp/strace.log" && fail "a mount command ran"
  expect_boot_new
  expect_flash_new
  expect_released
}

# A failed eMMC verification: the old images restored, 21, and the MTD step never begins.
case_emmc_verify_fails() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  unit_of emmc
  run_flash --cksum-lie "$MNT/zImage" 1 --
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:10: P:20: P:30: P:40: P:-21:
  expect_syslog "failed to verify images"
  expect_syslog "Restoring [zImage]"
  expect_boot_restored
  expect_eq "$(flash_ops)" "" "operations log"
  expect_flash_unchanged
  expect_released
}

# The MTD step fails after a good eMMC step (an unreadable directory: 18; a dump that cannot be
# read: 15): the eMMC gets its old images back before the common exit, unless -g (no backup).
declare -A mtd_step_failure=(
  [18]="--flash-fault fail:read:1:mtd5"
  [15]="--flash-fault fail:read:1:mtd1"
)
case_emmc_mtd_step_fails_after_the_emmc() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  local code opts
  for code in 18 15; do
    for opts in "" "-g"; do
      [[ $code == 15 && $opts == -g ]] && continue   # -g makes no dumps
      CASE="emmc_mtd_step_fails_after_the_emmc [$code $opts]"
      unit_of emmc
      # shellcheck disable=SC2086
      run_flash ${mtd_step_failure[$code]} -- $opts
      expect_eq "$RC" "$code" "exit status"
      expect_eq "$(progress_records | tail -n 1)" "P:-$code:" "last record"
      if [[ -z $opts ]]; then
        expect_syslog "Restoring [zImage]"
        expect_boot_restored
      else
        expect_no_syslog "Restoring"
        expect_boot_new
      fi
      expect_flash_unchanged
      expect_released
    done
  done
}

# The MTD write fails after a good eMMC step: the roll-back path mounts the eMMC partition again,
# puts its old images back, and rolls the flash back from the dumps.
case_emmc_mtd_write_fails_and_both_roll_back() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  unit_of emmc
  run_flash "${WRITE_FAILS[@]}" --
  expect_eq "$RC" 20 "exit status"
  expect_eq "$(progress_records | tail -n 1)" "P:-20:" "last record"
  expect_syslog "fail to patch new binaries!!"
  expect_syslog "Restoring [zImage]"
  expect_no_syslog "UPDTRollBack() fail"
  # The eMMC step's mount, and the roll-back path's.
  expect_lock_events mount umount mount umount
  expect_boot_restored
  expect_partition rd.bin "$NEW/rd.bin"
  expect_flash_unchanged
  expect_missing $PATCH/b@ckup
  expect_released
}

# The eMMC partition cannot be mounted: the step fails with 21 rather than write a plain directory
# (with -g that run used to report success).
case_emmc_mount_fails() {
  images
  BOOT_NAME=$BOOT_NAME_EMMC
  unit_of emmc
  unit_setup "dd if=/dev/zero of=/dev/sda4 bs=1024 count=64 2>/dev/null"
  run_flash -- -g
  expect_eq "$RC" 21 "exit status"
  expect_progress A:10: P:0: P:-21:
  expect_syslog "Fail to mount volume [/dev/sda4] on [$MNT]"
  expect_eq "$(flash_ops)" "" "operations log"
  expect_released
}

# --- the unit with the MTD flash alone ---

# The directory read (its lines), the table filled (10), the dumps (20, then 30 to 55), the writes
# from 60, 100; -g makes no dumps. The plain run goes on into the staging.
case_mtd_progress() {
  images
  local opts
  for opts in "" "-r /volume1" "-g" "-g -r /volume1"; do
    CASE="mtd_progress [$opts]"
    unit_of mtd
    # shellcheck disable=SC2086
    run_flash -- $opts
    local dumps=("${DUMPS[@]}")
    [[ $opts == *-g* ]] && dumps=()
    expect_run "$opts" A:10: P:0: P:10: P:20: "${dumps[@]}" P:60: "${WRITES[@]}" P:100:
    expect_syslog "number of partitions = [6]"
    expect_syslog "[RedBoot]  0x00000000  0x00010000  0x00008000"
    expect_syslog "[zImage]  0x00010000  0x00010000  0x00008000"
    expect_syslog "[rd.gz]  0x00020000  0x00020000  0x00010000"
    expect_syslog "[vendor]  0x00040000  0x00010000  0x00004000"
    expect_syslog "[RedBoot Config]  0x000E0000  0x00010000  0x00001000"
    expect_syslog "[FIS Directory]  0x000F0000  0x00010000  0x00001000"
    expect_syslog "==== Finish flash update ===="
    if [[ -n $opts ]]; then
      expect_flash_new
      expect_missing $PATCH/b@ckup
    fi
    expect_lock_events
    expect_released
  done
}

# A FIS directory without entries: 18 before anything is allocated or read further.
case_mtd_empty_directory() {
  images
  unit_of mtd
  # The directory goes to an erased spot; mtd5, at the entry's place, reads as erased flash.
  UNIT_OPTS+=(--fis-dir-at 0xd0000)
  run_flash -- -g
  expect_eq "$RC" 18 "exit status"
  expect_progress A:10: P:0: P:-18:
  expect_syslog "fail to get partition info"
  expect_no_syslog "malloc fail"
  expect_no_syslog "number of partitions"
  expect_eq "$(flash_ops | grep -c '^read mtd5 offset=0x0 length=0x100')" 1 "the directory counted once"
  expect_released
}

# Entries that claim the same flash, as a power cut in the middle of a re-balancing leaves them:
# 18 before the table is filled or anything is dumped or written.
case_mtd_overlapping_directory() {
  images
  local FLASH_TABLE=${FLASH_TABLE/"rd.gz          | 0x20000 | 0x20000"/"rd.gz          | 0x18000 | 0x28000"}
  unit_of mtd
  run_flash -- -r /volume1
  expect_eq "$RC" 18 "exit status"
  expect_progress A:10: P:0: P:-18:
  expect_syslog "FIS entries [zImage] and [rd.gz] overlap"
  expect_eq "$(flash_ops | grep -cv '^\(open\|read\|close\) mtd5')" 0 "requests besides the directory's reads"
  expect_flash_unchanged
  expect_missing $PATCH/b@ckup
  expect_released
}

# rd.gz cannot be written in three attempts: 20, the roll-back puts every marked partition back
# from its dump with its old entry, and the flash is byte for byte as it was.
case_mtd_write_fails_and_rolls_back() {
  images
  unit_of mtd
  run_flash "${WRITE_FAILS[@]}" -- -r /volume1
  expect_eq "$RC" 20 "exit status"
  expect_eq "$(progress_records | tail -n 1)" "P:-20:" "last record"
  expect_syslog "fail to patch new binaries!!"
  grep -qF 'Try to Update [/dev/mtd2] 3 counts failed ...' <<<"$(syslog_texts)" || fail "no counts-failed line"
  local dev
  for dev in mtd1 mtd2 mtd3; do
    grep -qF "VEXAMTDErasePartition(/dev/$dev)..." <<<"$(syslog_texts)" || fail "no roll-back of $dev"
  done
  expect_no_syslog "UPDTRollBack() fail"
  # The dumps and the roll-back's dd commands, each path between double quotes.
  local texts
  texts=$(syslog_texts | sed -E 's/^([A-Za-z]+)\([0-9]+\): /\1(N): /')
  grep -qxF "UPDTBackupOldPartition(N): command=[/bin/dd if=\"/dev/mtd4\" of=\"$PATCH/b@ckup/mtd_RedBoot Config\" bs=16384]" \
    <<<"$texts" || fail "no dump command of RedBoot Config"
  grep -qxF "UPDTRollBack(N): command=[/bin/dd if=\"$PATCH/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=131072]" \
    <<<"$texts" || fail "no roll-back command of rd.gz"
  # Each partition put back at its old place, erased, written from its dump, its old entry last.
  expect_eq "$(flash_ops | grep -E '^(partsize|fisentry)' | tail -n 6)" "partsize mtd1 offset=0x10000 size=0x10000 -> 0
fisentry mtd5 name=\"zImage\" base=0x10000 size=0x10000 datalen=0x8000 -> 0
partsize mtd2 offset=0x20000 size=0x20000 -> 0
fisentry mtd5 name=\"rd.gz\" base=0x20000 size=0x20000 datalen=0x10000 -> 0
partsize mtd3 offset=0x40000 size=0x10000 -> 0
fisentry mtd5 name=\"vendor\" base=0x40000 size=0x10000 datalen=0x4000 -> 0" "the roll-back's requests"
  expect_flash_unchanged
  expect_missing $PATCH/b@ckup
  expect_update_log "Start of the update..." "Failed to accomplish the update! (errno = 20)"
  expect_released
}

# The same with -g: no dumps, no roll-back; zImage is new, rd.gz erased, vendor old.
case_mtd_group_write_fails() {
  images
  unit_of mtd
  run_flash "${WRITE_FAILS[@]}" -- -g
  expect_eq "$RC" 20 "exit status"
  expect_eq "$(progress_records | tail -n 1)" "P:-20:" "last record"
  expect_syslog "fail to patch new binaries!!"
  expect_no_syslog "VEXAMTDErasePartition("
  expect_no_syslog "UPDTRollBack"
  expect_window mtd1 "$NEW/zImage"
  expect_window mtd2 /dev/null
  expect_eq "$(flash_fis | sed -n '2,4p')" "zImage 0x00010000 0x00010000 0x0000f000
rd.gz 0x00020000 0x00020000 0x00010000
vendor 0x00040000 0x00010000 0x00004000" "entries"
  expect_released
}

run_cases "$@"
