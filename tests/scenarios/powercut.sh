#!/bin/bash
# Power cuts in the flash phase: the MTD unit's update cut at each progress record in turn, then
# started again from what the cut left. The whole table, every layout and every flash request as
# well, is scripts/powercut-matrix.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"
source "$(dirname "$0")/powercut_lib.sh"

# At every record: the dumps in "b@ckup" hold the old partitions bit for bit from the moment they
# are made until the end step removes them, and a second run finishes the update and leaves the
# flash exactly as an uncut run does.
case_mtd_cut_at_every_record() {
  pc_fixture mtd
  pc_reference
  expect_eq "$PC_REF_RC" 0 "the uncut run"
  expect_eq "$PC_TARGET_RC" 0 "the uncut second run"
  pc_rows 3 progress >"$SCRATCH/rows"
  expect_eq "$(wc -l <"$SCRATCH/rows")" "$(wc -l <"$PC_REF/.testbed/progress.log")" "a row per record"
  pc_check_rows 1 <"$SCRATCH/rows"
}

run_cases "$@"
