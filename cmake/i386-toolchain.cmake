# 32-bit i386 build on an x86_64 Debian machine with g++-multilib.
# -m32 is part of the compiler itself, so no flag set elsewhere can drop it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Tests run directly when the kernel runs i386 code, through qemu-i386
# otherwise. The probe builds and runs a tiny 32-bit program once.
if(NOT DEFINED VORTAN_I386_NATIVE)
  set(_probe_dir ${CMAKE_BINARY_DIR}/i386-probe)
  file(MAKE_DIRECTORY ${_probe_dir})
  file(WRITE ${_probe_dir}/probe.c "int main(void) { return 0; }\n")
  execute_process(COMMAND gcc -m32 ${_probe_dir}/probe.c -o ${_probe_dir}/probe
                  RESULT_VARIABLE _probe_build OUTPUT_QUIET ERROR_QUIET)
  set(_native OFF)
  if(_probe_build EQUAL 0)
    execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _probe_run
                    OUTPUT_QUIET ERROR_QUIET)
    if(_probe_run EQUAL 0)
      set(_native ON)
    endif()
  endif()
  set(VORTAN_I386_NATIVE ${_native} CACHE BOOL "The kernel runs i386 code")
endif()

if(NOT VORTAN_I386_NATIVE)
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
