// The program's version, from the build (the project's version in CMake), so
// that -V, the start-up line, the system information report and the package
// never disagree.
#pragma once

#ifndef ZEB_VERSION
#error "ZEB_VERSION comes from the build"
#endif

inline constexpr const char* k_zeb_version = ZEB_VERSION;
