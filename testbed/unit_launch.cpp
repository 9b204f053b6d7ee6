// A program built for the unit's processor, started on this machine through the emulator by name:
// the testbed registers no binary format with the kernel. One launcher per program, its path and
// the emulator built in, so that it can be put into a unit and started as the program itself.
// The caller's argv[0] reaches the program unchanged (the program finds its directory by it), and
// the process stays the one the caller started (its pid, its process group, its signals).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    // The emulator runs the sysroot's loader, which loads the program with the sysroot's libraries
    // (its children, this machine's own programs, keep this machine's) under the caller's argv[0].
    std::vector<char *> args = {const_cast<char *>(VEXA_UNIT_EMULATOR),     const_cast<char *>(VEXA_UNIT_LOADER),
                                const_cast<char *>("--library-path"),       const_cast<char *>(VEXA_UNIT_LIBRARY_PATH),
                                const_cast<char *>("--argv0"),              argv[0],
                                const_cast<char *>(VEXA_UNIT_PROGRAM)};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], VEXA_UNIT_EMULATOR, std::strerror(errno));
    return 127;
}
