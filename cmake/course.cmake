# Each program is declared once, on one line of its folder's CMakeLists.txt, with its one-line
# purpose: ./run lists the programs from these lines (tools/programs.sh) and the README's table of
# programs must agree with them (tests/program_list_test.sh).

# course_list_program(<name> <purpose>) records a program for the tests (which need every program
# built) and for the list this configure writes to <build>/programs.tsv.
function(course_list_program name purpose)
  set_property(GLOBAL APPEND PROPERTY COURSE_PROGRAMS ${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND_STRING PROPERTY COURSE_PROGRAM_LINES "${folder}\t${name}\t${purpose}\n")
endfunction()

# course_program(<name> <purpose> <source>...) adds one program of the course: an executable named
# as the program, linked with the thin platform layer and nothing else.
function(course_program name purpose)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE course_platform)
  course_list_program(${name} "${purpose}")
endfunction()

# telemetry_program(<name> <purpose> <source>...) adds a program built on the device-client library.
function(telemetry_program name purpose)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE hubclient)
  course_list_program(${name} "${purpose}")
endfunction()

# Writes <build>/programs.tsv: folder, name and purpose of every program this configure builds.
function(course_write_program_list)
  get_property(lines GLOBAL PROPERTY COURSE_PROGRAM_LINES)
  file(WRITE ${CMAKE_BINARY_DIR}/programs.tsv "${lines}")
endfunction()
