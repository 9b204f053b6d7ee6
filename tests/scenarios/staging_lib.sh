# Helpers of the scenarios of phase C, sourced after lib.sh: a patch with an archive and package
# data on the host, units that run it, and what the volume, the patch and the system partition
# hold afterwards.

CONGRATS="Congratulations!! The update has been completed!!"
STEPS=$(tree_program tests/boot-steps)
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

# The staged files of the volume VOLUME, one a line: names, and the package data's files (not the
# patch, nor the boot partition's backup, which the flash phase leaves there).
staged_files() {
  (cd "$UNIT$1" && find . \( -path ./upd@te -o -path ./vexab@ckup \) -prune -o -type f -print | sed 's|^\./||' | sort)
}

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

# expect_migration_copy [NAME...]: the patch's small files (default: VERSION, noflashupdate and
# updater) and their lines of its list in the system partition's "/.vexa/patch", and the success
# line.
expect_migration_copy() {
  local kept=$UNIT/.testbed/partitions/sda1/.vexa/patch
  local -a names=("$@")
  ((${#names[@]})) || names=(VERSION noflashupdate updater)
  expect_eq "$(ls "$kept" 2>&1 | LC_ALL=C sort | tr '\n' ' ')" \
    "$(printf '%s\n' "${names[@]}" checksum.vexa | LC_ALL=C sort | tr '\n' ' ')" "the System Migration copy"
  local name
  for name in "${names[@]}"; do
    cmp -s "$HOST_PATCH/$name" "$kept/$name" || fail "$name of the copy differs from the patch's"
  done
  expect_eq "$(awk '{ print $3 }' "$kept/checksum.vexa" | LC_ALL=C sort | tr '\n' ' ')" \
    "$(printf '%s\n' "${names[@]}" | LC_ALL=C sort | tr '\n' ' ')" "the copy's list"
  expect_syslog "successfully backup image for System Migration in path ($TARGET)."
}

# run_killed_decompression VICTIM: a run whose decompression stalls (at 900 KiB) is watched until it
# shows C 62; then VICTIM (xz, the shell that runs it, or the forked child above that shell) is
# killed. Afterwards /tmp/left names what is left of the decompression: each process of the child's
# session, and the stalled xz, that is not a corpse waiting to be reaped.
run_killed_decompression() {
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
    wait $updater
    rc=$?
    left() {
      for stat in /proc/[0-9]*/stat; do
        awk -v sid="$fork" "\$6 == sid && \$3 != \"Z\" { print \$1 }" "$stat" 2>/dev/null
      done
      if [ -e /proc/$xz ] && [ "$(awk "{ print \$3 }" /proc/$xz/stat 2>/dev/null)" != Z ]; then echo "xz $xz"; fi
    }
    # A killed process may take a moment to end.
    tries=0
    while [ -n "$(left)" ] && [ $tries -lt 10 ]; do tries=$((tries + 1)); sleep 0.1; done
    left >/tmp/left
    exit $rc' sh "$1"
}
