# Read by cpack (CPACK_PROJECT_CONFIG_FILE) for a cross build: works out the
# package's Depends from the libraries the programs load, the way
# dpkg-shlibdeps does for a native build, but with the target's packages.
#
# CPack's own dpkg-shlibdeps run asks the host's dpkg database which package
# holds each library; the cross sysroot is not in it. Here dpkg-shlibdeps runs
# in ROZI_DEB_SHLIBS_DIR, where scripts/arm64-sysroot laid out each library
# package of the sysroot as debian/PACKAGE/ with its DEBIAN/symbols or shlibs
# file: it takes them for packages being built beside ours, finds each
# library in them, and takes the dependency (package name and minimum
# version) from their symbols and shlibs files, as on the target.
#
# Set by the generated file that includes this one: ROZI_DEB_SHLIBS_DIR,
# ROZI_DEB_ARCH, ROZI_DEB_PROGRAMS (the built programs the package holds).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT EXISTS "${ROZI_DEB_SHLIBS_DIR}/debian")
  message(FATAL_ERROR "no ${ROZI_DEB_SHLIBS_DIR}/debian: the sysroot is missing (scripts/arm64-sysroot)")
endif()
find_program(ROZI_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C DEB_HOST_ARCH=${ROZI_DEB_ARCH}
          ${ROZI_DPKG_SHLIBDEPS} -O ${ROZI_DEB_PROGRAMS}
  WORKING_DIRECTORY "${ROZI_DEB_SHLIBS_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
# It says the programs should be in a package's directory: they are analysed
# where the build left them, which is all it needs.
string(REGEX REPLACE "[^\n]*binaries to analyze should already be installed[^\n]*\n?" "" err "${err}")
if(NOT status EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps in ${ROZI_DEB_SHLIBS_DIR} failed (${status}): ${err}${out}")
endif()
if(err)
  message(WARNING "dpkg-shlibdeps: ${err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
message(STATUS "CPack: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
