# Each program is declared once, on one line of its folder's CMakeLists.txt, with its one-line
# purpose. The configure writes the list of programs to <build>/programs.tsv, which ./run reads
# and the README's table of programs must agree with (tests/program_list_test.sh).

# course_list_program(<name> <purpose> <need>) records a program for the list: its group (the
# folder under drills/, else the top folder), folder, name, need (its list of Debian packages,
# packages/<need>.txt), whether this configure builds it, and purpose.
function(course_list_program name purpose need)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^drills/" "" group ${folder})
  string(REGEX REPLACE "/.*" "" group ${group})
  if(COURSE_LISTING_ONLY)
    set(built no)
  else()
    set(built yes)
    set_property(GLOBAL APPEND PROPERTY COURSE_PROGRAMS ${name})
    set_property(GLOBAL PROPERTY COURSE_GROUP_OF_${name} ${group})
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY COURSE_PROGRAM_LINES
               "${group}\t${folder}\t${name}\t${need}\t${built}\t${purpose}\n")
endfunction()

# course_list_left_out(<folder>...) lists the programs of a part left out of this build (see
# cmake/optional_parts.cmake) without building anything, so that ./run still knows them.
function(course_list_left_out)
  set(COURSE_LISTING_ONLY ON)
  foreach(folder IN LISTS ARGN)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# course_program(<name> <purpose> <source>...) adds one program of the course: an executable named
# as the program, linked with the thin platform layer and nothing else.
function(course_program name purpose)
  course_list_program(${name} "${purpose}" base)
  if(NOT COURSE_LISTING_ONLY)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE course_platform)
  endif()
endfunction()

# telemetry_program(<name> <purpose> <source>...) adds a program built on the device-client library.
function(telemetry_program name purpose)
  course_list_program(${name} "${purpose}" telemetry)
  if(NOT COURSE_LISTING_ONLY)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE hubclient)
  endif()
endfunction()

# board_application(<name> <purpose> <source>) adds one board application. The board finds an
# application's manifest beside its executable, so each application gets a folder of its own,
# <build>/apps/<name>/, holding the executable and a copy of its app_manifest.json;
# <build>/bin/<name> is a link to that executable, so it starts like every other program.
function(board_application name purpose source)
  course_list_program(${name} "${purpose}" board)
  if(COURSE_LISTING_ONLY)
    return()
  endif()
  set(folder ${CMAKE_BINARY_DIR}/apps/${name})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE applibs)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${folder})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/app_manifest.json ${folder}/app_manifest.json COPYONLY)
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  file(CREATE_LINK ../apps/${name}/${name} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name} SYMBOLIC)
endfunction()

# course_tests_cover(<test program> <group>) says that a test program tests the programs of a group:
# it needs them built, and ./check NAME builds it for program NAME of that group.
function(course_tests_cover test_program group)
  set_property(GLOBAL APPEND PROPERTY COURSE_TESTS_OF_${group} ${test_program})
  get_property(programs GLOBAL PROPERTY COURSE_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(program_group GLOBAL PROPERTY COURSE_GROUP_OF_${program})
    if(program_group STREQUAL group)
      add_dependencies(${test_program} ${program})
    endif()
  endforeach()
endfunction()

# Writes <build>/programs.tsv (see course_list_program) and adds, for every program it builds, the
# target check_<name>: the program and the test programs that test it in this build (./check NAME).
function(course_write_program_list)
  get_property(lines GLOBAL PROPERTY COURSE_PROGRAM_LINES)
  file(WRITE ${CMAKE_BINARY_DIR}/programs.tsv "${lines}")
  get_property(programs GLOBAL PROPERTY COURSE_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(group GLOBAL PROPERTY COURSE_GROUP_OF_${program})
    get_property(test_programs GLOBAL PROPERTY COURSE_TESTS_OF_${group})
    add_custom_target(check_${program})
    add_dependencies(check_${program} ${program} ${test_programs})
  endforeach()
endfunction()

# course_without_sanitizers(<target>): the target is built without the sanitizer build's flags, for
# code that is loaded into programs built without them (the broker above all), where a sanitized
# module cannot be loaded.
function(course_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
