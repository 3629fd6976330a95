# The builds whose programs a test runs, and course_test(), through which every test program is
# declared once and registered against each of them that this configure reaches:
#   own        this build's own programs; the tests carry the label they are declared with
#   asan       the sanitizer build's (COURSE_ASAN_BIN_DIR); tests asan.*, label asan, run with the
#              test preset asan-black-box, which gives them the sanitizers' options
#   windows    the Windows build's (COURSE_WINDOWS_BIN_DIR), under Wine; tests windows.*, label
#              windows, in one Wine prefix and server made by the fixture "wine"
#   board-arm  the 32-bit Arm build's (COURSE_BOARD_ARM_BIN_DIR), under qemu-arm; tests board-arm.*,
#              label arm
# The release preset names all three folders (build those presets first). A test finds its programs
# through its environment: COURSE_TARGET (how to run and what to expect), COURSE_BIN_DIR and
# COURSE_LAUNCHER (see tests/harness/run_program.h).

set(COURSE_ASAN_BIN_DIR "" CACHE PATH "bin folder of the sanitizer build, whose programs the black-box tests also run")
set(COURSE_WINDOWS_BIN_DIR "" CACHE PATH "bin folder of the Windows build whose programs the tests also run under Wine")
set(COURSE_BOARD_ARM_BIN_DIR "" CACHE PATH "bin folder of the 32-bit Arm build of the board applications, whose tests also run under qemu-arm")
set(COURSE_ARM_ROOT /usr/arm-linux-gnueabihf CACHE PATH "root of the 32-bit Arm libraries the Arm programs load (qemu-arm -L)")
find_program(COURSE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(COURSE_QEMU_ARM NAMES qemu-arm)

set(course_test_builds own)

if(COURSE_ASAN_BIN_DIR)
  list(APPEND course_test_builds asan)
  set(course_test_asan_prefix asan.)
  set(course_test_asan_label asan)
  # Its programs, and its hub plugin (with its hub monitor beside it) for the tests that start a hub.
  set(course_test_asan_environment COURSE_TARGET=asan COURSE_BIN_DIR=${COURSE_ASAN_BIN_DIR}
                                   COURSE_HUBSIM_PLUGIN=${COURSE_ASAN_BIN_DIR}/../hubsim/hubsim_auth.so)
endif()

if(COURSE_WINDOWS_BIN_DIR AND NOT COURSE_WINE)
  message(WARNING "COURSE_WINDOWS_BIN_DIR is set but Wine is missing (Debian: wine64): no tests of the Windows build")
elseif(COURSE_WINDOWS_BIN_DIR)
  list(APPEND course_test_builds windows)
  set(course_test_windows_prefix windows.)
  set(course_test_windows_label windows)
  set(course_test_windows_fixture wine)
  # Wine's variables are the test's own, so that every way a test starts a program gets them. A test
  # that makes a Wine prefix of its own (hub/own_wine.h) sets WINEPREFIX itself.
  set(course_wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
  set(course_test_windows_environment COURSE_TARGET=windows COURSE_BIN_DIR=${COURSE_WINDOWS_BIN_DIR}
    COURSE_LAUNCHER=${COURSE_WINE} WINE=${COURSE_WINE} WINEPREFIX=${course_wine_prefix} WINEDEBUG=-all
    XDG_RUNTIME_DIR=${course_wine_prefix}-runtime
    "WINEDLLOVERRIDES=mscoree,mshtml=")  # no offer to install .NET or a browser engine
  add_test(NAME windows.start_wine COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/wine_session.sh start ${course_wine_prefix})
  add_test(NAME windows.stop_wine COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/wine_session.sh stop ${course_wine_prefix})
  set_tests_properties(windows.start_wine PROPERTIES FIXTURES_SETUP wine LABELS windows
                                                     ENVIRONMENT "${course_test_windows_environment}")
  set_tests_properties(windows.stop_wine PROPERTIES FIXTURES_CLEANUP wine LABELS windows
                                                    ENVIRONMENT "${course_test_windows_environment}")
endif()

if(COURSE_BOARD_ARM_BIN_DIR AND NOT COURSE_QEMU_ARM)
  message(WARNING "COURSE_BOARD_ARM_BIN_DIR is set but qemu-arm is missing (Debian: qemu-user): no tests of the Arm build")
elseif(COURSE_BOARD_ARM_BIN_DIR)
  list(APPEND course_test_builds board-arm)
  set(course_test_board-arm_prefix board-arm.)
  set(course_test_board-arm_label arm)
  # qemu-arm emulates a Cortex-A7, an Armv7-A core like the board's (its default model has every
  # later instruction too, which the board lacks).
  set(course_test_board-arm_environment COURSE_TARGET=board-arm COURSE_BIN_DIR=${COURSE_BOARD_ARM_BIN_DIR}
                                        "COURSE_LAUNCHER=${COURSE_QEMU_ARM} -cpu cortex-a7 -L ${COURSE_ARM_ROOT}")
endif()

# Test code (the test programs and the libraries they share) is built without optimisation in every
# build, on the precompiled headers of test_headers: what it tests (the programs, the libraries, the
# drill functions compiled for the tests) keeps the build's own level, and the test code builds in
# half the time. In the sanitizer build the test code runs under AddressSanitizer only: what it
# tests carries both sanitizers, and UndefinedBehaviorSanitizer's checks would make the test code
# (gtest's templates above all) half as slow again to compile.
function(course_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O0 $<$<BOOL:${COURSE_SANITIZE}>:-fno-sanitize=${course_ub_checks}>)
    if(NOT target STREQUAL "test_headers")
      target_precompile_headers(${target} REUSE_FROM test_headers)
    endif()
  endforeach()
endfunction()

# course_test(<test program> LABEL <label> [BUILDS <build>...] [COVERS <group>]
#             [EACH_CASE | PARTS <name> <gtest filter>... [REST <name>]]
#             [NOT_UNDER_WINE <gtest pattern>...] [TIMEOUT <seconds>] [RESOURCE_LOCK <lock>])
# registers a test program (built from gtest) against each build it applies to (BUILDS; own if
# none) that this configure reaches: as one ctest test per case (EACH_CASE), named as gtest names
# it; as one test per part, <program>.<name>, running the cases its filter selects, and REST those
# of no other part; or else as one test, <program>, running them all. The copies for the other
# builds carry their prefix and label. NOT_UNDER_WINE leaves out the cases that cannot run on the
# Windows build (a Linux program of the test's own). COVERS: the test program tests the programs
# of that group (course_tests_cover): it needs them built, and ./check NAME builds it.
function(course_test program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EACH_CASE" "LABEL;TIMEOUT;RESOURCE_LOCK;REST;COVERS"
                        "BUILDS;PARTS;NOT_UNDER_WINE")
  if(NOT arg_LABEL OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "course_test(${program}): LABEL missing or unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  course_test_code(${program})
  if(arg_COVERS)
    course_tests_cover(${program} ${arg_COVERS})
  endif()
  if(NOT arg_BUILDS)
    set(arg_BUILDS own)
  endif()

  # The parts: names and gtest filters (positive patterns; REST: every part's as negative ones).
  set(part_names "")
  set(part_filters "")
  set(all_parts "")
  if(arg_PARTS)
    while(arg_PARTS)
      list(POP_FRONT arg_PARTS name filter)
      list(APPEND part_names .${name})
      list(APPEND part_filters "${filter}")
      string(APPEND all_parts "${all_parts_separator}${filter}")
      set(all_parts_separator ":")
    endwhile()
    if(arg_REST)
      list(APPEND part_names .${arg_REST})
      list(APPEND part_filters "*-${all_parts}")
    endif()
  else()
    set(part_names "-")  # one test holding every case
    set(part_filters "")
  endif()

  foreach(build IN LISTS arg_BUILDS)
    if(NOT build IN_LIST course_test_builds)
      continue()
    endif()
    set(label ${course_test_${build}_label})
    if(build STREQUAL "own")
      set(label ${arg_LABEL})
    endif()
    set(properties LABELS ${label})
    if(arg_TIMEOUT)
      list(APPEND properties TIMEOUT ${arg_TIMEOUT})
    endif()
    if(arg_RESOURCE_LOCK)
      list(APPEND properties RESOURCE_LOCK ${arg_RESOURCE_LOCK})
    endif()
    if(course_test_${build}_fixture)
      list(APPEND properties FIXTURES_REQUIRED ${course_test_${build}_fixture})
    endif()
    set(environment "${course_test_${build}_environment}")
    set(left_out "")
    if(build STREQUAL "windows")
      list(JOIN arg_NOT_UNDER_WINE ":" left_out)
    endif()

    if(arg_EACH_CASE)
      # One test per case, found when ctest runs (the test program may not be built yet). Discovery
      # passes each property as one word, so a list (the environment) is set by a script of our
      # own that ctest reads after the discovered tests.
      set(found ${program}_${build}_cases)
      set(filter "")
      if(left_out)
        set(filter TEST_FILTER "-${left_out}")
      endif()
      gtest_discover_tests(${program} TEST_PREFIX "${course_test_${build}_prefix}" DISCOVERY_MODE PRE_TEST
                           TEST_LIST ${found} ${filter})
      set(script "if(${found})\n  set_tests_properties(\${${found}} PROPERTIES")
      set(pairs ${properties})
      if(environment)
        list(APPEND pairs ENVIRONMENT "${environment}")
      endif()
      while(pairs)
        list(POP_FRONT pairs name)
        if(name STREQUAL "ENVIRONMENT")
          set(value "${environment}")
          set(pairs "")
        else()
          list(POP_FRONT pairs value)
        endif()
        string(APPEND script "\n    ${name} [==[${value}]==]")
      endwhile()
      string(APPEND script ")\nendif()\n")
      set(script_file ${CMAKE_CURRENT_BINARY_DIR}/${program}.${build}.properties.cmake)
      file(WRITE ${script_file} "${script}")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script_file})
      continue()
    endif()

    foreach(part filter IN ZIP_LISTS part_names part_filters)
      set(name ${course_test_${build}_prefix}${program})
      if(NOT part STREQUAL "-")
        string(APPEND name ${part})
      endif()
      if(left_out)
        if(filter MATCHES "-")
          string(APPEND filter ":${left_out}")
        elseif(filter)
          string(APPEND filter "-${left_out}")
        else()
          set(filter "*-${left_out}")
        endif()
      endif()
      set(arguments "")
      if(filter)
        set(arguments --gtest_filter=${filter})
      endif()
      add_test(NAME ${name} COMMAND ${program} ${arguments})
      set_tests_properties(${name} PROPERTIES ${properties})
      if(environment)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
      endif()
    endforeach()
  endforeach()
endfunction()
