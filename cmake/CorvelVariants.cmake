# Targets and their sanitized variants, built from one description beside each other in the one
# build tree.
#
# A target with variants is declared once, with every setting in the call:
#
#   corvel_add_target(<name> EXECUTABLE|STATIC|SHARED|MODULE|OBJECT [EXCLUDE_FROM_ALL]
#     [VARIANTS <variant>...]
#     [SOURCES <source>... [PRIVATE|PUBLIC|INTERFACE <target_sources arguments>...]]
#     [SOURCES_<variant> <source>...]
#     [INCLUDES <target_include_directories arguments>...]
#     [DEFINITIONS <target_compile_definitions arguments>...]
#     [OPTIONS <target_compile_options arguments>...]
#     [LINK <target_link_libraries arguments>...]
#     [LINK_OPTIONS <target_link_options arguments>...]
#     [DEPENDS <target>...]
#     [PROPERTIES <property> <value>...]
#     [SETUP <function>...])
#
# It makes <name> and, for each variant, <name>_<variant>, each by the same steps from the same
# arguments: the project's settings (corvel_target_defaults), then each keyword's arguments given
# to its command, then each SETUP function called with the target's name (for a family's own
# settings, like quiro_target_defaults; it finds a variant's name in the target property
# CORVEL_VARIANT). A keyword may come more than once; its arguments add up.
# Only these differ in a variant:
#   - it is built and linked with the variant's sanitizers:
#       asan  AddressSanitizer and UndefinedBehaviorSanitizer
#       tsan  ThreadSanitizer
#   - SOURCES_<variant>, when given, replaces the leading sources of SOURCES (a variant that leaves
#     out tests too slow under its sanitizer);
#   - every library it links, or target it depends on, that has the same variant is replaced by
#     it. Declare a library's variants before the targets that link it (configuring fails
#     otherwise). A variant of a shared library keeps the library's file name and is written to
#     the directory <variant>/ of the build directory it was declared in; programs still link the
#     plain library (others they load may need it by name too), and a variant program finds the
#     instrumented one first on its run path, so that it serves everywhere in the process;
#   - a variant program has its sanitizer's settings built in (tests/support/sanitizer_defaults_*):
#     options and suppressions hold however it is started, by ctest, by hand from any folder, or
#     as the child of a death test;
#   - a program whose RUNTIME_OUTPUT_DIRECTORY is set (one that keeps files beside itself) gets
#     the directory <that directory>_<variant>;
#   - a library variant is built only for the programs that need it.
# Without BUILD_TESTING no variant is made. A target made here must not be changed by any other
# command afterwards (target_link_libraries(<name> ...) and the like after the call): configuring
# fails and names the property, since its variants would not have the change.
#
# A new test program with variants, and its tests:
#
#   corvel_add_target(foo_test EXECUTABLE VARIANTS asan tsan
#     SOURCES foo_test.cc
#     LINK PRIVATE corvel_host GTest::gtest_main)
#   corvel_discover_tests(foo_test PROPERTIES TIMEOUT 60)
#   corvel_discover_tests(foo_test_asan PROPERTIES TIMEOUT 60)
#   corvel_discover_tests(foo_test_tsan PROPERTIES TIMEOUT 60)
#
# A PROPERTIES value is one item; a property whose value is a list is set by a SETUP function.
#
# To convert a target made with add_executable/add_library, target_* commands and the former
# corvel_sanitized_variant(<target> <variant> [SOURCES <source>...]): move the arguments of each
# of its commands, without the target's name, into one corvel_add_target call under the command's
# keyword (add_dependencies -> DEPENDS, set_target_properties -> PROPERTIES, a helper function
# applied to it -> SETUP), add VARIANTS <variant>..., and SOURCES_<variant> for a variant that
# had its own SOURCES. Its tests are registered as before, without any sanitizer options or
# library path in their environment. A corvel_sanitized_variant call left over fails the
# configure and says this.
#
# Tests of a variant carry the suffix .<variant> after the plain test's name:
#   corvel_discover_tests(<target> [<gtest_discover_tests options>...])
#   corvel_add_test(<target> [<argument>...])       one test for the whole program

set(CORVEL_SANITIZERS_asan address undefined)
set(CORVEL_SANITIZERS_tsan thread)
set(CORVEL_VARIANTS asan tsan)

# The keywords of corvel_add_target whose arguments go to a command, and their commands.
set(CORVEL_TARGET_COMMAND_KEYWORDS INCLUDES DEFINITIONS OPTIONS LINK LINK_OPTIONS DEPENDS)
set(CORVEL_TARGET_COMMANDS target_include_directories target_compile_definitions
  target_compile_options target_link_libraries target_link_options add_dependencies)

# Keywords of corvel_add_target that take a list.
set(CORVEL_TARGET_KEYWORDS
  VARIANTS SOURCES INCLUDES DEFINITIONS OPTIONS LINK LINK_OPTIONS DEPENDS PROPERTIES SETUP)
foreach(variant IN LISTS CORVEL_VARIANTS)
  list(APPEND CORVEL_TARGET_KEYWORDS SOURCES_${variant})
endforeach()

# The options and suppressions each variant's programs are built with.
if(BUILD_TESTING)
  foreach(variant IN LISTS CORVEL_VARIANTS)
    add_library(corvel_sanitizer_defaults_${variant} OBJECT
                ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_defaults_${variant}.cc)
    corvel_target_defaults(corvel_sanitizer_defaults_${variant})
  endforeach()
endif()

# Splits the arguments of corvel_add_target into the variables ARG_<keyword>, adding up the
# arguments of a keyword that comes more than once. ARG_EXCLUDE_FROM_ALL is set when given.
macro(corvel_parse_target_arguments)
  foreach(keyword IN LISTS CORVEL_TARGET_KEYWORDS)
    set(ARG_${keyword})
  endforeach()
  set(ARG_EXCLUDE_FROM_ALL FALSE)
  set(keyword)
  foreach(argument IN ITEMS ${ARGN})
    if(argument IN_LIST CORVEL_TARGET_KEYWORDS)
      set(keyword ${argument})
    elseif(argument STREQUAL "EXCLUDE_FROM_ALL")
      set(ARG_EXCLUDE_FROM_ALL TRUE)
    elseif(keyword)
      list(APPEND ARG_${keyword} "${argument}")
    else()
      message(FATAL_ERROR "corvel_add_target: '${argument}' comes before any keyword")
    endif()
  endforeach()
endmacro()

# `libraries` with each library that has a `variant` mapped to it, in `out`: a static or object
# library is replaced by its variant, a shared one is kept and its variant appended to the list
# named `runtime_variable` (what programs linking it need at run time). Entries that are no target
# name (link flags) are kept, $<LINK_ONLY:name> is mapped inside.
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

# Makes `target` (the plain one when `variant` is empty) from the parsed arguments ARG_*.
function(corvel_make_target target kind variant)
  set(sources ${ARG_SOURCES})
  set(scoped_sources)
  list(FIND sources PRIVATE at_private)
  list(FIND sources PUBLIC at_public)
  list(FIND sources INTERFACE at_interface)
  set(first_scoped -1)
  foreach(at IN ITEMS ${at_private} ${at_public} ${at_interface})
    if(at GREATER -1 AND (first_scoped EQUAL -1 OR at LESS first_scoped))
      set(first_scoped ${at})
    endif()
  endforeach()
  if(first_scoped GREATER -1)
    list(SUBLIST sources ${first_scoped} -1 scoped_sources)
    list(SUBLIST sources 0 ${first_scoped} sources)
  endif()
  if(variant AND DEFINED ARG_SOURCES_${variant})
    set(sources ${ARG_SOURCES_${variant}})
  endif()

  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL OR (variant AND NOT kind STREQUAL "EXECUTABLE"))
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${target} ${exclude} ${sources})
  else()
    add_library(${target} ${kind} ${exclude} ${sources})
  endif()
  if(variant)
    set_target_properties(${target} PROPERTIES CORVEL_VARIANT ${variant}
                                               CORVEL_VARIANT_OF ${ARG_NAME})
  endif()

  corvel_target_defaults(${target})
  if(scoped_sources)
    target_sources(${target} ${scoped_sources})
  endif()
  foreach(keyword command IN ZIP_LISTS CORVEL_TARGET_COMMAND_KEYWORDS CORVEL_TARGET_COMMANDS)
    if(ARG_${keyword})
      cmake_language(CALL ${command} ${target} ${ARG_${keyword}})
    endif()
  endforeach()
  if(ARG_PROPERTIES)
    set_target_properties(${target} PROPERTIES ${ARG_PROPERTIES})
  endif()
  foreach(setup IN LISTS ARG_SETUP)
    cmake_language(CALL ${setup} ${target})
  endforeach()
  if(variant)
    corvel_finish_variant(${target} ${kind} ${variant})
  endif()
  corvel_snapshot_target(${target})
endfunction()

# What makes `target` a variant: its libraries and dependencies mapped to their variants, the
# sanitizers, its output directory, and for a program the sanitizer settings and the run path to
# the shared library variants it needs.
function(corvel_finish_variant target kind variant)
  set(runtime)
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libraries ${target} ${property})
    if(libraries)
      corvel_variant_libraries(${variant} "${libraries}" mapped runtime)
      set_property(TARGET ${target} PROPERTY ${property} "${mapped}")
    endif()
  endforeach()
  get_target_property(dependencies ${target} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    corvel_variant_libraries(${variant} "${dependencies}" mapped runtime)
    add_dependencies(${target} ${mapped})
  endif()
  if(runtime)
    add_dependencies(${target} ${runtime})
    set_property(TARGET ${target} PROPERTY CORVEL_VARIANT_RUNTIME ${runtime})
  endif()

  list(JOIN CORVEL_SANITIZERS_${variant} "," sanitizers)
  target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} -fno-omit-frame-pointer
                                           -fno-sanitize-recover=all)
  target_link_options(${target} PRIVATE -fsanitize=${sanitizers})

  if(kind STREQUAL "SHARED")
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${ARG_NAME})
    endif()
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${variant})
  elseif(kind STREQUAL "EXECUTABLE")
    get_target_property(runtime_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(runtime_dir)
      set_property(TARGET ${target} PROPERTY RUNTIME_OUTPUT_DIRECTORY ${runtime_dir}_${variant})
    endif()
    # An OBJECT library's objects are linked whole: the sanitizer runtime only looks the
    # settings up, nothing references them.
    target_link_libraries(${target} PRIVATE corvel_sanitizer_defaults_${variant})
    set(directories)
    foreach(library IN LISTS runtime)
      get_target_property(directory ${library} LIBRARY_OUTPUT_DIRECTORY)
      list(APPEND directories ${directory})
    endforeach()
    if(directories)
      # Before the directories of the plain libraries it links, which CMake adds after.
      set_property(TARGET ${target} PROPERTY BUILD_RPATH ${directories})
    endif()
  endif()
endfunction()

function(corvel_add_target name kind)
  if(NOT kind MATCHES "^(EXECUTABLE|STATIC|SHARED|MODULE|OBJECT)$")
    message(FATAL_ERROR "corvel_add_target(${name}): unknown kind '${kind}'")
  endif()
  corvel_parse_target_arguments(${ARGN})
  set(ARG_NAME ${name})
  foreach(variant IN LISTS ARG_VARIANTS)
    if(NOT variant IN_LIST CORVEL_VARIANTS)
      message(FATAL_ERROR "corvel_add_target(${name}): no variant '${variant}'")
    endif()
  endforeach()
  if(NOT BUILD_TESTING)
    set(ARG_VARIANTS)
  endif()
  corvel_make_target(${name} ${kind} "")
  foreach(variant IN LISTS ARG_VARIANTS)
    corvel_make_target(${name}_${variant} ${kind} ${variant})
  endforeach()
  # The variants made, for the callers that register their tests.
  set_property(TARGET ${name} PROPERTY CORVEL_VARIANTS "${ARG_VARIANTS}")
endfunction()

# Calls left from before variants were declared with their target.
function(corvel_sanitized_variant target variant)
  message(FATAL_ERROR "corvel_sanitized_variant(${target} ${variant}): declare the variant in "
                      "the target's own declaration, corvel_add_target(${target} ... VARIANTS "
                      "${variant} ...) (cmake/CorvelVariants.cmake)")
endfunction()

# ---------------------------------------------------------------------------------------------
# The check that nothing changes a target with variants after its declaration.

# Every documented target property that can change what this project builds, with <LANG> and
# <CONFIG> spelled out for this build. Left out: the install-time ones (they change nothing that
# is built), the locations (CMake refuses them before generating), and the families of other
# platforms, generators and languages (Visual Studio, Xcode, Apple, Android, Windows, Qt's
# generators, CUDA, Fortran...).
function(corvel_checked_properties out)
  get_property(cached GLOBAL PROPERTY CORVEL_CHECKED_PROPERTIES)
  if(cached)
    set(${out} "${cached}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --help-manual cmake-properties OUTPUT_VARIABLE manual)
  string(FIND "${manual}" "\nProperties on Targets\n" first)
  string(FIND "${manual}" "\nProperties on Tests\n" last)
  math(EXPR length "${last} - ${first}")
  string(SUBSTRING "${manual}" ${first} ${length} manual)
  # Each property is a heading: its name, then a line of dashes.
  string(REGEX MATCHALL "\n[A-Za-z0-9_<>]+\n---+\n" headings "${manual}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(properties)
  foreach(heading IN LISTS headings)
    string(REGEX MATCH "[A-Za-z0-9_<>]+" property "${heading}")
    if(property MATCHES "^(INSTALL_|IMPORTED|VS_|XCODE_|MACOSX_|IOS_|OSX_|FRAMEWORK|BUNDLE|XCTEST|ANDROID_|GHS_|WIN32_|WINDOWS_|DOTNET_|COMMON_LANGUAGE_RUNTIME|DEPLOYMENT_|AIX_|AUTOGEN|AUTOMOC|AUTOUIC|AUTORCC|CUDA_|HIP_|ISPC_|Swift_|Fortran_|OBJC)|LOCATION")
      continue()
    endif()
    set(spelled ${property})
    if(property MATCHES "<LANG>")
      string(REPLACE "<LANG>" "C" c "${property}")
      string(REPLACE "<LANG>" "CXX" cxx "${property}")
      set(spelled ${c} ${cxx})
    endif()
    list(TRANSFORM spelled REPLACE "<CONFIG>" "${config}")
    foreach(name IN LISTS spelled)
      if(NOT name MATCHES "[<>]")
        list(APPEND properties ${name})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES properties)
  set_property(GLOBAL PROPERTY CORVEL_CHECKED_PROPERTIES "${properties}")
  set(${out} "${properties}" PARENT_SCOPE)
endfunction()

function(corvel_target_description target out)
  corvel_checked_properties(properties)
  set(description)
  foreach(property IN LISTS properties)
    get_property(set TARGET ${target} PROPERTY ${property} SET)
    if(set)
      get_property(value TARGET ${target} PROPERTY ${property})
      string(APPEND description "${property}=${value}\n")
    endif()
  endforeach()
  set(${out} "${description}" PARENT_SCOPE)
endfunction()

function(corvel_snapshot_target target)
  corvel_target_description(${target} description)
  set_property(TARGET ${target} PROPERTY CORVEL_DECLARED "${description}")
  set_property(GLOBAL APPEND PROPERTY CORVEL_DECLARED_TARGETS ${target})
endfunction()

# Called once every directory is configured.
function(corvel_check_declared_targets)
  get_property(targets GLOBAL PROPERTY CORVEL_DECLARED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(declared ${target} CORVEL_DECLARED)
    corvel_target_description(${target} now)
    if(NOT now STREQUAL declared)
      string(REPLACE "\n" ";" declared_lines "${declared}")
      string(REPLACE "\n" ";" now_lines "${now}")
      list(REMOVE_ITEM now_lines ${declared_lines})
      message(FATAL_ERROR "${target} was changed after its corvel_add_target call, so its "
                          "variants would differ from it: put the setting into the call.\n"
                          "Changed: ${now_lines}")
    endif()
    # A library whose variant was declared after a variant that links it would be linked plain.
    get_target_property(variant ${target} CORVEL_VARIANT)
    if(NOT variant)
      continue()
    endif()
    get_target_property(runtime ${target} CORVEL_VARIANT_RUNTIME)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libraries ${target} ${property})
      foreach(entry IN LISTS libraries)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" library "${entry}")
        if(NOT TARGET ${library}_${variant})
          continue()
        endif()
        get_target_property(type ${library}_${variant} TYPE)
        if(NOT type STREQUAL "SHARED_LIBRARY" OR NOT ${library}_${variant} IN_LIST runtime)
          message(FATAL_ERROR "${target} links ${library}, whose ${variant} variant is declared "
                              "after it: declare ${library} first")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvel_check_declared_targets)

# ---------------------------------------------------------------------------------------------
# Tests.

# The suffix of the names of `target`'s tests: .<variant> for a variant, else empty.
function(corvel_variant_test_suffix target suffix)
  get_target_property(variant ${target} CORVEL_VARIANT)
  set(${suffix} "" PARENT_SCOPE)
  if(variant)
    set(${suffix} ".${variant}" PARENT_SCOPE)
  endif()
endfunction()

function(corvel_discover_tests target)
  corvel_variant_test_suffix(${target} suffix)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_SUFFIX "${suffix}" ${ARGN})
endfunction()

function(corvel_add_test target)
  get_target_property(plain ${target} CORVEL_VARIANT_OF)
  if(NOT plain)
    set(plain ${target})
  endif()
  corvel_variant_test_suffix(${target} suffix)
  add_test(NAME ${plain}${suffix} COMMAND ${target} ${ARGN})
endfunction()
