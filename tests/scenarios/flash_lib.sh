# Helpers of the scenarios for the unit's flash, sourced after lib.sh: a FIS layout and its image
# files from a table, test data, the operations log, the windows of a kept unit, and the comparison
# of two flash images window by window. See testbed/README.md, "The flash".

FLASH_TOOL=$VEXA_TESTBED_BIN/testbed-flash
# The FIS directory's offset in the default layout, and the default layout itself.
FLASH_DIR_AT=0xff0000
FLASH_DEFAULT_TABLE='RedBoot        | 0        | 0x40000  | 0x40000
zImage         | 0x40000  | 0x200000 | 0x1c0000
rd.gz          | 0x240000 | 0x500000 | 0x480000
vendor         | 0x740000 | 0x100000 | 0xc0000
RedBoot Config | 0xfe0000 | 0x10000  | 0x1000
FIS Directory  | 0xff0000 | 0x10000  | 0x1000'

# flash_pattern FILE LENGTH SEED: FILE holds LENGTH bytes that depend on SEED (any text) alone.
flash_pattern() { "$FLASH_TOOL" pattern "$2" "$3" >"$1"; }

# flash_layout [TABLE]: the unit's FIS directory, from TABLE (default: standard input), one entry
# per line in directory order, fields separated by "|":
#   NAME | BASE | SIZE | DATALEN [| CONTENT]
# CONTENT: "pattern" (DATALEN bytes of test data seeded by NAME: the default, but for the entry
# "FIS Directory", which holds the directory), "pattern:SEED", "empty" (no bytes: the partition is
# erased flash), or a host file. Blank lines and lines
# starting with "#" are skipped. Adds the --fis options to the unit's options and sets
# FLASH_FILE[NAME] to each entry's content file ("" for empty) and FLASH_FIS to the options alone.
declare -A FLASH_FILE=()
FLASH_FIS=()
flash_layout() {
  local table line name base size length content file
  if (($#)); then table=$1; else table=$(cat); fi
  FLASH_FIS=()
  FLASH_FILE=()
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    IFS='|' read -r name base size length content <<<"$line"
    name=$(flash_trim "$name"); base=$(flash_trim "$base"); size=$(flash_trim "$size")
    length=$(flash_trim "$length"); content=$(flash_trim "$content")
    file=
    if [[ -z $content && ${name,,} == "fis directory" ]]; then content=empty; fi
    case $content in
    empty) ;;
    "" | pattern | pattern:*)
      file=$(mktemp "$SCRATCH/flash.XXXXXX")
      local seed=$name
      if [[ $content == pattern:* ]]; then seed=${content#pattern:}; fi
      flash_pattern "$file" $((length)) "$seed" ;;
    *) file=$content ;;
    esac
    FLASH_FILE[$name]=$file
    FLASH_FIS+=(--fis "$name:$base:$size:$length${file:+:$file}")
  done <<<"$table"
  UNIT_OPTS+=("${FLASH_FIS[@]}")
}

flash_trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  printf '%s' "${text%"${text##*[![:space:]]}"}"
}

# flash_build IMAGE [SIZE [DIRAT]]: a flash image on the host from the last flash_layout (or the
# default layout), as the testbed makes it: to compare a kept flash with.
flash_build() {
  local image=$1 size=${2:-0x1000000} dir_at=${3:-$FLASH_DIR_AT} i entries=()
  for ((i = 1; i < ${#FLASH_FIS[@]}; i += 2)); do entries+=("${FLASH_FIS[i]}"); done
  if ((${#entries[@]} == 0)); then
    local line
    while IFS= read -r line; do
      entries+=("$(flash_trim "${line//|/:}" | tr -s ' ' | sed 's/ *: */:/g')")
    done <<<"$FLASH_DEFAULT_TABLE"
  fi
  "$FLASH_TOOL" build "$image" "$size" "$dir_at" "${entries[@]}"
}

# The operations log of the last run, without the requesting program's name; with PROGRAM, only
# that program's lines.
flash_ops() {
  [[ -f $UNIT/.testbed/mtd.log ]] || return 0
  if (($#)); then
    awk -v p="$1" '$1 == p { sub(/^[^ ]* /, ""); print }' "$UNIT/.testbed/mtd.log"
  else
    sed 's/^[^ ]* //' "$UNIT/.testbed/mtd.log"
  fi
}

# expect_flash_ops LINE...: the operations log (without program names) is exactly these lines.
expect_flash_ops() {
  local expected
  expected=$(printf '%s\n' "$@")
  [[ "$(flash_ops)" == "$expected" ]] || fail "operations log: got [$(flash_ops | tr '\n' '|')], expected [$(tr '\n' '|' <<<"$expected")]"
}

# The FIS directory of the kept unit, one "NAME 0xBASE 0xSIZE 0xDATALEN" line per entry.
flash_fis() { cat "$UNIT/.testbed/fis.txt" 2>/dev/null; }

# flash_window IMAGE NAME [DIRAT]: the bytes of the partition NAME of a flash image, on stdout.
flash_window() { "$FLASH_TOOL" window "$1" "${3:-$FLASH_DIR_AT}" "$2"; }

# expect_window DEVICE FILE: the kept window of DEVICE (mtd0 ...) holds FILE's bytes, then erased
# flash (0xFF) to its end.
expect_window() {
  local kept=$UNIT/.testbed/$1.bin expected
  if [[ ! -f $kept ]]; then fail "no kept window $1"; return; fi
  expected=$(mktemp "$SCRATCH/window.XXXXXX")
  { cat -- "$2"; head -c $(($(stat -c %s "$kept") - $(stat -c %s "$2"))) /dev/zero | tr '\0' '\377'; } >"$expected"
  cmp -s "$kept" "$expected" || fail "window $1: $(cmp "$kept" "$expected" 2>&1 | head -n 1)"
}

# flash_compare IMAGE-A IMAGE-B [DIRAT]: one line per FIS name, "NAME same", "NAME differs: ...",
# "NAME only in A|B", then "rest same" or "rest differs: from 0xOFFSET" for the bytes outside A's
# partitions.
flash_compare() { "$FLASH_TOOL" compare "$1" "$2" "${3:-$FLASH_DIR_AT}"; }

# expect_flash_compare IMAGE-A IMAGE-B LINE...: the comparison gives exactly these lines.
expect_flash_compare() {
  local a=$1 b=$2 expected got; shift 2
  expected=$(printf '%s\n' "$@")
  got=$(flash_compare "$a" "$b")
  [[ "$got" == "$expected" ]] || fail "flash comparison: got [$(tr '\n' '|' <<<"$got")], expected [$(tr '\n' '|' <<<"$expected")]"
}

# The small unit of the whole update runs and the demo: old images that fill a flash of 1 MiB whose
# FIS directory is at 0xf0000, and new images of other sizes, each nearly filling its partition so
# that a write's progress climbs in steps of its own.
# sample_old_images DIR: in DIR the unit's old zImage, rd.gz and vendor, and their list.
sample_old_images() {
  flash_pattern "$1/zImage" $((0x8000)) "old zImage"
  flash_pattern "$1/rd.gz" $((0x10000)) "old rd.gz"
  flash_pattern "$1/vendor" $((0x4000)) "old vendor"
  checksum_lines "$1" zImage rd.gz vendor >"$1/checksum.vexa"
}

# sample_new_images DIR: in DIR the patch's new zImage, rd.bin and vendor (no list).
sample_new_images() {
  flash_pattern "$1/zImage" $((0xf000)) "new zImage"
  flash_pattern "$1/rd.bin" $((0x1f000)) "new rd.bin"
  flash_pattern "$1/vendor" $((0xe800)) "new vendor"
}

# sample_flash_table DIR: the flash's layout (a flash_layout table) whose zImage, rd.gz and vendor
# partitions hold the old images in DIR.
sample_flash_table() {
  printf '%s\n' \
    "RedBoot        | 0x0     | 0x10000 | 0x8000  | pattern" \
    "zImage         | 0x10000 | 0x10000 | 0x8000  | $1/zImage" \
    "rd.gz          | 0x20000 | 0x20000 | 0x10000 | $1/rd.gz" \
    "vendor         | 0x40000 | 0x10000 | 0x4000  | $1/vendor" \
    "RedBoot Config | 0xe0000 | 0x10000 | 0x1000  | pattern" \
    "FIS Directory  | 0xf0000 | 0x10000 | 0x1000"
}
