# The sample unit and patch of scripts/demo and bench/whole-update, sourced after the scenario
# helpers (tests/scenarios/lib.sh and flash_lib.sh), whose checksum lines and sample images it uses.

# sample_system DIR: DIR/VERSION and DIR/vexainfo.conf of the installed system, build 8000 of the
# model vexa_model_a.
sample_system() {
  mkdir -p "$1"
  key_lines majorversion=6 minorversion=0 buildphase=3 productversion=6.0 buildnumber=8000 >"$1/VERSION"
  printf '%s\n' 'unique="vexa_model_a"' 'os_name="OXM"' >"$1/vexainfo.conf"
}

# sample_patch OLD NEW ARCHIVE_MIB: in OLD the unit's images (zImage, rd.gz, vendor) and their
# list; in NEW a patch of build 8100 with new images of other sizes, the program, an archive
# hda1.tgz that decompresses to ARCHIVE_MIB MiB, the package data, and the patch's list.
sample_patch() {
  local old=$1 new=$2 mib=$3
  mkdir -p "$old" "$new/packages/sample-package"
  sample_old_images "$old"
  sample_new_images "$new"
  key_lines 'unique="vexa_model_a"' majorversion=6 minorversion=1 buildphase=0 productversion=6.1 \
    buildnumber=8100 "extractsize=$((mib * 1024))" packageextractsize=100 indexdbextractsize=10 \
    vexahdpackimgextractsize=10 >"$new/VERSION"
  cp "$UPDATER" "$new/updater"
  # Numbers compress well enough to be made quickly, and take a few seconds to decompress.
  head -c $((mib << 20)) < <(seq 1 999999999) | xz -0 -T0 >"$new/hda1.tgz"
  echo "package=sample-package" >"$new/packages/sample-package/INFO"
  echo index >"$new/indexdb.txz"
  echo image >"$new/vexahdpack_img.txz"
  local -a names
  mapfile -t names < <(cd "$new" && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)
  { checksum_lines "$new" "${names[@]}"; checksum_lines "$old" rd.gz; } >"$new.lines"
  { cat "$new.lines"; checksum_trailer <"$new.lines"; } >"$new/checksum.vexa"
  rm "$new.lines"
}
