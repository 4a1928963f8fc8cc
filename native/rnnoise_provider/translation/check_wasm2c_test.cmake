# Run as: cmake -DHEADER=<wasm-rt.h> -DWORK=<scratch directory> -P check_wasm2c_test.cmake
#
# Runs quiro_check_wasm2c against stand-in wasm2c programs (scripts that
# print a version) and runtime headers: the version and header the glue is
# written for pass, any other version or header stops the configuration
# with its own message.

cmake_minimum_required(VERSION 3.25)

set(expected_version 1.0.32)
file(SHA256 "${HEADER}" header_sha256)
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/other/wasm-rt.h" "/* another runtime */\n")

# Each case: a name, the version the stand-in prints, the header, and a
# regex the failure message must match ("" for success).
set(cases
    "the expected wasm2c|${expected_version}|${HEADER}|"
    "another version|1.0.33|${HEADER}|written for wasm2c 1.0.32"
    "another runtime header|${expected_version}|${WORK}/other/wasm-rt.h|is not the runtime header of wasm2c 1.0.32")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  list(GET fields 2 header)
  list(GET fields 3 expected_error)

  string(MAKE_C_IDENTIFIER "${name}" dir)
  set(dir "${WORK}/${dir}")
  file(WRITE "${dir}/wasm2c" "#!/bin/sh\necho ${version}\n")
  file(CHMOD "${dir}/wasm2c" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${dir}/check.cmake"
       "include(${CMAKE_CURRENT_LIST_DIR}/check_wasm2c.cmake)\n"
       "quiro_check_wasm2c(${expected_version} ${header} ${header_sha256})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DWASM2C=${dir}/wasm2c -P ${dir}/check.cmake
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")  # CMake wraps its messages

  if(expected_error STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${error}")
      math(EXPR failures "${failures} + 1")
    else()
      message(STATUS "${name}: accepted")
    endif()
  elseif(result EQUAL 0 OR NOT error MATCHES "${expected_error}")
    message(SEND_ERROR "${name}: expected a failure matching '${expected_error}', got ${result}: ${error}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
