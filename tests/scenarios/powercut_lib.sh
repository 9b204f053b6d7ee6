# Power cuts in the flash phase, sourced after lib.sh and flash_lib.sh: one unit per layout with old
# boot images, a patch that changes zImage, rd.bin and vendor, a first run of the real updater cut
# at one moment, the state it leaves, and a second run of the same patch in a unit started again
# from what the first left (as after the power came back: the flash's windows taken afresh from its
# directory, the boot partition's files, the volume; /tmp and the mounts gone).
#
#   pc_fixture LAYOUT           the layout's files, units and runs (PC_* below)
#   pc_reference                the uncut first run (PC_REF: its kept unit) and the target: an
#                               uncut second run on the untouched unit (PC_TARGET)
#   pc_points [KINDS]           the cut points of the reference run, one "SPEC<TAB>LABEL" a line;
#                               KINDS: "progress", "mtd" or "progress mtd" (the default)
#   pc_row SPEC LABEL DIR       one row for a cut at SPEC (work files under DIR)
#   pc_rows JOBS [KINDS]        every row of the layout, JOBS rows at a time
#   pc_table JOBS [KINDS]       the heading, the uncut run and every row
#   pc_check_rows SECOND        the guarantees, checked on rows read from standard input
#
# Layouts: bootdev (the boot device), emmc (the eMMC boot partition, then the MTD flash), mtd, and
# mtd-rebalance (zImage outgrows its partition: rd.gz gives it an erase block and moves).

PC_LAYOUTS=(bootdev emmc mtd mtd-rebalance)
PC_DIR_AT=0xf0000
PC_FLASH_SIZE=0x100000

# The partitions the update writes, and what the layout expects of each: NAME OLD-BASE OLD-SIZE
# NEW-BASE NEW-SIZE (the lengths are the image files').
declare -A PC_PLAN=()
# Partitions that no row writes: NAME, for the "rest" column.
PC_REST=("RedBoot" "RedBoot Config")

# pc_fixture LAYOUT: the old images (PC_OLD/zImage, rd.gz, vendor), the patch (PC_NEW/zImage,
# rd.bin, vendor, checksum.vexa), the unit's testbed options (PC_UNIT), the updater's options of
# the first and the second run (PC_FIRST, PC_SECOND), whether the unit has a boot partition
# (PC_BOOT: vexaboot2, sda4 or empty) and a flash (PC_FLASH 1 or 0).
pc_fixture() {
  PC_LAYOUT=$1
  PC_OLD=$SCRATCH/fixture.$1/old
  PC_NEW=$SCRATCH/fixture.$1/new
  rm -rf "$SCRATCH/fixture.$1"
  mkdir -p "$PC_OLD" "$PC_NEW"
  local zimage_new=0x3800
  [[ $1 == mtd-rebalance ]] && zimage_new=0x14000
  flash_pattern "$PC_OLD/zImage" $((0x3000)) "old zImage"
  flash_pattern "$PC_OLD/rd.gz" $((0x3400)) "old rd.gz"
  flash_pattern "$PC_OLD/vendor" $((0x1000)) "old vendor"
  flash_pattern "$PC_NEW/zImage" $((zimage_new)) "new zImage"
  flash_pattern "$PC_NEW/rd.bin" $((0x3c00)) "new rd.bin"
  flash_pattern "$PC_NEW/vendor" $((0x1800)) "new vendor"
  # The partition's list names its own images; the patch's names the new ones, and the old rd.gz,
  # which stays in the partition beside the new rd.bin.
  checksum_lines "$PC_OLD" zImage rd.gz vendor >"$PC_OLD/checksum.vexa"
  {
    checksum_lines "$PC_NEW" zImage rd.bin vendor
    checksum_lines "$PC_OLD" rd.gz
  } >"$SCRATCH/fixture.$1/lines"
  { cat "$SCRATCH/fixture.$1/lines"; checksum_trailer <"$SCRATCH/fixture.$1/lines"; } >"$PC_NEW/checksum.vexa"
  # The list that the install makes of the patch's: each row's lines, in row order.
  local part
  for part in zImage rd.gz vendor; do grep -i "$part" "$PC_NEW/checksum.vexa"; done >"$SCRATCH/fixture.$1/rebuilt"

  PC_UNIT=()
  PC_BOOT=
  PC_FLASH=0
  PC_FIRST=(-r /volume1)
  PC_SECOND=(-r /volume1)
  case $1 in
  bootdev)
    PC_UNIT=(--kind bootdev --boot-dir "$PC_OLD")
    PC_BOOT=vexaboot2 ;;
  emmc)
    # A small update checks the new images against the partition's old list, and the plain
    # update ends in the staging that is not built yet: the second run is a group update.
    PC_UNIT=(--kind emmc --boot-dir "$PC_OLD")
    PC_BOOT=sda4
    PC_FIRST=()
    PC_SECOND=(-g) ;;
  mtd | mtd-rebalance) ;;
  *) echo "no layout [$1]" >&2; return 2 ;;
  esac
  PC_PLAN=()
  if [[ $1 != bootdev ]]; then
    PC_FLASH=1
    local rd_size=0x10000 vendor_base=0x30000
    if [[ $1 == mtd-rebalance ]]; then
      rd_size=0x30000 vendor_base=0x50000
      PC_PLAN[zImage]="0x10000 0x10000 0x10000 0x20000"
      PC_PLAN[rd.gz]="0x20000 0x30000 0x30000 0x20000"
    else
      PC_PLAN[zImage]="0x10000 0x10000 0x10000 0x10000"
      PC_PLAN[rd.gz]="0x20000 0x10000 0x20000 0x10000"
    fi
    PC_PLAN[vendor]="$vendor_base 0x10000 $vendor_base 0x10000"
    local saved=("${UNIT_OPTS[@]}")
    UNIT_OPTS=()
    flash_layout <<EOF
RedBoot        | 0x0           | 0x10000    | 0x8000 | pattern
zImage         | 0x10000       | 0x10000    | 0x3000 | $PC_OLD/zImage
rd.gz          | 0x20000       | $rd_size   | 0x3400 | $PC_OLD/rd.gz
vendor         | $vendor_base  | 0x10000    | 0x1000 | $PC_OLD/vendor
RedBoot Config | 0xe0000       | 0x10000    | 0x1000 | pattern
FIS Directory  | $PC_DIR_AT    | 0x10000    | 0x1000
EOF
    UNIT_OPTS=("${saved[@]}")
    PC_UNIT+=(--flash-size $PC_FLASH_SIZE "${FLASH_FIS[@]}")
    flash_build "$SCRATCH/fixture.$1/flash.img" $PC_FLASH_SIZE $PC_DIR_AT >/dev/null
    "$FLASH_TOOL" fis "$SCRATCH/fixture.$1/flash.img" $PC_DIR_AT >"$SCRATCH/fixture.$1/fis.txt"
    local name
    for name in RedBoot zImage rd.gz vendor "RedBoot Config" "FIS Directory"; do
      flash_window "$SCRATCH/fixture.$1/flash.img" "$name" $PC_DIR_AT >"$SCRATCH/fixture.$1/window.$name"
    done
  fi
}

# pc_unit_options: the testbed options of a first run: the unit, the installed system, the patch.
pc_first_unit() {
  unit_with_patch 8000 8100 vexa_model_a
  local file
  for file in zImage rd.bin vendor checksum.vexa; do UNIT_OPTS+=(--put "$PC_NEW/$file" "$PATCH/$file"); done
  UNIT_OPTS+=("${PC_UNIT[@]}")
}

# pc_again_unit KEPT: the unit as the power comes back after a first run that left KEPT: the same
# system, the volume's files, the boot partition's files and the flash image.
pc_again_unit() {
  local kept=$1 entry
  unit_reset
  unit_system 8000 vexa_model_a
  for entry in "$kept"/volume1/*; do
    [[ -e $entry ]] && UNIT_OPTS+=(--put "$entry" "/volume1/${entry##*/}")
  done
  case $PC_LAYOUT in
  bootdev) UNIT_OPTS+=(--kind bootdev) ;;
  emmc) UNIT_OPTS+=(--kind emmc) ;;
  esac
  if [[ -n $PC_BOOT ]]; then
    rm -rf "$kept/.testbed/partitions/$PC_BOOT/lost+found"
    UNIT_OPTS+=(--boot-dir "$kept/.testbed/partitions/$PC_BOOT")
  fi
  ((PC_FLASH)) && UNIT_OPTS+=(--flash-image "$kept/.testbed/flash.img" --fis-dir-at $PC_DIR_AT)
}

# pc_run KEPT [testbed options] -- UPDATER OPTIONS...: one run of the unit described, kept in KEPT;
# its status in PC_RC. (Not run_unit: rows run side by side, each with its own directories.)
pc_run() {
  local kept=$1; shift
  local opts=()
  while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  rm -rf "$kept"
  "$TOP/testbed/run" --keep "$kept" "${UNIT_OPTS[@]}" "${opts[@]}" -- "$PATCH/updater" "$@" \
    >"$kept.out" 2>"$kept.err"
  PC_RC=$?
  if ((PC_RC == 77)) && [[ ! -d $kept ]]; then
    cat "$kept.err" >&2
    exit 77
  fi
}

pc_reference() {
  PC_REF=$SCRATCH/fixture.$PC_LAYOUT/reference
  pc_first_unit
  pc_run "$PC_REF" -- "${PC_FIRST[@]}"
  PC_REF_RC=$PC_RC
  PC_TARGET=$SCRATCH/fixture.$PC_LAYOUT/target
  pc_first_unit
  pc_run "$PC_TARGET" -- "${PC_SECOND[@]}"
  PC_TARGET_RC=$PC_RC
}

# pc_points [KINDS]: "SPEC<TAB>LABEL" per cut point of the reference run: each progress record
# (by its number among the records of its text), then each erase, write and FIS-entry request.
pc_points() {
  local kinds=${1:-progress mtd}
  if [[ $kinds == *progress* ]]; then
    sed -e 's/ *$//' "$PC_REF/.testbed/progress.log" |
      awk '{ n[$0]++; printf "progress:%s@%d\t%s #%d\n", $0, n[$0], $0, n[$0] }'
  fi
  if [[ $kinds == *mtd* && -f $PC_REF/.testbed/mtd.log ]]; then
    awk '$2 == "erase" || $2 == "write" || $2 == "fisentry" {
           n[$2]++; printf "mtd:%s:%d:any:before\t%s #%d %s (%s)\n", $2, n[$2], $2, n[$2], $3, $1 }' \
      "$PC_REF/.testbed/mtd.log"
  fi
}

# pc_file_state FILE OLD NEW: O when FILE holds OLD's bytes, N NEW's, - when there is no FILE, X else.
pc_file_state() {
  if [[ ! -e $1 ]]; then printf -- '-'
  elif [[ -n $2 && -e $2 ]] && cmp -s "$1" "$2"; then printf O
  elif [[ -n $3 && -e $3 ]] && cmp -s "$1" "$3"; then printf N
  else printf X
  fi
}

# pc_entry FIS NAME: "BASE SIZE DATALEN" of the entry NAME of a decoded directory, in decimal.
pc_entry() {
  local line name base size length
  while IFS= read -r line; do
    name=${line% * * *}
    read -r base size length <<<"${line#"$name" }"
    if [[ $name == "$2" ]]; then
      echo "$((base)) $((size)) $((length))"
      return
    fi
  done <"$1"
}

# pc_flash_state IMAGE FIS NAME NEWFILE OLDFILE: two letters: the bytes (N: the new image at its
# new place, O: the old image at its old place, X: neither) and the directory entry (N, O, X).
pc_flash_state() {
  local image=$1 fis=$2 name=$3 new=$4 old=$5 ob os nb ns
  read -r ob os nb ns <<<"${PC_PLAN[$name]}"
  local nl ol
  nl=$(stat -c %s "$new"); ol=$(stat -c %s "$old")
  if cmp -s -n "$nl" -i "$((nb)):0" "$image" "$new"; then printf N
  elif cmp -s -n "$ol" -i "$((ob)):0" "$image" "$old"; then printf O
  else printf X
  fi
  local entry
  entry=$(pc_entry "$fis" "$name")
  if [[ $entry == "$((nb)) $((ns)) $nl" ]]; then printf N
  elif [[ $entry == "$((ob)) $((os)) $ol" ]]; then printf O
  else printf X
  fi
}

# pc_backup_state DIR NAME=EXPECTED...: ok when DIR holds every NAME with exactly EXPECTED's bytes;
# - when it holds none of them; part when some are missing or short but every byte there is right;
# BAD when a byte is wrong.
pc_backup_state() {
  local dir=$1 pair name expected present=0 exact=0 total=0; shift
  for pair in "$@"; do
    name=${pair%%=*}; expected=${pair#*=}
    total=$((total + 1))
    [[ -f $dir/$name ]] || continue
    present=$((present + 1))
    if cmp -s "$dir/$name" "$expected"; then
      exact=$((exact + 1))
    elif ! cmp -s -n "$(stat -c %s "$dir/$name")" "$dir/$name" "$expected" ||
         (($(stat -c %s "$dir/$name") > $(stat -c %s "$expected"))); then
      printf BAD; return
    fi
  done
  if ((exact == total)); then printf ok
  elif ((present == 0)); then printf -- '-'
  else printf part
  fi
}

# pc_state KEPT: the columns of the state a run left: the boot partition's files (zImage rd.gz
# rd.bin vendor checksum.vexa), the flash's partitions and the rest, then the two backups.
pc_state() {
  local kept=$1 f cols=()
  if [[ -n $PC_BOOT ]]; then
    local part=$kept/.testbed/partitions/$PC_BOOT s=
    s+=$(pc_file_state "$part/zImage" "$PC_OLD/zImage" "$PC_NEW/zImage")
    s+=$(pc_file_state "$part/rd.gz" "$PC_OLD/rd.gz" "$PC_NEW/rd.bin")
    s+=$(pc_file_state "$part/rd.bin" "" "$PC_NEW/rd.bin")
    s+=$(pc_file_state "$part/vendor" "$PC_OLD/vendor" "$PC_NEW/vendor")
    s+=$(pc_file_state "$part/checksum.vexa" "$PC_OLD/checksum.vexa" "$SCRATCH/fixture.$PC_LAYOUT/rebuilt")
    cols+=("$s")
  fi
  if ((PC_FLASH)); then
    local image=$kept/.testbed/flash.img fis=$kept/.testbed/fis.txt
    if [[ ! -f $image ]]; then
      cols+=("?? ?? ?? ?")
    else
      cols+=("$(pc_flash_state "$image" "$fis" zImage "$PC_NEW/zImage" "$PC_OLD/zImage")")
      cols+=("$(pc_flash_state "$image" "$fis" rd.gz "$PC_NEW/rd.bin" "$PC_OLD/rd.gz")")
      cols+=("$(pc_flash_state "$image" "$fis" vendor "$PC_NEW/vendor" "$PC_OLD/vendor")")
      local rest== name
      for name in "${PC_REST[@]}"; do
        cmp -s <(flash_window "$image" "$name" $PC_DIR_AT) "$SCRATCH/fixture.$PC_LAYOUT/window.$name" || rest=X
        [[ "$(pc_entry "$fis" "$name")" == "$(pc_entry "$SCRATCH/fixture.$PC_LAYOUT/fis.txt" "$name")" ]] || rest=X
      done
      [[ "$(pc_entry "$fis" "FIS Directory")" == "$(pc_entry "$SCRATCH/fixture.$PC_LAYOUT/fis.txt" "FIS Directory")" ]] || rest=X
      cols+=("$rest")
    fi
  fi
  if [[ -n $PC_BOOT ]]; then
    cols+=("$(pc_backup_state "$kept/volume1/vexab@ckup" "zImage=$PC_OLD/zImage" "rd.gz=$PC_OLD/rd.gz" "vendor=$PC_OLD/vendor")")
  fi
  if ((PC_FLASH)); then
    local pairs=()
    for name in RedBoot zImage rd.gz vendor "RedBoot Config" "FIS Directory"; do
      pairs+=("mtd_$name=$SCRATCH/fixture.$PC_LAYOUT/window.$name")
    done
    cols+=("$(pc_backup_state "$kept/volume1/upd@te/b@ckup" "${pairs[@]}")")
  fi
  printf '%s\n' "${cols[*]}"
}

# pc_same_as_target KEPT: "exact" when the run left the flash image and the boot partition's files
# exactly as the uncut second run on the untouched unit did; else what differs.
pc_same_as_target() {
  local kept=$1 what=()
  if ((PC_FLASH)); then
    if ! cmp -s "$kept/.testbed/flash.img" "$PC_TARGET/.testbed/flash.img"; then
      local names
      names=$(flash_compare "$PC_TARGET/.testbed/flash.img" "$kept/.testbed/flash.img" $PC_DIR_AT |
        awk '$NF != "same" { sub(/ (differs|only).*/, ""); printf "%s%s", sep, $0; sep = "," }')
      what+=("flash:${names// /_}")
    fi
  fi
  if [[ -n $PC_BOOT ]]; then
    local a=$PC_TARGET/.testbed/partitions/$PC_BOOT b=$kept/.testbed/partitions/$PC_BOOT f files=()
    for f in zImage rd.gz rd.bin vendor checksum.vexa; do
      if [[ -e $a/$f || -e $b/$f ]] && ! cmp -s "$a/$f" "$b/$f" 2>/dev/null; then files+=("$f"); fi
    done
    ((${#files[@]})) && what+=("boot:$(IFS=,; echo "${files[*]}")")
  fi
  if ((${#what[@]})); then printf 'DIFF %s\n' "${what[*]}"; else printf 'exact\n'; fi
}

# pc_row SPEC LABEL DIR: "LABEL<TAB>RC1<TAB>STATE<TAB>RC2<TAB>AFTER" for a first run cut at SPEC and
# a second run after it. Without a cut at that point RC1 is followed by "(no cut)".
pc_row() {
  local spec=$1 label=$2 dir=$3
  mkdir -p "$dir"
  pc_first_unit
  pc_run "$dir/first" --kill-at "$spec" -- "${PC_FIRST[@]}"
  local rc1=$PC_RC state
  [[ -s $dir/first/.testbed/power-cut.log ]] || rc1="$rc1(no cut)"
  state=$(pc_state "$dir/first")
  pc_again_unit "$dir/first"
  pc_run "$dir/second" -- "${PC_SECOND[@]}"
  printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$rc1" "$state" "$PC_RC" "$(pc_same_as_target "$dir/second")"
  rm -rf "$dir/first" "$dir/second"
}

# The columns' heading for the layout.
pc_heading() {
  local cols=()
  [[ -n $PC_BOOT ]] && cols+=("boot:zrRvl")
  ((PC_FLASH)) && cols+=("zImage" "rd.gz" "vendor" "rest")
  [[ -n $PC_BOOT ]] && cols+=("vexab@ckup")
  ((PC_FLASH)) && cols+=("b@ckup")
  printf 'cut at\trun 1\t%s\trun 2\tafter run 2\n' "${cols[*]}"
}

# pc_rows JOBS [KINDS]: after pc_reference, one row per cut point, in order; rows run JOBS at a time.
pc_rows() {
  local jobs=$1 kinds=${2:-progress mtd} spec label i
  local -a specs=() labels=()
  while IFS=$'\t' read -r spec label; do specs+=("$spec"); labels+=("$label"); done < <(pc_points "$kinds")
  for i in "${!specs[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
    pc_row "${specs[$i]}" "${labels[$i]}" "$SCRATCH/row.$PC_LAYOUT.$i" >"$SCRATCH/row.$PC_LAYOUT.$i.txt" &
  done
  wait
  for i in "${!specs[@]}"; do cat "$SCRATCH/row.$PC_LAYOUT.$i.txt"; done
}

# pc_table JOBS [KINDS]: the layout's heading, its uncut run, then its rows.
pc_table() {
  pc_reference
  pc_heading
  printf '(no cut)\t%s\t%s\t%s\t%s\n' "$PC_REF_RC" "$(pc_state "$PC_REF")" "-" "-"
  pc_rows "$@"
}

# pc_backups STATE: the backup columns of a row's state: "VEXAB B" ("n/a" for a layout without one).
pc_backups() {
  local -a words
  read -r -a words <<<"$1"
  local n=${#words[@]} vexab=n/a b=n/a
  if [[ -n $PC_BOOT ]] && ((PC_FLASH)); then vexab=${words[n - 2]} b=${words[n - 1]}
  elif [[ -n $PC_BOOT ]]; then vexab=${words[n - 1]}
  else b=${words[n - 1]}
  fi
  echo "$vexab $b"
}

# pc_check_rows < ROWS: what the run guarantees at every cut: the cut came, and every backup made
# before it holds the old images bit for bit; and, where the layout's second run can finish
# (want_second 1), that it finishes and leaves exactly what an uncut run leaves.
pc_check_rows() {
  local want_second=$1 label rc1 state rc2 after vexab b must
  while IFS=$'\t' read -r label rc1 state rc2 after; do
    CASE="$PC_LAYOUT cut at $label"
    [[ $rc1 == 137 ]] || fail "the first run: [$rc1], not a cut"
    read -r vexab b <<<"$(pc_backups "$state")"
    must=$(pc_must_hold "$label")
    [[ " $must " != *" vexab "* || $vexab == ok ]] || fail "vexab@ckup: [$vexab] ($state)"
    [[ " $must " != *" b "* || $b == ok ]] || fail "b@ckup: [$b] ($state)"
    if ((want_second)); then
      [[ $rc2 == 0 && $after == exact ]] || fail "the second run: [$rc2] [$after]"
    fi
  done
}

# pc_must_hold LABEL: the backups the first run must hold, bit for bit, when cut at the point
# LABEL (as pc_points names it): every backup that the reference run had finished before that point,
# until its end step removes "b@ckup". Prints "vexab" and/or "b".
pc_must_hold() {
  local label=$1 records last record n index=0 target=-1 vexab_at=-1 b_at=-1
  mapfile -t records < <(sed -e 's/ *$//' "$PC_REF/.testbed/progress.log")
  last=$((${#records[@]} - 1))
  # The record written right after each backup was made.
  local vexab_after="P:40:" b_after="P:60:"
  [[ $PC_LAYOUT == emmc ]] && vexab_after="P:30:" b_after="P:80:"
  for record in "${records[@]}"; do
    if ((vexab_at < 0)) && [[ $record == "$vexab_after" ]]; then vexab_at=$index; fi
    if ((b_at < 0)) && [[ $record == "$b_after" ]]; then b_at=$index; fi
    index=$((index + 1))
  done
  if [[ $label =~ ^([A-Z]:-?[0-9]+:)\ \#([0-9]+)$ ]]; then
    record=${BASH_REMATCH[1]} n=${BASH_REMATCH[2]}
    index=0
    local seen=0
    for r in "${records[@]}"; do
      if [[ $r == "$record" ]]; then seen=$((seen + 1)); ((seen == n)) && { target=$index; break; }; fi
      index=$((index + 1))
    done
  else
    # A request of the flash comes after every backup and before the end step.
    target=$((last - 1))
  fi
  local out=()
  # The end step removes "b@ckup" before the final record.
  [[ -n $PC_BOOT ]] && ((vexab_at >= 0 && target >= vexab_at)) && out+=(vexab)
  ((PC_FLASH && b_at >= 0 && target >= b_at && target < last)) && out+=(b)
  echo "${out[*]}"
}
