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

// One key of a record, in the order the record is read; `szFailure` is the logged line's own text.
struct KeyRead {
    const char *szKey;
    char *szBuf;
    int cbBuf;
    const char *szFailure;
    bool optional;
};

// Reads the keys in order; the first required one that fails is logged (through `logFailure`) and
// ends the reading, an optional one that fails is logged and left empty.
template <size_t N, typename LogFailure>
bool ReadKeys(const char *szFile, const KeyRead (&keys)[N], LogFailure logFailure) {
    for (const KeyRead &k : keys) {
        const auto read = k.optional ? ReadOptionalKey : ReadKey;
        if (read(szFile, k.szKey, k.szBuf, k.cbBuf)) continue;
        logFailure(k.szFailure);
        if (!k.optional) return false;
        k.szBuf[0] = '\0';
    }
    return true;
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
    const KeyRead keys[] = {
        {"majorversion", szMajor, sizeof(szMajor), "major version", false},
        {"minorversion", szMinor, sizeof(szMinor), "minor version", false},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "buildphase", false},
        {"productversion", szProductVersion, sizeof(szProductVersion), "porduct version", true},
        {"buildnumber", szBuild, sizeof(szBuild), "buildnumber", false},
    };
    if (!ReadKeys(szPath, keys, [&](const char *szWhat) { UPDT_LOG("fail to read %s in %s", szWhat, szPath); })) {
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

    const KeyRead keys[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version", false},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version", false},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "Fail to read new build phase", false},
        {"productversion", szProductVersion, sizeof(szProductVersion), "Fail to read new product version", true},
        {"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number", false},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size", false},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size", false},
        {"indexdbextractsize", szIndexDb, sizeof(szIndexDb), "Fail to get indexdb size", false},
        {"vexahdpackimgextractsize", szHdPack, sizeof(szHdPack), "Fail to get vexahdpack size", false},
    };
    if (!ReadKeys(szPath, keys, [](const char *szText) { UPDT_LOG("%s", szText); })) {
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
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
