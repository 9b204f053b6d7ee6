// The update error codes: the exit status of every mode of the program.
#pragma once

enum UpdtError {
    UPDT_OK = 0,
    UPDT_ERR_PARAM = -1,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RESTORE_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NUMBER = 10,
    UPDT_ERR_UNIQUE_MISMATCH = 12,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_INSTALL = 16,
    UPDT_ERR_PARTITION_INFO = 18,
    UPDT_ERR_INIT_PATCH = 19,
    UPDT_ERR_PATCH = 20,
    UPDT_ERR_BOOT_PARTITION = 21,
    UPDT_ERR_MTD_BUFFER = 23,
    UPDT_ERR_STAGE = 26,
    UPDT_ERR_MIGRATION_BACKUP = 61,
    UPDT_ERR_SOFT_CHECK = 62,
};

// Option errors end the program with UPDT_ERR_PARAM but report this number in the progress record.
inline constexpr int UPDT_PROGRESS_OPTION_ERROR = -21;
