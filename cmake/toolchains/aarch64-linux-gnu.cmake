# Cross-builds for 64-bit Arm Linux (linux/arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the arm64 libraries installed through
# multiarch (libboost-json1.81-dev:arm64, libcurl4-openssl-dev:arm64,
# libssl-dev:arm64, prometheus-cpp-dev:arm64; scripts/install-package-deps
# --arm64 installs them).
#
# Multiarch keeps each architecture's libraries and CMake package files under
# /usr/lib/<triplet>, and headers that differ under /usr/include/<triplet>, so
# the root stays / and the library architecture picks the arm64 side. Programs
# (code generators, compilers) are always taken from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# BOTH: the cross sysroot first, then the multiarch directories under / (the
# library architecture keeps the search in the aarch64-linux-gnu ones).
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config, where a find module asks it, reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Running a built arm64 program on the build host, e.g. for a test: qemu's
# user-mode emulator with the multiarch arm64 C library and loader (not the
# cross toolchain's copy in /usr/aarch64-linux-gnu, which must not be mixed
# with the multiarch libraries; see scripts/arm64-smoke).
find_program(ROZI_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ROZI_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROZI_QEMU_AARCH64})
endif()
