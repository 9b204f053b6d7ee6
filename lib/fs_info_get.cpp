// FSInfoGetAll, FSInfoGet, FSInfoFree: the records of those requested paths that are mount points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/statfs.h>
#include <utility>

#include <vexa/error.h>
#include <vexa/fs.h>
#include <vexa/list.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/log.h"
#include "internal/mount_table.h"

namespace {

struct MagicType {
    uint32_t magic;
    int32_t type;
};

constexpr MagicType kMagicTypes[] = {
    {0x4D44, FS_TYPE_FAT},        {0xEF53, FS_TYPE_EXT3},     {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},  {0x2FC12FC1, FS_TYPE_ZFS},  {0x65735546, FS_TYPE_FUSE},
    {0x5346544E, FS_TYPE_FUSE},   {0xFF534D42, FS_TYPE_CIFS}, {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},    {0x15013346, FS_TYPE_UDF},  {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},   {0x6969, FS_TYPE_NFS},      {0x2011BAB0, FS_TYPE_EXFAT},
};

// The type name decides where one is given, the magic number otherwise; -1 for an unknown one.
int32_t TypeCode(std::string_view typeName, uint32_t magic) {
    if (typeName == "ext4") return FS_TYPE_EXT4;
    if (typeName == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
    for (const MagicType &row : kMagicTypes) {
        if (row.magic == magic) return row.type;
    }
    return -1;
}

int32_t Access(std::string_view options) {
    return options.starts_with("ro") || options.find("corrupt") != std::string_view::npos ? FS_ACCESS_RO
                                                                                          : FS_ACCESS_RW;
}

void CopyBounded(char (&dst)[256], const char *src) {
    std::strncpy(dst, src, sizeof dst - 1);
    dst[sizeof dst - 1] = '\0';
}

// The caller's array while it is being filled: on failure every record and the array go.
class RecordArray {
public:
    RecordArray(FS_INFO **slots, int n) noexcept : slots_(slots), n_(n) {}
    RecordArray(const RecordArray &) = delete;
    RecordArray &operator=(const RecordArray &) = delete;
    ~RecordArray() {
        if (nullptr == slots_) return;
        for (int i = 0; i < n_; ++i) std::free(slots_[i]);
        std::free(slots_);
    }
    explicit operator bool() const noexcept { return slots_ != nullptr; }
    // A later mount on the same directory hides the earlier one: its record takes the slot.
    void Put(int idx, FS_INFO *record) noexcept {
        std::free(slots_[idx]);
        slots_[idx] = record;
    }
    FS_INFO **Release() noexcept { return std::exchange(slots_, nullptr); }

private:
    FS_INFO **slots_;
    int n_;
};

// The record of one matched mount entry, or nullptr when it cannot be made or has no known type.
vexa::UniqueMalloc<FS_INFO> MakeRecord(const char *szPath, const mntent &ent, bool &noMemory) {
    vexa::UniqueMalloc<FS_INFO> info(static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO))));
    if (!info) {
        VEXA_LOG(LOG_ERR, "Failed to calloc for %s", szPath);
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        noMemory = true;
        return nullptr;
    }
    CopyBounded(info->szPath, szPath);
    CopyBounded(info->szDevice, ent.mnt_fsname);
    info->access = Access(ent.mnt_opts);

    // The requested path itself, which szPath holds unless it was too long to keep whole.
    struct statfs st;
    if (0 != statfs(szPath, &st)) {
        VEXA_LOG(LOG_ERR, "Failed to statfs %s", szPath);
        return nullptr;
    }
    // The preferred block size, not the fragment size.
    const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
    info->cbAvail = bsize * st.f_bavail;
    info->cbTotal = bsize * st.f_blocks;
    info->nInodeFree = st.f_ffree;
    info->nInodeTotal = st.f_files;
    info->type = TypeCode(ent.mnt_type, static_cast<uint32_t>(st.f_type));
    if (info->type < 0) return nullptr;
    return info;
}

}  // namespace

extern "C" {

int FSInfoGetAll(const STR_LIST *pList, FS_INFO ***rgpFSInfo) {
    if (nullptr == pList || nullptr == rgpFSInfo) {
        VEXA_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        if (nullptr != rgpFSInfo) *rgpFSInfo = nullptr;
        return -1;
    }
    *rgpFSInfo = nullptr;

    vexa::MountTable table;
    if (!table) {
        vexa::ErrnoText why(table.OpenErrno());
        VEXA_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%s", why.c_str());
        return -1;
    }
    const int nItem = pList->nItem;
    // An empty list still gets an array the caller can free, and nothing to search.
    RecordArray slots(static_cast<FS_INFO **>(std::calloc(nItem > 0 ? nItem : 1, sizeof(FS_INFO *))), nItem);
    if (!slots) {
        VEXA_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return -1;
    }

    // Mount entries tend to come in the order of the requested paths: each search starts on the
    // item that matched last.
    int next = 0;
    int count = 0;
    while (nItem > 0) {
        const mntent *ent = table.Next();
        if (nullptr == ent) break;
        int found = -1;
        for (int tried = 0; tried < nItem; ++tried, next = (next + 1) % nItem) {
            if (0 == std::strcmp(NLIBCListGet(pList, next), ent->mnt_dir)) {
                found = next;
                break;
            }
        }
        if (found < 0) continue;

        bool noMemory = false;
        vexa::UniqueMalloc<FS_INFO> record = MakeRecord(NLIBCListGet(pList, found), *ent, noMemory);
        if (noMemory) return -1;
        if (record) ++count;
        slots.Put(found, record.release());
    }
    *rgpFSInfo = slots.Release();
    return count;
}

int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo) {
    if (nullptr == szPath || nullptr == ppFSInfo) {
        VEXA_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    STR_LIST *pList = NLIBCListAlloc(1024);
    if (nullptr != pList && NLIBCListAppend(&pList, szPath) < 0) {
        NLIBCListFree(pList);
        pList = nullptr;
    }
    FS_INFO **rgpFSInfo = nullptr;
    const int result = FSInfoGetAll(pList, &rgpFSInfo);
    NLIBCListFree(pList);
    if (nullptr == rgpFSInfo) {
        VEXA_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    *ppFSInfo = rgpFSInfo[0];
    std::free(rgpFSInfo);
    return result;
}

void FSInfoFree(FS_INFO *pFSInfo) { std::free(pFSInfo); }

}  // extern "C"
