// The boot-device lock (a semaphore of the unit and the kernel's install count) and the boot
// partitions' mounts under it.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>

#include <vexa/boot.h>
#include <vexa/disk.h>
#include <vexa/proc.h>

#include "internal/handles.h"
#include "internal/log.h"

namespace {

constexpr const char *kBootPartition = "/dev/vexaboot2";
constexpr const char *kBootMount = "/tmp/bootmnt";

// semctl's fourth argument, which the C library leaves to the caller to declare.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// One step of the semaphore (+1 gives, -1 takes) with its failure lines. SEM_UNDO: the kernel
// gives a holder's slot back when the holder ends, however it ends.
bool SemStep(short delta) {
    int semId = -1;
    if (!VEXABootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        return false;
    }
    sembuf op = {0, delta, SEM_UNDO};
    if (semop(semId, &op, 1) < 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
}

// One byte to the install flag, "1" or "0": the kernel counts installers by them.
bool WriteInstallFlag(char value) {
    vexa::UniqueFd fd(open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VEXA_LOG_FILE_AT(LOG_ERR, "failed to open %s", SZF_SYS_INSTALL_FLAG);
        return false;
    }
    if (NLIBCProcWrite(fd.get(), &value, 1) == 1) return true;
    if ('1' == value) {
        VEXA_LOG_FILE_AT(LOG_ERR, "failed to inc refcnt on %s", SZF_SYS_INSTALL_FLAG);
    } else {
        VEXA_LOG_FILE_AT(LOG_ERR, "failed to dec refcnt on %s", SZF_SYS_INSTALL_FLAG);
    }
    return false;
}

int DevMount(const char *szDev, const char *szDir, int bMount) {
    char name[4096];
    std::snprintf(name, sizeof name, "%s", szDev);
    if (1 == bMount) {
        // Without the lock another process may be writing the partition: no mount then. A failed
        // lock has given back what it took, so nothing is to be released either.
        if (!VEXABootLock()) return -1;
        if (0 == VEXABootMountDevice(name, szDir)) return 0;
        VEXABootUnlock();
        return -1;
    }
    // Nothing mounted is no failure: the lock is given back all the same.
    umount(szDir);
    VEXABootUnlock();
    return 0;
}

}  // namespace

extern "C" {

int VEXABootSemGet(int *pSemId) {
    if (nullptr == pSemId) return 0;
    int semId = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        // Only the creator frees the device; a process that opens the set before this waits.
        union semun arg;
        arg.val = 1;
        if (semctl(semId, 0, SETVAL, arg) < 0) return 0;
        *pSemId = semId;
        return 1;
    }
    if (EEXIST != errno) return 0;
    // A failed open stores -1, and the semaphore operation that follows fails on it.
    *pSemId = semget(VEXA_BOOT_SEM_KEY, 1, 0666);
    return 1;
}

int VEXABootSemSignal(void) { return SemStep(1) ? 1 : 0; }

int VEXABootLock(void) {
    if (!SemStep(-1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!VEXAManutilIsUsbBoot()) return 1;
    // The count changes only while the semaphore is held, so the kernel sees one change at a time.
    if (!WriteInstallFlag('1')) {
        VEXABootSemSignal();
        return 0;
    }
    return 1;
}

int VEXABootUnlock(void) {
    // The count is lowered while the semaphore is still held.
    const int result = !VEXAManutilIsUsbBoot() || WriteInstallFlag('0') ? 1 : 0;
    if (!VEXABootSemSignal()) syslog(LOG_ERR, "Signal fail");
    return result;
}

int VEXABootMountDevice(const char *szDev, const char *szDir) {
    if (nullptr == szDev || nullptr == szDir) return -1;
    if (0 != NLIBCProcExec("/bin/mkdir", "-p", szDir, nullptr, nullptr)) {
        VEXA_LOG_FILE_AT(LOG_ERR, "failed to mkdir.");
        return -1;
    }
    // Busy means mounted already, or in use: neither is worth a line, nor a second try.
    if (0 == mount(szDev, szDir, "ext2", MS_SILENT, nullptr)) return 0;
    if (EBUSY == errno) return -1;
    if (0 == mount(szDev, szDir, "vfat", MS_SILENT, nullptr)) return 0;
    const int err = errno;
    if (EBUSY == err) return -1;
    VEXA_LOG_FILE_AT(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", szDev, szDir, err);
    return -1;
}

int VEXABootDevMount(const char *szDev, int bMount) {
    return DevMount(nullptr != szDev ? szDev : kBootPartition, kBootMount, bMount);
}

int VEXABootPartitionMount(void) { return VEXABootDevMount(kBootPartition, 1); }

int VEXABootPartitionUmount(void) { return VEXABootDevMount(kBootPartition, 0); }

int VEXAEfiPartitionMount(int bMount) { return DevMount("/dev/vexaboot1", "/boot/efi", bMount); }

}  // extern "C"
