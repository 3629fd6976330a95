# course_program(<name> <source>...) adds one program of the course: an executable named as the
# program, linked with the thin platform layer and nothing else.
function(course_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE course_platform)
  set_property(GLOBAL APPEND PROPERTY COURSE_PROGRAMS ${name})
endfunction()
