# Sanitized variants of libraries and tests, built beside the plain targets in the one build tree.
#
# corvel_sanitized_variant(<target> <variant> [SOURCES <source>...])
#   Makes <target>_<variant>: <target> built again with the variant's sanitizers,
#     asan  AddressSanitizer and UndefinedBehaviorSanitizer
#     tsan  ThreadSanitizer
#     fuzz  libFuzzer's coverage with AddressSanitizer (clang only; a fuzz entry point links
#           with -fsanitize=fuzzer itself)
#   The copy takes the target's sources (or the ones given), include directories, definitions,
#   options, link options and dependencies. Make the libraries' variants first: the code under
#   test is then instrumented with its test.
#   - A static library the target links whose own <library>_<variant> exists is replaced by it.
#   - A variant of a shared library keeps the library's file name and is written to the
#     directory <variant>/ of the build directory it was made in. Programs still link the plain
#     library (others they load may need it by name too), and their variants' tests find the
#     instrumented one first on their library path, so that it serves everywhere in the process.
#   Call it in the target's directory, once the target is complete, so that its sources'
#   properties hold for the copy. Library variants are built only for the programs that need them.
#
# Tests of a variant carry the suffix .<variant> after the plain test's name, and get the
# library path of the shared library variants the program needs:
#   corvel_discover_tests(<target> [<gtest_discover_tests options>...])
#   corvel_add_test(<target> [<argument>...])       one test for the whole program

set(CORVEL_SANITIZERS_asan address undefined)
set(CORVEL_SANITIZERS_tsan thread)
set(CORVEL_SANITIZERS_fuzz fuzzer-no-link address)

# Target properties a variant copies as they are.
set(CORVEL_VARIANT_COPIED_PROPERTIES
  INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS
  LINK_DEPENDS INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
  INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET
  VISIBILITY_INLINES_HIDDEN OUTPUT_NAME VERSION SOVERSION BUILD_WITH_INSTALL_RPATH
  INSTALL_RPATH)

# `libraries` with each static library that has a variant replaced by it, in `out`; entries
# that are no target name (link flags) are kept, $<LINK_ONLY:name> is mapped inside. Appends to
# the list named `runtime_variable` the shared library variants that programs linking them need
# at run time.
function(corvel_variant_libraries variant libraries out runtime_variable)
  set(mapped)
  set(needed ${${runtime_variable}})
  foreach(entry IN LISTS libraries)
    set(library "${entry}")
    if(entry MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(library ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${library}_${variant})
      list(APPEND mapped "${entry}")
      continue()
    endif()
    get_target_property(type ${library}_${variant} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND mapped "${entry}")
      list(APPEND needed ${library}_${variant})
    else()
      string(REPLACE "${library}" "${library}_${variant}" replaced "${entry}")
      list(APPEND mapped "${replaced}")
      get_target_property(inherited ${library}_${variant} CORVEL_VARIANT_RUNTIME)
      if(inherited)
        list(APPEND needed ${inherited})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES needed)
  set(${out} "${mapped}" PARENT_SCOPE)
  set(${runtime_variable} "${needed}" PARENT_SCOPE)
endfunction()

function(corvel_sanitized_variant target variant)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT DEFINED CORVEL_SANITIZERS_${variant})
    message(FATAL_ERROR "corvel_sanitized_variant: no variant '${variant}'")
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "corvel_sanitized_variant: make ${target}'s variants in ${source_dir}")
  endif()

  set(copy ${target}_${variant})
  get_target_property(type ${target} TYPE)
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    get_target_property(sources ${target} SOURCES)
  endif()
  if(type STREQUAL "EXECUTABLE")
    add_executable(${copy} ${sources})
  else()
    # Built only for the programs that link or load it.
    string(REPLACE "_LIBRARY" "" kind ${type})
    add_library(${copy} ${kind} EXCLUDE_FROM_ALL ${sources})
  endif()

  foreach(property IN LISTS CORVEL_VARIANT_COPIED_PROPERTIES)
    get_target_property(value ${target} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${copy} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  # Public headers declared as a file set (their directories are include directories).
  get_target_property(header_dirs ${target} HEADER_DIRS)
  if(header_dirs)
    target_include_directories(${copy} PUBLIC ${header_dirs})
  endif()
  set(runtime)
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libraries ${target} ${property})
    if(libraries)
      corvel_variant_libraries(${variant} "${libraries}" mapped runtime)
      set_property(TARGET ${copy} PROPERTY ${property} "${mapped}")
    endif()
  endforeach()
  get_target_property(dependencies ${target} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    corvel_variant_libraries(${variant} "${dependencies}" mapped runtime)
    add_dependencies(${copy} ${mapped})
  endif()
  if(runtime)
    add_dependencies(${copy} ${runtime})
    set_property(TARGET ${copy} PROPERTY CORVEL_VARIANT_RUNTIME ${runtime})
  endif()

  if(type STREQUAL "SHARED_LIBRARY")
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${name}
                                             LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${variant})
  elseif(type STREQUAL "EXECUTABLE")
    # A program that keeps files beside itself gets a directory of its own.
    get_target_property(runtime_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(runtime_dir)
      set_property(TARGET ${copy} PROPERTY RUNTIME_OUTPUT_DIRECTORY ${runtime_dir}_${variant})
    endif()
  endif()

  list(JOIN CORVEL_SANITIZERS_${variant} "," sanitizers)
  target_compile_options(${copy} PRIVATE -fsanitize=${sanitizers} -fno-omit-frame-pointer
                                         -fno-sanitize-recover=all)
  target_link_options(${copy} PRIVATE -fsanitize=${sanitizers})
  set_target_properties(${copy} PROPERTIES CORVEL_VARIANT ${variant} CORVEL_VARIANT_OF ${target})
endfunction()

# For the tests of `target`: the suffix of their names (.<variant> for a variant, else empty) and
# the environment modification that puts its shared library variants first on the library path.
function(corvel_variant_test_settings target suffix environment)
  get_target_property(variant ${target} CORVEL_VARIANT)
  get_target_property(runtime ${target} CORVEL_VARIANT_RUNTIME)
  set(${suffix} "" PARENT_SCOPE)
  set(${environment} "" PARENT_SCOPE)
  if(variant)
    set(${suffix} ".${variant}" PARENT_SCOPE)
  endif()
  if(runtime)
    list(TRANSFORM runtime REPLACE "(.+)" "$<TARGET_FILE_DIR:\\1>")
    list(JOIN runtime ":" directories)
    set(${environment} ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${directories}"
        PARENT_SCOPE)
  endif()
endfunction()

function(corvel_discover_tests target)
  corvel_variant_test_settings(${target} suffix environment)
  set(arguments ${ARGN})
  if(environment)
    list(FIND arguments PROPERTIES at)
    if(at EQUAL -1)
      list(APPEND arguments PROPERTIES ${environment})
    else()
      math(EXPR at "${at} + 1")
      list(INSERT arguments ${at} ${environment})
    endif()
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_SUFFIX "${suffix}" ${arguments})
endfunction()

function(corvel_add_test target)
  get_target_property(plain ${target} CORVEL_VARIANT_OF)
  if(NOT plain)
    set(plain ${target})
  endif()
  corvel_variant_test_settings(${target} suffix environment)
  add_test(NAME ${plain}${suffix} COMMAND ${target} ${ARGN})
  if(environment)
    set_tests_properties(${plain}${suffix} PROPERTIES ${environment})
  endif()
endfunction()
