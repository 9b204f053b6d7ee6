#!/bin/bash
# Whole update runs, from the analysis through the flash phase to the staging, on each kind of
# unit: a patch with new kernel, ramdisk and vendor images, a system archive and package data.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"
source "$(dirname "$0")/staging_lib.sh"

OLD=$SCRATCH/old                 # the unit's images: its boot partition's files, its flash's data
ORIGINAL=$SCRATCH/original.img   # the flash as the unit starts
SMALL=(VERSION rd.bin updater vendor zImage)   # the patch's small files, kept for System Migration

# whole_patch [VERSION LINES...]: the unit's old images in $OLD with their list, and in
# $HOST_PATCH a patch without "noflashupdate" that holds new images of other sizes, a system archive
# of 256 KiB and the package data; its list names every file and the partition's rd.gz, which
# stays beside the new rd.bin.
whole_patch() {
  rm -rf "$OLD"
  mkdir -p "$OLD"
  sample_old_images "$OLD"
  new_patch "$@"
  rm "$HOST_PATCH/noflashupdate"
  sample_new_images "$HOST_PATCH"
  archive_xz 256
  local -a names
  mapfile -t names < <(cd "$HOST_PATCH" && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)
  { checksum_lines "$HOST_PATCH" "${names[@]}"; checksum_lines "$OLD" rd.gz; } >"$SCRATCH/lines"
  { cat "$SCRATCH/lines"; checksum_trailer <"$SCRATCH/lines"; } >"$HOST_PATCH/checksum.vexa"
}

FLASH_TABLE=$(sample_flash_table "$OLD")

# unit_whole KIND [VENDOR-KEY-LINES...]: a unit of KIND (bootdev, emmc, mtd) with the patch; its
# boot partition holds the old images, its flash the old images in FLASH_TABLE's layout.
unit_whole() {
  local kind=$1
  shift
  unit_staging "$PATCH" "$@"
  UNIT_OPTS+=(--kind "$kind")
  [[ $kind == mtd ]] || UNIT_OPTS+=(--boot-dir "$OLD")
  if [[ $kind != bootdev ]]; then
    UNIT_OPTS+=(--flash-size 0x100000)
    flash_layout "$FLASH_TABLE"
    flash_build "$ORIGINAL" 0x100000 0xf0000 >/dev/null
  fi
}

# expect_boot_partition NAME new|old: the kept boot partition NAME (vexaboot2, sda4) holds the new
# images beside the old rd.gz with its list rebuilt from the patch's, or the old images put back
# (the new rd.bin, which no row restores, may stay).
expect_boot_partition() {
  local kept=$UNIT/.testbed/partitions/$1 part
  if [[ $2 == new ]]; then
    for part in zImage rd.bin vendor; do cmp -s "$kept/$part" "$HOST_PATCH/$part" || fail "$1: $part is not new"; done
    cmp -s "$kept/rd.gz" "$OLD/rd.gz" || fail "$1: rd.gz changed"
    for part in zImage rd.gz vendor; do grep -i "$part" "$HOST_PATCH/checksum.vexa"; done >"$SCRATCH/rebuilt"
    cmp -s "$kept/checksum.vexa" "$SCRATCH/rebuilt" || fail "$1: the list is not the rebuilt one"
  else
    for part in zImage rd.gz vendor; do cmp -s "$kept/$part" "$OLD/$part" || fail "$1: $part is not old"; done
  fi
}

# expect_flash_written: the new images in their windows; the other partitions as they were.
expect_flash_written() {
  expect_window mtd1 "$HOST_PATCH/zImage"
  expect_window mtd2 "$HOST_PATCH/rd.bin"
  expect_window mtd3 "$HOST_PATCH/vendor"
  local part
  for part in RedBoot "RedBoot Config"; do
    cmp -s <(flash_window "$UNIT/.testbed/flash.img" "$part" 0xf0000) <(flash_window "$ORIGINAL" "$part" 0xf0000) ||
      fail "$part changed"
  done
}

# expect_whole_success FORM: the run's end and the staging of a whole update, with the archive
# staged as FORM and the flash phase's records before phase C's.
expect_whole_success() {
  expect_success
  expect_syslog "==== Finish flash update ===="
  expect_staged /volume1 "$1"
  expect_migration_copy "${SMALL[@]}"
  expect_missing $PATCH/hda1.tgz
  expect_eq "$(progress_records | head -n 2 | tr '\n' ' ')" "A:10: P:0: " "first records"
  expect_eq "$(progress_records | sed -n '/^P:100:$/,$p' | tr '\n' ' ')" "P:100: C:0: C:70: C:100: R:0: R:0: " \
    "records from the end of the flash phase"
}

# The boot device: the new images installed and verified in the boot partition, the old ones in
# vexab@ckup, then the archive (moved) and the package data staged.
case_bootdev() {
  whole_patch "$NO_ROOM"
  unit_whole bootdev
  run_staging -- /volume1 $PATCH/updater
  expect_whole_success VexaUpgrade.tar.gz
  expect_eq "$(progress_records | tr '\n' ' ')" \
    "A:10: P:0: P:10: P:30: P:40: P:60: P:70: P:80: P:100: C:0: C:70: C:100: R:0: R:0: " "progress records"
  expect_boot_partition vexaboot2 new
  local part
  for part in zImage rd.gz vendor; do
    cmp -s "$UNIT/volume1/vexab@ckup/$part" "$OLD/$part" || fail "vexab@ckup/$part is not the old image"
  done
}

# eMMC: the boot partition /dev/sda4, then the MTD flash, then the staging.
case_emmc() {
  whole_patch "$NO_ROOM"
  unit_whole emmc
  run_staging -- /volume1 $PATCH/updater
  expect_whole_success VexaUpgrade.tar.gz
  expect_boot_partition sda4 new
  expect_flash_written
}

# MTD: the flash's partitions dumped to b@ckup, written, and b@ckup removed at the end; the archive
# decompressed while phase C reports its progress.
case_mtd() {
  whole_patch extractsize=256
  unit_whole mtd
  run_staging -- /volume1 $PATCH/updater
  expect_success
  expect_syslog "==== Finish flash update ===="
  expect_staged /volume1 VexaUpgrade.tar
  expect_migration_copy "${SMALL[@]}"
  expect_flash_written
  expect_eq "$(progress_records | sed -n '/^P:100:$/,/^C:0:$/p' | tr '\n' ' ')" "P:100: C:0: " "phase C's start"
  expect_eq "$(progress_records | tail -n 4 | tr '\n' ' ')" "C:70: C:100: R:0: R:0: " "phase C's end"
}

# A failure in phase C takes the roll-back path: on a dual-head eMMC unit whose System Migration
# copy fails (61), the eMMC images come back from the backup, the flash from the dumps, and nothing
# stays staged.
case_emmc_migration_failure_rolls_back() {
  whole_patch "$NO_ROOM"
  unit_whole emmc 'support_dual_head="yes"'
  # The system partition cannot be mounted: the copy fails before it starts.
  unit_setup "rm /dev/sda1"
  run_staging -- /volume1 $PATCH/updater
  expect_eq "$RC" 61 "exit status"
  expect_eq "$(progress_records | tail -n 2 | tr '\n' ' ')" "C:0: C:-61: " "last records"
  expect_syslog "fail to mount root partition at /tmpRoot"
  expect_syslog "Failed to backup image"
  expect_syslog "Failed to accomplish the update! (errno = 61)"
  expect_boot_partition sda4 old
  cmp -s "$UNIT/.testbed/flash.img" "$ORIGINAL" || fail "the flash was not rolled back"
  expect_nothing_staged /volume1
  expect_patch_intact $PATCH
  expect_missing $PATCH/b@ckup
  expect_file_eq /tmp/tmproot.mounts ""
}

run_cases "$@"
