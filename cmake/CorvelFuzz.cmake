# libFuzzer programs, built with clang whatever compiler builds the project.
#
# corvel_add_fuzzer(<name> SOURCES <source>... [INCLUDES <directory>...] [LINK <library>...])
#
# Compiles the sources (the entry point LLVMFuzzerTestOneInput and the code it feeds) with
# libFuzzer's coverage and AddressSanitizer, and links them into the program <name>; the target
# <name> builds it with everything else. LINK takes imported targets (from
# pkg_check_modules(... IMPORTED_TARGET ...)), whose include directories, compile options and
# link items are used, or plain linker arguments. The program is build/fuzz/<name>. Each source is a build step of its own, with
# the headers it includes as dependencies, so a build repeats only what changed.
#
# The project's compiler when it is clang, otherwise clang++-14 or clang++; without one the
# program is skipped (the configure summary says so) and CORVEL_FUZZER_<name> is left unset.
# Otherwise CORVEL_FUZZER_<name> is set in the caller's scope to the program's path.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CORVEL_FUZZ_CXX ${CMAKE_CXX_COMPILER})
else()
  find_program(CORVEL_FUZZ_CXX NAMES clang++-14 clang++)
endif()

function(corvel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LINK" ${ARGN})
  if(NOT CORVEL_FUZZ_CXX)
    message(STATUS "Fuzz target ${name}: skipped, no clang++ found (libFuzzer needs clang)")
    return()
  endif()
  message(STATUS "Fuzz target ${name}: built with ${CORVEL_FUZZ_CXX}")

  set(flags -std=c++20 -g -O1 -fsanitize=fuzzer,address -fno-omit-frame-pointer -Wall -Wextra)
  set(link_items)
  foreach(include IN LISTS ARG_INCLUDES)
    list(APPEND flags -I${include})
  endforeach()
  foreach(library IN LISTS ARG_LINK)
    if(NOT TARGET ${library})
      list(APPEND link_items ${library})
      continue()
    endif()
    get_target_property(includes ${library} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(include IN LISTS includes)
      if(include)
        list(APPEND flags -isystem ${include})
      endif()
    endforeach()
    foreach(property IN ITEMS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
                              INTERFACE_LINK_LIBRARIES)
      get_target_property(values ${library} ${property})
      if(values)
        if(property STREQUAL "INTERFACE_COMPILE_OPTIONS")
          list(APPEND flags ${values})
        else()
          list(APPEND link_items ${values})
        endif()
      endif()
    endforeach()
  endforeach()

  set(objects)
  set(directory ${PROJECT_BINARY_DIR}/fuzz)
  file(MAKE_DIRECTORY ${directory}/${name}.dir)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${directory}/${name}.dir/${stem}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${CORVEL_FUZZ_CXX} ${flags} -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem} for ${name}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(program ${directory}/${name})
  add_custom_command(
    OUTPUT ${program}
    COMMAND ${CORVEL_FUZZ_CXX} -fsanitize=fuzzer,address ${objects} ${link_items} -o ${program}
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})
  set(CORVEL_FUZZER_${name} ${program} PARENT_SCOPE)
endfunction()
