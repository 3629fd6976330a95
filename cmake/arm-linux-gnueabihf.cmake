# Cross build of the board applications for 32-bit Arm (Armv7-A, hard-float), the board's processor,
# with Debian's cross compilers (g++-arm-linux-gnueabihf); the programs run here under qemu-arm
# (Debian: qemu-user), which finds the Arm C library in the cross root below (qemu-arm -L).
#   cmake --preset board-arm && cmake --build --preset board-arm
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(arm_prefix arm-linux-gnueabihf)
find_program(CMAKE_C_COMPILER NAMES ${arm_prefix}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${arm_prefix}-g++ REQUIRED)

# Libraries and headers come from the Arm root only. Packages may also come from the host: the one
# used (nlohmann-json) is header-only and the same for every processor, and the cross compiler
# searches /usr/include after its own folders.
set(CMAKE_FIND_ROOT_PATH /usr/${arm_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The compiler's defaults are the board's: Armv7-A, Thumb-2, VFP, hard-float calling convention.
# The board's C library has a 64-bit time_t (a timespec's seconds); glibc on 32-bit Arm gives one
# only when asked, and only together with 64-bit file offsets.
set(course_arm_flags "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${course_arm_flags}")
# -Wno-psabi: g++ notes every structure passed by value whose calling convention changed in GCC 7.1;
# the whole build, libstdc++ included, comes from one newer compiler.
set(CMAKE_CXX_FLAGS_INIT "${course_arm_flags} -Wno-psabi")

