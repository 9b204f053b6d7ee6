#!/bin/bash
# Phase C of the update run: the System Migration copy, the system archive decompressed or moved
# with its checksum line, the package data, and what a failure leaves. The patches hold
# "noflashupdate", so each run goes from the analysis straight on to phase C.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/staging_lib.sh"

# -g, -r and -s: phase C writes its records and stages nothing, and no System Migration copy is made.
case_group_and_small_updates_stage_nothing() {
  local -a options=("-g" "-r /volume1" "-g -s")
  local -a records=("C:0: C:100: R:0: R:0:" "C:0: C:100: R:0: R:0:" "C:0: C:100: S:0: S:0:")
  local i
  for i in "${!options[@]}"; do
    new_patch
    archive_xz 4
    patch_list
    unit_staging
    # shellcheck disable=SC2086
    run_staging -- /volume1 $PATCH/updater ${options[$i]}
    expect_success
    # shellcheck disable=SC2086
    expect_progress ${records[$i]}
    expect_nothing_staged /volume1
    expect_patch_intact $PATCH
    [[ ! -e $UNIT/.testbed/partitions/sda1/.vexa ]] || fail "a System Migration copy with ${options[$i]}"
    expect_no_syslog "root partition"
  done
}

# A 10-byte archive on a volume without room is moved, and its line, made in a fresh process by the
# unit's checksum tool and the library's first sample, is exactly known.
case_move_of_a_ten_byte_archive() {
  new_patch "$NO_ROOM"
  archive_text 0123456789
  patch_list
  unit_staging
  # An archive staged decompressed by an earlier run is the other form: it goes.
  unit_setup "echo old >/volume1/VexaUpgrade.tar"
  run_staging -- /volume1 $PATCH/updater
  expect_success
  expect_progress "C:0:" "C:70:" "C:100:" "R:0:" "R:0:"
  expect_syslog_prefix "Require 100011259 KB > free space "
  expect_syslog "Move hda1.tgz to VexaUpgrade.tar.gz"
  expect_staged /volume1 VexaUpgrade.tar.gz
  expect_file_eq /volume1/VexaUpgrade.tar.gz 0123456789
  expect_file_eq /volume1/checksum.vexa "2793719750 10 VexaUpgrade.tar.gz 13 210
"
  expect_syslog "checksum of /volume1/VexaUpgrade.tar.gz is written"
  expect_missing $PATCH/hda1.tgz
  expect_missing $PATCH/packages
  expect_migration_copy
}

# The margin: the four sizes plus 10240 KB equal to the free space decompress; one KB more moves.
case_decompress_or_move_at_the_margin() {
  local sizes form
  # /volume2 (20480 KB, empty) takes the staging; the patch stays on /volume1.
  for sizes in 10240:VexaUpgrade.tar 10241:VexaUpgrade.tar.gz; do
    form=${sizes#*:}
    new_patch extractsize=$((${sizes%%:*} - 30))
    archive_xz 64
    patch_list
    unit_staging
    run_staging --volume /volume2:20480 -- /volume2 $PATCH/updater -v /volume2
    expect_success
    expect_staged /volume2 "$form"
    if [[ $form == VexaUpgrade.tar ]]; then
      expect_no_syslog "Require"
      expect_syslog "Decompress hda1.tgz to VexaUpgrade.tar"
      xz -cd "$HOST_PATCH/hda1.tgz" | cmp -s - "$UNIT/volume2/VexaUpgrade.tar" ||
        fail "VexaUpgrade.tar is not the decompressed archive"
      # The archive stays in the patch; only the package data move.
      cmp -s "$HOST_PATCH/hda1.tgz" "$UNIT$PATCH/hda1.tgz" || fail "hda1.tgz left the patch"
      expect_decompression_records
    else
      expect_syslog "Require 20481 KB > free space 20480 KB"
      expect_progress "C:0:" "C:70:" "C:100:" "R:0:" "R:0:"
    fi
  done
}

# A volume of 20 TiB, whose block counts pass 32 bits, has room: the archive is decompressed.
case_decompress_on_a_twenty_tib_volume() {
  new_patch
  archive_xz 16
  patch_list
  unit_staging
  run_staging --volume "/volume1:$TWENTY_TIB_KB" -- /volume1 $PATCH/updater
  expect_success
  expect_no_syslog "Failed to statfs"
  expect_no_syslog "Require"
  expect_syslog "Decompress hda1.tgz to VexaUpgrade.tar"
  expect_staged /volume1 VexaUpgrade.tar
  expect_decompression_records
}

# -x decompresses whatever the room, and removes an archive that an earlier run moved.
case_decompress_with_x_whatever_the_room() {
  new_patch "$NO_ROOM"
  archive_xz 16
  patch_list
  unit_staging
  unit_setup "echo old >/volume1/VexaUpgrade.tar.gz"
  run_staging -- /volume1 $PATCH/updater -x
  expect_success
  expect_no_syslog "Require"
  expect_staged /volume1 VexaUpgrade.tar
  expect_decompression_records
}

# A decompression that stalls at 90 % of extractsize shows C 62 (90 × 0.7 taken down), never 63;
# killed then (xz, the shell that runs it, or the forked child), the staging fails with 26, the
# staged files go and the patch stays whole, and no process of the decompression outlives the run:
# a stalled xz whose shell or child was killed goes with them.
case_stalled_decompression_killed() {
  local victim records
  for victim in xz shell fork; do
    new_patch
    archive_xz 2048
    patch_list
    unit_staging
    run_killed_decompression "$victim"
    expect_stage_failure
    # Read whole first: a grep -q that leaves at a match can end the pipe with SIGPIPE, which
    # would make the negated check pass.
    records=$(progress_records)
    grep -qx 'C:62:' <<<"$records" || fail "no C:62: record with $victim killed"
    ! grep -qx 'C:63:' <<<"$records" || fail "a C:63: record with $victim killed"
    expect_file_eq /tmp/left ""
    expect_nothing_staged /volume1
    expect_patch_intact $PATCH
  done
}

# A corrupt archive, and a volume too full for the decompression or for the list beside a moved
# archive: 26, nothing staged, and the patch whole (a moved archive is back in it).
case_corrupt_archive_and_full_volume() {
  local variant
  for variant in corrupt full-decompress full-move; do
    new_patch "$NO_ROOM"
    if [[ $variant == corrupt ]]; then archive_text "not an xz stream at all"; else archive_xz 256; fi
    patch_list
    # The patch on the volume that fills up, so that a move is a rename that needs no room.
    unit_staging /volume2/upd@te
    [[ $variant == corrupt ]] || unit_setup "dd if=/dev/zero of=/volume2/filler bs=4k 2>/dev/null; true"
    local -a args=(-v /volume2)
    [[ $variant == full-move ]] || args+=(-x)
    run_staging --volume /volume2:65536 -- /volume2 /volume2/upd@te/updater "${args[@]}"
    expect_stage_failure
    expect_nothing_staged /volume2
    expect_patch_intact /volume2/upd@te
    if [[ $variant == full-move ]]; then
      expect_syslog "Failed to write checksum of /volume2/VexaUpgrade.tar.gz under /volume2"
    else
      expect_syslog_prefix "UPDTExecute(/usr/bin/xz -cd /volume2/upd@te/hda1.tgz > /volume2/VexaUpgrade.tar) fail."
    fi
  done
}

# A checksum tool that fails, or prints nothing: no line for the list, so no staging (26), and
# the moved archive goes back to the patch.
case_checksum_tool_without_a_line() {
  local knob
  for knob in fail silent; do
    new_patch "$NO_ROOM"
    archive_xz 8
    patch_list
    unit_staging
    if [[ $knob == fail ]]; then
      run_staging --cksum-fail '*VexaUpgrade.tar.gz' 1 -- /volume1 $PATCH/updater
    else
      run_staging --cksum-silent '*VexaUpgrade.tar.gz' -- /volume1 $PATCH/updater
    fi
    expect_stage_failure
    expect_nothing_staged /volume1
    expect_missing /volume1/checksum.vexa
    expect_patch_intact $PATCH
    expect_syslog "Failed to write checksum of /volume1/VexaUpgrade.tar.gz under /volume1"
  done
}

# A patch without an archive: the copy, then at once C 70 and the package data.
case_patch_without_archive() {
  new_patch
  patch_list
  unit_staging
  run_staging -- /volume1 $PATCH/updater
  expect_success
  expect_progress "C:0:" "C:70:" "C:100:" "R:0:" "R:0:"
  expect_eq "$(staged_files /volume1 | tr '\n' ' ')" \
    "VexaUpgradeIndexdb.txz VexaUpgradePackages/pkg/INFO VexaUpgradeVexahdpackImg.txz " "staged files"
  expect_migration_copy
}

# A unit with a USB dock bay makes no System Migration copy.
case_usbdockbay_skips_the_copy() {
  new_patch "$NO_ROOM"
  archive_xz 4
  patch_list
  unit_staging "$PATCH" 'usbdockbay="yes"'
  run_staging -- /volume1 $PATCH/updater
  expect_success
  expect_staged /volume1 VexaUpgrade.tar.gz
  [[ ! -e $UNIT/.testbed/partitions/sda1/.vexa ]] || fail "a System Migration copy on a usbdockbay unit"
  expect_no_syslog "System Migration"
}

# The second of the three small files cannot be copied (the system partition is too small for
# the program): fatal on a dual-head unit (61), only logged elsewhere.
case_migration_copy_failing_on_its_second_file() {
  local dual
  for dual in yes no; do
    new_patch "$NO_ROOM"
    archive_xz 4
    # The program, the second file copied, is made larger than the system partition's room,
    # whatever the size of the tree's program (a launcher of the emulator is small).
    head -c 2097152 /dev/zero >>"$HOST_PATCH/updater"
    patch_list
    unit_staging "$PATCH" "support_dual_head=\"$dual\""
    # The patch's small files made again so that the directory lists them in this order.
    unit_setup "cd $PATCH && for f in noflashupdate updater VERSION; do cp -p \$f \$f.new && rm \$f && mv \$f.new \$f; done && ls -U >/tmp/listing"
    run_unit --disk --sys-kb 1024 -- sh -c "$PATCH/updater; rc=\$?; grep -F ' /tmpRoot ' /proc/mounts >/tmp/tmproot.mounts; exit \$rc"
    expect_eq "$(grep -vx -e hda1.tgz -e checksum.vexa -e indexdb.txz -e vexahdpack_img.txz -e packages \
      "$UNIT/tmp/listing" | tr '\n' ' ')" "VERSION updater noflashupdate " "listing order of the small files"
    expect_syslog "fail to backup image files. file(updater), to path($TARGET)"
    expect_syslog "fail to back up image to $TARGET"
    expect_no_syslog "System Migration"
    expect_file_eq /tmp/tmproot.mounts ""
    [[ -f $UNIT/.testbed/partitions/sda1/.vexa/patch/VERSION ]] || fail "the first file was not copied"
    [[ ! -e $UNIT/.testbed/partitions/sda1/.vexa/patch/noflashupdate ]] || fail "the third file was copied"
    if [[ $dual == yes ]]; then
      expect_eq "$RC" 61 "exit status on a dual-head unit"
      expect_progress "C:0:" "C:-61:"
      expect_syslog "Failed to backup image"
      expect_nothing_staged /volume1
      expect_patch_intact $PATCH
    else
      expect_eq "$RC" 0 "exit status"
      expect_progress "C:0:" "C:70:" "C:100:" "R:0:" "R:0:"
      expect_no_syslog "Failed to backup image"
    fi
  done
}

# 33 small files are one more than the listing holds: no copy (61 on a dual-head unit).
case_thirty_three_small_files() {
  new_patch "$NO_ROOM"
  local i
  for ((i = 4; i <= 33; i++)); do echo "$i" >"$HOST_PATCH/small$i"; done
  patch_list
  unit_staging "$PATCH" 'support_dual_head="yes"'
  run_staging -- /volume1 $PATCH/updater
  expect_eq "$RC" 61 "exit status"
  expect_progress "C:0:" "C:-61:"
  expect_syslog_prefix "not enough space for rgszPathInfo[][]"
  expect_syslog "fail to get system patch file names"
  expect_no_syslog "root partition"
  expect_file_eq /tmp/tmproot.mounts ""
}

# A patch directory, a volume and a small file whose names hold blanks, quotes and a command
# substitution: every command of the phase gets them whole (decompressing and moving), and no
# other program runs than the phase's own.
case_names_that_a_shell_would_split() {
  local dir="/volume1/upd@te it's \$(touch ran)"
  local volume="/volume1/v it's \$(touch ran)"
  local small="it's\$(touch\${IFS}ran)"
  local form
  for form in VexaUpgrade.tar VexaUpgrade.tar.gz; do
    if [[ $form == VexaUpgrade.tar ]]; then new_patch; else new_patch "$NO_ROOM"; fi
    archive_xz 16
    echo small >"$HOST_PATCH/$small"
    patch_list
    unit_staging "$dir"
    unit_setup "mkdir -p $(printf %q "$volume")"
    run_staging -- "$volume" sh -c 'ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 exec strace -f -qq -o /tmp/trace \
      -e trace=execve -e signal=none "$@"' sh "$dir/updater" -v "$volume"
    expect_success
    expect_staged "$volume" "$form"
    [[ -f "$UNIT/.testbed/partitions/sda1/.vexa/patch/$small" ]] || fail "the small file was not copied"
    expect_eq "$(find "$UNIT" -name ran -not -path "*/.testbed/partitions/*" | wc -l)" 0 "files made by a command in a name"
    # The programs that ran: the program, the shells and the tools of the run (the partition tool
    # for the analysis, with the host's sfdisk behind the unit's), and nothing a name could start.
    local -a expected=("$dir/updater" $UNIT_EMULATOR /.testbed/bin/sfdisk /sbin/sfdisk /bin/sh /bin/mount /bin/umount /bin/mkdir
                       /bin/rm /bin/cp /bin/grep /bin/mv /usr/bin/cksum)
    [[ $form == VexaUpgrade.tar ]] && expected+=(/usr/bin/xz)
    expect_eq "$(sed -nE 's/^[0-9]+ +execve\("([^"]+)".* = 0$/\1/p' "$UNIT/tmp/trace" | LC_ALL=C sort -u)" \
      "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort -u)" "programs run"
  done
}

# A moved archive of 1.8 GiB (sparse, four bytes of data where the first sample falls): the
# generator's first value, 1804289383, plus the size would pass the list's 32-bit field 4, so the
# offset is taken down to 1804289383 % (2^31 - 1932735283) = 86302463; the line verifies and the
# run succeeds.
case_move_of_a_large_sparse_archive() {
  new_patch "$NO_ROOM"
  patch_list
  unit_staging
  unit_setup "truncate -s 1932735283 $PATCH/hda1.tgz && printf WXYZ | dd of=$PATCH/hda1.tgz bs=1 seek=86302463 conv=notrunc status=none"
  run_staging -- /volume1 $PATCH/updater
  expect_success
  expect_syslog "Move hda1.tgz to VexaUpgrade.tar.gz"
  expect_staged /volume1 VexaUpgrade.tar.gz
  expect_eq "$(awk '{ print $2, $4, $5 }' "$UNIT/volume1/checksum.vexa")" "1932735283 2019037746 354" \
    "size, sample position and sum in the volume's list"
}

# An archive that decompresses to 2 GiB or more can have no line in the list: without -x it is
# moved, even where the volume has room for it unpacked, and the reason is logged (one KB less is
# decompressed); with -x it is decompressed, refused for the list, and nothing stays staged.
case_archive_that_decompresses_beyond_the_list() {
  local extract
  for extract in 2097151 2097152; do
    new_patch extractsize=$extract
    archive_xz 16
    patch_list
    unit_staging
    run_staging --volume /volume1:2200000 -- /volume1 $PATCH/updater
    expect_success
    if ((extract == 2097152)); then
      expect_syslog "hda1.tgz decompresses to 2097152 KB, but checksum.vexa describes files below 2097152 KB only"
      expect_staged /volume1 VexaUpgrade.tar.gz
    else
      expect_no_syslog "hda1.tgz decompresses to"
      expect_staged /volume1 VexaUpgrade.tar
    fi
  done

  new_patch extractsize=2097152
  # 2 GiB of zeros: xz writes them as a sparse file.
  head -c 2147483648 /dev/zero | xz -0 -T1 >"$HOST_PATCH/hda1.tgz"
  patch_list
  unit_staging
  run_staging -- /volume1 $PATCH/updater -x
  expect_stage_failure
  expect_syslog "Decompress hda1.tgz to VexaUpgrade.tar"
  expect_syslog "/volume1/VexaUpgrade.tar is too large for the checksum list (2147483648 bytes): its sizes end below 2 GiB"
  expect_nothing_staged /volume1
  expect_missing /volume1/checksum.vexa
  expect_patch_intact $PATCH
}

run_cases "$@"
