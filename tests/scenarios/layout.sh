#!/bin/bash
# The flash set-up's choice of tables on each kind of unit: each kind logs its own layout lines, in
# order, and none of another kind's.
source "$(dirname "$0")/lib.sh"

BOOTDEV_LINE="The VexaBoot partitions exist."
EMMC_LINE="The Emmc exist."
JUNIOR_LINE="This is junior, gszDevMtdPartition=[/dev/mtd5]"

# expect_layout_lines LINE...: the run logged exactly these of the three layout lines, in this
# order, after "==== Start flash update ====" and before the progress record A 10 was written.
expect_layout_lines() {
  local expected got
  expected=$(printf '%s\n' "==== Start flash update ====" "$@")
  got=$(syslog_texts | grep -xF -e "==== Start flash update ====" -e "$BOOTDEV_LINE" -e "$EMMC_LINE" -e "$JUNIOR_LINE")
  expect_eq "$got" "$expected" "layout lines"
  expect_eq "$(progress_records | head -1)" "A:10:" "the first progress record"
}

# A unit that boots from its boot device: the boot template alone, no MTD map.
case_boot_device() {
  unit_with_patch 8000 8100 vexa_model_a
  run_unit --kind bootdev -- $PATCH/updater -g
  expect_layout_lines "$BOOTDEV_LINE"
}

# An eMMC unit: the boot template for the eMMC table, then the MTD tables as on any junior unit.
case_emmc() {
  unit_with_patch 8000 8100 vexa_model_a
  run_unit --kind emmc -- $PATCH/updater -g
  expect_layout_lines "$EMMC_LINE" "$JUNIOR_LINE"
}

# A unit whose images lie in raw flash partitions.
case_mtd() {
  unit_with_patch 8000 8100 vexa_model_a
  run_unit --kind mtd -- $PATCH/updater -g
  expect_layout_lines "$JUNIOR_LINE"
}

run_cases "$@"
