# The parts beyond the drills need more than a compiler: the telemetry client and the local hub,
# the board applications' host library, the test suite. A part whose tools or libraries are not
# found is left out of the build with one line naming the Debian packages it misses, and the rest
# still configures; `./run NAME` installs a left-out program's packages and configures again.
# Each part's packages are listed in packages/<part>.txt, which ./run and ./check install from.

# What each part must find. Each probe sets <out> to the names of what it did not find.
function(course_probe_telemetry out)
  find_package(OpenSSL QUIET)
  find_package(nlohmann_json 3 QUIET)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(COURSE_LIBMOSQUITTO QUIET libmosquitto)
    # The hub's service API serves on cpp-httplib.
    pkg_check_modules(COURSE_HTTPLIB QUIET cpp-httplib)
  endif()
  find_path(COURSE_MOSQUITTO_PLUGIN_H mosquitto_plugin.h)
  # The scripts of the local hub and its demo run these.
  find_program(COURSE_MOSQUITTO mosquitto PATHS /usr/sbin)
  find_program(COURSE_MOSQUITTO_SUB mosquitto_sub)
  find_program(COURSE_OPENSSL openssl)
  find_program(COURSE_JQ jq)
  find_program(COURSE_FLOCK flock)
  # The hub's view serves on Boost.Beast (headers only).
  find_path(COURSE_BOOST_BEAST boost/beast.hpp)
  course_not_found(${out} OPENSSL_FOUND nlohmann_json_FOUND PKG_CONFIG_FOUND COURSE_LIBMOSQUITTO_FOUND
                   COURSE_MOSQUITTO_PLUGIN_H COURSE_MOSQUITTO COURSE_MOSQUITTO_SUB COURSE_OPENSSL COURSE_JQ COURSE_FLOCK
                   COURSE_BOOST_BEAST COURSE_HTTPLIB_FOUND)
endfunction()

function(course_probe_board out)
  find_package(nlohmann_json 3 QUIET)
  course_not_found(${out} nlohmann_json_FOUND)
endfunction()

function(course_probe_tests out)
  find_package(GTest QUIET)
  find_package(Boost QUIET COMPONENTS filesystem)
  find_file(FAKETIME_LIBRARY libfaketime.so.1 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime
            NO_DEFAULT_PATH)
  find_program(COURSE_VALGRIND valgrind)
  course_not_found(${out} GTest_FOUND Boost_FOUND FAKETIME_LIBRARY COURSE_VALGRIND)
endfunction()

# Sets <out> in the caller to those of the named variables that are false or NOTFOUND.
macro(course_not_found out)
  set(${out} "")
  foreach(variable IN ITEMS ${ARGN})
    if(NOT ${variable})
      list(APPEND ${out} ${variable})
    endif()
  endforeach()
  set(${out} "${${out}}" PARENT_SCOPE)
endmacro()

# The packages of packages/<part>.txt that dpkg does not report installed (all of them where there
# is no dpkg), as one space-separated text.
function(course_missing_packages part out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packages/${part}.txt lines REGEX "^[ \t]*[^# \t]")
  set(packages "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" package)
    list(APPEND packages ${package})
  endforeach()
  set(missing ${packages})
  find_program(COURSE_DPKG_QUERY dpkg-query)
  if(COURSE_DPKG_QUERY)
    execute_process(COMMAND ${COURSE_DPKG_QUERY} -W "-f=\${db:Status-Abbrev} \${Package}\\n" ${packages}
                    OUTPUT_VARIABLE status ERROR_QUIET)
    string(REGEX MATCHALL "ii [^\n]+" installed "${status}")
    foreach(entry IN LISTS installed)
      string(REGEX REPLACE "^ii +" "" package "${entry}")
      list(REMOVE_ITEM missing ${package})
    endforeach()
  endif()
  list(JOIN missing " " missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# course_optional_part(<part> <what> <how to install>) sets COURSE_WITH_<part> in the caller: ON when the part's
# probe finds everything, otherwise OFF, with one line saying what is left out and why. The cache
# entry COURSE_LEFT_OUT lists the parts left out, for ./run.
function(course_optional_part part what how)
  cmake_language(CALL course_probe_${part} not_found)
  if(NOT not_found)
    set(COURSE_WITH_${part} ON PARENT_SCOPE)
    return()
  endif()
  set(COURSE_WITH_${part} OFF PARENT_SCOPE)
  set(COURSE_LEFT_OUT ${COURSE_LEFT_OUT} ${part} CACHE INTERNAL "parts left out of this build")
  course_missing_packages(${part} missing)
  if(missing)
    message(STATUS "Left out ${what}: missing Debian packages ${missing} (${how} installs them)")
  else()
    list(JOIN not_found ", " not_found)
    message(STATUS "Left out ${what}: not found (although packages/${part}.txt is installed): ${not_found}")
  endif()
endfunction()
