// Calling conventions and symbol visibility of the module's boundary.
//
// VORTAN_CALL is the convention of Driver and of every function that crosses
// the boundary through a record: Completion, the HostService entry, the timer
// callbacks and the monitor. BRAVIK_CALL is the convention of the host
// library's operations. On Linux both are the platform's only C convention;
// a Win32 build may select another one with -DVORTAN_CALLCONV=... .
#pragma once

#if defined(_WIN32)
#  if !defined(VORTAN_CALLCONV)
#    define VORTAN_CALLCONV __stdcall
#  endif
#  if !defined(BRAVIK_CALLCONV)
#    define BRAVIK_CALLCONV __stdcall
#  endif
#  define VORTAN_EXPORT
#else
#  if !defined(VORTAN_CALLCONV)
#    define VORTAN_CALLCONV
#  endif
#  if !defined(BRAVIK_CALLCONV)
#    define BRAVIK_CALLCONV
#  endif
#  define VORTAN_EXPORT __attribute__((visibility("default")))
#endif

#define VORTAN_CALL VORTAN_CALLCONV
#define BRAVIK_CALL BRAVIK_CALLCONV
