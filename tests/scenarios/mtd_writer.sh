#!/bin/bash
# The MTD writers on the testbed's flash: the patch preparation and the boot-loader comparison, the
# re-balancing, the dumps, erase-write-verify with the FIS entries, and the roll-back. The update
# run reaches them only through its flash step, so each case runs them in a unit with the driver
# tests/tools/mtd_steps.cpp, one step after the other, as that step calls them; the operations log
# of the flash is the witness.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flash_lib.sh"

SYSLOG_IDENT=mtd-steps
DRIVE=$(tree_program tests/mtd-steps)
DRIVE_OPTS=()

# A small flash of 2 MiB (32 blocks of 64 KiB): the boot loader and vendor with blocks to spare.
SMALL_TABLE='RedBoot        | 0        | 0x30000  | 0x10000
zImage         | 0x30000  | 0x80000  | 0x40000
rd.gz          | 0xb0000  | 0x80000  | 0x40000
vendor         | 0x130000 | 0x40000  | 0x8000
RedBoot Config | 0x1e0000 | 0x10000  | 0x1000
FIS Directory  | 0x1f0000 | 0x10000  | 0x1000'

# The worked example of the re-balancing: the boot loader with 5 blocks to spare, zImage 2 short
# (an image of 18 blocks for 16) and rd.gz with 3 to spare (29 blocks for 32).
EXAMPLE_TABLE='RedBoot        | 0        | 0x80000  | 0x30000
zImage         | 0x80000  | 0x100000 | 0xc0000
rd.gz          | 0x180000 | 0x200000 | 0x100000
vendor         | 0x380000 | 0x100000 | 0xc0000
RedBoot Config | 0xfe0000 | 0x10000  | 0x1000
FIS Directory  | 0xff0000 | 0x10000  | 0x1000'

# patch_image NAME LENGTH [SEED]: test data of LENGTH bytes as the patch's image NAME; IMAGE[NAME]
# is its host file.
declare -A IMAGE=()
patch_image() {
  local file
  file=$(mktemp "$SCRATCH/image.XXXXXX")
  flash_pattern "$file" $(($2)) "${3:-new $1}"
  patch_file "$1" "$file"
}

# patch_file NAME FILE: FILE's bytes as the patch's image NAME.
patch_file() {
  IMAGE[$1]=$2
  UNIT_OPTS+=(--put "$2" "$PATCH/$1")
}

# drive [TESTBED OPTIONS] STEP...: the driver's steps on the patch directory $PATCH in a fresh unit
# of what was described, with DRIVE_OPTS; testbed options (beginning with --) come first.
drive() {
  local options=()
  while (($#)) && [[ $1 == --* ]]; do
    if [[ $1 == --flash-locked ]]; then options+=("$1"); shift; else options+=("$1" "$2"); shift 2; fi
  done
  unit_setup "mkdir -p $(printf %q "$PATCH")"
  run_unit "${options[@]}" -- "$DRIVE" "${DRIVE_OPTS[@]}" "$PATCH" "$@"
  DRIVE_OPTS=()
  grep -q "^directory " "$OUT" || fail "the driver did not run: $(cat "$SCRATCH/err.$RUNS")"
  # Under the sanitizers a finding ends the driver with a failure, or at least says so.
  expect_eq "$RC" 0 "the driver's exit status"
  ! grep -qE 'runtime error|Sanitizer' "$SCRATCH/err.$RUNS" || fail "sanitizer: $(grep -E 'runtime error|Sanitizer' "$SCRATCH/err.$RUNS")"
}

# The result the driver printed for STEP.
result() { awk -v s="$1" '$1 == s { print $2 }' "$OUT"; }

# The driver's table rows: "part start size datalen balance delta fneedupdate", after the last step.
table_of() { grep -E "^$1 0x" "$OUT" | tail -n 1; }

# The driver's system-log texts as lib.sh reads them, with the line numbers that follow a routine's
# name shown as N: "UPDTDoPatch(N): ...", "mtd_writer.cpp:N(UPDTDoPatch) ...".
eval "lib_$(declare -f syslog_texts)"
syslog_texts() {
  lib_syslog_texts | sed -E 's/^([A-Za-z]+)\([0-9]+\): /\1(N): /; s/^([a-z_]+\.cpp):[0-9]+\(/\1:N(/'
}
# expect_text_count N TEXT: TEXT is the whole text of exactly N lines.
expect_text_count() {
  local all
  all=$(syslog_texts)
  expect_eq "$(grep -cxF -- "$2" <<<"$all")" "$1" "lines [$2]"
}

# The operations log's requests that change the flash or its layout, by any program.
changing_ops() { flash_ops | grep -E '^(partsize|unlock|lock|erase|write|fisentry) ' || true; }

# The requests of the driver from its first resize on, each run of reads or writes of one device
# shown as one line "read mtdN xCOUNT".
patch_ops() {
  flash_ops mtd-steps | sed -n '/^partsize/,$p' | awk '
    $1 == "read" || $1 == "write" { key = $1 " " $2; if (key == run) { n++; next } flush(); run = key; n = 1; next }
    { flush(); print }
    END { flush() }
    function flush() { if (run != "") print run " x" n; run = "" }'
}

# The requests that change the flash, one line per kind and device in a row (fisentry with its
# name): the order in which rows are resized, unlocked, erased, written and named.
request_order() {
  changing_ops | awk '{ k = $1 " " $2; if ($1 == "fisentry") k = k " " $3; if (k != last) print k; last = k }'
}

# The progress values the run wrote, one per line.
progress_values() { progress_records | sed -E 's/^P:(-?[0-9]+):$/\1/'; }

# le32 VALUE: VALUE as 4 little-endian bytes.
le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }

# set_fis_fields FILE INDEX BASE SIZE DATALEN: entry INDEX of a directory file takes these values.
set_fis_fields() {
  local file=$1 at=$((256 * $2))
  { le32 "$3"; le32 0; le32 "$4"; le32 0; le32 "$5"; } | dd of="$file" bs=1 seek=$((at + 16)) conv=notrunc status=none
}

# default_with ROW...: the default layout with each ROW ("NAME | BASE | SIZE | DATALEN") in place
# of the default row of its name.
default_with() {
  local row name table=$FLASH_DEFAULT_TABLE
  for row; do
    name=$(flash_trim "${row%%|*}")
    table=$(awk -F'|' -v name="$name" -v row="$row" '{ n = $1; gsub(/^ +| +$/, "", n) } n == name { print row; next } { print }' <<<"$table")
  done
  printf '%s\n' "$table"
}

# The flash as the unit started, for the layout last described.
before_image() { flash_build "$SCRATCH/before.img" "$@"; }

ALL_SAME=("RedBoot same" "zImage same" "rd.gz same" "vendor same" "RedBoot Config same" "FIS Directory same" "rest same")

# --- the patch preparation ---

# The flash span and erase size of the default unit; an image of exactly k erase blocks needs k,
# one byte more k + 1; a partition without its image keeps its FIS values; no boot loader in the
# patch means no checksum at all.
case_preparation_reads_the_layout() {
  patch_image zImage 0x20000
  patch_image rd.bin 0x20001
  drive init table
  expect_eq "$(result init)" 0 "init"
  expect_syslog "flashsize = 0x01000000, eraseblock = 0x00010000"
  expect_syslog "UPDTInitPatchInfo(N): file [RedBoot.msys] not included in the patch package "
  expect_syslog "PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x262144] datalen=[0x00040000] nblock[0] balance[0] fneedupdate[0]"
  expect_syslog "PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x2097152] datalen=[0x00020000] nblock[2] balance[30] fneedupdate[1]"
  expect_syslog "PATCHINFO: part[rd.gz] file[rd.bin] start = [0x00240000] size[0x5242880] datalen=[0x00020001] nblock[3] balance[77] fneedupdate[1]"
  expect_syslog "UPDTInitPatchInfo(N): file [vendor] not included in the patch package "
  expect_syslog "PATCHINFO: part[vendor] file[vendor] start = [0x00740000] size[0x1048576] datalen=[0x000C0000] nblock[0] balance[4] fneedupdate[0]"
  expect_eq "$(table_of vendor)" "vendor 0x740000 0x100000 0xc0000 4 0 0" "the vendor row"
  expect_eq "$(cat "$UNIT/.testbed/cksum.log" 2>/dev/null)" "" "the checksum calls"
  expect_eq "$(changing_ops)" "" "requests that change the flash"
}

# The erase size is the FIS Directory device's alone, whatever the other devices have.
case_preparation_takes_the_directory_erase_size() {
  patch_image zImage 0x30000
  drive --erase-size mtd5=0x20000 init
  expect_eq "$(result init)" 0 "init"
  expect_syslog "flashsize = 0x01000000, eraseblock = 0x00020000"
  expect_syslog "PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x2097152] datalen=[0x00030000] nblock[2] balance[14] fneedupdate[1]"
}

# A boot loader equal to the flash once padded with 0xFF is skipped: no request of the writer
# touches /dev/mtd0 afterwards.
case_boot_loader_equal_to_the_flash_is_skipped() {
  flash_layout <<<"$(default_with "RedBoot | 0 | 0x40000 | 0x30000")"
  patch_file RedBoot.msys "${FLASH_FILE[RedBoot]}"
  patch_image zImage 0x10000
  drive init patch
  expect_eq "$(result init) $(result patch)" "0 0" "init and patch"
  expect_syslog "Skipping RedBoot.msys due to the checksum matches"
  expect_syslog "PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x262144] datalen=[0x00030000] nblock[0] balance[1] fneedupdate[0]"
  expect_no_syslog "file [RedBoot.msys] not included"
  expect_syslog "UPDTDoPatch: skip updating [RedBoot]"
  expect_eq "$(cut -f1 "$UNIT/.testbed/cksum.log" | tr '\n' '|')" "/usr/bin/cksum /dev/mtd0|/usr/bin/cksum /tmp/imgbuff.tmp|" "the checksum calls"
  expect_eq "$(flash_ops mtd-steps | grep -c ' mtd0 ')" 0 "the writer's requests on mtd0"
  expect_missing /tmp/imgbuff.tmp
  expect_window mtd1 "${IMAGE[zImage]}"
}

# One byte different from the flash: the boot loader is written.
case_boot_loader_one_byte_different_is_written() {
  flash_layout <<<"$(default_with "RedBoot | 0 | 0x40000 | 0x30000")"
  local loader=$SCRATCH/RedBoot.msys
  cp "${FLASH_FILE[RedBoot]}" "$loader"
  printf '\125' | dd of="$loader" bs=1 seek=$((0x2fffe)) conv=notrunc status=none
  cmp -s "$loader" "${FLASH_FILE[RedBoot]}" && fail "the fixture's loader is the flash's"
  patch_file RedBoot.msys "$loader"
  drive init patch
  expect_eq "$(result init) $(result patch)" "0 0" "init and patch"
  expect_no_syslog "Skipping"
  expect_syslog "PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x262144] datalen=[0x00030000] nblock[3] balance[1] fneedupdate[1]"
  expect_window mtd0 "$loader"
  expect_missing /tmp/imgbuff.tmp
}

# A comparison that cannot be made counts as a change: a checksum tool that prints nothing (two
# empty answers are no match), one that fails for the padded copy, or a padded copy that cannot be
# written.
case_boot_loader_without_a_comparison_is_written() {
  local how
  for how in "--cksum-silent *" "--cksum-fail /tmp/imgbuff.tmp 1" "--setup mkdir-tmp"; do
    unit_reset
    flash_layout <<<"$(default_with "RedBoot | 0 | 0x40000 | 0x30000")"
    patch_file RedBoot.msys "${FLASH_FILE[RedBoot]}"
    case $how in
    --cksum-fail*) UNIT_OPTS+=(--cksum-fail /tmp/imgbuff.tmp 1) ;;
    --setup*) unit_setup 'mkdir /tmp/imgbuff.tmp' ;;
    *) UNIT_OPTS+=(--cksum-silent '*') ;;
    esac
    drive init table
    CASE="boot_loader_without_a_comparison_is_written ($how)"
    expect_eq "$(result init)" 0 "init"
    expect_eq "$(table_of RedBoot)" "RedBoot 0x0 0x40000 0x30000 1 0 1" "the boot-loader row"
    expect_no_syslog "Skipping"
    case $how in
    --cksum-silent*) expect_syslog "UPDTInitPatchInfo(N): no checksum of /dev/mtd0" ;;
    --cksum-fail*) expect_syslog "UPDTInitPatchInfo(N): no checksum of /tmp/imgbuff.tmp" ;;
    *) expect_syslog "fail to open /tmp/imgbuff.tmp" ;;
    esac
  done
}

# A link planted at the padded copy's name in /tmp just before the copy runs, as a user racing the
# comparison would, is never written through; the comparison still finds the loader unchanged.
case_boot_loader_copy_follows_no_planted_link() {
  flash_layout <<<"$(default_with "RedBoot | 0 | 0x40000 | 0x30000")"
  patch_file RedBoot.msys "${FLASH_FILE[RedBoot]}"
  unit_file /etc/victim "precious
"
  unit_file /.testbed/cp.wrap '#!/bin/sh
[ -e /tmp/imgbuff.tmp ] || ln -s /etc/victim /tmp/imgbuff.tmp
exec /.testbed/cp.real "$@"
'
  unit_setup "chmod 755 /.testbed/cp.wrap && cp /usr/bin/cp /.testbed/cp.real && mount --bind /.testbed/cp.wrap /usr/bin/cp"
  drive init table
  expect_eq "$(result init)" 0 "init"
  cmp -s "$UNIT/etc/victim" <(echo precious) || fail "the copy was written through the link into /etc/victim"
  expect_syslog "Skipping RedBoot.msys due to the checksum matches"
  expect_eq "$(table_of RedBoot)" "RedBoot 0x0 0x40000 0x30000 1 0 0" "the boot-loader row"
  expect_missing /tmp/imgbuff.tmp
}

# Each refusal of the preparation with its line: an erase size of 0, a directory without "FIS
# Directory", one without "vendor", and images that need more blocks than the flash span holds.
case_preparation_refusals() {
  DRIVE_OPTS=(--erasesize-zero mtd5)
  drive init
  expect_eq "$(result init)" -1 "init with an erase size of 0"
  expect_syslog "UPDTInitPatchInfo(N): gEraseBlockSize == 0"

  unit_reset
  DRIVE_OPTS=(--without "FIS Directory")
  drive init
  expect_eq "$(result init)" -1 "init without the directory's entry"
  expect_syslog "UPDTInitPatchInfo(N): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0"
  expect_syslog "UPDTInitPatchInfo(N): flashsize == 0"

  unit_reset
  flash_layout <<<"$(grep -v vendor <<<"$FLASH_DEFAULT_TABLE")"
  drive init
  expect_eq "$(result init)" -1 "init without vendor"
  expect_syslog "UPDTInitPatchInfo(N): get idx of partition 3 [vendor] fail"
  expect_no_syslog "PATCHINFO: part[vendor]"

  unit_reset
  flash_layout <<<"$SMALL_TABLE"
  patch_image zImage 0x100000
  patch_image rd.bin 0x110000
  drive --flash-size 0x200000 init
  expect_eq "$(result init)" -1 "init with 33 blocks of images on 32"
  expect_syslog "flashsize = 0x00200000, eraseblock = 0x00010000"
  expect_syslog "UPDTInitPatchInfo(N): the binary size exceeds flash size limit(total = 33)"
}

# An empty directory (a unit whose flash lists nothing): every table routine refuses it and
# touches nothing.
case_table_routines_refuse_an_empty_directory() {
  DRIVE_OPTS=(--without RedBoot --without zImage --without rd.gz --without vendor --without "RedBoot Config"
              --without "FIS Directory")
  drive init backup patch rollback
  expect_eq "$(result init) $(result backup) $(result patch) $(result rollback)" "-1 -1 -1 -1" "the results"
  local routine
  for routine in UPDTInitPatchInfo UPDTBackupOldPartition UPDTDoPatch UPDTRollBack; do
    expect_syslog "$routine(N): parameter error "
  done
  expect_eq "$(flash_ops mtd-steps | grep -vE '^(open|read|close) mtd5')" "" "requests beyond the directory's read"
  expect_missing "$PATCH/b@ckup"
}

# --- the re-balancing ---

# The worked example: rd.gz gives both blocks (the boot loader never gives); zImage grows in place,
# rd.gz moves two blocks on and shrinks by two, the rest stays. The written windows hold the image
# and then 0xFF, the directory entries their new values with every other byte as it was, and every
# other window is as it was.
case_rebalancing_worked_example() {
  flash_layout <<<"$EXAMPLE_TABLE"
  patch_image zImage 0x120000
  patch_image rd.bin 0x1d0000
  drive init patch table
  expect_eq "$(result init) $(result patch)" "0 0" "init and patch"
  expect_syslog "UPDTDoPatch(N): NEED RESIZE THE PARTITION"
  expect_eq "$(grep ' 0x' "$OUT")" "RedBoot 0x0 0x80000 0x30000 5 0 0
zImage 0x80000 0x120000 0x120000 0 2 1
rd.gz 0x1a0000 0x1e0000 0x1d0000 1 -2 1
vendor 0x380000 0x100000 0xc0000 4 0 0
RedBoot Config 0xfe0000 0x10000 0x1000 0 0 0
FIS Directory 0xff0000 0x10000 0x1000 0 0 0" "the table after the writes"
  expect_eq "$(flash_ops mtd-steps | grep '^partsize')" "partsize mtd1 offset=0x80000 size=0x120000 -> 0
partsize mtd2 offset=0x1a0000 size=0x1e0000 -> 0" "the resize requests"
  expect_window mtd1 "${IMAGE[zImage]}"
  expect_window mtd2 "${IMAGE[rd.bin]}"
  expect_eq "$(flash_fis)" "RedBoot 0x00000000 0x00080000 0x00030000
zImage 0x00080000 0x00120000 0x00120000
rd.gz 0x001a0000 0x001e0000 0x001d0000
vendor 0x00380000 0x00100000 0x000c0000
RedBoot Config 0x00fe0000 0x00010000 0x00001000
FIS Directory 0x00ff0000 0x00010000 0x00001000" "the directory"
  before_image
  local directory=$SCRATCH/directory.bin
  flash_window "$SCRATCH/before.img" "FIS Directory" >"$directory"
  set_fis_fields "$directory" 1 0x80000 0x120000 0x120000
  set_fis_fields "$directory" 2 0x1a0000 0x1e0000 0x1d0000
  cmp -s "$directory" "$UNIT/.testbed/mtd5.bin" || fail "the directory: $(cmp "$directory" "$UNIT/.testbed/mtd5.bin" 2>&1)"
  local compared
  compared=$(flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img")
  expect_eq "$(grep -E 'same$' <<<"$compared")" "RedBoot same
vendor same
RedBoot Config same
rest same" "the windows left alone"
}

# A shortfall that only the boot loader and the reserved partitions could cover: "negative balance"
# and no request at all.
case_rebalancing_negative_balance() {
  flash_layout <<<"$SMALL_TABLE"
  patch_image zImage 0xa0000
  patch_image rd.bin 0x80000
  drive --flash-size 0x200000 init patch
  expect_eq "$(result init) $(result patch)" "0 -1" "init and patch"
  expect_syslog "UPDTDoPatch(N): NEED RESIZE THE PARTITION"
  expect_syslog "ErrUPDTAdjustPartitionSize(N): negative balance"
  expect_syslog "UPDTDoPatch(N): fail to resize"
  expect_eq "$(changing_ops)" "" "requests that change the flash"
}

# A plan that would shrink zImage, whose image the patch lacks, for rd.gz: refused before any
# request, with the row named, and the table left as the preparation filled it.
case_rebalancing_refuses_a_partition_without_image() {
  flash_layout <<<"$SMALL_TABLE"
  patch_image rd.bin 0x90000
  drive --flash-size 0x200000 init table patch table
  expect_eq "$(result init) $(result patch)" "0 -1" "init and patch"
  expect_syslog "UPDTDoPatch(N): partition 1 [zImage] would move or change size, but [zImage] is not in the patch"
  expect_syslog "UPDTDoPatch(N): fail to resize"
  expect_eq "$(changing_ops)" "" "requests that change the flash"
  expect_eq "$(grep '^zImage ' "$OUT" | uniq)" "zImage 0x30000 0x80000 0x40000 4 0 0" "the zImage row before and after"
  expect_eq "$(grep '^rd.gz ' "$OUT" | uniq)" "rd.gz 0xb0000 0x80000 0x90000 -1 0 1" "the rd.gz row before and after"
}

# --- writing ---

# A partition of 1280 KiB with 64 KiB blocks, every block locked: resized once, unlocked, erased
# in two ranges of 512 KiB and four of 64 KiB (each its own open, MEMGETINFO and MEMERASE),
# written in 16 KiB chunks, verified in 8 KiB chunks, and only then named in the directory.
case_write_erases_in_ranges_then_blocks() {
  flash_layout <<<"$(default_with "zImage | 0x40000 | 0x140000 | 0x100000" "rd.gz | 0x180000 | 0x500000 | 0x480000" \
    "vendor | 0x680000 | 0x100000 | 0xc0000")"
  patch_image zImage 0x30000
  drive --flash-locked init patch
  expect_eq "$(result patch)" 0 "patch"
  local erase_block=() offset
  for offset in 0x0 0x80000; do
    erase_block+=("open mtd1 rdwr -> 0" "getinfo mtd1 -> 0 size=0x140000 erasesize=0x10000"
                  "erase mtd1 start=$offset length=0x80000 -> 0" "close mtd1")
  done
  for offset in 0x100000 0x110000 0x120000 0x130000; do
    erase_block+=("open mtd1 rdwr -> 0" "getinfo mtd1 -> 0 size=0x140000 erasesize=0x10000"
                  "erase mtd1 start=$offset length=0x10000 -> 0" "close mtd1")
  done
  expect_eq "$(patch_ops)" "$(printf '%s\n' \
    "partsize mtd1 offset=0x40000 size=0x140000 -> 0" "close mtd1" \
    "open mtd1 rdwr -> 0" "getinfo mtd1 -> 0 size=0x140000 erasesize=0x10000" \
    "unlock mtd1 start=0x0 length=0x140000 -> 0" "close mtd1" \
    "open mtd1 rdonly -> 0" "getinfo mtd1 -> 0 size=0x140000 erasesize=0x10000" "close mtd1" \
    "${erase_block[@]}" \
    "open mtd1 wronly -> 0" "write mtd1 x12" "close mtd1" \
    "open mtd1 rdonly -> 0" "read mtd1 x24" "close mtd1" \
    "open mtd5 rdwr -> 0" 'fisentry mtd5 name="zImage" base=0x40000 size=0x140000 datalen=0x30000 -> 0' "close mtd5")" \
    "the writer's requests"
  expect_syslog "UPDTDoPatch: Finish updating [zImage]"
  expect_window mtd1 "${IMAGE[zImage]}"
}

# A partition of 288 KiB leaves 288 KiB after the 512 KiB ranges, not a whole number of blocks:
# three attempts, no MEMERASE at all.
case_write_erase_rest_not_whole_blocks() {
  flash_layout <<<"$(default_with "zImage | 0x40000 | 0x48000 | 0x10000")"
  patch_image zImage 0x10000
  drive init patch
  expect_eq "$(result patch)" -1 "patch"
  expect_text_count 3 "UPDTDoPatch: VEXAMTDErasePartition() fail, Erase MTD rest of size fail !!"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."
  expect_eq "$(flash_ops | grep -c '^erase')" 0 "MEMERASE requests"
  expect_eq "$(flash_ops | grep -c '^unlock mtd1')" 3 "unlocks"
}

# An erase size above 512 KiB, and one of 0 (which the testbed's flash never reports; the driver
# plays it), end the row at the first attempt.
case_write_unusable_erase_size_gives_up_at_once() {
  local how
  for how in 1MiB zero; do
    unit_reset
    patch_image zImage 0x10000
    if [[ $how == zero ]]; then
      DRIVE_OPTS=(--erasesize-zero mtd1)
      drive init patch
    else
      drive --erase-size mtd1=0x100000 init patch
    fi
    CASE="write_unusable_erase_size_gives_up_at_once ($how)"
    expect_eq "$(result patch)" -1 "patch"
    expect_text_count 1 "mtd_writer.cpp:N(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]..."
    expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"
    expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."
    expect_eq "$(flash_ops | grep -c '^erase')" 0 "MEMERASE requests"
  done
}

# A range whose erase fails is only logged and the erase goes on; the verification finds the old
# bits left there, and the next attempt passes.
case_write_failed_range_erase_is_only_logged() {
  flash_layout <<<"$FLASH_DEFAULT_TABLE"
  patch_image zImage 0x10000
  drive --flash-fault fail:erase:1:mtd1 init patch
  expect_eq "$(result patch)" 0 "patch"
  expect_syslog "UPDTDoPatch: VEXAMTDErasePartitionRange() 0 - 524288 fail"
  expect_eq "$(flash_ops mtd-steps | grep -c '^erase mtd1 .* -> 0$')" 7 "the other ranges erased (3 in the first attempt, 4 in the second)"
  expect_text_count 1 "mtd_writer.cpp:N(UPDTVerifyFile) compare file [$PATCH/zImage] vs [/dev/mtd1] error at offset 0x0"
  expect_window mtd1 "${IMAGE[zImage]}"
}

# The FIS Directory row comes last: its image replaces the directory, so the entries written for
# the rows before it are those of the image, and only its own entry is then rewritten in it.
case_write_directory_row_comes_last() {
  before_image
  local directory=$SCRATCH/directory.bin
  flash_window "$SCRATCH/before.img" "FIS Directory" | head -c $((0x800)) >"$directory"
  patch_image zImage 0x10000
  patch_file "FIS Directory" "$directory"
  drive init patch
  expect_eq "$(result patch)" 0 "patch"
  expect_eq "$(flash_ops mtd-steps | grep '^fisentry')" "$(printf '%s\n' \
    'fisentry mtd5 name="zImage" base=0x40000 size=0x200000 datalen=0x10000 -> 0' \
    'fisentry mtd5 name="FIS Directory" base=0xff0000 size=0x10000 datalen=0x800 -> 0')" "the directory requests"
  expect_eq "$(flash_fis | grep -E '^(zImage|FIS Directory) ')" "zImage 0x00040000 0x00200000 0x001c0000
FIS Directory 0x00ff0000 0x00010000 0x00000800" "the entries afterwards"
  expect_window mtd1 "${IMAGE[zImage]}"
}

# A bit that stays 0 where the image has a 1: the verification fails in all three attempts, then
# the roll-back puts the flash back as it was.
case_write_stuck_bit_fails_verification() {
  local zeros=$SCRATCH/zeros.bin
  head -c $((0x10000)) /dev/zero >"$zeros"
  flash_layout <<<"$(default_with "zImage | 0x40000 | 0x200000 | 0x10000 | $zeros")"
  patch_image zImage 0x10000
  # The first byte of the image that has a bit set, and its lowest such bit.
  local at=0 byte
  while byte=$(od -A n -t u1 -j "$at" -N 1 "${IMAGE[zImage]}") && ((byte == 0)); do at=$((at + 1)); done
  local bit=0
  while (((byte >> bit & 1) == 0)); do bit=$((bit + 1)); done
  drive --flash-fault "stuck:$((0x40000 + at)):$bit" init backup patch rollback
  expect_eq "$(result patch) $(result rollback)" "-1 0" "patch and roll-back"
  expect_text_count 3 "mtd_writer.cpp:N(UPDTVerifyFile) compare file [$PATCH/zImage] vs [/dev/mtd1] error at offset 0x$((at / 8192 * 8192))"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."
  expect_eq "$(flash_ops | grep -c '^fisentry.*datalen=0x10000 ')" 1 "directory entries written (the roll-back's)"
  before_image
  expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "${ALL_SAME[@]}"
}

# A write that goes wrong once: the second attempt passes, and its progress starts where the first
# attempt's erase had brought it, not at 60 again.
case_write_bad_write_passes_on_second_attempt() {
  patch_image zImage 0x200000
  drive --flash-fault badwrite:1:mtd1 init patch
  expect_eq "$(result patch)" 0 "patch"
  expect_text_count 1 "mtd_writer.cpp:N(UPDTVerifyFile) compare file [$PATCH/zImage] vs [/dev/mtd1] error at offset 0x0"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [1/3]..."
  expect_syslog "UPDTDoPatch: Finish updating [zImage]"
  expect_eq "$(flash_ops | grep -c ' badwrite$')" 1 "spoilt writes"
  expect_window mtd1 "${IMAGE[zImage]}"
  # Erasing the 2 MiB weighs 5 × 2 MiB of a total of 7.7 × 2 MiB: the second attempt starts at
  # 60 + 40 × 5 / 7.7, after the first had written its image (91).
  expect_eq "$(progress_values | head -n 1)" 60 "the first progress value"
  expect_eq "$(progress_values | awk 'NR > 1 && $1 < last { print last " " $1 } { last = $1 }')" "91 85" \
    "the one step back: where the second attempt starts"
}

# Unlocking that fails every time: three attempts, never an erase.
case_write_unlock_failing_every_time() {
  patch_image zImage 0x10000
  drive --flash-fault fail:unlock:1+:mtd1 init patch
  expect_eq "$(result patch)" -1 "patch"
  expect_text_count 3 "UPDTDoPatch: unlock [/dev/mtd1] fail"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."
  expect_eq "$(flash_ops | grep -c '^erase')" 0 "MEMERASE requests"
}

# The device information failing inside an attempt ends the row at once, with the attempt's number.
case_write_device_information_failing_stops_at_once() {
  patch_image zImage 0x10000
  drive --flash-fault fail:getinfo:2:mtd1 init patch
  expect_eq "$(result patch)" -1 "patch"
  expect_syslog "Failed to get information of the device [/dev/mtd1]!!"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."
  expect_eq "$(flash_ops | grep -c '^unlock mtd1')" 1 "unlocks"
}

# The driver's own requests failing: the resize gives its line before any attempt, the directory
# entry its line after the first, and neither is tried again.
case_write_driver_requests_failing_end_at_once() {
  patch_image zImage 0x10000
  drive --flash-fault fail:partsize:1:mtd1 init patch
  expect_eq "$(result patch)" -1 "patch with a failing resize"
  expect_syslog "UPDTDoPatch: VEXAMTDModifyPartitionSize() fail"
  expect_eq "$(flash_ops | grep -c '^unlock')" 0 "unlocks after a failing resize"

  unit_reset
  patch_image zImage 0x10000
  drive --flash-fault fail:fisentry:1 init patch
  expect_eq "$(result patch)" -1 "patch with a failing directory entry"
  expect_syslog "UPDTDoPatch: VEXAMTDModifyFISEntry() fail"
  expect_text_count 1 "mtd_writer.cpp:N(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]..."
  expect_eq "$(flash_ops | grep -c '^fisentry')" 1 "directory requests"
}

# A partition name of 16 characters goes to the directory request with its first 15.
case_write_names_the_entry_with_fifteen_characters() {
  flash_layout <<<"$FLASH_DEFAULT_TABLE
ABCDEFGHIJKLMNOP | 0x840000 | 0x100000 | 0x1000"
  patch_image zImage 0x10000
  drive rename:1:ABCDEFGHIJKLMNOP init patch
  expect_eq "$(flash_ops mtd-steps | grep '^fisentry')" \
    'fisentry mtd5 name="ABCDEFGHIJKLMNO" base=0x840000 size=0x100000 datalen=0x10000 -> -1 EINVAL' "the directory request"
}

# Images whose lengths are all 0 make a progress total of 0: no division by zero, and the copy
# refuses them in every attempt.
case_write_empty_images_make_no_division_by_zero() {
  local empty=$SCRATCH/empty
  : >"$empty"
  patch_file zImage "$empty"
  drive init patch
  expect_eq "$(result patch)" -1 "patch"
  expect_syslog "PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x2097152] datalen=[0x00000000] nblock[0] balance[32] fneedupdate[1]"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."
  expect_eq "$(progress_values | head -n 1)" 60 "the first progress value"
}

# With descriptor 0 closed (once the system log has its socket) the image is opened as
# descriptor 0, which is no error.
case_write_with_standard_input_closed() {
  patch_image zImage 0x10000
  drive init close-stdin patch
  expect_eq "$(result patch)" 0 "patch"
  expect_window mtd1 "${IMAGE[zImage]}"
}

# An image that changed length after it was measured is not the image the plan was made for:
# every attempt fails, and its directory entry is never written.
case_write_image_changed_after_measuring() {
  local change
  for change in "truncate -s 100 zImage" "printf x >>zImage"; do
    unit_reset
    patch_image zImage 0x10000
    drive init "sh:$change" patch
    CASE="write_image_changed_after_measuring ($change)"
    expect_eq "$(result patch)" -1 "patch"
    local length=100
    [[ $change == printf* ]] && length=65537
    expect_eq "$(syslog_texts | grep -c "^mtd_writer.cpp:N(UPDTCopyFile) read file \[$PATCH/zImage\] only $length bytes, 65536 bytes needed")" 3 \
      "the length lines"
    expect_eq "$(flash_ops | grep -c '^fisentry')" 0 "directory requests"
  done
}

# --- the dumps ---

# Every FIS entry dumped to "b@ckup/mtd_NAME", each exactly its window, after an old "b@ckup" was
# emptied; P 30 to P 55.
case_backup_dumps_every_entry() {
  unit_file "$PATCH/b@ckup/stale" "old"
  drive backup
  expect_eq "$(result backup)" 0 "backup"
  expect_syslog "szCmd=[/bin/rm -rf $PATCH/b@ckup; /bin/mkdir -p $PATCH/b@ckup]"
  expect_syslog "UPDTBackupOldPartition(N): command=[/bin/dd if=\"/dev/mtd4\" of=\"$PATCH/b@ckup/mtd_RedBoot Config\" bs=16384]"
  expect_eq "$(ls "$UNIT$PATCH/b@ckup" | tr '\n' '|')" "mtd_FIS Directory|mtd_RedBoot|mtd_RedBoot Config|mtd_rd.gz|mtd_vendor|mtd_zImage|" \
    "the dumps"
  local device=0 name
  for name in RedBoot zImage rd.gz vendor "RedBoot Config" "FIS Directory"; do
    cmp -s "$UNIT$PATCH/b@ckup/mtd_$name" "$UNIT/.testbed/mtd$device.bin" || fail "the dump of $name is not its window"
    device=$((device + 1))
  done
  expect_eq "$(progress_records | tr '\n' ' ')" "P:30: P:35: P:40: P:45: P:50: P:55: " "the progress"
  expect_eq "$(changing_ops)" "" "requests that change the flash"
}

# A FIS entry that the device map lacks ends the dumps there, with the flash untouched.
case_backup_entry_without_device() {
  flash_layout <<<"$(sed '/^vendor/a spare | 0x840000 | 0x10000 | 0x1000' <<<"$FLASH_DEFAULT_TABLE")"
  drive backup
  expect_eq "$(result backup)" -1 "backup"
  expect_syslog "UPDTBackupOldPartition(N): fail to get device path"
  expect_eq "$(ls "$UNIT$PATCH/b@ckup" | tr '\n' '|')" "mtd_RedBoot|mtd_rd.gz|mtd_vendor|mtd_zImage|" "the dumps made"
  expect_eq "$(progress_records | tr '\n' ' ')" "P:30: P:35: P:40: P:45: " "the progress"
  expect_eq "$(changing_ops)" "" "requests that change the flash"
}

# A volume too small for the dumps fails the backup at the dump that does not fit.
case_backup_full_volume() {
  drive --volume /volume1:4096 backup
  expect_eq "$(result backup)" -1 "backup"
  expect_syslog "UPDTExecute(N): failed to execute cmd=[/bin/dd if=\"/dev/mtd2\" of=\"$PATCH/b@ckup/mtd_rd.gz\" bs=16384], ret = 1"
  expect_eq "$(progress_records | tr '\n' ' ')" "P:30: P:35: " "the progress"
}

# A command that does not fit the unit's 256-byte command buffer is refused, never run cut.
case_backup_command_too_long_is_refused() {
  PATCH=/volume1/$(printf 'd%.0s' {1..120})
  unit_file "$PATCH/keep" "mine"
  drive backup
  expect_eq "$(result backup)" -1 "backup"
  expect_eq "$(syslog_texts | grep -c '^UPDTCommandFits(N): command longer than 255 bytes refused: \[/bin/rm -rf ')" 1 "the refusal"
  expect_file_eq "$PATCH/keep" "mine"
  expect_missing "$PATCH/b@ckup"
  PATCH=/volume1/upd@te
}

# --- the roll-back ---

# A failure at rd.gz after zImage was written bigger, in the re-balanced layout: every marked row
# (also vendor, which the write never reached) gets its old size, is unlocked, erased whole,
# written back from its dump with dd (bs=131072) and given its old entry; the flash is then the
# flash before the run, byte for byte.
case_rollback_restores_the_flash() {
  flash_layout <<<"$EXAMPLE_TABLE"
  patch_image zImage 0x120000
  patch_image rd.bin 0x1d0000
  patch_image vendor 0x80000
  drive --flash-fault fail:write:1:mtd2 --flash-fault fail:write:2:mtd2 --flash-fault fail:write:3:mtd2 \
    init backup patch rollback
  expect_eq "$(result init) $(result backup) $(result patch) $(result rollback)" "0 0 -1 0" "the results"
  expect_syslog "mtd_writer.cpp:N(UPDTDoPatch) Try to Update [/dev/mtd2] 3 counts failed ..."
  expect_syslog "UPDTRollBack: skip recoverying [RedBoot]"
  expect_syslog "mtd_writer.cpp:N(UPDTRollBack) VEXAMTDErasePartition(/dev/mtd3)..."
  expect_syslog "UPDTRollBack(N): command=[/bin/dd if=\"$PATCH/b@ckup/mtd_vendor\" of=\"/dev/mtd3\" bs=131072]"
  expect_eq "$(request_order | tail -n 15)" "$(printf '%s\n' \
    "partsize mtd1" "unlock mtd1" "erase mtd1" "write mtd1" 'fisentry mtd5 name="zImage"' \
    "partsize mtd2" "unlock mtd2" "erase mtd2" "write mtd2" 'fisentry mtd5 name="rd.gz"' \
    "partsize mtd3" "unlock mtd3" "erase mtd3" "write mtd3" 'fisentry mtd5 name="vendor"')" "the roll-back's requests"
  expect_eq "$(flash_ops mtd-steps | grep -E '^(partsize|erase mtd. start=0x0 length=0x(100000|200000) )' | tail -n 6)" \
    "$(printf '%s\n' "partsize mtd1 offset=0x80000 size=0x100000 -> 0" "erase mtd1 start=0x0 length=0x100000 -> 0" \
      "partsize mtd2 offset=0x180000 size=0x200000 -> 0" "erase mtd2 start=0x0 length=0x200000 -> 0" \
      "partsize mtd3 offset=0x380000 size=0x100000 -> 0" "erase mtd3 start=0x0 length=0x100000 -> 0")" \
    "old sizes and whole erases"
  expect_eq "$(flash_ops dd | awk '$1 == "write" { print $2, $4 }' | sort -u | tr '\n' '|')" \
    "mtd1 length=0x20000|mtd2 length=0x20000|mtd3 length=0x20000|" "the dumps written back"
  before_image
  expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "${ALL_SAME[@]}"
}

# A patch directory with a blank and a quote in its name: dumps, writes and roll-back all work
# on it, and no other directory is touched.
case_patch_directory_with_blank_and_quote() {
  PATCH="/volume1/upd@te it's"
  patch_image zImage 0x10000
  drive init backup patch rollback
  expect_eq "$(result init) $(result backup) $(result patch) $(result rollback)" "0 0 0 0" "the results"
  expect_syslog "szCmd=[/bin/rm -rf '/volume1/upd@te it'\\''s/b@ckup'; /bin/mkdir -p '/volume1/upd@te it'\\''s/b@ckup']"
  expect_eq "$(ls "$UNIT$PATCH/b@ckup" | wc -l)" 6 "the dumps"
  expect_eq "$(ls "$UNIT/volume1")" "upd@te it's" "the volume's directories"
  expect_eq "$(flash_ops mtd-steps | grep -c '^fisentry mtd5 name="zImage"')" 2 "the entry written and restored"
  before_image
  expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "${ALL_SAME[@]}"
  PATCH=/volume1/upd@te
}

# A patch directory whose name holds a double quote, "$(...)", a backquote and a backslash: the
# dumps and the roll-back name it between double quotes with those four escaped, so dd gets it
# whole and nothing else runs.
case_patch_directory_with_double_quote_dollar_and_backquote() {
  PATCH='/volume1/u "q" $(touch ran) `touch ran2` \'
  local escaped='/volume1/u \"q\" \$(touch ran) \`touch ran2\` \\'
  patch_image zImage 0x10000
  drive init backup patch rollback
  expect_eq "$(result init) $(result backup) $(result patch) $(result rollback)" "0 0 0 0" "the results"
  expect_syslog "UPDTBackupOldPartition(N): command=[/bin/dd if=\"/dev/mtd4\" of=\"$escaped/b@ckup/mtd_RedBoot Config\" bs=16384]"
  expect_syslog "UPDTRollBack(N): command=[/bin/dd if=\"$escaped/b@ckup/mtd_zImage\" of=\"/dev/mtd1\" bs=131072]"
  expect_eq "$(ls "$UNIT$PATCH/b@ckup" | wc -l)" 6 "the dumps"
  expect_eq "$(find "$UNIT" \( -name ran -o -name ran2 \) -not -path "*/.testbed/*" | wc -l)" 0 "files made by a name"
  before_image
  expect_flash_compare "$SCRATCH/before.img" "$UNIT/.testbed/flash.img" "${ALL_SAME[@]}"
  PATCH=/volume1/upd@te
}

# The update run's roll-back path and end step: "b@ckup" is removed after a roll-back that
# finished, and kept, with a line that says so, after one that stopped half way.
case_rollback_path_keeps_dumps_when_rollback_fails() {
  local how
  for how in finished stopped; do
    unit_reset
    patch_image zImage 0x10000
    patch_image rd.bin 0x10000
    local steps=(init backup patch)
    if [[ $how == stopped ]]; then steps+=("sh:rm b@ckup/mtd_rd.gz"); fi
    drive --flash-fault fail:write:1:mtd2 --flash-fault fail:write:2:mtd2 --flash-fault fail:write:3:mtd2 \
      "${steps[@]}" rollbackpath
    CASE="rollback_path_keeps_dumps_when_rollback_fails ($how)"
    expect_eq "$(result patch)" -1 "patch"
    if [[ $how == finished ]]; then
      expect_no_syslog "UPDTRollBack() fail"
      expect_missing "$PATCH/b@ckup"
      expect_no_syslog "keep"
    else
      expect_syslog "UPDTRollBack() fail"
      expect_syslog "keep $PATCH/b@ckup: the old partitions in it were not all restored"
      [[ -f "$UNIT$PATCH/b@ckup/mtd_zImage" ]] || fail "the dumps are gone"
    fi
  done
}

run_cases "$@"
