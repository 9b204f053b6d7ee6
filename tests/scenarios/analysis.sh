#!/bin/bash
# The analysis of a normal update run, and the -d mode, against units with real disks and volumes.
source "$(dirname "$0")/lib.sh"

SYSVOL="System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default."
# A resizable system partition: partition 1 of one of the two known sizes, partition 3 beyond
# sector 1333331. Its capacity is taken as 361431 KB.
RESIZABLE=(--part 1:2048:273042 --part 2:275090:1058242 --part 3:1333332:2097152)

# unit_for_analysis INSTALLED-BUILD PATCH-BUILD PATCH-UNIQUE [PATCH VERSION LINES...]: the patch
# holds "noflashupdate", so a run that passes its analysis goes straight on to phase C.
unit_for_analysis() {
  unit_with_patch "$@"
  unit_file $PATCH/noflashupdate ""
}

# The analysis passed when the run went on beyond it (to the staging, which ends the run here).
expect_analysis_passed() {
  expect_no_syslog "fail to analyze"
  expect_syslog "==== Skip flash update ===="
}
expect_analysis_refused() {
  expect_eq "$RC" "$1" "exit status"
  expect_syslog_prefix "fail to analyze, error = $1, "
  expect_eq "$(progress_records | tail -n 1)" "A:-$1:" "final record"
}

case_name "capacity of a resizable partition: exactly enough"
unit_for_analysis 8000 8100 vexa_model_a extractsize=351191
run_unit --disk "${RESIZABLE[@]}" -- $PATCH/updater
expect_analysis_passed
expect_missing /tmp/update.message

case_name "capacity of a resizable partition: one KB short"
unit_for_analysis 8000 8100 vexa_model_a extractsize=351192
run_unit --disk "${RESIZABLE[@]}" -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "System Partition is not sufficient. (361431 < 361432)"
expect_file_eq /tmp/update.message "extramsg=\"$SYSVOL\"
"

case_name "partition 3 starting at sector 1333331 is not resizable"
unit_for_analysis 8000 8100 vexa_model_a extractsize=126281
run_unit --disk --part 1:2048:273042 --part 2:275090:1058240 --part 3:1333331:2097152 -- $PATCH/updater
expect_syslog "System Partition is not resizeable. (1333331)"
expect_analysis_passed  # 273042 sectors / 2 = 136521 KB, and 126281 + 10239 is below it
unit_for_analysis 8000 8100 vexa_model_a extractsize=126282
run_unit --disk --part 1:2048:273042 --part 2:275090:1058240 --part 3:1333331:2097152 -- $PATCH/updater
expect_analysis_refused 16

case_name "a RAID model whose /dev/md0 cannot be opened"
unit_for_analysis 8000 8100 vexa_model_a
unit_setup "rm /dev/md0"
run_unit --raid -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "Failed to open [/dev/md0]"
expect_file_eq /tmp/update.message "extramsg=\"$SYSVOL\"
"

case_name "a RAID model reads the size of /dev/md0"
unit_for_analysis 8000 8100 vexa_model_a extractsize=2480001
run_unit --raid -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "System Partition is not sufficient. (2490240 < 2490241)"

case_name "no disk to ask"
unit_for_analysis 8000 8100 vexa_model_a
run_unit -- $PATCH/updater
expect_analysis_refused 16
expect_syslog "RCPartitionConfigs(/dev/sda1) failed"

case_name "model identifiers that differ only in case"
unit_for_analysis 8000 8100 VEXA_Model_A
run_unit --disk -- $PATCH/updater
expect_analysis_passed

case_name "another model"
unit_for_analysis 8000 8100 vexa_model_b
run_unit --disk -- $PATCH/updater
expect_analysis_refused 12
expect_syslog "Org Unique = [vexa_model_a], New Unique=[vexa_model_b]"
expect_missing /tmp/update.message

case_name "the compatibility rules are applied: an older patch"
unit_for_analysis 8000 7990 vexa_model_a
run_unit --disk -- $PATCH/updater
expect_analysis_refused 10
expect_syslog "orgBuildNumber = 8000, newBuildNumber=7990"

case_name "the compatibility rules are applied: a blocking package"
unit_for_analysis 7000 8100 vexa_model_a
unit_setup "mkdir -p /var/packages/MailRelay && touch /var/packages/MailRelay/enabled"
run_unit --disk -- $PATCH/updater
expect_analysis_refused 20
grep -q 'Mail Relay' "$UNIT/tmp/update.message" || fail "package message: $(cat "$UNIT/tmp/update.message")"

case_name "build 7278 has no volume test, even with no volume at all"
unit_for_analysis 7278 8100 vexa_model_a packageextractsize=1048576
unit_setup "mkdir -p /usb/upd@te && cp -a $PATCH/. /usb/upd@te/"
run_unit --disk --volume /volume1:none -- /usb/upd@te/updater
expect_analysis_passed
expect_no_syslog "CheckPackageSize, err=0"

case_name "build 7277 with only USB volumes"
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=1048576
unit_setup "cp -a $PATCH/. /volumeUSB1/usbshare/"
run_unit --disk --volume /volume1:none --volume /volumeUSB1/usbshare:4096 -- /volumeUSB1/usbshare/updater
expect_analysis_passed
expect_syslog "CheckPackageSize, err=0"
expect_no_syslog "internal volume, external volume count"

case_name "build 7277 with /volume1 read-only and no other volume"
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=1048576
run_unit --disk --volume /volume1:ro -- $PATCH/updater
expect_analysis_passed
expect_syslog "CheckPackageSize, err=0"

# 156 KB with one page of patch files leaves 152 KB: not more than twice 100 KB.
case_name "an internal volume without room for the packages"
unit_reset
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

case_name "an internal volume with room"
unit_for_analysis 7277 8100 vexa_model_a packageextractsize=100
run_unit --disk --volume /volume2:4096 -- $PATCH/updater
expect_analysis_passed
expect_syslog "[CheckPackageSize] Find [2] internal volume, external volume count= [0]"

case_name "installer: the system on the disk is checked and unmounted"
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer --disk -- $PATCH/updater
expect_analysis_passed
expect_syslog "orgBuildNumber = 8000, newBuildNumber=8100"
expect_eq "$(syslog_texts | grep -c 'orgBuildNumber = 8000, newBuildNumber=8100')" 2 "both systems checked"
expect_missing /tmpRoot/etc.defaults

case_name "installer: an on-disk system newer than the patch"
unit_for_analysis 8000 8100 vexa_model_a
printf '%s\n' majorversion=6 minorversion=2 buildphase=0 buildnumber=8200 >"$SCRATCH/disk-VERSION"
run_unit --installer --disk --sys-etc VERSION "$SCRATCH/disk-VERSION" -- $PATCH/updater
expect_analysis_refused 10
expect_syslog "orgBuildNumber = 8200, newBuildNumber=8100"
expect_missing /tmpRoot/etc.defaults

case_name "installer: an unreadable on-disk VERSION passes"
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer --disk --sys-etc VERSION unreadable -- $PATCH/updater
expect_analysis_passed
expect_syslog "fail to read major version in /tmpRoot//etc.defaults/VERSION"
expect_missing /tmpRoot/etc.defaults

case_name "installer: a refusal before the mount still unmounts /tmpRoot"
unit_for_analysis 8000 8100 vexa_model_b
unit_setup "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"
run_unit --installer --disk -- $PATCH/updater
expect_analysis_refused 12
expect_missing /tmpRoot/etc.defaults

# The -d mode: the system on the disk against the VERSION of a patch directory.
case_name "-d: compatible"
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer --disk -- "$UPDATER" -d $PATCH
expect_eq "$RC" 0 "exit status"
expect_syslog "orgBuildNumber = 8000, newBuildNumber=8100"
expect_missing /tmpRoot/etc.defaults
expect_missing /tmp/update.progress

case_name "-d: equal builds pass"
unit_for_analysis 8100 8100 vexa_model_a
run_unit --installer --disk -- "$UPDATER" -d $PATCH
expect_eq "$RC" 0 "exit status"

case_name "-d: incompatible"
unit_for_analysis 8000 7990 vexa_model_a
run_unit --installer --disk -- "$UPDATER" -d $PATCH
expect_eq "$RC" 10 "exit status"
expect_missing /tmpRoot/etc.defaults

for record in none unreadable; do
  case_name "-d: on-disk record $record"
  unit_for_analysis 8000 7990 vexa_model_a
  run_unit --installer --disk --sys-etc VERSION $record -- "$UPDATER" -d $PATCH
  expect_eq "$RC" 0 "exit status"
  expect_syslog "fail to read major version in /tmpRoot//etc.defaults/VERSION"
  expect_missing /tmpRoot/etc.defaults
done

case_name "-d: a patch without unique"
unit_for_analysis 8000 8100 vexa_model_a unique=
run_unit --installer --disk -- "$UPDATER" -d $PATCH
expect_eq "$RC" 9 "exit status"

case_name "-d: no system partition to mount"
unit_for_analysis 8000 8100 vexa_model_a
run_unit --installer -- "$UPDATER" -d $PATCH
expect_eq "$RC" 5 "exit status"
expect_syslog "fail to mount root partition at /tmpRoot"

finish
