#!/bin/bash
# Phase C of the update run: the System Migration copy, the system archive decompressed or moved
# with its checksum line, the package data, and what a failure leaves. The patches hold
# "noflashupdate", so each run goes from the analysis straight on to phase C.
source "$(dirname "$0")/lib.sh"

CONGRATS="Congratulations!! The update has been completed!!"
STEPS=$BUILD/tests/boot-steps
HOST_PATCH=$SCRATCH/patch
TARGET=/tmpRoot/.vexa/patch
# A sum of sizes that no volume of the unit has room for: the archive is moved.
NO_ROOM=packageextractsize=99999999

# new_patch [VERSION LINES...]: a patch on the host, in $HOST_PATCH: its VERSION for the model
# vexa_model_a (four sizes of 1000, 10, 10 and 10 KB unless given), the program, "noflashupdate"
# and the package data. A case adds the archive (archive_xz, archive_text) and ends with patch_list.
new_patch() {
  rm -rf "$HOST_PATCH"
  mkdir -p "$HOST_PATCH/packages/pkg"
  key_lines 'unique="vexa_model_a"' majorversion=6 minorversion=1 buildphase=0 productversion=6.1 \
    buildnumber=8100 extractsize=1000 packageextractsize=10 indexdbextractsize=10 \
    vexahdpackimgextractsize=10 -- "$@" >"$HOST_PATCH/VERSION"
  cp "$UPDATER" "$HOST_PATCH/updater"
  : >"$HOST_PATCH/noflashupdate"
  echo package >"$HOST_PATCH/packages/pkg/INFO"
  echo index >"$HOST_PATCH/indexdb.txz"
  echo image >"$HOST_PATCH/vexahdpack_img.txz"
}

# archive_xz KB: hda1.tgz holding KB KiB of text, xz-compressed (as the unit's archives are).
archive_xz() { yes 'system archive' | head -c $(($1 * 1024)) | xz -0 >"$HOST_PATCH/hda1.tgz"; }
# archive_text TEXT: hda1.tgz holding exactly TEXT.
archive_text() { printf '%s' "$1" >"$HOST_PATCH/hda1.tgz"; }

# patch_list: the patch's checksum.vexa, a line for each of its files, and its trailer.
patch_list() {
  local -a names
  mapfile -t names < <(cd "$HOST_PATCH" && find . -maxdepth 1 -type f ! -name checksum.vexa -printf '%f\n' | sort)
  checksum_lines "$HOST_PATCH" "${names[@]}" >"$SCRATCH/lines"
  { cat "$SCRATCH/lines"; checksum_trailer <"$SCRATCH/lines"; } >"$HOST_PATCH/checksum.vexa"
}

# unit_staging [DIR [VENDOR-KEY-LINES...]]: a unit with the installed system 8000 of vexa_model_a
# (more lines of vexainfo.conf may follow) and the patch in DIR (default $PATCH).
unit_staging() {
  local dir=${1:-$PATCH}
  shift || true
  unit_reset
  unit_file /etc.defaults/VERSION "$(key_lines majorversion=6 minorversion=0 buildphase=3 \
    productversion=6.0 buildnumber=8000)
"
  unit_file /etc.defaults/vexainfo.conf "$(printf '%s\n' 'unique="vexa_model_a"' 'os_name="OXM"' "$@")
"
  UNIT_OPTS+=(--put "$HOST_PATCH" "$dir")
}

# run_staging [testbed options] -- VOLUME COMMAND ARGS...: runs COMMAND in a unit with a disk whose
# system partition has room for the copy; afterwards the unit's mounts of /tmpRoot are in
# /tmp/tmproot.mounts and the result of the volume's check against its list in /tmp/verify.out.
run_staging() {
  local -a opts=()
  while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  run_unit --disk --sys-kb 32768 "${opts[@]}" -- sh -c '
    steps=$1 volume=$2
    shift 2
    "$@"
    rc=$?
    grep -F " /tmpRoot " /proc/mounts >/tmp/tmproot.mounts
    [ -d "$volume" ] && "$steps" / "verify:$volume" >/tmp/verify.out 2>&1
    exit $rc' sh "$STEPS" "$@"
}

# The staged files of the volume VOLUME, one a line: names, and the package data's files.
staged_files() { (cd "$UNIT$1" && find . -path ./upd@te -prune -o -type f -print | sed 's|^\./||' | sort); }

# expect_staged VOLUME FORM: the archive staged as FORM (VexaUpgrade.tar or VexaUpgrade.tar.gz)
# with a one-line list beside it that the library verifies, and the package data; nothing else.
expect_staged() {
  local volume=$1 form=$2
  expect_eq "$(staged_files "$volume" | grep -v '^filler$')" "$form
VexaUpgradeIndexdb.txz
VexaUpgradePackages/pkg/INFO
VexaUpgradeVexahdpackImg.txz
checksum.vexa" "staged files on $volume"
  expect_eq "$(wc -l <"$UNIT$volume/checksum.vexa")" 1 "lines of the volume's list"
  expect_eq "$(awk '{ print $3 }' "$UNIT$volume/checksum.vexa")" "$form" "name in the volume's list"
  expect_file_eq /tmp/verify.out "verify:$volume 0
"
}

# expect_nothing_staged VOLUME: no staged file on the volume (a list of an earlier run may stay).
expect_nothing_staged() {
  expect_eq "$(staged_files "$1" | grep -vx -e checksum.vexa -e filler)" "" "staged files on $1"
}

# expect_patch_intact DIR: the patch directory still holds the archive and the package data, as made.
expect_patch_intact() {
  cmp -s "$HOST_PATCH/hda1.tgz" "$UNIT$1/hda1.tgz" || fail "hda1.tgz in $1 is not the patch's"
  [[ -f $UNIT$1/packages/pkg/INFO && -f $UNIT$1/indexdb.txz && -f $UNIT$1/vexahdpack_img.txz ]] ||
    fail "package data missing from $1"
}

# expect_success: exit 0, the end of phase C and of the run, "b@ckup" gone, /tmpRoot not mounted.
expect_success() {
  expect_eq "$RC" 0 "exit status"
  expect_syslog "==== Finish updater post-action ===="
  expect_syslog "$CONGRATS"
  expect_eq "$(update_log_texts | tail -n 1)" "$CONGRATS" "last line of the update log"
  expect_missing "$PATCH/b@ckup"
  expect_file_eq /tmp/tmproot.mounts ""
}

# expect_stage_failure: exit 26 with its lines, the staged archive removed.
expect_stage_failure() {
  expect_eq "$RC" 26 "exit status"
  expect_eq "$(progress_records | tail -n 1)" "C:-26:" "final record"
  expect_syslog "Fail to move/extract hda1 and packages!!"
  expect_syslog "Failed to accomplish the update! (errno = 26)"
  expect_eq "$(update_log_texts | tail -n 1)" "Failed to accomplish the update! (errno = 26)" \
    "last line of the update log"
  expect_no_syslog "$CONGRATS"
  expect_file_eq /tmp/tmproot.mounts ""
}

# expect_decompression_records: C 0, one record or more of the poll (C 0 to C 70), then C 70, C 100
# and R 0 twice.
expect_decompression_records() {
  local -a records
  mapfile -t records < <(progress_records)
  local n=${#records[@]} i
  ((n >= 6)) || { fail "decompression records: ${records[*]}"; return; }
  expect_eq "${records[0]}" "C:0:" "first record"
  for ((i = 1; i < n - 4; i++)); do
    [[ ${records[$i]} =~ ^C:([0-9]+):$ ]] && ((BASH_REMATCH[1] <= 70)) || fail "poll record ${records[$i]}"
  done
  expect_eq "${records[*]:n-4}" "C:70: C:100: R:0: R:0:" "last records"
}

# expect_migration_copy: the patch's small files and their lines of its list in the system
# partition's "/.vexa/patch", and the success line.
expect_migration_copy() {
  local kept=$UNIT/.testbed/partitions/sda1/.vexa/patch
  expect_eq "$(ls "$kept" 2>&1)" "VERSION
checksum.vexa
noflashupdate
updater" "the System Migration copy"
  local name
  for name in VERSION noflashupdate updater; do
    cmp -s "$HOST_PATCH/$name" "$kept/$name" || fail "$name of the copy differs from the patch's"
  done
  expect_eq "$(awk '{ print $3 }' "$kept/checksum.vexa" | sort | tr '\n' ' ')" "VERSION noflashupdate updater " \
    "the copy's list"
  expect_syslog "successfully backup image for System Migration in path ($TARGET)."
}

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
# staged files go and the patch stays whole.
case_stalled_decompression_killed() {
  local victim
  for victim in xz shell fork; do
    new_patch
    archive_xz 2048
    patch_list
    unit_staging
    run_staging --xz-stall 900 -- /volume1 sh -c '
      victim=$1
      '"$PATCH"'/updater &
      updater=$!
      tries=0
      until grep -qx "C:62:.*" /.testbed/progress.log 2>/dev/null && [ -f /.testbed/xz.pids ]; do
        tries=$((tries + 1))
        [ $tries -lt 600 ] || { kill -KILL $updater; break; }
        sleep 0.1
      done
      xz=$(sed -n "s/^xz //p" /.testbed/xz.pids)
      shell=$(sed -n "s/^parent //p" /.testbed/xz.pids)
      fork=$(awk "{ print \$4 }" /proc/$shell/stat)
      case $victim in xz) kill -KILL $xz ;; shell) kill -KILL $shell ;; fork) kill -KILL $fork ;; esac
      wait $updater' sh "$victim"
    expect_stage_failure
    progress_records | grep -qx 'C:62:' || fail "no C:62: record with $victim killed"
    ! progress_records | grep -qx 'C:63:' || fail "a C:63: record with $victim killed"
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
    local -a expected=("$dir/updater" /.testbed/bin/sfdisk /sbin/sfdisk /bin/sh /bin/mount /bin/umount /bin/mkdir
                       /bin/rm /bin/cp /bin/grep /bin/mv /usr/bin/cksum)
    [[ $form == VexaUpgrade.tar ]] && expected+=(/usr/bin/xz)
    expect_eq "$(sed -nE 's/^[0-9]+ +execve\("([^"]+)".* = 0$/\1/p' "$UNIT/tmp/trace" | LC_ALL=C sort -u)" \
      "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort -u)" "programs run"
  done
}

run_cases "$@"
