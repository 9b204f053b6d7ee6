#!/bin/bash
# The soft pre-check (-p): the answer for the user in /tmp/customized_reason, from the strings file
# beside the program, the installed system, the enabled packages and the room on the volumes.
source "$(dirname "$0")/lib.sh"

ANSWER=/tmp/customized_reason

# The strings file of the cases, one KEY=VALUE a line.
STRINGS=(
  "not_enough_version=Old: %s!"
  "incompatible_desc=<b>Not supported after the update:</b>"
  "never_support_desc=<b>Never supported again:</b>"
  "full_volume_desc=No volume has room for the package data."
  "confirm_continue=Continue anyway?"
)
INCOMPATIBLE_DESC="<b>Not supported after the update:</b>"
NEVER_SUPPORT_DESC="<b>Never supported again:</b>"
FULL_VOLUME_DESC="No volume has room for the package data."
CONFIRM="Continue anyway?"

# unit_strings LANGUAGE [KEY=VALUE overrides ...]: the strings file of a language beside the program
# (a line "KEY=" alone leaves the key out).
unit_strings() {
  local language=$1; shift
  unit_file "$PATCH/texts/$language/strings" "$(key_lines "${STRINGS[@]}" -- "$@")
"
}

# unit_for_soft_check INSTALLED-BUILD [SYSTEM VERSION LINES...]: an installed system, and the patch
# on /volume1 with the program and the strings of "enu".
unit_for_soft_check() {
  local build=$1; shift
  unit_reset
  unit_system "$build" vexa_model_a "$@"
  unit_patch $PATCH 8100 vexa_model_a
  UNIT_OPTS+=(--put "$UPDATER" $PATCH/updater)
  unit_strings enu
}

# unit_packages ID...: the packages' markers say they are enabled.
unit_packages() {
  local id
  for id in "$@"; do unit_setup "mkdir -p /var/packages/$id && touch /var/packages/$id/enabled"; done
}

# The list item of a package, by the name the user knows.
li() { printf '<li style="list-style-position: inside;">%s</li>' "$1"; }

# expect_answer CAN-CONTINUE REASON: the whole answer file.
expect_answer() {
  expect_file_eq $ANSWER "can_continue=$1
reason=$2
"
}

# What every run of the check leaves alone: no progress record, no message of the update run, and
# only the start line in the update log.
expect_check_only() {
  expect_missing /tmp/update.progress
  expect_missing /tmp/update.message
  expect_update_log "Start of the update..."
}

# A language without a strings file: no answer at all, not even one left from an earlier check.
case_language_without_strings() {
unit_for_soft_check 8000
unit_file $ANSWER "can_continue=yes
reason=
"
run_unit -- $PATCH/updater -l deu -p
expect_eq "$RC" 62 "exit status"
expect_missing $ANSWER
expect_syslog_prefix "Failed to get strings! $PATCH/texts/deu/strings[0x"
expect_check_only
# An empty -l keeps the default language.
unit_for_soft_check 8000
run_unit -- $PATCH/updater -l "" -p
expect_eq "$RC" 0 "exit status with the default language"
expect_answer yes ""
}

# An installed system too old for the patch blocks, with the template's "%s" in place of the
# system's name and the version it must take first; the package and volume rules do not run.
case_installed_system_too_old() {
unit_for_soft_check 5564 majorversion=4 minorversion=2
unit_packages SyncAgent
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer no "Old: OXM 4.3!"
expect_syslog "orgOXMVersion=402"
expect_syslog "Version not enough"
expect_no_syslog "CheckPackageSizeFullVolume"
expect_no_syslog "Inform user or block update flow"
expect_check_only
}

# The version taken first, by the installed version, with the system's own name.
declare -A first_version=(
  ["2 0"]="VOS 2.1" ["2 1"]="VOS 4.3" ["4 3"]="VOS 5.0" ["4 99"]="VOS 5.0" ["5 0"]="VOS 5.2-5565"
)
case_version_to_take_first() {
local v
for v in "${!first_version[@]}"; do
  unit_for_soft_check 5000 "majorversion=${v% *}" "minorversion=${v#* }"
  unit_file /etc.defaults/vexainfo.conf 'unique="vexa_model_a"
os_name="VOS"
'
  run_unit -- $PATCH/updater -p
  expect_eq "$RC" 62 "exit status for $v"
  expect_answer no "Old: ${first_version[$v]}!"
done
}

# run_old_system STRINGS-OVERRIDES...: a check on an installed system of version 402, build 5564.
run_old_system() {
  unit_for_soft_check 5564 majorversion=4 minorversion=2
  unit_strings enu "$@"
  run_unit -- $PATCH/updater -p
}

# A template is text, never a format: its conversions stay as they are, only the first "%s" is
# replaced.
case_template_with_conversions() {
run_old_system "not_enough_version=%n%n %x %s and %s %d%% %"
expect_eq "$RC" 62 "exit status"
expect_answer no "%n%n %x OXM 4.3 and %s %d%% %"
}

# Without a text for an old system the check goes on as for a newer one.
case_installed_system_too_old_without_text() {
run_old_system "not_enough_version="
expect_eq "$RC" 0 "exit status"
expect_answer yes ""
expect_syslog "orgOXMVersion=402"
expect_syslog_prefix "Failed to find key [0x2000 "
expect_no_syslog "Version not enough"
expect_syslog "CheckPackageSizeFullVolume, err=0"
expect_check_only
}

# Nothing to tell: the answer lets the update go on with no reason.
case_nothing_to_say() {
unit_for_soft_check 8000
run_unit -- $PATCH/updater -p
expect_eq "$RC" 0 "exit status"
expect_answer yes ""
expect_syslog "CheckPackageSizeFullVolume, err=0"
expect_no_syslog "Failed to find key"
expect_no_syslog "Inform user or block update flow"
expect_check_only
}

# Only a package that the new system never supports.
case_never_supported_package() {
unit_for_soft_check 8000
unit_packages SyncAgent
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$NEVER_SUPPORT_DESC$(li syncagent)<br><br>$CONFIRM"
expect_syslog "Inform user or block update flow"
expect_check_only
}

# Both lists, each under its heading; a package of the blocking rule alone is in neither.
case_both_lists() {
unit_for_soft_check 8000
unit_packages MailRelay LegacyVPN DiskCacheAccel
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$INCOMPATIBLE_DESC$(li "Mail Relay")<br>$NEVER_SUPPORT_DESC$(li "Legacy VPN Server")<br><br>$CONFIRM"
expect_check_only
}

# The lists keep their tables' order: the never-supported one names row 12 of the blocking table
# before row 11. The print server is asked for under the check's own spelling of its id, so the
# blocking rule's spelling counts for nothing here.
case_table_order_and_spelling() {
unit_for_soft_check 8000
unit_packages SyncAgent PrintShere LegacyVPN MediaIndexer
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$INCOMPATIBLE_DESC$(li "Media Indexer")$(li PrintShere)<br>$NEVER_SUPPORT_DESC$(li "Legacy VPN Server")$(li syncagent)<br><br>$CONFIRM"
unit_for_soft_check 8000
unit_packages PrintShare DiskCacheAccel
run_unit -- $PATCH/updater -p
expect_eq "$RC" 0 "exit status with the blocking rule's spelling"
expect_answer yes ""
}

# Only the volume rule fails: the user is told, the update run's message file stays untouched.
case_volume_without_room() {
unit_for_soft_check 8000
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1073741824
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$FULL_VOLUME_DESC<br>$CONFIRM"
expect_syslog "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"
expect_syslog "CheckPackageSizeFullVolume, err=-1"
expect_check_only
}

# A volume of 20 TiB, whose block counts pass 32 bits, has room for 1 TiB of packages.
case_volume_of_twenty_tib_with_room() {
unit_for_soft_check 8000
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1073741824
run_unit --volume "/volume1:$TWENTY_TIB_KB" -- $PATCH/updater -p
expect_eq "$RC" 0 "exit status"
expect_answer yes ""
expect_syslog "CheckPackageSizeFullVolume, err=0"
expect_no_syslog "Failed to statfs"
expect_check_only
}

# Packages and a volume without room together; a missing text leaves its part empty.
case_packages_and_volume_without_room() {
unit_for_soft_check 8000
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1073741824
unit_strings enu "confirm_continue="
unit_packages AudioCast
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$INCOMPATIBLE_DESC$(li "Audio Cast")<br>$FULL_VOLUME_DESC<br>"
expect_syslog_prefix "Failed to find key [0x2000 "
}

# No internal volume to test, or only a read-only one: the volume rule passes whatever the size.
case_volume_rule_without_internal_volume() {
unit_for_soft_check 8000
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1073741824
unit_setup "mkdir -p /usb && cp -a $PATCH /usb/"
run_unit --volume /volume1:none -- /usb/upd@te/updater -p
expect_eq "$RC" 0 "exit status without a volume"
expect_answer yes ""
expect_syslog "CheckPackageSizeFullVolume, err=0"
expect_no_syslog "internal volume, external volume count"
unit_for_soft_check 8000
unit_patch $PATCH 8100 vexa_model_a packageextractsize=1073741824
run_unit --volume /volume1:ro -- $PATCH/updater -p
expect_eq "$RC" 0 "exit status with a read-only volume"
expect_answer yes ""
expect_syslog "CheckPackageSizeFullVolume, err=0"
}

# Long texts reach the reason whole: headings of 511 characters and every package of both tables.
# A text of 512 characters is too long to read and counts as missing.
case_long_texts() {
local heading1 heading2 confirm
heading1=$(printf 'i%.0s' {1..511})
heading2=$(printf 'n%.0s' {1..511})
confirm=$(printf 'c%.0s' {1..511})
unit_for_soft_check 8000
unit_strings enu "incompatible_desc=$heading1" "never_support_desc=$heading2" "confirm_continue=$confirm"
unit_packages MediaIndexer MailRelay WebDavGate TimeBackup CloudMirror DownloadHub AudioCast VideoRecorder \
  DirectoryLink PrintShere LegacyVPN SyncAgent
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
local items="" name
for name in "Media Indexer" "Mail Relay" "WebDAV Gateway" "Time Backup" "Cloud Mirror" DownloadHub "Audio Cast" \
  "Video Recorder" "Directory Link" PrintShere; do
  items+=$(li "$name")
done
expect_answer yes "$heading1$items<br>$heading2$(li "Legacy VPN Server")$(li syncagent)<br><br>$confirm"
unit_for_soft_check 8000
unit_strings enu "confirm_continue=${confirm}c"
unit_packages CloudMirror
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer yes "$INCOMPATIBLE_DESC$(li "Cloud Mirror")<br><br>"
expect_syslog_prefix "Failed to find key [0x0100 "
}

# The installed system's record cannot be read: no answer.
case_installed_record_unreadable() {
unit_for_soft_check 8000
unit_setup "rm /etc.defaults/VERSION"
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_missing $ANSWER
expect_syslog "Failed to get system info, errorNum = 6"
expect_syslog "Failed to parse version to update"
expect_check_only
}

# A patch directory without a valid VERSION fails the check; an old system whose template was
# missing has left its "no" answer by then.
case_patch_record_unreadable() {
unit_for_soft_check 8000
unit_setup "rm $PATCH/VERSION"
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_missing $ANSWER
expect_syslog "Failed to get patch info, errorNum = 7"
expect_syslog "soft check failed"
unit_for_soft_check 5564
unit_strings enu "not_enough_version="
unit_patch $PATCH 8100 vexa_model_a "unique="
run_unit -- $PATCH/updater -p
expect_eq "$RC" 62 "exit status"
expect_answer no ""
expect_syslog "Failed to get patch info, errorNum = 9"
expect_syslog "soft check failed"
}

# An answer that cannot be written is logged; the result stays the check's own.
case_answer_not_writable() {
unit_for_soft_check 8000
unit_setup "mkdir $ANSWER"
run_unit -- $PATCH/updater -p
expect_eq "$RC" 0 "exit status"
expect_eq "$(syslog_texts | grep -c '^Failed to set key value \[0x0900 ')" 2 "failed writes logged"
}

# In the installer environment -p is ignored and the update run starts.
case_installer_starts_update_run() {
unit_updater_on_path
run_unit --installer -- sh -c 'exec updater -p -v /volume9'
expect_eq "$RC" 3 "exit status"
expect_progress "A:-3:"
expect_missing $ANSWER
}

run_cases "$@"
