// The version hooks: tables of actions that run, each in a child of its own, before or after an update.
#include <cstdint>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa/keyvalue.h>
#include <vexa/proc.h>

#include "internal/log.h"
#include "internal/proc_child.h"
#include "updater.h"

// Nothing needs doing before an update of this system yet; the entry keeps the pre table's road
// (a child that runs and is reaped) walked on every unit.
const UpdtHookEntry gPreHookTable[] = {
    {0, UPDTNoopHookAction, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
const UpdtHookEntry gPostHookTable[] = {
    {0, nullptr, 0},
};

int UPDTNoopHookAction(void) { return 0; }

int UPDTRunHookAction(const UpdtHookEntry *pEntry) {
    pid_t pid = NLIBCProcFork();
    if (0 == pid) {
        // The child leaves at once: the parent's exit handlers and buffered output are not its own.
        _exit(pEntry->action());
    }
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    // A child that a signal ended, or one that cannot be waited for, did not do its work: neither
    // may pass for success.
    int status = 0;
    if (-1 == vexa::ProcWaitPid(pid, &status)) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int UPDTRunHook(const UpdtHookEntry *pEntry, int build) {
    if (nullptr == pEntry) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (0 != pEntry->version) {
        if (static_cast<uint32_t>(pEntry->version) < static_cast<uint32_t>(build)) return 0;
        UPDT_LOG("execute hook action for version: %d", pEntry->version);
    }
    int status = UPDTRunHookAction(pEntry);
    if (0 != status) UPDT_LOG("failed to execute action: %d", pEntry->version);
    return status;
}

int UPDTWalkHookTable(const UpdtHookEntry *pTable, int pre, int build) {
    for (const UpdtHookEntry *pEntry = pTable; nullptr != pEntry->action; ++pEntry) {
        int status = UPDTRunHook(pEntry, build);
        if (0 == status) continue;
        if (1 != pre) {
            UPDT_LOG("post-hook of version %d failed, err=%d", pEntry->version, status);
        } else if (UPDT_HOOK_TYPE_HARD == pEntry->type) {
            UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", status);
            return status;
        }
    }
    return 0;
}

int UPDTRunHookTable(int pre) {
    char szBuild[16] = {};
    if (NLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", UPDT_SYS_VERSION_FILE);
    }
    int build = static_cast<int>(std::strtol(szBuild, nullptr, 10));
    return UPDTWalkHookTable(1 == pre ? gPreHookTable : gPostHookTable, pre, build);
}
