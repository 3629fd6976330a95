# The local hub's sources are compiled once per build: the hub's logic library holds them, and its
# programs (and, where the flags allow, the broker plugin) link the library's objects instead of
# compiling the same files again. Most of them read nlohmann-json, whose header alone costs seconds
# a file: the library compiles its files in a few unity files and on a precompiled header that the
# programs and fuzz targets of the same flags take too.

# The library's own headers, parsed once for the library and for every target that takes them
# (hubsim_logic_headers).
set(HUBSIM_LOGIC_HEADERS <nlohmann/json.hpp> <algorithm> <chrono> <cstddef> <cstdint> <cstdio> <cstring> <ctime>
                         <fstream> <map> <optional> <string> <string_view> <utility> <vector>)

# The sources of a target as absolute paths (generator expressions left out).
function(_hubsim_absolute_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(paths "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# The sources of a target as it lists them, less those whose absolute paths are in `excluded`.
function(_hubsim_sources_without target excluded out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(kept "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path IN_LIST excluded)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# The broker is built without the sanitizers, so the plugin leaves them out of its flags: only a
# build without them can give the plugin the library's objects.
function(_hubsim_plugin_shares out)
  if(COURSE_SANITIZE OR COURSE_FUZZ)
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# hubsim_share_logic(<library> [PLUGIN <module>] [PROGRAMS <target>...] [HEADERS_FOR <target>...])
# Every source of <library> that a program (or the plugin) also lists is taken out of that target,
# which links the library's objects for it instead. The library compiles its sources as unity files,
# one for each set of targets that share them, so that each target links exactly the code of the
# sources it lists, no more: a target takes from a static library only the objects it needs. It
# links the library's file alone, not the library's own link libraries: the target links what that
# code needs itself (the plugin: the broker's interface, not libmosquitto).
# The plugin takes part only in a build without the sanitizers. There the sources it shares are
# compiled with the plugin's code model and visibility, position-independent and hidden (so that the
# plugin exports none of the hub's functions, only its entry points), into objects of their own that
# the library holds beside its other ones. HEADERS_FOR: targets of the same flags that take the
# library's precompiled header (hubsim_logic_headers).
function(hubsim_share_logic library)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PLUGIN" "PROGRAMS;HEADERS_FOR")
  set(consumers ${arg_PROGRAMS})
  _hubsim_plugin_shares(plugin_shares)
  if(arg_PLUGIN AND plugin_shares)
    list(APPEND consumers ${arg_PLUGIN})
  endif()

  _hubsim_absolute_sources(${library} library_sources)
  # Each library source's unity group: the targets that share it.
  set(plugin_sources "")
  foreach(source IN LISTS library_sources)
    set(group "${library}")
    foreach(consumer IN LISTS consumers)
      _hubsim_absolute_sources(${consumer} consumer_sources)
      if(source IN_LIST consumer_sources)
        string(APPEND group "_${consumer}")
        if(consumer STREQUAL arg_PLUGIN)
          list(APPEND plugin_sources ${source})
        endif()
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${group}" group)
    set_source_files_properties(${source} TARGET_DIRECTORY ${library} PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${library} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)

  # The precompiled header goes with the plugin's code where it has its own flags: that code is
  # most of the library.
  set(headers_owner ${library})
  if(plugin_sources)
    set(headers_owner ${library}_plugin_code)
    add_library(${headers_owner} OBJECT ${plugin_sources})
    set_target_properties(${headers_owner} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                      UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
      get_target_property(value ${library} ${property})
      if(value)
        set_property(TARGET ${headers_owner} PROPERTY ${property} ${value})
      endif()
    endforeach()
    _hubsim_sources_without(${library} "${plugin_sources}" rest)
    set_property(TARGET ${library} PROPERTY SOURCES ${rest} $<TARGET_OBJECTS:${headers_owner}>)
  endif()
  target_precompile_headers(${headers_owner} PRIVATE ${HUBSIM_LOGIC_HEADERS})
  set_property(TARGET ${library} PROPERTY HUBSIM_HEADERS_OWNER ${headers_owner})

  foreach(consumer IN LISTS consumers)
    _hubsim_sources_without(${consumer} "${library_sources}" own)
    set_property(TARGET ${consumer} PROPERTY SOURCES ${own})
    # First on the link line, ahead of the libraries its objects call.
    get_target_property(libraries ${consumer} LINK_LIBRARIES)
    if(NOT libraries)
      set(libraries "")
    endif()
    set_property(TARGET ${consumer} PROPERTY LINK_LIBRARIES "$<TARGET_FILE:${library}>" ${libraries})
    set_property(TARGET ${consumer} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${library}>")
    add_dependencies(${consumer} ${library})
  endforeach()

  foreach(target IN LISTS arg_HEADERS_FOR)
    if(target STREQUAL arg_PLUGIN AND NOT plugin_shares)
      continue()  # compiled with other flags
    endif()
    hubsim_logic_headers(${target} ${library})
  endforeach()
endfunction()

# hubsim_logic_headers(<target> <library>): <target>, compiled with the same flags as <library>
# (hubsim_share_logic), takes its precompiled header. The header holds the code model and
# visibility of the code it was made for: an executable that takes the header of the plugin's code
# is compiled position-independent and with hidden visibility too (with which an executable exports
# nothing either).
function(hubsim_logic_headers target library)
  get_target_property(owner ${library} HUBSIM_HEADERS_OWNER)
  get_target_property(pic ${owner} POSITION_INDEPENDENT_CODE)
  get_target_property(visibility ${owner} CXX_VISIBILITY_PRESET)
  get_target_property(type ${target} TYPE)
  if(pic AND type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  if(visibility)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET ${visibility})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
