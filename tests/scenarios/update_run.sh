#!/bin/bash
# The update run's road and its exits: the patch directory, the small analysis, "noflashupdate",
# the kernel call for the MTD driver buffer, the failure report and the final record.
source "$(dirname "$0")/lib.sh"

CONGRATS="Congratulations!! The update has been completed!!"

case_name "invoked by path: the patch directory is the program's own"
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

case_name "invoked without a path: upd@te on the volume of -v"
unit_reset
unit_file /volume2/upd@te/noflashupdate ""
unit_setup "mkdir -p /volume2/upd@te/b@ckup"
unit_updater_on_path
run_unit -- sh -c 'exec updater -g -v /volume2'
expect_eq "$RC" 0 "exit status"
expect_syslog "==== Skip flash update ===="
expect_missing /volume2/upd@te/b@ckup

case_name "a relative invocation path enters the same patch directory both times"
unit_with_patch 8000 8100 vexa_model_a
run_unit -- sh -c "cd /volume1 && exec upd@te/updater -g"
expect_progress "A:10:" "P:0:" "P:10:" "P:20:" "P:60:" "P:100:" "C:0:" "C:100:" "R:0:" "R:0:"
expect_no_syslog "fail to chdir"

case_name "a patch directory that cannot be entered"
unit_reset
unit_updater_on_path
run_unit -- sh -c 'exec updater -g -v /volume9'
expect_eq "$RC" 3 "exit status"
expect_progress "A:-3:"
expect_eq "$(call405_log)" "405 0 -> -1 ENOSYS" "the common exit still asks for the release"
expect_syslog "Failed to accomplish the update! (errno = 3)"
expect_update_log "Start of the update..." "Failed to accomplish the update! (errno = 3)"

case_name "small update for another model"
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

case_name "small update whose model differs only in case"
unit_with_patch 8000 8100 VEXA_Model_A
unit_file $PATCH/noflashupdate ""
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 0 "exit status"
expect_progress "C:0:" "C:100:" "R:0:" "R:0:"

case_name "small update whose patch VERSION lacks the owner-read bit"
unit_with_patch 8000 8100 vexa_model_a
unit_setup "chmod 0044 $PATCH/VERSION"
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 12 "exit status"
expect_syslog "the file [$PATCH/VERSION] is not exist"

case_name "flash set-up: the reservation fails"
unit_with_patch 8000 8100 vexa_model_a
run_unit --call405 fail-reserve -- $PATCH/updater -g
expect_eq "$RC" 23 "exit status"
expect_progress "A:10:" "A:-23:"
expect_file_eq /tmp/update.message 'extramsg="Please reboot the system and upgrade immediately."
'
expect_syslog "fail to malloc mtd driver buffer, error = 1, Operation not permitted"
expect_eq "$(call405_log)" "405 1 -> -1 EPERM
405 0 -> 0" "reserve, then release"

case_name "the release fails after a failed run"
unit_with_patch 8000 8100 vexa_model_b
unit_file $PATCH/noflashupdate ""
run_unit --call405 fail-release -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 23 "exit status"
expect_progress "A:-23:"
expect_file_eq /tmp/update.message 'extramsg="Please reboot the system and upgrade immediately."
'
expect_syslog "Failed to accomplish the update! (errno = 23)"

case_name "the release fails after a successful run"
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
run_unit --call405 fail-release -- $PATCH/updater -g -s
expect_eq "$RC" 23 "exit status"
expect_progress "C:0:" "C:100:" "S:0:" "S:-23:"
expect_syslog "$CONGRATS"
expect_file_eq /tmp/update.message 'extramsg="Please reboot the system and upgrade immediately."
'
expect_update_log "Start of the update..." "$CONGRATS" "Failed to accomplish the update! (errno = 23)"

case_name "a kernel without the call"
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

case_name "the boot-loader script runs before the flash step"
unit_with_patch 8000 8100 vexa_model_a
unit_file $PATCH/uboot_do_upd.sh 'echo ran > /tmp/uboot.ran; exit 7'
run_unit -- $PATCH/updater -g
expect_file_eq /tmp/uboot.ran "ran
"
expect_progress "A:10:" "P:0:" "P:10:" "P:20:" "P:60:" "P:100:" "C:0:" "C:100:" "R:0:" "R:0:"

case_name "the patch's own updater_manutil runs with the patch directory and the volume"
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

finish
