# Cross-builds for 64-bit Arm Linux (linux/arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu) against a sysroot of the build's own: Debian 12's
# arm64 packages of the libraries, unpacked by scripts/arm64-sysroot into
# ROZI_ARM64_SYSROOT (build/arm64-sysroot; `make arm64` makes it), never
# installed through multiarch, where they would replace the host's.
#
# The compiler brings its own C and C++ runtime to compile and link against
# (/usr/aarch64-linux-gnu: glibc 2.36 and libstdc++ of g++ 12, as in Debian
# 12); the sysroot brings the other libraries and their CMake package and
# pkg-config files, and every library the program loads when it runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ROZI_ARM64_SYSROOT)
  get_filename_component(ROZI_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/arm64-sysroot" ABSOLUTE)
endif()
if(NOT EXISTS "${ROZI_ARM64_SYSROOT}/recipe.sha256")
  message(FATAL_ERROR "no arm64 sysroot in ${ROZI_ARM64_SYSROOT}: scripts/arm64-sysroot makes it (`make arm64` runs it)")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROZI_ARM64_SYSROOT)

set(CMAKE_SYSROOT "${ROZI_ARM64_SYSROOT}/root")
# Libraries, headers and package files from the sysroot only, never the host's;
# programs (code generators, compilers) always from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config, where a find module asks it, reads the sysroot's .pc files and
# puts the sysroot before the paths they name.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# Where dpkg-shlibdeps finds the arm64 libraries' packages for the .deb's
# Depends (CMakeLists.txt, at cpack time).
set(ROZI_DEB_SHLIBS_DIR "${ROZI_ARM64_SYSROOT}/shlibs")

# Running a built arm64 program on the build host, e.g. for a test: qemu's
# user-mode emulator with the sysroot as its root, so that the loader, the C
# library and every other library come from the same Debian 12 packages (see
# scripts/arm64-smoke).
find_program(ROZI_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ROZI_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROZI_QEMU_AARCH64} -L ${CMAKE_SYSROOT})
endif()
