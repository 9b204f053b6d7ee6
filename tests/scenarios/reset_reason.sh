#!/bin/bash
# After a failed update on build 7135 the upgrade reason leaves the custom lists of the package
# services: whole runs whose small analysis refuses a patch of another model (exit 12).
source "$(dirname "$0")/lib.sh"

DEFAULTS=/usr/vexa/etc/vexaservice.d
OVERRIDES=/usr/vexa/etc/vexaservice.override
RUNTIME=/run/vexaservice/service

# service_file PATH [MEMBERS]: a default file that passes the schema, with more top-level members.
service_file() {
  unit_file "$1" "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"job\"]}${2:+,$2}}"
}

# unit_failing_run BUILD: an installed system of BUILD and a patch for another model.
unit_failing_run() {
  unit_with_patch "$1" 8100 vexa_model_b
  unit_file $PATCH/noflashupdate ""
}

run_failing() {
  run_unit -- $PATCH/updater -g -r /volume1
  expect_eq "$RC" 12 "exit status"
  expect_progress "A:-12:"
  expect_syslog "Failed to accomplish the update! (errno = 12)"
  expect_update_log "Start of the update..." "Failed to accomplish the update! (errno = 12)"
}

# The reason leaves package services only, and only the exact item; the list is written to the
# runtime file whichever file it came from, and a service without the item is not rewritten.
case_build_7135_resets_package_services() {
unit_failing_run 7135
service_file $DEFAULTS/pkg.cfg '"is_package":"yes","custom":["a","oxm-upgrade","b"]'
service_file $DEFAULTS/system.cfg '"custom":["a","oxm-upgrade"]'
service_file $DEFAULTS/notyes.cfg '"is_package":"Yes","custom":["oxm-upgrade"]'
service_file $DEFAULTS/upper.cfg '"is_package":"yes","custom":["OXM-UPGRADE"]'
service_file $DEFAULTS/plain.cfg '"is_package":"yes","custom":["x"]'
unit_file $RUNTIME/plain.cfg '{"custom":["x"]}'
service_file $DEFAULTS/fromoverride.cfg '"is_package":"yes","custom":["z"]'
unit_file $OVERRIDES/fromoverride.cfg '{"custom":["oxm-upgrade","o"]}'
service_file $DEFAULTS/keepother.cfg '"is_package":"yes"'
unit_file $RUNTIME/keepother.cfg '{"other":"kept","custom":["c","oxm-upgrade"]}'
unit_file $DEFAULTS/broken.cfg '{"is_package":"yes","custom":["oxm-upgrade"]}'
run_failing
expect_syslog "Start reset reason for v.7135 "
expect_no_syslog "Failed to reset"
expect_file_eq $RUNTIME/pkg.cfg $'{\n  "custom":[\n    "a",\n    "b"\n  ]\n}'
expect_eq "$(stat -c %a "$UNIT$RUNTIME/pkg.cfg")" 644 "mode of the runtime file"
expect_eq "$(stat -c '%a %u %g' "$UNIT/run/vexaservice" "$UNIT$RUNTIME" | sort -u)" "755 0 0" "runtime directories"
expect_file_eq $DEFAULTS/pkg.cfg \
  '{"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes","custom":["a","oxm-upgrade","b"]}'
expect_missing $RUNTIME/system.cfg
expect_missing $RUNTIME/notyes.cfg
expect_missing $RUNTIME/upper.cfg
expect_file_eq $RUNTIME/plain.cfg '{"custom":["x"]}'
expect_file_eq $RUNTIME/fromoverride.cfg $'{\n  "custom":[\n    "o"\n  ]\n}'
expect_file_eq $OVERRIDES/fromoverride.cfg '{"custom":["oxm-upgrade","o"]}'
expect_file_eq $RUNTIME/keepother.cfg $'{\n  "other":"kept",\n  "custom":[\n    "c"\n  ]\n}'
# The enumeration puts an invalid default file aside, as any enumeration does.
expect_missing $DEFAULTS/broken.cfg
expect_file_eq $DEFAULTS/error/broken.cfg '{"is_package":"yes","custom":["oxm-upgrade"]}'
expect_missing $RUNTIME/broken.cfg
expect_eq "$(ls -A "$UNIT$RUNTIME" | tr '\n' ' ')" "fromoverride.cfg keepother.cfg pkg.cfg plain.cfg " \
  "runtime files, no temporary file among them"
}

# The reset runs before the failure line and the final record; a service whose write fails is
# logged with the library's error record and the others are still reset.
case_reset_comes_before_the_failure_report() {
unit_failing_run 7135
service_file $DEFAULTS/blocked.cfg '"is_package":"yes","custom":["oxm-upgrade"]'
unit_setup "mkdir -p $RUNTIME/blocked.cfg"
service_file $DEFAULTS/pkg.cfg '"is_package":"yes","custom":["oxm-upgrade","a"]'
run_unit -- sh -c '"$0" -g -r /volume1; rc=$?
stat -c "%.9Y" '"$RUNTIME"'/pkg.cfg /tmp/update.progress >/tmp/mtimes; exit $rc' $PATCH/updater
expect_eq "$RC" 12 "exit status"
expect_progress "A:-12:"
expect_eq "$(syslog_texts | grep -E '^(Start reset|Failed to)' | sed -E 's/:[0-9]+\]$/:N]/')" \
  "Start reset reason for v.7135 
Failed to reset blocked [0x2800 servicecfg_object_write.cpp:N]
Failed to accomplish the update! (errno = 12)" "order of the reset and the failure line"
expect_file_eq $RUNTIME/pkg.cfg $'{\n  "custom":[\n    "a"\n  ]\n}'
expect_eq "$(ls -A "$UNIT$RUNTIME/blocked.cfg")" "" "the directory in the file's place"
local written progress
{ read -r written; read -r progress; } <"$UNIT/tmp/mtimes"
awk -v w="$written" -v p="$progress" 'BEGIN { exit !(w <= p) }' ||
  fail "the runtime file ($written) was written after the final record ($progress)"
}

# Any other build: one line, and no file is touched, an invalid default file included.
case_build_7136_resets_nothing() {
unit_failing_run 7136
service_file $DEFAULTS/pkg.cfg '"is_package":"yes","custom":["a","oxm-upgrade","b"]'
unit_file $DEFAULTS/broken.cfg '{}'
run_failing
expect_syslog "No need to reset reason for v.7136 "
expect_no_syslog "Start reset reason"
expect_missing /run/vexaservice
expect_missing $DEFAULTS/error
expect_file_eq $DEFAULTS/broken.cfg '{}'
}

# A successful run leaves the reason where it is.
case_successful_run_on_7135_keeps_the_reason() {
unit_with_patch 7135 8100 vexa_model_a
unit_file $PATCH/noflashupdate ""
service_file $DEFAULTS/pkg.cfg '"is_package":"yes","custom":["oxm-upgrade"]'
run_unit -- $PATCH/updater -g -r /volume1
expect_eq "$RC" 0 "exit status"
expect_no_syslog "reset reason"
expect_missing /run/vexaservice
}

# Without services there is nothing to enumerate: the failure is logged and the run goes on.
case_no_service_directory() {
unit_failing_run 7135
run_failing
expect_syslog "Start reset reason for v.7135 "
grep -qE '^Failed to enum service \[0x0900 file_enum_dir\.cpp:[0-9]+\]$' <<<"$(syslog_texts)" ||
  fail "no enumeration failure line"
}

run_cases "$@"
