#!/bin/bash
# updater -a ROOT: the recovery copy of the patch kept in ROOT/.vexa/patch, checked against its own
# checksum list.
source "$(dirname "$0")/lib.sh"

KEPT=$SCRATCH/kept

# A kept patch as the staging leaves it: small files and the lines of the patch's list for them
# (no trailer), one file of four bytes or fewer and an empty one among them.
kept_patch() {
  rm -rf "$KEPT"
  mkdir -p "$KEPT"
  yes new-kernel | head -c 6000 >"$KEPT/zImage"
  printf 'majorversion="6"\nbuildnumber="8100"\n' >"$KEPT/VERSION"
  printf 'abc' >"$KEPT/tiny"
  : >"$KEPT/empty"
  checksum_lines "$KEPT" zImage VERSION tiny empty >"$KEPT/checksum.vexa"
}

# unit_kept ROOT: the kept patch under ROOT.
unit_kept() { UNIT_OPTS+=(--put "$KEPT" "$1/.vexa/patch"); }

# The process ends here: no progress record, no update-log line but the start's.
expect_no_run_records() {
  expect_missing /tmp/update.progress
  expect_update_log "Start of the update..."
}

# A kept patch that matches its list.
case_good_copy() {
  kept_patch
  unit_kept /tmpRoot
  run_unit -- "$UPDATER" -a /tmpRoot
  expect_eq "$RC" 0 "exit status"
  expect_no_syslog "fail to"
  expect_no_run_records
  # Each regular file was put to the checksum tool, with "-o 3".
  expect_eq "$(cut -f1,2 "$UNIT/.testbed/cksum.log")" "/usr/bin/cksum -o 3 /tmpRoot/.vexa/patch/zImage	0
/usr/bin/cksum -o 3 /tmpRoot/.vexa/patch/VERSION	0
/usr/bin/cksum -o 3 /tmpRoot/.vexa/patch/tiny	0
/usr/bin/cksum -o 3 /tmpRoot/.vexa/patch/empty	0" "checksum tool calls"
}

# A damaged copy: a byte changed where the sample does not look, a file gone, a list gone, a tool
# that fails. Each gives the two lines and exit status 255.
case_damaged_copy() {
  local damage
  for damage in "printf X | dd of=/tmpRoot/.vexa/patch/zImage bs=1 seek=10 conv=notrunc status=none" \
    "rm /tmpRoot/.vexa/patch/VERSION" \
    "rm /tmpRoot/.vexa/patch/checksum.vexa" \
    "echo 'lie 1 */tiny' >/.testbed/cksum.knobs" \
    "echo 'fail 3 */zImage' >/.testbed/cksum.knobs"; do
    unit_reset
    kept_patch
    unit_kept /tmpRoot
    unit_setup "$damage"
    run_unit -- "$UPDATER" -a /tmpRoot
    expect_eq "$RC" 255 "exit status after [$damage]"
    expect_eq "$(syslog_texts | grep -c 'fail to')" 2 "failure lines after [$damage]"
    grep -qxE 'VEXABootVerifyPatch\([0-9]+\): fail to copy checksum file\.' <<<"$(syslog_texts)" ||
      fail "no verification line after [$damage]"
    expect_syslog "fail to verify recover patch at /tmpRoot/.vexa/patch"
    expect_no_run_records
  done
}

# No kept patch at all.
case_no_copy() {
  run_unit -- "$UPDATER" -a /tmpRoot
  expect_eq "$RC" 255 "exit status"
  expect_syslog "fail to verify recover patch at /tmpRoot/.vexa/patch"
}

# A root whose name holds blanks, a quote and "$(...)": a name, for the tool as for the list.
case_root_with_a_strange_name() {
  local root="/volume1/r 'x \$(touch /tmp/o)"
  kept_patch
  unit_kept "$root"
  run_unit -- "$UPDATER" -a "$root"
  expect_eq "$RC" 0 "exit status"
  expect_missing /tmp/o
}

# The root is cut to 31 characters: the copy under the cut name is the one checked.
case_long_root() {
  kept_patch
  unit_kept /volume1/abcdefghijklmnopqrstuv
  run_unit -- "$UPDATER" -a /volume1/abcdefghijklmnopqrstuvwxyz
  expect_eq "$RC" 0 "exit status"
}

run_cases "$@"
