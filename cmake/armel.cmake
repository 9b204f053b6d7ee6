# The unit's own processor: 32-bit ARM, EABI, software floating point (Debian's armel), built with
# Debian's cross compiler against a sysroot of Debian's armel packages (scripts/bootstrap makes it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(VEXA_ARM_SYSROOT "/usr/local/lib/vexa/armel-sysroot" CACHE PATH "The sysroot of Debian's armel packages")
set(CMAKE_SYSROOT "${VEXA_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only, and prefixes their paths with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${VEXA_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${VEXA_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VEXA_ARM_SYSROOT}")

# The unit's programs run here under the emulator, started by name with the sysroot's own loader
# and libraries. (qemu-user's -L would also show the sysroot in place of "/" to the program: its
# listing of "/" and a chdir there would not be the unit's.)
set(VEXA_ARM_LOADER "${VEXA_ARM_SYSROOT}/lib/ld-linux.so.3")
set(VEXA_ARM_LIBRARY_PATH "${VEXA_ARM_SYSROOT}/lib/arm-linux-gnueabi:${VEXA_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi")
set(CMAKE_CROSSCOMPILING_EMULATOR "/usr/bin/qemu-arm;${VEXA_ARM_LOADER};--library-path;${VEXA_ARM_LIBRARY_PATH}")
