// The lock-file table's closing, shared by the public call and the child side of the fork with
// options.
#pragma once

#include <vexa/lock_table.h>

namespace vexa {

// Every row up to the terminator: count 0, its stream closed. -1 when a close failed.
int LockTableCloseRows(LOCK_TABLE_ROW *table);

// In a child of the fork with options: the forking thread's open lock files closed, without making
// a table when it has none. Making one would allocate, and a child forked while another thread
// held the allocator's lock would wait for that lock for ever.
void LockTableCloseInForkedChild();

}  // namespace vexa
