// The compatibility rules between an installed system and a patch, the package tables they share with
// the soft pre-check, and the dotted-version compare.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vexa/error.h>
#include <vexa/file.h>
#include <vexa/keyvalue.h>
#include <vexa/list.h>

#include "internal/log.h"
#include "internal/owners.h"
#include "updater.h"

// Packages that the new system cannot carry over: the id under /var/packages and the name the
// user knows it by. The last one also needs a warning of its own. A constant expression, so that
// the pre-check's tables below are made of its rows without a copy of their texts.
constexpr UpdtBlockingPackage gBlockingPackageTable[UPDT_BLOCKING_PACKAGE_ROWS] = {
    {"MediaIndexer", "Media Indexer", nullptr},
    {"MailRelay", "Mail Relay", nullptr},
    {"WebDavGate", "WebDAV Gateway", nullptr},
    {"TimeBackup", "Time Backup", nullptr},
    {"CloudMirror", "Cloud Mirror", nullptr},
    {"DownloadHub", "DownloadHub", nullptr},
    {"AudioCast", "Audio Cast", nullptr},
    {"VideoRecorder", "Video Recorder", nullptr},
    {"DirectoryLink", "Directory Link", nullptr},
    {"PrintShare", "PrintShare", nullptr},
    {"SyncAgent", "syncagent", nullptr},
    {"LegacyVPN", "Legacy VPN Server", nullptr},
    {"DiskCacheAccel", "Disk Cache Accelerator",
     "<br><br>Disk Cache Accelerator still holds data that has not been written to the volume. "
     "Disable it and wait until its cache is empty before you upgrade, or that data will be lost."},
};

namespace {

// A row of the blocking table by its number, counted from 1, as the pre-check's tables take it.
constexpr UpdtPackageName BlockingRow(int number) {
    return {gBlockingPackageTable[number - 1].id, gBlockingPackageTable[number - 1].name};
}

// The pre-check looks for the print server under this id, one letter off the one the blocking rule
// tests: it is the id the pre-check has always asked for, and it stays as it is.
constexpr const char *kPrintShareCheckedId = "PrintShere";

}  // namespace

// What the pre-check tells the user about: packages that the new system does not support (the
// first ten rows) and those it never will (rows 12 and 11); row 13 is the blocking rule's alone.
constinit const UpdtPackageName gIncompatiblePackageTable[UPDT_INCOMPATIBLE_PACKAGE_ROWS + 1] = {
    BlockingRow(1), BlockingRow(2), BlockingRow(3), BlockingRow(4), BlockingRow(5),
    BlockingRow(6), BlockingRow(7), BlockingRow(8), BlockingRow(9),
    {kPrintShareCheckedId, kPrintShareCheckedId},
    {nullptr, nullptr},
};
constinit const UpdtPackageName gNeverSupportPackageTable[UPDT_NEVER_SUPPORT_PACKAGE_ROWS + 1] = {
    BlockingRow(12),
    BlockingRow(11),
    {nullptr, nullptr},
};

const char *UPDTIntermediateVersion(int version) {
    if (version <= 200) return "2.1";
    if (version <= 402) return "4.3";
    if (version <= 499) return "5.0";
    return "5.2-5565";
}

bool UPDTCollectEnabledPackage(STR_LIST **ppList, const char *szId, const char *szItem) {
    char szMarker[512];
    std::snprintf(szMarker, sizeof(szMarker), "/var/packages/%s/enabled", szId);
    if (1 != NLIBCFileIsRegular(szMarker)) return false;
    if (NLIBCListAppend(ppList, szItem) < 0) UPDT_LOG("Failed to append %s to list", szItem);
    return true;
}

namespace {

const char *const kPackageHeader =
    "<span style=\"color:red\">The following installed packages are not supported in OXM 6.0. You must "
    "uninstall/disable the packages below before upgrading to OXM 6.0.</span><br><br>";

// Collects the enabled blocking packages; the warning of an enabled row that has one, else nullptr.
const char *CollectBlockingPackages(STR_LIST **ppList) {
    const char *szWarning = nullptr;
    for (const UpdtBlockingPackage &row : gBlockingPackageTable) {
        if (UPDTCollectEnabledPackage(ppList, row.id, row.name) && nullptr != row.warning) szWarning = row.warning;
    }
    return szWarning;
}

void WriteBlockingPackageMessage(const STR_LIST *pList, const char *szWarning) {
    char szMessage[1024];
    size_t cbHeader = std::strlen(kPackageHeader);
    std::memcpy(szMessage, kPackageHeader, cbHeader + 1);
    if (NLIBCListDump2Str(pList, "<br>", szMessage + cbHeader, sizeof(szMessage) - cbHeader) < 0) {
        UPDT_LOG("Failed to dump list to string");
    }
    if (nullptr != szWarning) {
        size_t used = std::strlen(szMessage);
        std::snprintf(szMessage + used, sizeof(szMessage) - used, "%s", szWarning);
    }
    UPDTWriteExtraMessage(szMessage);
}

}  // namespace

int UPDTCheckVersionCompatible(const UpdtSysVersion *pSys, const UpdtPatchVersion *pPatch, int netInstall,
                               int onDisk, int *pError) {
    if (nullptr == pSys || nullptr == pPatch || nullptr == pError) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    vexa::StrList packages(512);
    if (!packages) {
        UPDT_LOG("Failed to allocate list");
        *pError = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (pSys->major < 2 || pPatch->major < 2) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pError = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (!netInstall && pSys->build <= 5564) {
        UPDT_LOG("orgOXMVersion=%d", pSys->version);
        char szMessage[64];
        std::snprintf(szMessage, sizeof(szMessage), "Please upgrade to OXM %s first.",
                      UPDTIntermediateVersion(pSys->version));
        UPDTWriteExtraMessageOrLog(szMessage);
        *pError = UPDT_ERR_PATCH;
        return -1;
    }

    if (!netInstall && pSys->build >= 5565 && pSys->build <= 7277) {
        const char *szWarning = CollectBlockingPackages(packages.address());
        if (packages->nItem > 0) {
            WriteBlockingPackageMessage(packages.get(), szWarning);
            *pError = UPDT_ERR_PATCH;
            return -1;
        }
    }

    // Outside the installer a patch must be newer; a reinstall of the same build is allowed there.
    bool newer = (netInstall || onDisk) ? pPatch->build >= pSys->build : pPatch->build > pSys->build;
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->build, pPatch->build);
    if (!newer) {
        *pError = UPDT_ERR_BUILD_NUMBER;
        return -1;
    }

    char szLine[1024];
    if ('\0' != pSys->productversion[0]) {
        std::snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                      pSys->build, pPatch->productversion, pPatch->build);
    } else {
        std::snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major,
                      pSys->minor, pSys->buildphase, pSys->build, pPatch->productversion, pPatch->build);
    }
    UPDTWriteLog(szLine);
    return 0;
}

namespace {

// One component of a dotted version: its number, or for a text its rank among pre-releases.
int ComponentValue(const char *szComponent) {
    int value = static_cast<int>(std::strtol(szComponent, nullptr, 10));
    if (0 != value) return value;
    if (0 == strcasecmp(szComponent, "alpha")) return -30;
    if (0 == strcasecmp(szComponent, "beta")) return -20;
    if (0 == strcasecmp(szComponent, "rc")) return -10;
    return 0;
}

// Takes the text up to the next dot; *ppRest moves past the dot, or becomes NULL at the end.
const char *NextComponent(char **ppRest, bool *pHadDot) {
    char *szComponent = *ppRest;
    char *dot = std::strchr(szComponent, '.');
    *pHadDot = nullptr != dot;
    if (dot) {
        *dot = '\0';
        *ppRest = dot + 1;
    } else {
        *ppRest = szComponent + std::strlen(szComponent);
    }
    return szComponent;
}

}  // namespace

int UPDTCompareVersion(const char *szFirst, const char *szSecond) {
    if (nullptr == szFirst || nullptr == szSecond) return 0;
    if ('\0' == szFirst[0] && '\0' != szSecond[0]) return -1;
    if ('\0' != szFirst[0] && '\0' == szSecond[0]) return 1;

    char szA[32], szB[32];
    std::snprintf(szA, sizeof(szA), "%.31s", szFirst);
    std::snprintf(szB, sizeof(szB), "%.31s", szSecond);
    char *restA = szA, *restB = szB;
    for (;;) {
        bool dotA = false, dotB = false;
        int valueA = ComponentValue(NextComponent(&restA, &dotA));
        int valueB = ComponentValue(NextComponent(&restB, &dotB));
        if (valueA > valueB) return 1;
        if (valueA < valueB) return -1;
        if (dotA && '\0' != *restA) {
            if (!dotB) return 1;
            continue;
        }
        if (!dotB || '\0' == *restB) return 0;
        if (!dotA) return -1;
    }
}
