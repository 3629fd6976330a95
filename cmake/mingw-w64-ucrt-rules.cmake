# Read by CMake after its own rules for MinGW (CMAKE_USER_MAKE_RULES_OVERRIDE in mingw-w64-ucrt.cmake):
# a static library is written by `ar qc` alone, which writes its symbol index too.
set(CMAKE_C_ARCHIVE_FINISH "")
set(CMAKE_CXX_ARCHIVE_FINISH "")
