// The C++ host as MSVC compiles it without /Zc:__cplusplus: a C++17
// compiler whose __cplusplus says 199711L, its language standard given in
// _MSVC_LANG (the build defines _MSVC_LANG=201703L). The standard headers
// are read first, with the compiler's own __cplusplus, since they refuse an
// old one; then __cplusplus is made MSVC's and the host compiled. host.cpp
// takes its C++ branch from _MSVC_LANG as the headers must: a header that
// looked at __cplusplus alone gives the C form, and host.cpp does not build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#undef __cplusplus
#define __cplusplus 199711L
#include "host.cpp"
