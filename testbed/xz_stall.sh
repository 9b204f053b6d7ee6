#!/bin/sh
# The unit's xz under --xz-stall KB: passes the first KB KiB of the real xz's output on, then
# stalls until it is killed, so that a scenario can watch a decompression that hangs, or kill it.
# /.testbed/xz.pids names the stalled process and the process that started it, "xz PID" and
# "parent PID", and is in place before the first byte is passed on.
kb=$(cat /.testbed/xz.stall)
printf 'xz %s\nparent %s\n' "$$" "$PPID" >/.testbed/xz.pids.new
mv -f /.testbed/xz.pids.new /.testbed/xz.pids
/.testbed/bin/xz-real "$@" | head -c $((kb * 1024))
exec sleep 2147483647
