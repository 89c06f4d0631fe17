# vortan.dll: one export, Driver, undecorated; the host library imported by
# ordinal only, through an import library that dlltool makes from a .def
# with NONAME ordinals; no mingw runtime DLL.
if(VORTAN_CALLING_CONVENTION STREQUAL "stdcall")
  set(callconv __stdcall)
elseif(VORTAN_CALLING_CONVENTION STREQUAL "cdecl")
  set(callconv __cdecl)
else()
  message(FATAL_ERROR "VORTAN_CALLING_CONVENTION must be stdcall or cdecl")
endif()

# The host library's operations: name, ordinal, bytes of arguments.
set(bravik_operations
  "LoadHardware 4 28" "FreeHardware 5 4" "ReportError 13 4" "QueuePut 20 8"
  "QueueGet 21 4" "QueueRemove 22 8" "QueueCount 23 4" "QueuePeek 24 4"
  "QueueReturn 26 8" "PortIn 50 8" "PortOut 51 12" "GetConfigValue 62 12")
set(def "LIBRARY \"${VORTAN_BRAVIK_DLL}\"\nEXPORTS\n")
foreach(op IN LISTS bravik_operations)
  string(REPLACE " " ";" fields "${op}")
  list(GET fields 0 name)
  list(GET fields 1 ordinal)
  list(GET fields 2 bytes)
  if(VORTAN_CALLING_CONVENTION STREQUAL "stdcall")
    string(APPEND def "  ${name}@${bytes} @${ordinal} NONAME\n")
  else()
    string(APPEND def "  ${name} @${ordinal} NONAME\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/bravik.def "${def}")

find_program(VORTAN_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool REQUIRED)
find_program(VORTAN_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump REQUIRED)
set(bravik_implib ${CMAKE_BINARY_DIR}/libbravik.a)
# dlltool names the import library's symbols after the output's name as
# given: a bare name, run in the build folder, keeps the build folder's path
# out of the objects linked into the DLL (and so out of its debug file).
add_custom_command(OUTPUT ${bravik_implib}
  COMMAND ${VORTAN_DLLTOOL} --input-def bravik.def
          --dllname ${VORTAN_BRAVIK_DLL} --output-lib libbravik.a
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${CMAKE_BINARY_DIR}/bravik.def
  COMMENT "Import library of ${VORTAN_BRAVIK_DLL} (by ordinal)")
add_custom_target(bravik_implib DEPENDS ${bravik_implib})

# The version resource (FileVersion, ProductVersion, ProductName,
# FileDescription), compiled by mingw's windres.
enable_language(RC)
set(VORTAN_RC_NAME vortan)
set(VORTAN_RC_WHAT "")
configure_file(${CMAKE_SOURCE_DIR}/driver/entry/version.rc.in ${CMAKE_BINARY_DIR}/vortan-version.rc @ONLY)
set(VORTAN_RC_NAME vortan-trace)
set(VORTAN_RC_WHAT ", recording field traces")
configure_file(${CMAKE_SOURCE_DIR}/driver/entry/version.rc.in ${CMAKE_BINARY_DIR}/vortan-trace-version.rc @ONLY)

add_library(vortan_dll SHARED ${VORTAN_SOURCES} ${CMAKE_SOURCE_DIR}/driver/entry/vortan.def
            ${CMAKE_BINARY_DIR}/vortan-version.rc)
add_dependencies(vortan_dll bravik_implib)
set_target_properties(vortan_dll PROPERTIES OUTPUT_NAME vortan PREFIX "")
target_include_directories(vortan_dll PRIVATE ${CMAKE_SOURCE_DIR}/driver/include ${CMAKE_SOURCE_DIR}/driver)
target_compile_definitions(vortan_dll PRIVATE
  VORTAN_CALLCONV=${callconv} BRAVIK_CALLCONV=${callconv})
# The compiler's options only: windres compiles the version resource.
target_compile_options(vortan_dll PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VORTAN_WARNINGS} -fno-exceptions -fno-rtti>)
# --kill-at exports Driver without its @4; libgcc and libstdc++ are linked
# in, so the DLL needs no mingw runtime DLL.
target_link_options(vortan_dll PRIVATE -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--enable-stdcall-fixup)
target_link_libraries(vortan_dll PRIVATE ${bravik_implib} user32)

# ---- vortan-trace.dll: the trace build -------------------------------------
# The same sources, export and imports as vortan.dll, with the recorder
# (docs/trace-format.md): with VORTAN_TRACE_FILE set in the host's
# environment it records everything that crosses the module's boundary.
file(WRITE ${CMAKE_BINARY_DIR}/vortan-trace.def "LIBRARY vortan-trace.dll\nEXPORTS\n  Driver\n")
add_library(vortan_trace_dll SHARED ${VORTAN_SOURCES} ${CMAKE_BINARY_DIR}/vortan-trace.def
            ${CMAKE_BINARY_DIR}/vortan-trace-version.rc)
add_dependencies(vortan_trace_dll bravik_implib)
set_target_properties(vortan_trace_dll PROPERTIES OUTPUT_NAME vortan-trace PREFIX "")
target_include_directories(vortan_trace_dll PRIVATE ${CMAKE_SOURCE_DIR}/driver/include ${CMAKE_SOURCE_DIR}/driver)
target_compile_definitions(vortan_trace_dll PRIVATE
  VORTAN_CALLCONV=${callconv} BRAVIK_CALLCONV=${callconv}
  VORTAN_TRACE VORTAN_TRACE_VERSION="${PROJECT_VERSION}")
if(VORTAN_CALLING_CONVENTION STREQUAL "cdecl")
  target_compile_definitions(vortan_trace_dll PRIVATE VORTAN_TRACE_CDECL)
endif()
target_compile_options(vortan_trace_dll PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VORTAN_WARNINGS} ${VORTAN_TRACE_OPTIONS}>)
target_link_options(vortan_trace_dll PRIVATE -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--enable-stdcall-fixup)
target_link_libraries(vortan_trace_dll PRIVATE ${bravik_implib} user32)

# ---- BRAVIK.DLL: the host library stand-in for a Win32 test host ----------
# The same sources as the Linux stand-ins, with the virtual ACL-812PG behind
# the port operations. The twelve operations are exported by ordinal only,
# in the chosen convention (the lines of bravik.def); the control functions
# of host/bravik/bravik_dll.h are exported by name, __cdecl, at ordinals of
# their own.
set(bravik_control
  BravikSetConfig BravikUseVirtualCard BravikReportErrorCount BravikPortLogSize
  BravikPortLogEntry BravikClearPortLog BravikCardLoaded BravikCardDigitalOutputs
  BravikCardDigitalInputs BravikCardAnalogOutput BravikCardCounter BravikCardInputVolts)
set(dll_def "${def}")
set(control_ordinal 100)
foreach(name IN LISTS bravik_control)
  string(APPEND dll_def "  ${name} @${control_ordinal}\n")
  math(EXPR control_ordinal "${control_ordinal} + 1")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/bravik-dll.def "${dll_def}")

# SimpleIni is header-only; its one header is copied so that the
# cross-compiler never sees the rest of the Linux /usr/include.
find_file(VORTAN_SIMPLEINI_HEADER SimpleIni.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
configure_file(${VORTAN_SIMPLEINI_HEADER} ${CMAKE_BINARY_DIR}/simpleini/SimpleIni.h COPYONLY)

get_filename_component(bravik_stem ${VORTAN_BRAVIK_DLL} NAME_WE)
get_filename_component(bravik_suffix ${VORTAN_BRAVIK_DLL} EXT)
add_library(bravik_dll SHARED
  ${CMAKE_SOURCE_DIR}/host/bravik/queues.cpp
  ${CMAKE_SOURCE_DIR}/host/bravik/config_store.cpp
  ${CMAKE_SOURCE_DIR}/host/bravik/ports.cpp
  ${CMAKE_SOURCE_DIR}/host/bravik/report.cpp
  ${CMAKE_SOURCE_DIR}/host/bravik/bravik_dll.cpp
  ${CMAKE_SOURCE_DIR}/host/vcard/virtual_card.cpp
  ${CMAKE_SOURCE_DIR}/driver/platform/ptr32.cpp
  ${CMAKE_BINARY_DIR}/bravik-dll.def)
set_target_properties(bravik_dll PROPERTIES
  OUTPUT_NAME ${bravik_stem} PREFIX "" SUFFIX ${bravik_suffix})
target_include_directories(bravik_dll PRIVATE ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/driver/include)
target_include_directories(bravik_dll SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/simpleini)
target_compile_definitions(bravik_dll PRIVATE
  VORTAN_CALLCONV=${callconv} BRAVIK_CALLCONV=${callconv})
target_compile_options(bravik_dll PRIVATE ${VORTAN_WARNINGS})
target_link_options(bravik_dll PRIVATE -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup)

# ---- vortan-wintest.exe: loads vortan.dll as the Win32 host does ----------
add_executable(vortan_wintest ${CMAKE_SOURCE_DIR}/tests/win32/wintest.cpp
                              ${CMAKE_SOURCE_DIR}/driver/platform/ptr32.cpp)
set_target_properties(vortan_wintest PROPERTIES OUTPUT_NAME vortan-wintest)
# The test host reads register offsets and unit rows through the module's
# test access (driver/testing/test_access.h).
target_include_directories(vortan_wintest PRIVATE ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/driver/include
                           ${CMAKE_SOURCE_DIR}/driver)
if(VORTAN_CALLING_CONVENTION STREQUAL "stdcall")
  set(callee_pops 1)
else()
  set(callee_pops 0)
endif()
target_compile_definitions(vortan_wintest PRIVATE
  VORTAN_CALLCONV=${callconv} BRAVIK_CALLCONV=${callconv}
  VORTAN_CALLEE_POPS=${callee_pops} VORTAN_BRAVIK_DLL="${VORTAN_BRAVIK_DLL}")
target_compile_options(vortan_wintest PRIVATE ${VORTAN_WARNINGS})
target_link_options(vortan_wintest PRIVATE -static-libgcc -static-libstdc++)
# Linked with BRAVIK.DLL, as the host process has its library loaded before
# it loads a driver module; vortan.dll is only loaded at run time.
target_link_libraries(vortan_wintest PRIVATE bravik_dll user32)
add_dependencies(vortan_wintest vortan_dll vortan_trace_dll)

enable_testing()
add_test(NAME win32_dll_tables
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-dll.sh ${VORTAN_OBJDUMP} $<TARGET_FILE:vortan_dll>
          ${VORTAN_BRAVIK_DLL} "4 5 13 20 21 22 23 24 26 50 51 62" ${VORTAN_CALLING_CONVENTION})
# The check itself must be able to fail: a wrong list of ordinals is refused.
add_test(NAME win32_dll_check_refuses_other_ordinals
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-dll.sh ${VORTAN_OBJDUMP} $<TARGET_FILE:vortan_dll>
          ${VORTAN_BRAVIK_DLL} "4 5 13" ${VORTAN_CALLING_CONVENTION})
set_tests_properties(win32_dll_check_refuses_other_ordinals PROPERTIES
  PASS_REGULAR_EXPRESSION "must be imported by the ordinals 4 5 13; found: 4 5 13 20")
# ... and so must the disassembly check: the other convention is refused,
# for that reason.
if(VORTAN_CALLING_CONVENTION STREQUAL "stdcall")
  set(other_convention cdecl)
else()
  set(other_convention stdcall)
endif()
add_test(NAME win32_dll_check_refuses_other_convention
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-dll.sh ${VORTAN_OBJDUMP} $<TARGET_FILE:vortan_dll>
          ${VORTAN_BRAVIK_DLL} "4 5 13 20 21 22 23 24 26 50 51 62" ${other_convention})
set_tests_properties(win32_dll_check_refuses_other_convention PROPERTIES
  PASS_REGULAR_EXPRESSION "returns with 'ret[^']*', which is not ${other_convention}")

# The version resource read back from the DLL (Debian's python3-pefile):
# every version field is the project's version and the description names
# this build's convention; the check refuses another version.
set(VORTAN_DEBIAN_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, with python3-pefile")
add_test(NAME win32_dll_version_resource
  COMMAND ${VORTAN_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check-version-resource.py
          $<TARGET_FILE:vortan_dll> ${PROJECT_VERSION} ${VORTAN_CALLING_CONVENTION})
add_test(NAME win32_dll_version_check_refuses_other_version
  COMMAND ${VORTAN_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check-version-resource.py
          $<TARGET_FILE:vortan_dll> 9.8.7 ${VORTAN_CALLING_CONVENTION})
set_tests_properties(win32_dll_version_check_refuses_other_version PROPERTIES
  PASS_REGULAR_EXPRESSION "FileVersion is '${PROJECT_VERSION}', not '9.8.7'")

# vortan.dll run by vortan-wintest.exe under Wine, in a prefix of this build
# folder, without a display so that no message box can wait for a click:
# directly where this machine runs i386 code, otherwise in an emulated
# x86-64 machine (cmake/run-in-vm.sh). The test passes only on a real run
# that reports every step passed; where neither way is possible the runner
# exits 77 and the test is reported as skipped, with the reason in its
# output. The time-out covers making the prefix in the emulated machine on a
# loaded host (run-in-vm.sh stops that after 900 s and a run after 600 s,
# each with its own message) and the run itself.
add_test(NAME win32_wintest_under_wine
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/run-wintest.sh $<TARGET_FILE:vortan_wintest>
          ${CMAKE_BINARY_DIR})
# The rule that makes that run real, for a table of runs: only exit code 0
# with every step passed in the summary line passes.
add_test(NAME win32_wintest_verdict
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/test-wintest-verdict.sh ${CMAKE_BINARY_DIR}/verdict-test)
set_tests_properties(win32_wintest_under_wine PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 1800
  ENVIRONMENT "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")

# vortan-wintest.exe's steps once more on vortan-trace.dll, recording
# wintest-trace.vtr in this build folder; then the native module replays that
# trace (vortan-host of the native preset, which scripts/test builds first;
# skipped where it is missing) and must agree with it in every outcome.
add_test(NAME win32_wintest_trace_under_wine
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/run-wintest.sh $<TARGET_FILE:vortan_wintest>
          ${CMAKE_BINARY_DIR} vortan-trace.dll)
set_tests_properties(win32_wintest_trace_under_wine PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 1800
  DEPENDS win32_wintest_under_wine
  FIXTURES_SETUP wintest_trace
  ENVIRONMENT "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;VORTAN_TRACE_FILE=wintest-trace.vtr"
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
add_test(NAME win32_wintest_trace_replays_natively
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/replay-trace.sh
          ${CMAKE_SOURCE_DIR}/build/native/host/app/vortan-host ${CMAKE_BINARY_DIR}/wintest-trace.vtr)
set_tests_properties(win32_wintest_trace_replays_natively PROPERTIES
  SKIP_RETURN_CODE 77 FIXTURES_REQUIRED wintest_trace
  PASS_REGULAR_EXPRESSION "of a trace of the ${VORTAN_CALLING_CONVENTION}, 32-bit Windows build: no divergence")
