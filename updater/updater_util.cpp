// The version records of an installed system and of a patch, read from their key=value files,
// and the soft pre-check that tells the user, before an update, what it will meet.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <libgen.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/error.h>
#include <vexa/file.h>
#include <vexa/keyvalue.h>
#include <vexa/list.h>

#include "internal/errno_text.h"
#include "internal/handles.h"
#include "internal/log.h"
#include "internal/owners.h"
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

namespace {

// The pre-check's answer for the user.
const char *const kAnswerFile = "/tmp/customized_reason";

// The texts of the strings file hold at most 511 characters; a longer one reads as missing.
using Text = char[512];
// The reason and the texts it is made of have room for the whole reason.
using LongText = char[4096];

// The directory part of the program's invocation path: the patch directory, where the program and
// its texts live. False, logged, when no copy of the path can be made.
bool ProgramDirectory(vexa::UniqueMalloc<char> &copy, const char **pszDir) {
    copy.reset(strdup(gszUpdaterPath));
    if (!copy) {
        int err = errno;
        UPDT_LOG("Failed to strdup, err=%s", vexa::ErrnoText(err).c_str());
        return false;
    }
    *pszDir = dirname(copy.get());
    return true;
}

// A text of the strings file; empty, logged, when its key is missing or its value too long.
void ReadText(const char *szStrings, const char *szKey, Text &szText) {
    if (ReadKey(szStrings, szKey, szText, sizeof(Text))) return;
    UPDT_LOG("Failed to find key " NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
    szText[0] = '\0';
}

void WriteAnswer(const char *szKey, const char *szValue) {
    if (NLIBCFileSetKeyValue(kAnswerFile, szKey, szValue, nullptr) < 0) {
        UPDT_LOG("Failed to set key value " NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
    }
}

// Sets the text to the parts one after another, cut where the text is full.
void Compose(LongText &szOut, std::initializer_list<std::string_view> parts) {
    size_t used = 0;
    for (std::string_view part : parts) {
        size_t n = std::min(part.size(), sizeof(LongText) - 1 - used);
        std::memcpy(szOut + used, part.data(), n);
        used += n;
    }
    szOut[used] = '\0';
}

// The template comes from a file, so it is never used as a format: it is copied as it stands,
// with its first "%s" (if any) replaced by the value.
void FillTemplate(LongText &szOut, std::string_view tmpl, const char *szValue) {
    size_t mark = tmpl.find("%s");
    if (std::string_view::npos == mark) {
        Compose(szOut, {tmpl});
    } else {
        Compose(szOut, {tmpl.substr(0, mark), szValue, tmpl.substr(mark + 2)});
    }
}

// An installed build below 5565 must first take an intermediate version. True when the user was
// told so (the answer then blocks); false when the strings file has no text for it, and the check
// goes on as for a newer system.
bool TellVersionNotEnough(const char *szStrings, const UpdtSysVersion &sys) {
    UPDT_LOG("orgOXMVersion=%d", sys.version);
    Text szTemplate;
    ReadText(szStrings, "not_enough_version", szTemplate);
    char szVersion[128];
    std::snprintf(szVersion, sizeof(szVersion), "%s %s", sys.os_name, UPDTIntermediateVersion(sys.version));
    LongText szReason;
    FillTemplate(szReason, szTemplate, szVersion);

    NLIBCFileSetKeyValue(kAnswerFile, "can_continue", "no", nullptr);
    WriteAnswer("reason", szReason);
    if ('\0' == szReason[0]) return false;
    UPDT_LOG("Version not enough");
    return true;
}

// The list items of the table's packages that are enabled, in table order.
void CollectPackages(const UpdtPackageName *pTable, STR_LIST **ppList) {
    for (const UpdtPackageName *row = pTable; nullptr != row->id; ++row) {
        char szItem[1024];
        std::snprintf(szItem, sizeof(szItem), "<li style=\"list-style-position: inside;\">%s</li>", row->name);
        UPDTCollectEnabledPackage(ppList, row->id, szItem);
    }
}

// The items joined with nothing between them; what fitted when not all of them do (logged).
void JoinItems(const STR_LIST *pList, char (&szOut)[2048], const char *szWhich) {
    if (NLIBCListDump2Str(pList, "", szOut, sizeof(szOut)) < 0) {
        UPDT_LOG("Failed to dump %s list to string", szWhich);
    }
}

// The packages the new system does not or never will support, each list under its heading; empty
// when none is enabled. False, logged, when the lists cannot be made.
bool DescribePackages(const char *szStrings, LongText &szText) {
    szText[0] = '\0';
    vexa::StrList incompatible(512), neverSupported(512);
    if (!incompatible || !neverSupported) {
        UPDT_LOG("Failed to allocate list");
        return false;
    }
    CollectPackages(gIncompatiblePackageTable, incompatible.address());
    CollectPackages(gNeverSupportPackageTable, neverSupported.address());
    bool someIncompatible = incompatible->nItem > 0, someNeverSupported = neverSupported->nItem > 0;
    if (!someIncompatible && !someNeverSupported) return true;

    Text szIncompatibleDesc, szNeverSupportDesc;
    ReadText(szStrings, "incompatible_desc", szIncompatibleDesc);
    ReadText(szStrings, "never_support_desc", szNeverSupportDesc);
    char szIncompatible[2048], szNeverSupported[2048];
    JoinItems(incompatible.get(), szIncompatible, "incompatible");
    JoinItems(neverSupported.get(), szNeverSupported, "never_support");
    if (someIncompatible && someNeverSupported) {
        Compose(szText, {szIncompatibleDesc, szIncompatible, "<br>", szNeverSupportDesc, szNeverSupported, "<br>"});
    } else if (someIncompatible) {
        Compose(szText, {szIncompatibleDesc, szIncompatible, "<br>"});
    } else {
        Compose(szText, {szNeverSupportDesc, szNeverSupported, "<br>"});
    }
    return true;
}

// The package data's size from the patch's own record, in the program's directory. False, logged.
bool ReadPatchPackageSize(long long *pSize) {
    vexa::UniqueMalloc<char> copy;
    const char *szDir = nullptr;
    if (!ProgramDirectory(copy, &szDir)) return false;
    UpdtPatchVersion patch = {};
    int error = 0;
    if (0 != UPDTGetPatchVersion(szDir, &patch, &error)) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", error);
        return false;
    }
    *pSize = patch.packageextractsize;
    return true;
}

}  // namespace

int UPDTDoSoftCheck(void) {
    vexa::UniqueMalloc<char> copy;
    const char *szDir = nullptr;
    if (!ProgramDirectory(copy, &szDir)) return UPDT_ERR_SOFT_CHECK;
    char szStrings[1024];
    std::snprintf(szStrings, sizeof(szStrings), "%s/texts/%s/strings", szDir, gszLanguage);

    // An answer left by an earlier check must never stand for this one.
    unlink(kAnswerFile);
    if (1 != NLIBCFileIsRegular(szStrings)) {
        UPDT_LOG("Failed to get strings! %s" NLIBC_ERR_FMT, szStrings, NLIBC_ERR_ARGS);
        return UPDT_ERR_SOFT_CHECK;
    }

    UpdtSysVersion sys = {};
    int error = 0;
    if (0 != UPDTGetSysVersion("/", &sys, &error)) {
        UPDT_LOG("Failed to get system info, errorNum = %d", error);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_ERR_SOFT_CHECK;
    }
    if (sys.build <= 5564 && TellVersionNotEnough(szStrings, sys)) return UPDT_ERR_SOFT_CHECK;

    LongText szPackages;
    long long packageSize = 0;
    if (!DescribePackages(szStrings, szPackages) || !ReadPatchPackageSize(&packageSize)) {
        UPDT_LOG("soft check failed");
        return UPDT_ERR_SOFT_CHECK;
    }

    // Too little room is told, not refused: the message file of the update run is left alone.
    Text szFullVolume = "";
    const bool noRoom = !UPDTPackageVolumeTest("CheckPackageSizeFullVolume", packageSize, nullptr);
    if (noRoom) ReadText(szStrings, "full_volume_desc", szFullVolume);

    LongText szReason = "";
    if ('\0' != szPackages[0] || noRoom) {
        Text szConfirm;
        ReadText(szStrings, "confirm_continue", szConfirm);
        Compose(szReason, {szPackages, szFullVolume, "<br>", szConfirm});
    }
    WriteAnswer("can_continue", "yes");
    WriteAnswer("reason", szReason);
    if ('\0' == szReason[0]) return 0;
    UPDT_LOG("Inform user or block update flow");
    return UPDT_ERR_SOFT_CHECK;
}
