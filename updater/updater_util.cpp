// The version records of an installed system and of a patch, read from their key=value files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <vexa/conf.h>
#include <vexa/keyvalue.h>

#include "internal/log.h"
#include "updater.h"

namespace {

// Every value is read whole or not at all: a value too long for its buffer fails the read, it is
// never cut to fit.
bool ReadKey(const char *szFile, const char *szKey, char *szBuf, int cbBuf) {
    std::memset(szBuf, 0, cbBuf);
    return NLIBCFileGetKeyValue(szFile, szKey, szBuf, cbBuf, 0) >= 1;
}

// A value that is too long (or a file that cannot be read) is reported, a missing key is not;
// neither stops the reading of the record.
bool ReadOptionalKey(const char *szFile, const char *szKey, char *szBuf, int cbBuf) {
    std::memset(szBuf, 0, cbBuf);
    return NLIBCFileGetKeyValue(szFile, szKey, szBuf, cbBuf, 0) >= 0;
}

int CombinedVersion(int major, int minor) { return major * 100 + minor % 100; }

template <size_t N>
void CopyField(char (&field)[N], const char *szValue) {
    std::snprintf(field, N, "%s", szValue);
}

}  // namespace

bool UPDTIsOwnerReadableFile(const char *szPath) {
    struct stat st;
    return 0 == stat(szPath, &st) && st.st_size > 0 && (st.st_mode & 0xF100) == 0x8100;
}

int UPDTGetSysVersion(const char *szRoot, UpdtSysVersion *pSys, int *pError) {
    if (nullptr == szRoot || nullptr == pSys || nullptr == pError) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char szPath[128];
    char szUnique[129], szOsName[9];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", szRoot, SZF_VEXAINFO_CONF);
    if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
        UPDT_LOG("fail to read company in %s", szPath);
        *pError = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    if (!ReadKey(szPath, "os_name", szOsName, sizeof(szOsName))) CopyField(szOsName, "OXM");

    char szMajor[5], szMinor[5], szBuildPhase[17], szProductVersion[33], szBuild[9];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", szRoot, UPDT_SYS_VERSION_FILE);
    if (!ReadKey(szPath, "majorversion", szMajor, sizeof(szMajor))) {
        UPDT_LOG("fail to read major version in %s", szPath);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szPath, "minorversion", szMinor, sizeof(szMinor))) {
        UPDT_LOG("fail to read minor version in %s", szPath);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szPath, "buildphase", szBuildPhase, sizeof(szBuildPhase))) {
        UPDT_LOG("fail to read buildphase in %s", szPath);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadOptionalKey(szPath, "productversion", szProductVersion, sizeof(szProductVersion))) {
        UPDT_LOG("fail to read porduct version in %s", szPath);
        szProductVersion[0] = '\0';
    }
    if (!ReadKey(szPath, "buildnumber", szBuild, sizeof(szBuild))) {
        UPDT_LOG("fail to read buildnumber in %s", szPath);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    pSys->major = static_cast<int>(std::strtol(szMajor, nullptr, 10));
    pSys->minor = static_cast<int>(std::strtol(szMinor, nullptr, 10));
    pSys->build = static_cast<int>(std::strtol(szBuild, nullptr, 10));
    pSys->buildphase = static_cast<int>(std::strtol(szBuildPhase, nullptr, 10));
    pSys->version = CombinedVersion(pSys->major, pSys->minor);
    CopyField(pSys->unique, szUnique);
    CopyField(pSys->os_name, szOsName);
    CopyField(pSys->productversion, szProductVersion);

    if (0 == pSys->build || pSys->version < 100) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor, szMinor);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *szDir, UpdtPatchVersion *pPatch, int *pError) {
    if (nullptr == szDir || nullptr == pPatch || nullptr == pError) {
        UPDT_LOG("bad parameters");
        return -1;
    }

    char szPath[512];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", szDir, "VERSION");
    if (!UPDTIsOwnerReadableFile(szPath)) {
        UPDT_LOG("the file [%s]", szPath);
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[129], szProductVersion[33];
    char szMajor[5], szMinor[5], szBuildPhase[17], szBuild[9];
    char szExtract[128], szPackage[128], szIndexDb[128], szHdPack[128];
    if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
        *pError = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    auto badKey = [pError] {
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    };
    if (!ReadKey(szPath, "majorversion", szMajor, sizeof(szMajor))) {
        UPDT_LOG("Fail to read new major version");
        return badKey();
    }
    if (!ReadKey(szPath, "minorversion", szMinor, sizeof(szMinor))) {
        UPDT_LOG("Fail to read new minor version");
        return badKey();
    }
    if (!ReadKey(szPath, "buildphase", szBuildPhase, sizeof(szBuildPhase))) {
        UPDT_LOG("Fail to read new build phase");
        return badKey();
    }
    if (!ReadOptionalKey(szPath, "productversion", szProductVersion, sizeof(szProductVersion))) {
        UPDT_LOG("Fail to read new product version");
        szProductVersion[0] = '\0';
    }
    if (!ReadKey(szPath, "buildnumber", szBuild, sizeof(szBuild))) {
        UPDT_LOG("Fail to read new build number");
        return badKey();
    }
    if (!ReadKey(szPath, "extractsize", szExtract, sizeof(szExtract))) {
        UPDT_LOG("Fail to get patch size");
        return badKey();
    }
    if (!ReadKey(szPath, "packageextractsize", szPackage, sizeof(szPackage))) {
        UPDT_LOG("Fail to get package size");
        return badKey();
    }
    if (!ReadKey(szPath, "indexdbextractsize", szIndexDb, sizeof(szIndexDb))) {
        UPDT_LOG("Fail to get indexdb size");
        return badKey();
    }
    if (!ReadKey(szPath, "vexahdpackimgextractsize", szHdPack, sizeof(szHdPack))) {
        UPDT_LOG("Fail to get vexahdpack size");
        return badKey();
    }

    CopyField(pPatch->unique, szUnique);
    CopyField(pPatch->productversion, szProductVersion);
    pPatch->major = static_cast<int>(std::strtol(szMajor, nullptr, 10));
    pPatch->minor = static_cast<int>(std::strtol(szMinor, nullptr, 10));
    pPatch->buildphase = static_cast<int>(std::strtol(szBuildPhase, nullptr, 10));
    pPatch->build = static_cast<int>(std::strtol(szBuild, nullptr, 10));
    pPatch->version = CombinedVersion(pPatch->major, pPatch->minor);
    pPatch->extractsize = std::strtoll(szExtract, nullptr, 10);
    pPatch->packageextractsize = std::strtoll(szPackage, nullptr, 10);
    pPatch->indexdbextractsize = std::strtoll(szIndexDb, nullptr, 10);
    pPatch->vexahdpackimgextractsize = std::strtoll(szHdPack, nullptr, 10);

    if (0 == pPatch->build || pPatch->version < 100) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor, szMinor);
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
