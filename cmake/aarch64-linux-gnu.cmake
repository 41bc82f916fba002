# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compiler, against the arm64
# packages unpacked into a sysroot (scripts/arm64/fetch-sysroot.sh; its path in QM_ARM64_SYSROOT).
# Tests, tools and gtest's test discovery run through qemu-aarch64 with that sysroot, so no
# binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QM_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QM_CROSS_TRIPLET}-g++)

if(NOT QM_ARM64_SYSROOT AND DEFINED ENV{QM_ARM64_SYSROOT})
  set(QM_ARM64_SYSROOT $ENV{QM_ARM64_SYSROOT})
endif()
if(NOT QM_ARM64_SYSROOT)
  message(FATAL_ERROR "QM_ARM64_SYSROOT names no sysroot (scripts/build-arm64.sh makes one)")
endif()
# Try-compiles see the same sysroot.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_ARM64_SYSROOT)
set(CMAKE_SYSROOT ${QM_ARM64_SYSROOT})

# Libraries, headers and CMake packages come from the sysroot; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${QM_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${QM_CROSS_TRIPLET})

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QM_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${QM_ARM64_SYSROOT}/usr/lib/${QM_CROSS_TRIPLET}/pkgconfig:${QM_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QM_QEMU_AARCH64 qemu-aarch64)
if(QM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_QEMU_AARCH64} -L ${QM_ARM64_SYSROOT})
endif()

# The Debian architecture the packages are made for.
set(QM_DEB_ARCHITECTURE arm64)
