// The names under which a test's own wrapper finds the C library's function with dlsym: a 32-bit
// build with 64-bit time calls (and so defines) ioctl by its 64-bit name.
#pragma once

#ifdef __USE_TIME_BITS64
inline constexpr const char *kLibcIoctlName = "__ioctl_time64";
#else
inline constexpr const char *kLibcIoctlName = "ioctl";
#endif
