#!/bin/bash
# The boot-partition writer on a unit with the boot device: its routines, one by one as the flash
# phase calls them, on the real ext2 partition /dev/vexaboot2 mounted at /tmp/bootmnt.
source "$(dirname "$0")/lib.sh"

STEPS=$(tree_program tests/boot-steps)
BOOT=$SCRATCH/boot           # the partition's files before the run
NEW=$SCRATCH/patch           # the patch's images and list
MNT=/tmp/bootmnt
GREP_ZIMAGE="/bin/grep -i zImage checksum.vexa >> /tmp/checksum.vexa.tmp"
GREP_RD="/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp"
GREP_VENDOR="/bin/grep -i vendor checksum.vexa >> /tmp/checksum.vexa.tmp"
LIST_COPY="/bin/cp -f /tmp/checksum.vexa.tmp /tmp/bootmnt/checksum.vexa"

# image PATH BYTES WORD: a file of BYTES bytes, WORD over and over.
image() { mkdir -p "$(dirname "$1")"; yes "$3" | head -c "$2" >"$1"; }

# The partition of an installed unit: old kernel, ramdisk and vendor, and their list. The patch:
# new images, and a list with a line for each of them and one for "rd.gz" (the partition's own,
# which the install keeps), then its trailer.
boot_and_patch() {
  rm -rf "$BOOT" "$NEW"
  image "$BOOT/zImage" 3000 old-kernel
  image "$BOOT/rd.gz" 2000 old-ramdisk
  image "$BOOT/vendor" 1000 old-vendor
  checksum_lines "$BOOT" zImage rd.gz vendor >"$BOOT/checksum.vexa"
  image "$NEW/zImage" 6000 new-kernel
  image "$NEW/rd.bin" 5000 new-ramdisk
  image "$NEW/vendor" 1500 new-vendor
  {
    checksum_lines "$NEW" zImage rd.bin vendor
    checksum_lines "$BOOT" rd.gz
  } >"$SCRATCH/lines"
  { cat "$SCRATCH/lines"; checksum_trailer <"$SCRATCH/lines"; } >"$NEW/checksum.vexa"
}

# unit_boot [PATCH-DIR]: the unit's system records, the patch (from $NEW) in PATCH-DIR (default
# $PATCH), and the boot partition mounted where the writer finds it.
unit_boot() {
  local dir=${1:-$PATCH}
  unit_system 8000 vexa_model_a
  UNIT_OPTS+=(--put "$NEW" "$dir")
  unit_patch "$dir" 8100 vexa_model_a
  unit_setup "mkdir -p $MNT && mount /dev/vexaboot2 $MNT"
}

# run_steps [testbed options] -- STEP ARGUMENTS...: the writer's routines in a boot-device unit
# whose partition holds $BOOT.
run_steps() {
  local opts=()
  while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  run_unit --kind bootdev --boot-dir "$BOOT" "${opts[@]}" -- "$STEPS" "$@"
}

# The routines' system-log lines, "file:line " and the line after a routine's name taken out.
steps_log() { SYSLOG_IDENT=boot-steps syslog_texts | sed -E 's/^([A-Za-z]+)\([0-9]+\): /\1(): /'; }
expect_steps_log() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(steps_log)" == "$expected" ]] || fail "log: got [$(steps_log | tr '\n' '|')], expected [$(tr '\n' '|' <<<"$expected")]"
}

# The list the install makes of the patch's: the lines of each row's pattern, row by row.
rebuilt_list() {
  grep -i zImage "$NEW/checksum.vexa"
  grep -i rd.gz "$NEW/checksum.vexa"
  grep -i vendor "$NEW/checksum.vexa"
}

partition() { printf '%s' "$UNIT/.testbed/partitions/vexaboot2/$1"; }
# expect_same PARTITION-FILE HOST-FILE
expect_same() { cmp -s "$(partition "$1")" "$2" || fail "$MNT/$1 is not $2"; }
expect_gone() { [[ ! -e $(partition "$1") ]] || fail "$MNT/$1 is still there"; }

# A patch without zImage: the fill stops at its row, and the rows after it stay as they were.
case_init_without_the_kernel() {
  boot_and_patch
  rm "$NEW/zImage"
  unit_boot
  run_steps -- "$PATCH" init
  expect_eq "$(cat "$OUT")" "init -1
zImage zImage 0 0
rd.gz rd.bin 0 0
vendor vendor 0 0" "init and the table"
  expect_steps_log "Lake of zImage for upgrade"
}

# The images' space is their blocks, not their length; vendor, only in the partition, counts with
# the partition's blocks (1000 bytes in blocks of 1 KB), and counts 0 where it is nowhere.
case_init_sizes_from_blocks() {
  boot_and_patch
  rm "$NEW/vendor"
  unit_boot
  run_steps -- "$PATCH" init
  # The patch lies on a tmpfs volume: pages of 4 KB.
  expect_eq "$(cat "$OUT")" "init 0
zImage zImage 1 8192
rd.gz rd.bin 1 8192
vendor vendor 0 1024" "init and the table"
  expect_steps_log

  unit_reset
  rm "$BOOT/vendor"
  unit_boot
  run_steps -- "$PATCH" init
  expect_eq "$(tail -n 1 "$OUT")" "vendor vendor 0 0" "vendor nowhere"
}

# A boot partition whose mount point is no directory: the status of vendor cannot be taken.
case_init_status_that_cannot_be_taken() {
  boot_and_patch
  rm "$NEW/vendor"
  unit_system 8000 vexa_model_a
  UNIT_OPTS+=(--put "$NEW" "$PATCH")
  unit_file $MNT "not a directory"
  run_steps -- "$PATCH" init
  expect_eq "$(head -n 1 "$OUT")" "init -1" "init"
  expect_steps_log "Failed to stat file $MNT/vendor"
}

# The old images go to vexab@ckup on the volume; an optional one the partition lacks is passed
# over, a required one fails the backup with the command that failed.
case_backup() {
  boot_and_patch
  rm "$BOOT/vendor"
  unit_boot
  run_steps -- "$PATCH" init backup
  expect_eq "$(tail -n 1 "$OUT")" "backup 0" "backup"
  cmp -s "$UNIT/volume1/vexab@ckup/zImage" "$BOOT/zImage" || fail "zImage not backed up"
  cmp -s "$UNIT/volume1/vexab@ckup/rd.gz" "$BOOT/rd.gz" || fail "rd.gz not backed up"
  expect_missing /volume1/vexab@ckup/vendor
  expect_steps_log

  unit_reset
  rm "$BOOT/rd.gz"
  unit_boot
  run_steps -- "$PATCH" init backup
  expect_eq "$(tail -n 1 "$OUT")" "backup -1" "backup without the ramdisk"
  expect_steps_log "fail to backup images. cp -f $MNT/rd.gz /volume1/vexab@ckup"
}

# A read-only volume has no room for the backup directory.
case_backup_on_a_read_only_volume() {
  boot_and_patch
  unit_boot /volume2/upd@te
  run_steps --volume /volume1:ro -- /volume2/upd@te init backup
  expect_eq "$(tail -n 1 "$OUT")" "backup -1" "backup"
  expect_steps_log "fail to create vexab@ckup."
}

# The install copies the new images under the patch's names (the ramdisk as "rd.bin", beside the
# old "rd.gz"), rebuilds the partition's list from the patch's lines for zImage, rd.gz and vendor,
# in that order and without a trailer, and the partition then verifies against it.
case_install() {
  boot_and_patch
  unit_boot
  run_steps -- "$PATCH" init install "verify:$MNT"
  expect_eq "$(tail -n +5 "$OUT")" "install 0
verify:/tmp/bootmnt 0" "install and verify"
  expect_same zImage "$NEW/zImage"
  expect_same rd.bin "$NEW/rd.bin"
  expect_same rd.gz "$BOOT/rd.gz"
  expect_same vendor "$NEW/vendor"
  rebuilt_list >"$SCRATCH/expected"
  expect_same checksum.vexa "$SCRATCH/expected"
  expect_file_eq /tmp/checksum.vexa.tmp "$(cat "$SCRATCH/expected")
"
  expect_steps_log "checksum generated by [$GREP_ZIMAGE]" \
    "file [zImage] is being copied to [$MNT]" \
    "file [$MNT/zImage] process done." \
    "checksum generated by [$GREP_RD]" \
    "file [rd.bin] is being copied to [$MNT]" \
    "file [$MNT/rd.bin] process done." \
    "checksum generated by [$GREP_VENDOR]" \
    "file [vendor] is being copied to [$MNT]" \
    "file [$MNT/vendor] process done." \
    "checksum file updated by [$LIST_COPY]"
  # The verification asked the checksum tool about the three listed files, and nothing else.
  expect_eq "$(cut -f1,2 "$UNIT/.testbed/cksum.log")" "/usr/bin/cksum -o 3 $MNT/zImage	0
/usr/bin/cksum -o 3 $MNT/rd.gz	0
/usr/bin/cksum -o 3 $MNT/vendor	0" "checksum tool calls"
}

# The ramdisk's pattern is a case-insensitive regular expression matched anywhere: the dot takes
# any character, and the line of another file that holds it is collected as well.
case_install_collects_every_matching_line() {
  boot_and_patch
  image "$NEW/old-RDxGZ.bak" 10 bak
  checksum_lines "$NEW" old-RDxGZ.bak >>"$NEW/checksum.vexa"
  unit_boot
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install 0" "install"
  rebuilt_list >"$SCRATCH/expected"
  expect_eq "$(wc -l <"$SCRATCH/expected")" 4 "four lines for three rows"
  expect_same checksum.vexa "$SCRATCH/expected"
}

# A patch list without a line for vendor: the install stops there; the images copied before stay,
# and the partition keeps its old list.
case_install_without_a_checksum_line() {
  boot_and_patch
  grep -v vendor "$SCRATCH/lines" >"$NEW/checksum.vexa"
  unit_boot
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install -1" "install"
  expect_same zImage "$NEW/zImage"
  expect_same rd.bin "$NEW/rd.bin"
  expect_same vendor "$BOOT/vendor"
  expect_same checksum.vexa "$BOOT/checksum.vexa"
  expect_eq "$(steps_log | tail -n 1)" "Fail to get checksum. [$GREP_VENDOR]" "last log line"
}

# unit_wrap TOOL TEXT: the unit's /usr/bin/TOOL (so /bin/TOOL too) runs the real tool, kept as
# /.testbed/TOOL.real, then the shell text TEXT, which sees the tool's arguments and its exit
# status in $status; the wrapper exits with $status.
unit_wrap() {
  local tool=$1 script=$SCRATCH/wrap.$1
  printf '#!/bin/sh\n/.testbed/%s.real "$@"\nstatus=$?\n%s\nexit $status\n' "$tool" "$2" >"$script"
  chmod 755 "$script"
  UNIT_OPTS+=(--put "$script" "/.testbed/$tool.wrap")
  unit_setup "cp /usr/bin/$tool /.testbed/$tool.real && mount --bind /.testbed/$tool.wrap /usr/bin/$tool"
}

# The small install (-r) copies the images but touches no list; it still syncs.
case_small_install() {
  boot_and_patch
  unit_boot
  unit_wrap sync 'echo "sync $*" >>/.testbed/sync.log'
  run_steps -- -r "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install 0" "install"
  expect_same zImage "$NEW/zImage"
  expect_same rd.bin "$NEW/rd.bin"
  expect_same vendor "$NEW/vendor"
  expect_same checksum.vexa "$BOOT/checksum.vexa"
  expect_missing /tmp/checksum.vexa.tmp
  expect_file_eq /.testbed/sync.log "sync 
"
  expect_steps_log "file [zImage] is being copied to [$MNT]" \
    "file [$MNT/zImage] process done." \
    "file [rd.bin] is being copied to [$MNT]" \
    "file [$MNT/rd.bin] process done." \
    "file [vendor] is being copied to [$MNT]" \
    "file [$MNT/vendor] process done."
}

# A sync that fails fails the install, with its raw status.
case_install_sync_fails() {
  boot_and_patch
  unit_boot
  unit_wrap sync 'status=1'
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install -1" "install"
  expect_eq "$(steps_log | tail -n 1)" "Cmd [/bin/sync] fail, ret = 256" "last log line"
}

# Version records that cannot be read end the install with their code before anything is touched.
case_install_without_version_records() {
  boot_and_patch
  UNIT_OPTS+=(--put "$NEW" "$PATCH")
  unit_setup "mkdir -p $MNT && mount /dev/vexaboot2 $MNT"
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install 8" "no unique of the running system"
  expect_eq "$(steps_log | tail -n 1)" "Failed to get sys (/) info" "last log line"
  expect_same zImage "$BOOT/zImage"

  unit_reset
  unit_system 8000 vexa_model_a
  UNIT_OPTS+=(--put "$NEW" "$PATCH")
  unit_setup "mkdir -p $MNT && mount /dev/vexaboot2 $MNT"
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install 7" "no VERSION in the patch"
  expect_eq "$(steps_log | tail -n 1)" "Failed to get patch ($PATCH) info" "last log line"
}

# A partition too small for the new kernel: the copy fails, and the old list stays.
case_install_on_a_full_partition() {
  boot_and_patch
  image "$NEW/zImage" 400000 big-kernel
  unit_boot
  run_steps --boot-kb 256 -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install -1" "install"
  expect_eq "$(steps_log | tail -n 1)" "fail to install patch." "last log line"
  expect_same checksum.vexa "$BOOT/checksum.vexa"
}

# A link planted at the temporary list's name in /tmp is never written through.
case_install_with_a_planted_link() {
  boot_and_patch
  unit_boot
  unit_file /etc/victim "precious
"
  # Planted just after the install's own removal of the name, as a user racing it would.
  unit_wrap rm 'case "$*" in *checksum.vexa.tmp*) ln -s /etc/victim /tmp/checksum.vexa.tmp ;; esac'
  run_steps -- "$PATCH" init install
  expect_eq "$(tail -n 1 "$OUT")" "install 0" "install"
  expect_file_eq /etc/victim "precious
"
  [[ ! -L $UNIT/tmp/checksum.vexa.tmp ]] || fail "the temporary list is a link"
  expect_same checksum.vexa "$UNIT/tmp/checksum.vexa.tmp"
}

# Restore: each marked row from its backup, or removed where it has none; an unmarked row skipped.
case_restore() {
  boot_and_patch
  rm "$NEW/vendor"
  unit_boot
  unit_setup "mkdir -p /volume1/vexab@ckup && echo kept-kernel >/volume1/vexab@ckup/zImage"
  run_steps -- "$PATCH" init restore
  expect_eq "$(tail -n 1 "$OUT")" "restore 0" "restore"
  expect_eq "$(cat "$(partition zImage)")" kept-kernel "zImage from its backup"
  expect_gone rd.gz
  expect_same vendor "$BOOT/vendor"
  expect_steps_log "Restoring [zImage]" \
    "Copying file [/volume1/vexab@ckup/zImage] as [$MNT/zImage], result[0]" \
    "Restoring [rd.gz]" \
    "Removing file [$MNT/rd.gz], result[0]" \
    "Skip restoring [vendor]"
}

# A row that can be neither copied nor removed fails the restore, which goes on with the next row.
case_restore_goes_on_after_a_failing_row() {
  boot_and_patch
  rm "$BOOT/rd.gz"
  unit_boot
  unit_setup "mkdir -p /volume1/vexab@ckup && echo kept-kernel >/volume1/vexab@ckup/zImage && echo kept-vendor >/volume1/vexab@ckup/vendor"
  run_steps -- "$PATCH" init restore
  expect_eq "$(tail -n 1 "$OUT")" "restore -1" "restore"
  expect_eq "$(cat "$(partition vendor)")" kept-vendor "vendor from its backup"
  expect_steps_log "Restoring [zImage]" \
    "Copying file [/volume1/vexab@ckup/zImage] as [$MNT/zImage], result[0]" \
    "Restoring [rd.gz]" \
    "Removing file [$MNT/rd.gz], result[-1]" \
    "Restore [rd.gz] fail, remove it from vexaboot" \
    "Restoring [vendor]" \
    "Copying file [/volume1/vexab@ckup/vendor] as [$MNT/vendor], result[0]"
}

# An optional image the partition lacked is not backed up; an old backup of it from an earlier
# run survives, and the restore after a failed install brings that one back.
case_restore_brings_back_an_earlier_backup() {
  boot_and_patch
  rm "$BOOT/vendor"
  unit_boot
  unit_setup "mkdir -p /volume1/vexab@ckup && echo earlier-vendor >/volume1/vexab@ckup/vendor"
  run_steps -- "$PATCH" init backup install restore
  expect_eq "$(tail -n +5 "$OUT")" "backup 0
install 0
restore 0" "backup, install, restore"
  expect_eq "$(cat "$(partition vendor)")" earlier-vendor "vendor from the earlier run"
  expect_same zImage "$BOOT/zImage"
  expect_same rd.gz "$BOOT/rd.gz"
  # The restore leaves the new list (and the new rd.bin) in place.
  expect_same rd.bin "$NEW/rd.bin"
  rebuilt_list >"$SCRATCH/expected"
  expect_same checksum.vexa "$SCRATCH/expected"
}

# A partition that does not match its list: one line, whatever the checksum list's code. With a
# checksum tool that lies once, the same partition fails once, then passes.
case_verify() {
  boot_and_patch
  unit_boot
  unit_setup "echo changed >>$MNT/vendor"
  run_steps -- "$PATCH" "verify:$MNT"
  expect_eq "$(cat "$OUT")" "verify:/tmp/bootmnt -1" "a changed vendor"
  expect_steps_log "VEXABootVerifyPatch(): fail to copy checksum file."

  unit_reset
  unit_boot
  run_steps --cksum-lie "$MNT/rd.gz" 1 -- "$PATCH" "verify:$MNT" "verify:$MNT"
  expect_eq "$(cat "$OUT")" "verify:/tmp/bootmnt -1
verify:/tmp/bootmnt 0" "a lie, then the truth"
  expect_steps_log "VEXABootVerifyPatch(): fail to copy checksum file."
}

# A patch directory and a volume whose names hold blanks, quotes and "$(...)": every command takes
# them as names, and nothing else runs.
case_names_that_the_shell_would_split() {
  local dir="/volume1/upd @te's \$(touch /tmp/from-patch)" volume="/volume1/'v' \$(touch /tmp/o)"
  boot_and_patch
  unit_boot "$dir"
  unit_setup "mkdir -p $(printf %q "$volume")"
  run_steps -- -v "$volume" "$dir" init backup install restore
  expect_eq "$(tail -n +5 "$OUT")" "backup 0
install 0
restore 0" "backup, install, restore"
  cmp -s "$UNIT$volume/vexab@ckup/zImage" "$BOOT/zImage" || fail "zImage not backed up in [$volume]"
  expect_same zImage "$BOOT/zImage"
  expect_same vendor "$BOOT/vendor"
  expect_missing /tmp/from-patch
  expect_missing /tmp/o
  expect_missing /volume1/v
}

# The restore copies a backup over its image with both paths between double quotes, as the unit's
# command has them; inside the quotes a double quote, "$", a backquote and a backslash are escaped,
# so a volume whose name holds them is still only a name. The shell's command is seen in strace's
# C escapes, each '"' and '\' behind a backslash.
case_restore_copies_between_double_quotes() {
  local -a volumes=(/volume1 '/tmp/"$(touch o)`touch b`\"')
  local -a commands=(
    '"/bin/cp -f \"/volume1/vexab@ckup/zImage\" \"/tmp/bootmnt/zImage\""'
    '"/bin/cp -f \"/tmp/\\\"\\$(touch o)\\`touch b\\`\\\\\\\"/vexab@ckup/zImage\" \"/tmp/bootmnt/zImage\""')
  local i volume
  for i in "${!volumes[@]}"; do
    volume=${volumes[$i]}
    boot_and_patch
    rm "$NEW/vendor"
    unit_reset
    unit_boot
    unit_setup "mkdir -p $(printf %q "$volume/vexab@ckup") && echo kept-kernel >$(printf %q "$volume/vexab@ckup/zImage")"
    run_unit --kind bootdev --boot-dir "$BOOT" -- sh -c 'ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 exec strace -f -qq \
      -s 4096 -o /tmp/trace -e trace=execve -e signal=none "$@"' sh "$STEPS" -v "$volume" "$PATCH" init restore
    expect_eq "$(tail -n 1 "$OUT")" "restore 0" "restore from [$volume]"
    expect_eq "$(cat "$(partition zImage)")" kept-kernel "zImage from its backup in [$volume]"
    grep -qF -- "[\"sh\", \"-c\", ${commands[$i]}]" "$UNIT/tmp/trace" ||
      fail "no restore command ${commands[$i]} in: $(grep -F /bin/cp "$UNIT/tmp/trace")"
    ! grep -q 'execve("[^"]*touch"' "$UNIT/tmp/trace" || fail "a command in the volume's name ran"
    expect_eq "$(find "$UNIT" \( -name o -o -name b \) -not -path "*/.testbed/*" | wc -l)" 0 "files made by a name"
  done
}

run_cases "$@"
