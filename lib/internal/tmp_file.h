// A scratch file of a fixed name in /tmp, made anew so that nothing planted there is written through.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/handles.h"

namespace vexa {

// /tmp is open to everyone: whatever stands at the name (a link to some file of root's, a file
// someone else owns and could rewrite) is removed, and the file is made, for writing, only where
// nothing stands. Once it is ours the sticky directory keeps anyone else from replacing it, so a
// later open by name, also by a program we start, reaches this file. Not open on failure.
inline UniqueFd CreateFreshTmpFile(const char *szPath) {
    if (0 != unlink(szPath) && ENOENT != errno) return UniqueFd();
    return UniqueFd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

}  // namespace vexa
