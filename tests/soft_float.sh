#!/bin/bash
# The unit's programs are 32-bit ARM EABI5 with software floating point: each ELF file named is
# such a file, its attributes name no floating-point unit, and its code holds no VFP or NEON
# instruction (a hard-float compiler or a stray -mfpu would put them there).
set -uo pipefail
readelf=arm-linux-gnueabi-readelf
objdump=arm-linux-gnueabi-objdump
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for file in "$@"; do
  before=$failures
  header=$("$readelf" -h "$file") || { fail "$file: not an ELF file"; continue; }
  grep -q 'Class: *ELF32' <<<"$header" || fail "$file: not 32-bit"
  grep -q 'Machine: *ARM' <<<"$header" || fail "$file: not ARM"
  grep -q 'Flags:.*Version5 EABI, soft-float ABI' <<<"$header" || fail "$file: not the EABI5 soft-float ABI"
  attributes=$("$readelf" -A "$file")
  if grep -E 'Tag_FP_arch|Tag_ABI_VFP_args|Tag_Advanced_SIMD_arch|Tag_ABI_HardFP_use' <<<"$attributes"; then
    fail "$file: its attributes name a floating-point unit"
  fi
  # VFP and NEON mnemonics as objdump prints them: v-instructions, and the older f-forms.
  vfp=$("$objdump" -d "$file" | grep -cE $'\t(v[a-z0-9]+(\\.[a-z0-9.]+)?|fmrx|fmxr|fmstat|fld[sdm][a-z]*|fst[sdm][a-z]*|f[a-z]+[sd])\t' || true)
  ((vfp == 0)) || fail "$file: $vfp floating-point instructions"
  ((failures > before)) || echo "$file: 32-bit ARM EABI5, soft-float, no floating-point instructions"
done
((failures == 0))
