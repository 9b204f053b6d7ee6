// The per-thread lock-file table: its rows, its making on first use, and its closing and release.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <vexa/lock_table.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/lock_table_rows.h"

namespace {

// One row of the lock-file table, a path paired with its bit; each thread's table starts as a copy
// of these rows, and no row may carry bit 0, because a zero bit ends a table.
struct LockRowConst {
    const char *szPath;
    uint32_t bit;
};

// Not in the order of the bits; 0x1 to 0x8 belong to no resource.
constexpr LockRowConst kLockRows[] = {
    {"/run/vexasdk/lock/lock_vexainfo", 0x800},
    {"/run/vexasdk/lock/lock_pw", 0x10},
    {"/run/vexasdk/lock/lock_gr", 0x20},
    {"/run/vexasdk/lock/lock_rc", 0x80},
    {"/run/vexasdk/lock/lock_host", 0x100},
    {"/run/vexasdk/lock/lock_smb", 0x40},
    {"/run/vexasdk/lock/lock_exports", 0x200},
    {"/run/vexasdk/lock/lock_nw", 0x400},
    {"/run/vexasdk/lock/lock_apple", 0x1000},
    {"/run/vexasdk/lock/lock_snmp", 0x2000},
    {"/run/vexasdk/lock/lock_win", 0x4000},
    {"/run/vexasdk/lock/lock_tapebkp", 0x8000},
    {"/run/vexasdk/lock/lock_connect", 0x10000},
    {"/run/vexasdk/lock/lock_usbidmap", 0x20000},
    {"/run/vexasdk/lock/lock_duseruid", 0x40000},
    {"/run/vexasdk/lock/lock_dusergid", 0x80000},
    {"/run/vexasdk/lock/lock_fstab", 0x100000},
    {"/run/vexasdk/lock/lock_hotswap", 0x200000},
    {"/run/vexasdk/lock/lock_space", 0x400000},
    {"/run/vexasdk/lock/lock_ttys1", 0x800000},
    {"/run/vexasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/vexasdk/lock/lock_vexamount", 0x2000000},
    {"/run/vexasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/vexasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/vexasdk/lock/lock_pkg", 0x10000000},
    {"/run/vexasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/vexasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/vexasdk/lock/lock_sftp_currlog", 0x80000000},
};
constexpr size_t kLockRowCount = sizeof kLockRows / sizeof kLockRows[0];
// Adding or removing a row means changing this count too.
static_assert(kLockRowCount == 28);

// Each thread finds its own table under this key; at thread exit NLIBCFileLockTableFree receives
// that thread's table.
pthread_key_t gLockTableKey;
// A key that start-up failed to create is never used: pthread_getspecific of it is undefined.
bool gLockTableKeyMade = false;

// Only looks the table up and never allocates: nullptr when the key was never made or this thread
// has no table yet.
LOCK_TABLE_ROW *ThreadTable() {
    return gLockTableKeyMade ? static_cast<LOCK_TABLE_ROW *>(pthread_getspecific(gLockTableKey)) : nullptr;
}

}  // namespace

// The walk stops at the first row whose bit is 0, the end row that NLIBCFileLockTableGet appends.
// Each row's count is reset, open or not, and one failed fclose does not stop the rest: the call
// still closes every row and then returns -1.
int vexa::LockTableCloseRows(LOCK_TABLE_ROW *table) {
    bool failed = false;
    for (LOCK_TABLE_ROW *row = table; row->bit != 0; ++row) {
        row->count = 0;
        if (row->fp != nullptr) {
            if (std::fclose(row->fp) == EOF) failed = true;
            row->fp = nullptr;
        }
    }
    return failed ? -1 : 0;
}

void vexa::LockTableCloseInForkedChild() {
    if (LOCK_TABLE_ROW *table = ThreadTable()) LockTableCloseRows(table);
}

extern "C" {

// Runs when the library is loaded. If creating the key fails, every later NLIBCFileLockTableGet
// fails with NLIBC_ERR_FAILED. The fork handler is registered either way; it then simply finds no
// table.
__attribute__((constructor)) void NLIBCFileLockTableInit(void) {
    int rc = pthread_key_create(&gLockTableKey, NLIBCFileLockTableFree);
    if (rc != 0) {
        VEXA_LOG(LOG_ERR, "Failed to create key (%s)", vexa::ErrnoText(rc).c_str());
    } else {
        gLockTableKeyMade = true;
    }
    rc = pthread_atfork(nullptr, nullptr, NLIBCFileLockTableAtForkChild);
    if (rc != 0) {
        VEXA_LOG(LOG_ERR, "Failed to register fork handler (%s)", vexa::ErrnoText(rc).c_str());
    }
}

LOCK_TABLE_ROW *NLIBCFileLockTableGet(void) {
    if (!gLockTableKeyMade) {
        NLIBC_ERR_SET(NLIBC_ERR_FAILED);
        return nullptr;
    }
    if (LOCK_TABLE_ROW *table = ThreadTable()) return table;

    // One row more than kLockRows holds: the zero-filled extra row is the end marker for
    // LockTableCloseRows.
    auto *table = static_cast<LOCK_TABLE_ROW *>(std::malloc((kLockRowCount + 1) * sizeof(LOCK_TABLE_ROW)));
    if (table == nullptr) {
        VEXA_LOG(LOG_ERR, "Failed to create lock table (%s)", vexa::ErrnoText(errno).c_str());
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    // Every fp starts as nullptr and every count as 0, so freeing at any later point closes only
    // streams that were really opened.
    std::fill_n(table, kLockRowCount + 1, LOCK_TABLE_ROW{});
    for (size_t i = 0; i < kLockRowCount; ++i) {
        table[i].szPath = kLockRows[i].szPath;
        table[i].bit = kLockRows[i].bit;
    }
    table[kLockRowCount].szPath = "";

    // If this fails, the table was never attached to the thread, so it is freed here; nothing was
    // opened yet, so this only releases the memory.
    int rc = pthread_setspecific(gLockTableKey, table);
    if (rc != 0) {
        VEXA_LOG(LOG_ERR, "Failed to set thread specific data (%s)", vexa::ErrnoText(rc).c_str());
        NLIBC_ERR_SET(rc == ENOMEM ? NLIBC_ERR_NO_MEMORY : NLIBC_ERR_FAILED);
        NLIBCFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

// A thread without a table gets a fresh one here, which has nothing to close, so the result is 0.
int NLIBCFileLockTableCloseAll(void) {
    LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
    if (table == nullptr) return -1;
    return vexa::LockTableCloseRows(table);
}

// Runs in the child after fork, on the forking thread's table. It closes the child's copies of the
// streams and also clears reserved, which LockTableCloseRows leaves as it was.
void NLIBCFileLockTableAtForkChild(void) {
    LOCK_TABLE_ROW *table = ThreadTable();
    if (table == nullptr) return;
    for (size_t i = 0; i < kLockRowCount; ++i) {
        if (table[i].fp != nullptr) {
            std::fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].count = 0;
        table[i].reserved = 0;
    }
}

// Used as the key's destructor and on the failed-setspecific path. Streams are closed without
// checking the result before the memory goes.
void NLIBCFileLockTableFree(void *pTable) {
    auto *table = static_cast<LOCK_TABLE_ROW *>(pTable);
    if (table == nullptr) return;
    for (size_t i = 0; i < kLockRowCount; ++i) {
        if (table[i].fp != nullptr) std::fclose(table[i].fp);
    }
    std::free(table);
}

}  // extern "C"
