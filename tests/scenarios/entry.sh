#!/bin/bash
# The program's entry: the usage text, option errors and what every invocation leaves behind.
source "$(dirname "$0")/lib.sh"

# The usage text, and what every invocation leaves behind.
case_usage() {
run_unit -- "$UPDATER" -h
expect_eq "$RC" 0 "exit status"
expect_eq "$(tail -n 7 "$OUT")" "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]
 -g: for group update
 -v: specify an avaible volume for upgrade task.
 -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz
 -d: specify an upd@ter path and check version of system on disk.
 -a: check the recover patch is available or not.
 -k: execute pre/post hook" "usage lines"
expect_eq "$(wc -l <"$OUT")" 8 "banner and seven usage lines"
grep -qE $'^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\.\.\.$' "$UNIT/var/log/vexaupdate.log" ||
  fail "update log line: $(cat "$UNIT/var/log/vexaupdate.log" 2>/dev/null)"
grep -qE $'^user\\.err\tupdater\tupdater\\.cpp:[0-9]+ Start of the updater\\.\\.\\.$' "$UNIT/var/log/messages" ||
  fail "system-log line: $(cat "$UNIT/var/log/messages" 2>/dev/null)"
expect_missing /tmp/update.progress
}

# Unknown options, and -b and -f although the parser takes their argument; -k with anything but
# exactly "pre" or "post". Each with its system-log line.
declare -A option_error_line=(
  ["-z"]="updater: invalid option [?]"
  ["-b x"]="updater: invalid option [b]"
  ["-f x"]="updater: invalid option [f]"
  ["-k prex"]="updater: invalid option for -k [pre/post]"
  ["-k po"]="updater: invalid option for -k [pre/post]"
  ["-v"]="updater: invalid option [?]"
)
case_option_errors() {
local args
for args in "${!option_error_line[@]}"; do
  unit_reset
  # shellcheck disable=SC2086
  run_unit -- "$UPDATER" $args
  expect_eq "$RC" 255 "exit status"
  expect_file_eq /tmp/update.progress "A:-21:      "
  expect_eq "$(stat -c %s "$UNIT/tmp/update.progress")" 12 "record size"
  expect_update_log "Start of the update..."
  expect_syslog "${option_error_line[$args]}"
done
}

# -d and -a together run -d only, which refuses outside the installer.
case_d_before_a() {
run_unit -- "$UPDATER" -d /volume1/upd@te -a /
expect_eq "$RC" 255 "exit status"
expect_syslog "Bad parameters: is network install: 0"
expect_no_syslog "fail to verify recover patch"
expect_missing /tmpRoot
expect_missing /tmp/update.progress
}

# The last of -v and -r names the volume.
case_last_volume_option_wins() {
unit_system 8000 vexa_model_a
unit_setup "mkdir -p /volume1/upd@te /volume2/upd@te"
unit_updater_on_path
run_unit -- sh -c 'exec updater -g -v /volume2 -r /volume1'
expect_syslog "the file [/volume1/upd@te/VERSION] is not exist"
}

run_cases "$@"
