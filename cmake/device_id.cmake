# The device ids the hub takes, the device client accepts and the scripts register: defined here
# once. course_device_id(TARGET) gives a target the C++ form (course_device_id.h, is_device_id());
# the scripts read the same rule from device_id.sh, written next to the hub's plugin.
set(COURSE_DEVICE_ID_MAX_LENGTH 128)
# Besides the ASCII letters and digits. '-' comes first, so that the scripts' bracket expression
# takes it as itself.
set(COURSE_DEVICE_ID_PUNCTUATION "-._:@=!,()*$'%")

set(course_device_id_dir ${CMAKE_BINARY_DIR}/generated/device_id)
configure_file(${CMAKE_CURRENT_LIST_DIR}/course_device_id.h.in ${course_device_id_dir}/course_device_id.h @ONLY)

function(course_device_id target)
  target_include_directories(${target} PRIVATE ${course_device_id_dir})
endfunction()

# The scripts' form: an extended regular expression for bash's =~, quoted for the shell.
function(course_device_id_script path)
  string(REPLACE "'" "'\\''" quoted "${COURSE_DEVICE_ID_PUNCTUATION}")
  file(WRITE ${path} "# Written by the build from cmake/device_id.cmake: the device ids the hub takes.\n"
                     "device_id_pattern='^[${quoted}A-Za-z0-9]{1,${COURSE_DEVICE_ID_MAX_LENGTH}}$'\n"
                     "device_id_rule='1 to ${COURSE_DEVICE_ID_MAX_LENGTH} characters from A-Z a-z 0-9 ${quoted}'\n")
endfunction()
