#!/bin/bash
# The analysis of a normal update run, and the -d mode, against units with real disks and volumes.
source "$(dirname "$0")/lib.sh"

SYSVOL="System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default."
# A resizable system partition: partition 1 of one of the two known sizes, partition 3 beyond
# sector 1333331. Its capacity is taken as 361431 KB.
RESIZABLE=(--part 1:2048:273042 --part 2:275090:1058242 --part 3:1333332:2097152)
# A system partition whose partition 3 starts at sector 1333331: not resizable, its capacity is
# 273042 sectors / 2 = 136521 KB.
NOT_RESIZABLE=(--part 1:2048:273042 --part 2:275090:1058240 --part 3:1333331:2097152)

# unit_for_analysis INSTALLED-BUILD PATCH-BUILD PATCH-UNIQUE [PATCH VERSION LINES...]: the patch
# holds "noflashupdate", so a run that passes its analysis goes straight on to phase C.
unit_for_analysis() {
  unit_with_patch "$@"
  unit_file $PATCH/noflashupdate ""
}

# The analysis passed when the run went on beyond it, to the staging.
expect_analysis_passed() {
  expect_no_syslog "fail to analyze"
  expect_syslog "==== Skip flash update ===="
}
expect_analysis_refused() {
  expect_eq "$RC" "$1" "exit status"
  expect_syslog_prefix "fail to analyze, error = $1, "
  expect_eq "$(progress_records | tail -n 1)" "A:-$1:" "final record"
}

# A resizable partition holds the unpacked size plus 10240 KB exactly; one KB more is refused,
# with the message for the user.
case_capacity_boundary() {
unit_for_analysis 8000 8100 vexa_model_a extractsize=351191
run_unit --disk "${RESIZABLE[@]}" -- $PATCH/updater
expect_analysis_passed
expect_missing /tmp/update.message

unit_for_analysis 8000 8100 vexa_model_a extractsize=351192
run_unit --disk "${RESIZABLE[@]}" -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "System Partition is not sufficient. (361431 < 361432)"
expect_file_eq /tmp/update.message "extramsg=\"$SYSVOL\"
"
}

# Partition 3 starting at sector 1333331 is not resizable: partition 1's own size counts.
case_partition_3_at_1333331_is_not_resizable() {
unit_for_analysis 8000 8100 vexa_model_a extractsize=126281
run_unit --disk "${NOT_RESIZABLE[@]}" -- $PATCH/updater
expect_syslog "System Partition is not resizeable. (1333331)"
expect_analysis_passed  # 126281 + 10239 is below 136521

unit_for_analysis 8000 8100 vexa_model_a extractsize=126282
run_unit --disk "${NOT_RESIZABLE[@]}" -- $PATCH/updater
expect_analysis_refused 16
}

# A RAID model whose /dev/md0 cannot be opened.
case_raid_md0_cannot_be_opened() {
unit_for_analysis 8000 8100 vexa_model_a
unit_setup "rm /dev/md0"
run_unit --raid -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "Failed to open [/dev/md0]"
expect_file_eq /tmp/update.message "extramsg=\"$SYSVOL\"
"
}

# A RAID model reads the size of /dev/md0.
case_raid_reads_the_size_of_md0() {
unit_for_analysis 8000 8100 vexa_model_a extractsize=2480001
run_unit --raid -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "System Partition is not sufficient. (2490240 < 2490241)"
}

# No disk to ask.
case_no_disk() {
unit_for_analysis 8000 8100 vexa_model_a
run_unit -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "RCPartitionConfigs(/dev/sda1) failed"
}

# Model identifiers that differ only in case name one model.
case_model_differs_only_in_case() {
unit_for_analysis 8000 8100 VEXA_Model_A
run_unit --disk -- $PATCH/updater
expect_analysis_passed
}

# A patch for another model.
case_another_model() {
unit_for_analysis 8000 8100 vexa_model_b
run_unit --disk -- $PATCH/updater
expect_analysis_refused 12
expect_syslog "Org Unique = [vexa_model_a], New Unique=[vexa_model_b]"
expect_missing /tmp/update.message
}

# The compatibility rules are applied: an older patch.
case_older_patch() {
unit_for_analysis 8000 7990 vexa_model_a
run_unit --disk -- $PATCH/updater
expect_analysis_refused 10
expect_syslog "orgBuildNumber = 8000, newBuildNumber=7990"
}

# The compatibility rules are applied: a blocking package.
case_blocking_package() {
unit_for_analysis 7000 8100 vexa_model_a
unit_setup "mkdir -p /var/packages/MailRelay && touch /var/packages/MailRelay/enabled"
run_unit --disk -- $PATCH/updater
expect_analysis_refused 20
grep -q 'Mail Relay' "$UNIT/tmp/update.message" || fail "package message: $(cat "$UNIT/tmp/update.message")"
}

# Build 7278 has no volume test, even with no volume at all.
case_build_7278_has_no_volume_test() {
unit_for_analysis 7278 8100 vexa_model_a packageextractsize=1048576
unit_setup "mkdir -p /usb/upd@te && cp -a $PATCH/. /usb/upd@te/"
run_unit --disk --volume /volume1:none -- /usb/upd@te/updater
expect_analysis_passed
expect_no_syslog "CheckPackageSize, err=0"
}

# Build 7277 with only USB volumes.
case_build_7277_with_only_usb_volumes() {
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=1048576
unit_setup "cp -a $PATCH/. /volumeUSB1/usbshare/"
run_unit --disk --volume /volume1:none --volume /volumeUSB1/usbshare:4096 -- /volumeUSB1/usbshare/updater
expect_analysis_passed
expect_syslog "CheckPackageSize, err=0"
expect_no_syslog "internal volume, external volume count"
}

# Build 7277 with /volume1 read-only and no other volume.
case_build_7277_with_a_read_only_volume() {
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=1048576
run_unit --disk --volume /volume1:ro -- $PATCH/updater
expect_analysis_passed
expect_syslog "CheckPackageSize, err=0"
}

# An internal volume without room for the packages. 156 KB with one page of patch files leaves
# 152 KB: not more than twice 100 KB.
case_internal_volume_without_room() {
unit_system 7277 vexa_model_a
unit_patch $PATCH 8100 vexa_model_a packageextractsize=100
unit_file $PATCH/noflashupdate ""
unit_updater_on_path
run_unit --disk --volume /volume1:156 -- sh -c 'exec updater -v /volume1'
expect_analysis_refused 16
expect_syslog "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"
expect_syslog "CheckPackageSize, err=-1"
expect_file_eq /tmp/update.message 'extramsg="Insufficient capacity for update. Please make sure the volume has at least 1.00 MB available."
'
unit_reset
unit_system 7277 vexa_model_a
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1048576
unit_updater_on_path
run_unit --disk --volume /volume1:1048576 -- sh -c 'exec updater -v /volume1'
expect_analysis_refused 16
expect_file_eq /tmp/update.message 'extramsg="Insufficient capacity for update. Please make sure the volume has at least 2049.00 MB available."
'
}

# A volume of 20 TiB: its block counts pass 32 bits, and it has room for 2 GiB of packages.
case_internal_volume_of_twenty_tib() {
unit_system 7277 vexa_model_a
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1048576
unit_file $PATCH/noflashupdate ""
unit_updater_on_path
run_unit --disk --volume "/volume1:$TWENTY_TIB_KB" -- sh -c 'exec updater -v /volume1'
expect_analysis_passed
expect_syslog "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"
expect_syslog "CheckPackageSize, err=0"
expect_no_syslog "Failed to statfs"
}

# An internal volume with room.
case_internal_volume_with_room() {
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=100
run_unit --disk --volume /volume2:4096 -- $PATCH/updater
expect_analysis_passed
expect_syslog "[CheckPackageSize] Find [2] internal volume, external volume count= [0]"
}

# The unit's own VERSION or vexainfo.conf as a FIFO that nothing ever writes: a file that cannot
# be read, with the code of its record, at once. Path, exit status, the line that names it.
fifo_records=(
  "/etc.defaults/VERSION|6|fail to read major version in ///etc.defaults/VERSION"
  "/etc.defaults/vexainfo.conf|8|fail to read company in ///etc.defaults/vexainfo.conf"
)
case_system_record_is_a_fifo() {
local row path rc line
for row in "${fifo_records[@]}"; do
  IFS='|' read -r path rc line <<<"$row"
  case_name "system_record_is_a_fifo ($path)"
  unit_for_analysis 8000 8100 vexa_model_a
  unit_setup "rm $path && mkfifo $path"
  run_unit --disk -- timeout 60 $PATCH/updater
  expect_analysis_refused "$rc"
  expect_syslog "$line"
  expect_eq "$(stat -c %F "$UNIT$path")" fifo "$path left as it was"
done
}

# A FIFO planted at /tmp/update.message: the message cannot be written, which is logged, and the
# refusal keeps its own code.
case_message_file_is_a_fifo() {
unit_for_analysis 8000 8100 vexa_model_a extractsize=351192
unit_setup "mkfifo /tmp/update.message"
run_unit --disk "${RESIZABLE[@]}" -- timeout 60 $PATCH/updater
expect_analysis_refused 16
expect_syslog_prefix "Failed to NLIBCFileSetKeyValue[0x0900 file_set_key_value.cpp:"
expect_eq "$(stat -c %F "$UNIT/tmp/update.message")" fifo "the FIFO left as it was"
}

# Installer: the system on the disk is checked and unmounted.
case_installer_checks_the_disk_system() {
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer --disk -- $PATCH/updater
expect_analysis_passed
expect_syslog "orgBuildNumber = 8000, newBuildNumber=8100"
expect_eq "$(syslog_texts | grep -c 'orgBuildNumber = 8000, newBuildNumber=8100')" 2 "both systems checked"
expect_missing /tmpRoot/etc.defaults
}

# Installer: an on-disk system newer than the patch.
case_installer_disk_system_newer_than_the_patch() {
unit_for_analysis 8000 8100 vexa_model_a
printf '%s\n' majorversion=6 minorversion=2 buildphase=0 buildnumber=8200 >"$SCRATCH/disk-VERSION"
run_unit --installer --disk --sys-etc VERSION "$SCRATCH/disk-VERSION" -- $PATCH/updater
expect_analysis_refused 10
expect_syslog "orgBuildNumber = 8200, newBuildNumber=8100"
expect_missing /tmpRoot/etc.defaults
}

# disk_version_as KIND: the on-disk system's VERSION (of the unit described next) is missing
# (none), unreadable, or a FIFO that nothing ever writes (fifo). Sets DISK_VERSION_OPTS for run_unit.
disk_version_as() {
  if [[ $1 == fifo ]]; then
    DISK_VERSION_OPTS=(--sys-etc VERSION none)
    unit_setup "mkdir /tmp/disk && mount /dev/sda1 /tmp/disk && mkfifo /tmp/disk/etc.defaults/VERSION &&
      umount /tmp/disk && rmdir /tmp/disk"
  else
    DISK_VERSION_OPTS=(--sys-etc VERSION "$1")
  fi
}

# Installer: an on-disk VERSION that cannot be read passes, also a FIFO, which must not hold the
# run in its open (the hang is cut short, and fails the case, after a minute).
case_installer_unreadable_disk_version_passes() {
local record
for record in unreadable fifo; do
  case_name "installer_unreadable_disk_version_passes ($record)"
  unit_for_analysis 8000 8100 vexa_model_a
  disk_version_as $record
  run_unit --installer --disk "${DISK_VERSION_OPTS[@]}" -- timeout 60 $PATCH/updater
  expect_analysis_passed
  expect_syslog "fail to read major version in /tmpRoot//etc.defaults/VERSION"
  expect_missing /tmpRoot/etc.defaults
done
}

# Installer: a refusal before the mount still unmounts /tmpRoot.
case_installer_refusal_before_the_mount_unmounts() {
unit_for_analysis 8000 8100 vexa_model_b
unit_setup "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"
run_unit --installer --disk -- $PATCH/updater
expect_analysis_refused 12
expect_missing /tmpRoot/etc.defaults
}

# The -d mode: the system on the disk against the VERSION of a patch directory. Installed build,
# patch build, exit status: the same build passes in the installer.
d_version_rules=(
  "8000 8100 0"
  "8100 8100 0"
  "8000 7990 10"
)
case_d_version_rules() {
local row installed build rc
for row in "${d_version_rules[@]}"; do
  read -r installed build rc <<<"$row"
  case_name "d_version_rules ($row)"
  unit_for_analysis "$installed" "$build" vexa_model_a
  run_unit --installer --disk -- "$UPDATER" -d $PATCH
  expect_eq "$RC" "$rc" "exit status"
  expect_syslog "orgBuildNumber = $installed, newBuildNumber=$build"
  expect_missing /tmpRoot/etc.defaults
  expect_missing /tmp/update.progress
done
}

# -d: an on-disk record that is missing, unreadable or a FIFO lets any patch pass, and the disk is
# unmounted again.
case_d_on_disk_record_missing_or_unreadable() {
local record
for record in none unreadable fifo; do
  case_name "d_on_disk_record_missing_or_unreadable ($record)"
  unit_for_analysis 8000 7990 vexa_model_a
  disk_version_as $record
  run_unit --installer --disk "${DISK_VERSION_OPTS[@]}" -- timeout 60 "$UPDATER" -d $PATCH
  expect_eq "$RC" 0 "exit status"
  expect_syslog "fail to read major version in /tmpRoot//etc.defaults/VERSION"
  expect_missing /tmpRoot/etc.defaults
done
}

# -d: a patch without unique.
case_d_patch_without_unique() {
unit_for_analysis 8000 8100 vexa_model_a unique=
run_unit --installer --disk -- "$UPDATER" -d $PATCH
expect_eq "$RC" 9 "exit status"
}

# -d: no system partition to mount.
case_d_no_system_partition() {
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer -- "$UPDATER" -d $PATCH
expect_eq "$RC" 5 "exit status"
expect_syslog "fail to mount root partition at /tmpRoot"
}

run_cases "$@"
