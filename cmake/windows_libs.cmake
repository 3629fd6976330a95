# OpenSSL and libmosquitto for the mingw-w64 cross build (preset windows): Debian ships neither for
# that target, so tools/windows-libs.sh builds both once, from Debian's source packages of the
# versions the Linux build uses, into a cache outside the build folder. A configure asks it for that
# folder (building it the first time, for minutes) and looks for the libraries there.
# Another Windows build (Visual Studio with a package manager) finds them where its toolchain says.
if(NOT (WIN32 AND MINGW AND CMAKE_CROSSCOMPILING))
  return()
endif()
option(COURSE_WINDOWS_LIBS "Build OpenSSL and libmosquitto for Windows (tools/windows-libs.sh) for skypost" ON)
if(NOT COURSE_WINDOWS_LIBS)
  return()
endif()
# A new recipe there means other libraries: the build configures again by itself.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/windows-libs.sh)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/windows-libs.sh
                OUTPUT_VARIABLE course_windows_libs OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE course_windows_libs_failed)
if(course_windows_libs_failed OR NOT IS_DIRECTORY "${course_windows_libs}")
  message(STATUS "OpenSSL and libmosquitto for Windows could not be built (tools/windows-libs.sh, see above)")
  return()
endif()
message(STATUS "OpenSSL and libmosquitto for Windows: ${course_windows_libs}")
# The cache holds one folder per recipe and package versions. What an earlier configure found in
# another of them (before a new recipe or a package upgrade) is looked for again, or the build would
# go on linking the old libraries.
get_filename_component(course_windows_libs_root ${course_windows_libs} DIRECTORY)
get_cmake_property(course_cache_variables CACHE_VARIABLES)
foreach(variable IN LISTS course_cache_variables)
  string(FIND "${${variable}}" "${course_windows_libs_root}/" in_cache)
  string(FIND "${${variable}}" "${course_windows_libs}/" in_current)
  if(in_cache GREATER_EQUAL 0 AND in_current EQUAL -1)
    unset(${variable} CACHE)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${course_windows_libs})
set(OPENSSL_ROOT_DIR ${course_windows_libs})
set(OPENSSL_USE_STATIC_LIBS ON)
