// VEXAChecksumDirVerify: the entry point that checks a directory against its own checksum list.
#include <vexa/checksum.h>
#include <vexa/error.h>

extern "C" {

int VEXAChecksumDirVerify(const char *szDir) {
    if (nullptr == szDir || '\0' == szDir[0]) return NLIBC_ERR_EMPTY_PATH;
    // Lists copied out of a larger one carry no trailer.
    return VEXAChecksumListVerify(szDir, 0);
}

}  // extern "C"
