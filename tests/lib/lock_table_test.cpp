// The per-thread lock-file table: its rows, one table per thread, closing in a forked child and
// when a thread ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <vexa/lock_table.h>
#include <vexa/proc.h>

#include <vexa/error.h>

#include "alloc_failure.h"
#include "child_run.h"
#include "open_fd.h"
#include "syslog_capture.h"

namespace {

using vexa_test::IsOpen;

// Tests the lock table that NLIBCFileLockTableGet returns for each thread: 28 resource rows, each
// with a path and a bit, followed by an empty terminator row. The tests put streams into rows
// directly, then check that NLIBCFileLockTableCloseAll, a fork or the end of the thread closes
// those streams and zeroes the rows. Most tests run in a new std::thread, so they start from a
// thread that has no table yet. Fork tests run inside proc_test::InChild, so the test process
// itself is never forked. FailAlloc refuses allocations to check how a table that cannot be made
// is reported. kRows counts the resource rows, so table[kRows] is the terminator.
constexpr int kRows = 28;

// The returned pointer is only compared with others, because its thread has already ended by the
// time the function returns.
LOCK_TABLE_ROW *TableInNewThread() {
    LOCK_TABLE_ROW *table = nullptr;
    // join() finishes the write to table before the return reads it.
    std::thread([&] { table = NLIBCFileLockTableGet(); }).join();
    return table;
}

// A stream that stands in for a lock file the thread holds; its descriptor is inherited.
FILE *OpenStandIn() { return std::fopen("/dev/null", "r"); }

}  // namespace

TEST(LockTable, NewTableHasTheResourceRowsAndTheTerminator) {
    const struct {
        const char *szPath;
        uint32_t bit;
    } expected[kRows] = {
        {"/run/vexasdk/lock/lock_vexainfo", 0x800},        {"/run/vexasdk/lock/lock_pw", 0x10},
        {"/run/vexasdk/lock/lock_gr", 0x20},               {"/run/vexasdk/lock/lock_rc", 0x80},
        {"/run/vexasdk/lock/lock_host", 0x100},            {"/run/vexasdk/lock/lock_smb", 0x40},
        {"/run/vexasdk/lock/lock_exports", 0x200},         {"/run/vexasdk/lock/lock_nw", 0x400},
        {"/run/vexasdk/lock/lock_apple", 0x1000},          {"/run/vexasdk/lock/lock_snmp", 0x2000},
        {"/run/vexasdk/lock/lock_win", 0x4000},            {"/run/vexasdk/lock/lock_tapebkp", 0x8000},
        {"/run/vexasdk/lock/lock_connect", 0x10000},       {"/run/vexasdk/lock/lock_usbidmap", 0x20000},
        {"/run/vexasdk/lock/lock_duseruid", 0x40000},      {"/run/vexasdk/lock/lock_dusergid", 0x80000},
        {"/run/vexasdk/lock/lock_fstab", 0x100000},        {"/run/vexasdk/lock/lock_hotswap", 0x200000},
        {"/run/vexasdk/lock/lock_space", 0x400000},        {"/run/vexasdk/lock/lock_ttys1", 0x800000},
        {"/run/vexasdk/lock/lock_srvmgr", 0x1000000},      {"/run/vexasdk/lock/lock_vexamount", 0x2000000},
        {"/run/vexasdk/lock/lock_lunbkptask", 0x4000000},  {"/run/vexasdk/lock/lock_lunbkp_env", 0x8000000},
        {"/run/vexasdk/lock/lock_pkg", 0x10000000},        {"/run/vexasdk/lock/lock_ftp_currlog", 0x20000000},
        {"/run/vexasdk/lock/lock_sshd_refernce", 0x40000000}, {"/run/vexasdk/lock/lock_sftp_currlog", 0x80000000},
    };
    // A new thread gets a freshly made table, not one that an earlier test in the main thread has
    // filled.
    std::thread([&] {
        LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(table, NLIBCFileLockTableGet()) << "the same table on every call in one thread";
        for (int i = 0; i < kRows; ++i) {
            // The trace numbers rows from 1, so a failure names row i + 1.
            SCOPED_TRACE(i + 1);
            EXPECT_STREQ(expected[i].szPath, table[i].szPath);
            EXPECT_EQ(expected[i].bit, table[i].bit);
            EXPECT_EQ(nullptr, table[i].fp);
            EXPECT_EQ(0, table[i].count);
            EXPECT_EQ(0u, table[i].reserved);
        }
        // A walk over the table stops at this row, which has an empty path, bit 0 and no stream.
        EXPECT_STREQ("", table[kRows].szPath);
        EXPECT_EQ(0u, table[kRows].bit);
        EXPECT_EQ(nullptr, table[kRows].fp);
    }).join();
}

TEST(LockTable, EachThreadHasATableOfItsOwn) {
    LOCK_TABLE_ROW *mine = NLIBCFileLockTableGet();
    ASSERT_NE(nullptr, mine);
    LOCK_TABLE_ROW *other = TableInNewThread();
    EXPECT_NE(nullptr, other);
    EXPECT_NE(mine, other);
}

// Row 0 fails its close and row 27 does not, so the test shows that the walk goes on to the last
// row after a failure.
TEST(LockTable, CloseAllClosesEveryRowAndReportsAFailedClose) {
    std::thread([] {
        // In a thread without a table, the first call makes an empty table, has nothing to close
        // and returns 0.
        EXPECT_EQ(0, NLIBCFileLockTableCloseAll()) << "a thread without a table gets one";
        LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
        ASSERT_NE(nullptr, table);

        // A stream with output that cannot be written fails its close.
        FILE *full = std::fopen("/dev/full", "w");
        ASSERT_NE(nullptr, full);
        // The 'x' stays in the stream's buffer, so fclose must flush it to /dev/full; that write
        // fails, and so does the close.
        std::fputc('x', full);
        table[0].fp = full;
        table[0].count = 2;
        table[27].fp = OpenStandIn();
        ASSERT_NE(nullptr, table[27].fp);
        // The descriptor is saved now because CloseAll sets fp to null.
        int lastFd = fileno(table[27].fp);
        table[27].count = 1;
        // A nonzero reserved value shows whether CloseAll clears it.
        table[27].reserved = 9;

        // The result is -1 because row 0's close failed, even though every other row closed.
        EXPECT_EQ(-1, NLIBCFileLockTableCloseAll());
        EXPECT_FALSE(IsOpen(lastFd)) << "the rows after a failed close are still closed";
        for (int i = 0; i < kRows; ++i) {
            EXPECT_EQ(nullptr, table[i].fp);
            EXPECT_EQ(0, table[i].count);
        }
        EXPECT_EQ(9u, table[27].reserved) << "closing clears count only; reserved is the fork handler's to clear";
        // After every row is cleared there is nothing left to close, so the call returns 0.
        EXPECT_EQ(0, NLIBCFileLockTableCloseAll());
    }).join();
}

TEST(LockTable, ForkedChildHoldsNoLockFile) {
    const struct {
        const char *name;
        std::function<pid_t()> fork;
    } cases[] = {
        {"plain fork", [] { return fork(); }},
        {"fork with NLIBC_FORK_CLOSE_LOCKS", [] { return NLIBCProcForkEx(NLIBC_FORK_CLOSE_LOCKS); }},
        {"fork with NLIBC_FORK_CLOSE_FDS", [] { return NLIBCProcForkEx(NLIBC_FORK_CLOSE_FDS); }},
        {"fork with standard streams on /dev/null", [] { return NLIBCProcFork(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The body runs in a separate process, so the filled rows and the fork never reach the
        // test process; an empty string means the body passed.
        EXPECT_EQ("", proc_test::InChild([&]() -> std::string {
                      LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
                      CHILD_CHECK(table != nullptr);
                      // The rows are spread over the start, middle and end of the table, with
                      // nonzero count and reserved values to check that all three are cleared.
                      for (int row : {1, 14, 27}) {
                          table[row].fp = OpenStandIn();
                          CHILD_CHECK(table[row].fp != nullptr);
                          table[row].count = 3;
                          table[row].reserved = 5;
                      }
                      // The descriptors are saved before the fork so the child can check that they
                      // are closed.
                      const int fds[] = {fileno(table[1].fp), fileno(table[14].fp), fileno(table[27].fp)};
                      pid_t pid = c.fork();
                      if (pid == 0) {
                          // The child must see the same table pointer, not a new table, with every
                          // row zeroed and the saved descriptors closed; _exit leaves the test
                          // framework's exit handlers unrun in the child.
                          bool clean = NLIBCFileLockTableGet() == table;
                          for (int i = 0; i < kRows; ++i) {
                              clean = clean && table[i].fp == nullptr && table[i].count == 0 && table[i].reserved == 0;
                          }
                          for (int fd : fds) clean = clean && !IsOpen(fd);
                          _exit(clean ? 0 : 1);
                      }
                      CHILD_CHECK(pid > 0);
                      CHILD_CHECK(proc_test::WaitStatus(pid) == 0);
                      // The parent's rows and descriptors are unchanged, because the clearing
                      // happens only in the child's copy.
                      CHILD_CHECK(table[1].fp != nullptr && table[1].count == 3 && IsOpen(fds[0]));
                      return "";
                  }));
    }
}

// The child of a fork with options in a thread without a table makes none: making one would
// allocate, and a child forked while another thread held the allocator's lock would wait for ever.
// With every allocation refused, a child that tried would log the table's failure.
TEST(LockTable, ForkWithOptionsMakesNoTableInTheChild) {
    for (unsigned flags : {NLIBC_FORK_CLOSE_LOCKS, NLIBC_FORK_CLOSE_FDS}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ("", proc_test::InChild([&]() -> std::string {
                      int status = -1;
                      // A new thread has no table, so a child that tried to make one would need to
                      // allocate.
                      std::thread([&] {
                          vexa_test::gLogLines.clear();
                          pid_t pid;
                          {
                              vexa_test::FailAlloc fail(vexa_test::gMallocFault);
                              pid = NLIBCProcForkEx(flags);
                              // The child exits while allocations are still refused, so any
                              // attempt to make a table would have logged a line.
                              if (pid == 0) _exit(vexa_test::gLogLines.empty() ? 0 : 1);
                          }
                          // The parent waits only after FailAlloc has gone out of scope.
                          if (pid > 0) status = proc_test::WaitStatus(pid);
                      }).join();
                      CHILD_CHECK(status == 0);
                      return "";
                  }));
    }
}

TEST(LockTable, EndingThreadClosesItsLockFiles) {
    int fd = -1;
    std::thread([&] {
        LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
        ASSERT_NE(nullptr, table);
        table[5].fp = OpenStandIn();
        ASSERT_NE(nullptr, table[5].fp);
        fd = fileno(table[5].fp);
    }).join();
    ASSERT_GE(fd, 0);
    // The descriptor was open when the thread returned, so its closing comes from the end of the
    // thread.
    EXPECT_FALSE(IsOpen(fd));
}

TEST(LockTable, TableThatCannotBeAllocatedIsReportedAndTriedAgain) {
    std::thread([] {
        // Only lines logged after this mark belong to this call.
        const size_t mark = vexa_test::gLogLines.size();
        {
            vexa_test::FailAlloc fail(vexa_test::gMallocFault);
            EXPECT_EQ(nullptr, NLIBCFileLockTableGet());
        }
        // The failure is recorded in the error record with its code and source file.
        EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
        EXPECT_STREQ("file_lock_table_get.cpp", NLIBCErrorFileGet());
        // Exactly one line is logged, at error priority, naming the source line.
        ASSERT_EQ(mark + 1, vexa_test::gLogLines.size());
        EXPECT_EQ(LOG_ERR, vexa_test::gLogLines[mark].priority);
        EXPECT_TRUE(proc_test::IsSourceLine(vexa_test::gLogLines[mark].text, "file_lock_table_get.cpp",
                                            "Failed to create lock table (Cannot allocate memory)"))
            << vexa_test::gLogLines[mark].text;
        {
            vexa_test::FailAlloc fail(vexa_test::gMallocFault);
            // With no table and allocation still refused, CloseAll cannot make a table and returns
            // -1.
            EXPECT_EQ(-1, NLIBCFileLockTableCloseAll());
        }
        // The failure is not remembered: once allocation works again, the next call makes the
        // table.
        EXPECT_NE(nullptr, NLIBCFileLockTableGet()) << "the next call makes the table";
    }).join();
}
