# Version, installation and the Debian package of harnex, sentrel and harnex-mcp.
#
# Included once from the top-level CMakeLists.txt, after every target exists.
# The version is written in one place, the top-level project() call; both
# programs receive it here as a compile definition.
#
#   cmake --install build/release --prefix <dir>   bin/ and share/man/man1/
#   cpack --config build/release/CPackConfig.cmake   harnex_<version>_<arch>.deb

# --- Version -----------------------------------------------------------------
# PUBLIC on harnex_lib so that its unit tests see the same number.
target_compile_definitions(harnex_lib PUBLIC HARNEX_VERSION="${PROJECT_VERSION}")
target_compile_definitions(sentrel PRIVATE SENTREL_VERSION="${PROJECT_VERSION}")

# --- Installation --------------------------------------------------------------
# The programs install themselves (install(TARGETS ...) beside each target);
# the hand-written manual pages are installed here, uncompressed (man reads
# both forms, and an uncompressed page needs no build step).
include(GNUInstallDirs)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/man/harnex.1
  ${PROJECT_SOURCE_DIR}/docs/man/sentrel.1
  ${PROJECT_SOURCE_DIR}/docs/man/harnex-mcp.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- Debian package ------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "harnex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "harnex maintainers <maintainers@harnex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "supervised pseudo-terminal wrapper and local terminal session service")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The control file's first Description line is the summary above; CPack
# indents the extended text below and turns its empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"harnex runs a command under supervision in a pseudo-terminal so that another
local process can watch and drive it: a JSON-lines protocol on standard input
and output, one-shot runs that capture output, and an interactive launch with
a local control socket.

sentrel is a per-user local service that keeps an in-memory registry of
terminal sessions and answers one-line requests with one-line JSON, over
standard input or a Unix socket.

harnex-mcp is a Model Context Protocol server (stdio) whose tools let a
coding agent run and drive terminals through harnex, or work in a terminal a
person is using.

Nothing goes over a network, and no report holds command words, environment
values, paths or terminal plaintext.")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")  # harnex_<version>_<arch>.deb
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

# Shared-library dependencies computed from the binaries when dpkg-shlibdeps
# is there; otherwise the libraries a release build links dynamically: only
# the C library, since the C++ runtime is linked in (program_runtime.cmake),
# and the C++ library and its runtime support for any other build type.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()

include(CPack)
