#!/bin/bash
# The update run's road and its exits: the patch directory, the small analysis, "noflashupdate",
# the kernel call for the MTD driver buffer, the failure report and the final record.
source "$(dirname "$0")/lib.sh"

CONGRATS="Congratulations!! The update has been completed!!"
REBOOT_MESSAGE='extramsg="Please reboot the system and upgrade immediately."
'

# Invoked by path: the patch directory is the program's own.
case_invoked_by_path() {
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
unit_setup "mkdir -p $PATCH/b@ckup"
run_unit -- $PATCH/updater -g
expect_eq "$RC" 0 "exit status"
expect_syslog "==== Skip flash update ===="
expect_progress "C:0:" "C:100:" "R:0:" "R:0:"
expect_missing $PATCH/b@ckup
expect_eq "$(call405_log)" "405 0 -> -1 ENOSYS" "only the release is asked for"
expect_syslog "$CONGRATS"
expect_update_log "Start of the update..." "$CONGRATS"
}

# Invoked without a path: upd@te on the volume of -v.
case_invoked_without_a_path() {
unit_file /volume2/upd@te/noflashupdate ""
unit_setup "mkdir -p /volume2/upd@te/b@ckup"
unit_updater_on_path
run_unit -- sh -c 'exec updater -g -v /volume2'
expect_eq "$RC" 0 "exit status"
expect_syslog "==== Skip flash update ===="
expect_missing /volume2/upd@te/b@ckup
}

# A relative invocation path enters the same patch directory both times.
case_relative_invocation_path() {
unit_with_patch 8000 8100 vexa_model_a
run_unit -- sh -c "cd /volume1 && exec upd@te/updater -g"
expect_progress "A:10:" "P:0:" "P:10:" "P:20:" "P:60:" "P:100:" "C:0:" "C:100:" "R:0:" "R:0:"
expect_no_syslog "fail to chdir"
}

# A patch directory that cannot be entered.
case_patch_directory_cannot_be_entered() {
unit_updater_on_path
run_unit -- sh -c 'exec updater -g -v /volume9'
expect_eq "$RC" 3 "exit status"
expect_progress "A:-3:"
expect_eq "$(call405_log)" "405 0 -> -1 ENOSYS" "the common exit still asks for the release"
expect_syslog "Failed to accomplish the update! (errno = 3)"
expect_update_log "Start of the update..." "Failed to accomplish the update! (errno = 3)"
}

# An invocation path of 300 characters: its directory part does not fit the patch directory's
# 256 bytes, and cut there it would name an ancestor, which holds a patch of its own here. It is
# refused as a directory that cannot be entered; neither patch is touched.
case_invocation_path_too_long() {
local ancestor=/volume1/$(printf 'd%.0s' {1..141})
local deep=$ancestor/$(printf 'e%.0s' {1..141})
unit_with_patch 8000 8100 vexa_model_a
unit_patch "$ancestor" 8100 vexa_model_a
unit_file "$ancestor/noflashupdate" ""
unit_patch "$deep" 8100 vexa_model_a
unit_file "$deep/noflashupdate" ""
UNIT_OPTS+=(--put "$UPDATER" "$deep/updater")
expect_eq "${#deep}" 292 "directory part"
run_unit -- "$deep/updater" -g
expect_eq "$RC" 3 "exit status"
expect_progress "A:-3:"
expect_syslog "fail to chdir, errno = 36, File name too long"
expect_syslog "Failed to accomplish the update! (errno = 3)"
expect_no_syslog "==== Skip flash update ===="
}

# A link planted at /tmp/update.progress is not followed: the file it names keeps its bytes, and
# the run goes on without its progress records.
case_progress_file_is_a_link() {
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
unit_file /etc/shadow.keep "root:secret:19000:0:99999:7:::
"
unit_setup "ln -s /etc/shadow.keep /tmp/update.progress"
run_unit -- $PATCH/updater -g
expect_eq "$RC" 0 "exit status"
expect_file_eq /etc/shadow.keep "root:secret:19000:0:99999:7:::
"
expect_eq "$(readlink "$UNIT/tmp/update.progress")" /etc/shadow.keep "the link left as it was"
expect_progress
expect_syslog "$CONGRATS"
}

# A small update for another model.
case_small_update_another_model() {
unit_with_patch 8000 8100 vexa_model_b
unit_file $PATCH/noflashupdate ""
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 12 "exit status"
expect_syslog "Org Unique = [vexa_model_a], New Unique=[vexa_model_b]"
expect_syslog "fail to analyze smallupdate Unique"
expect_progress "A:-12:"
expect_syslog "No need to reset reason for v.8000 "
expect_syslog "Failed to accomplish the update! (errno = 12)"
expect_update_log "Start of the update..." "Failed to accomplish the update! (errno = 12)"
}

# A small update whose model differs only in case.
case_small_update_model_differs_only_in_case() {
unit_with_patch 8000 8100 VEXA_Model_A
unit_file $PATCH/noflashupdate ""
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 0 "exit status"
expect_progress "C:0:" "C:100:" "R:0:" "R:0:"
}

# A small update whose patch VERSION lacks the owner-read bit.
case_small_update_version_not_owner_readable() {
unit_with_patch 8000 8100 vexa_model_a
unit_setup "chmod 0044 $PATCH/VERSION"
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 12 "exit status"
expect_syslog "the file [$PATCH/VERSION] is not exist"
}

# Flash set-up: the reservation fails.
case_reservation_fails() {
unit_with_patch 8000 8100 vexa_model_a
run_unit --call405 fail-reserve -- $PATCH/updater -g
expect_eq "$RC" 23 "exit status"
expect_progress "A:10:" "A:-23:"
expect_file_eq /tmp/update.message "$REBOOT_MESSAGE"
expect_syslog "fail to malloc mtd driver buffer, error = 1, Operation not permitted"
expect_eq "$(call405_log)" "405 1 -> -1 EPERM
405 0 -> 0" "reserve, then release"
}

# The release fails after a failed run.
case_release_fails_after_a_failed_run() {
unit_with_patch 8000 8100 vexa_model_b
unit_file $PATCH/noflashupdate ""
run_unit --call405 fail-release -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 23 "exit status"
expect_progress "A:-23:"
expect_file_eq /tmp/update.message "$REBOOT_MESSAGE"
expect_syslog "Failed to accomplish the update! (errno = 23)"
}

# The release fails after a successful run.
case_release_fails_after_a_successful_run() {
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
run_unit --call405 fail-release -- $PATCH/updater -g -s
expect_eq "$RC" 23 "exit status"
expect_progress "C:0:" "C:100:" "S:0:" "S:-23:"
expect_syslog "$CONGRATS"
expect_file_eq /tmp/update.message "$REBOOT_MESSAGE"
expect_update_log "Start of the update..." "$CONGRATS" "Failed to accomplish the update! (errno = 23)"
}

# A kernel without the call.
case_kernel_without_the_call() {
unit_with_patch 8000 8100 vexa_model_a
run_unit -- $PATCH/updater -g
expect_progress "A:10:" "P:0:" "P:10:" "P:20:" "P:60:" "P:100:" "C:0:" "C:100:" "R:0:" "R:0:"
expect_eq "$(call405_log)" "405 1 -> -1 ENOSYS
405 0 -> -1 ENOSYS" "both calls made"
expect_eq "$(syslog_texts | grep -c 'fail to malloc mtd driver buffer, error = 38, Function not implemented')" 2 \
  "both calls logged"
expect_syslog "This is junior, gszDevMtdPartition=[/dev/mtd5]"
grep -qE '^VEXARedBootUpdCheckAndApply\([0-9]+\): Skip bootloader update, no uboot_do_upd.sh exists$' \
  <<<"$(syslog_texts)" || fail "no skip line for the boot-loader script"
}

# The boot-loader script runs before the flash step.
case_boot_loader_script_runs() {
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/uboot_do_upd.sh 'echo ran > /tmp/uboot.ran; exit 7'
run_unit -- $PATCH/updater -g
expect_file_eq /tmp/uboot.ran "ran
"
expect_progress "A:10:" "P:0:" "P:10:" "P:20:" "P:60:" "P:100:" "C:0:" "C:100:" "R:0:" "R:0:"
}

# The patch's own updater_manutil runs with the patch directory and the volume.
case_updater_manutil_runs() {
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
unit_file $PATCH/updater_manutil '#!/bin/sh
echo "$@" > /tmp/manutil.args
exit 4'
unit_setup "chmod +x $PATCH/updater_manutil"
run_unit -- $PATCH/updater -g
expect_eq "$RC" 0 "exit status"
expect_file_eq /tmp/manutil.args "$PATCH /volume1
"
expect_syslog "Fail to execute $PATCH/updater_manutil"
}

run_cases "$@"
