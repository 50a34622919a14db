// harnex's version. The build passes the project version as HARNEX_VERSION
// (cmake/packaging.cmake), so the number is written in one place only: the
// top-level project() call.
#pragma once

#include <string_view>

#ifndef HARNEX_VERSION
#error "HARNEX_VERSION must come from the build (cmake/packaging.cmake)"
#endif

namespace harnex {

inline constexpr std::string_view program_version = HARNEX_VERSION;

}  // namespace harnex
