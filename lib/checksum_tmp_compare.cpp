// VEXAChecksumTmpCompare: the checksum tool's answer, kept in the scratch file, against a list line.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>

#include <vexa/checksum.h>
#include <vexa/error.h>

#include "internal/checksum_text.h"
#include "internal/handles.h"

extern "C" {

int VEXAChecksumTmpCompare(const char *szCrc, const char *szSize) {
    if (nullptr == szCrc || nullptr == szSize) return NLIBC_ERR_BAD_PARAM;

    // A link planted at the fixed name in /tmp is not followed.
    vexa::UniqueFd fd(open(SZF_CHECKSUM_SCRATCH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return NLIBC_ERR_OPEN;
    vexa::UniqueFile fp(fdopen(fd.get(), "r"));
    if (!fp) return NLIBC_ERR_OPEN;
    fd.release();

    char szLine[512] = {};
    if (nullptr == std::fgets(szLine, sizeof szLine, fp.get())) szLine[0] = '\0';
    vexa::ChecksumFields fields(szLine);
    // The name the tool prints after the two fields, and any later line, are not looked at.
    const std::string_view crc = fields.Next(vexa::kChecksumNumberLimit);
    const std::string_view size = fields.Next(vexa::kChecksumNumberLimit);
    if (crc.empty() || size.empty() || crc != szCrc || size != szSize) return NLIBC_ERR_CHECKSUM;
    return 0;
}

}  // extern "C"
