// NLIBCProcPidFileRead: the process id that a daemon left in its pid file.
#include <cstdio>

#include <vexa/proc.h>

#include "internal/handles.h"

extern "C" {

int NLIBCProcPidFileRead(const char *szPath) {
    if (szPath == nullptr) return -1;
    vexa::UniqueFile fp(std::fopen(szPath, "re"));
    if (!fp) return -1;
    unsigned int pid = 0;
    if (std::fscanf(fp.get(), "%u\n", &pid) != 1) return 0;
    return static_cast<int>(pid);
}

}  // extern "C"
