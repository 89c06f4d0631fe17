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
add_custom_command(OUTPUT ${bravik_implib}
  COMMAND ${VORTAN_DLLTOOL} --input-def ${CMAKE_BINARY_DIR}/bravik.def
          --dllname ${VORTAN_BRAVIK_DLL} --output-lib ${bravik_implib}
  DEPENDS ${CMAKE_BINARY_DIR}/bravik.def
  COMMENT "Import library of ${VORTAN_BRAVIK_DLL} (by ordinal)")
add_custom_target(bravik_implib DEPENDS ${bravik_implib})

add_library(vortan_dll SHARED ${VORTAN_SOURCES} ${CMAKE_SOURCE_DIR}/driver/entry/vortan.def)
add_dependencies(vortan_dll bravik_implib)
set_target_properties(vortan_dll PROPERTIES OUTPUT_NAME vortan PREFIX "")
target_include_directories(vortan_dll PRIVATE ${CMAKE_SOURCE_DIR}/driver)
target_compile_definitions(vortan_dll PRIVATE
  VORTAN_CALLCONV=${callconv} BRAVIK_CALLCONV=${callconv})
target_compile_options(vortan_dll PRIVATE ${VORTAN_WARNINGS} -fno-exceptions -fno-rtti)
# --kill-at exports Driver without its @4; libgcc and libstdc++ are linked
# in, so the DLL needs no mingw runtime DLL.
target_link_options(vortan_dll PRIVATE -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--enable-stdcall-fixup)
target_link_libraries(vortan_dll PRIVATE ${bravik_implib} user32)

enable_testing()
add_test(NAME win32_dll_tables
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-dll.sh ${VORTAN_OBJDUMP} $<TARGET_FILE:vortan_dll>
          ${VORTAN_BRAVIK_DLL} "4 5 13 20 21 22 23 24 26 50 51 62")
# The check itself must be able to fail: a wrong list of ordinals is refused.
add_test(NAME win32_dll_check_refuses_other_ordinals
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-dll.sh ${VORTAN_OBJDUMP} $<TARGET_FILE:vortan_dll>
          ${VORTAN_BRAVIK_DLL} "4 5 13")
set_tests_properties(win32_dll_check_refuses_other_ordinals PROPERTIES WILL_FAIL TRUE)
