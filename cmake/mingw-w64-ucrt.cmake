# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64), linked against the
# Universal C Runtime (UCRT) instead of msvcrt, so that the programs use the runtime's own bounded
# functions (gets_s, scanf_s, ...) as they do when built on Windows.
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The win32 thread flavour: its libstdc++ has std::this_thread::sleep_for (on Sleep) and needs no
# winpthreads, whose static library is built for msvcrt and does not link against UCRT.
set(mingw_prefix x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${mingw_prefix}-gcc-win32 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_prefix}-g++-win32 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own specs link msvcrt; a copy with msvcrt replaced by ucrt is written into the build
# folder (this file is also read for CMake's compiler checks, each in a folder of its own).
set(course_ucrt_specs ${CMAKE_BINARY_DIR}/mingw-w64-ucrt.specs)
if(NOT EXISTS ${course_ucrt_specs})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE specs RESULT_VARIABLE failed)
  if(failed OR NOT specs MATCHES "-lmsvcrt")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpspecs gave no specs that link msvcrt")
  endif()
  string(REPLACE "-lmsvcrt" "-lucrt" specs "${specs}")
  file(WRITE ${course_ucrt_specs} "${specs}")
endif()

# -static: the .exe files need no DLL besides the system's (no libstdc++ or libgcc DLLs).
# --stack: the main thread gets 1 MiB of stack, as with Visual Studio's linker (mingw-w64's default is 2).
set(course_ucrt_flags "-specs=${course_ucrt_specs} -D_UCRT -D__MSVCRT_VERSION__=0xE00")
set(CMAKE_C_FLAGS_INIT "${course_ucrt_flags}")
set(CMAKE_CXX_FLAGS_INIT "${course_ucrt_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${course_ucrt_specs} -static -Wl,--stack,1048576")

# GNU ar writes an archive's symbol index as it creates the archive; ranlib would only read the
# archive again to write the same index (for GoogleTest's library, without optimisation, that read
# alone takes seconds: binutils are slow on Windows objects of thousands of sections). CMake's rules
# for MinGW name ranlib after this file is read, so the rules file below takes it out.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-ucrt-rules.cmake)
