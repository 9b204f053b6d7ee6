# The self-tests' checks, sourced by testbed/selftest.sh and testbed/periphery_selftest.sh: each
# failed check says what failed and marks the test failed; the test exits with FAILED at its end.
FAILED=0
fail() { printf 'FAIL: %s\n' "$*" >&2; FAILED=1; }
# expect_status WHAT WANT GOT
expect_status() { [[ $3 == "$2" ]] || fail "$1: exit status $3, expected $2"; }
# expect_file WHAT FILE CONTENT: FILE holds exactly CONTENT.
expect_file() {
    if [[ ! -f $2 ]]; then fail "$1: $2 missing"; return; fi
    [[ $(cat -A "$2") == "$(printf '%s' "$3" | cat -A)" ]] ||
        fail "$1: $2 holds [$(cat -A "$2")], expected [$(printf '%s' "$3" | cat -A)]"
}
expect_line() { grep -qxF -- "$3" "$2" || fail "$1: no line [$3] in $2"; }
