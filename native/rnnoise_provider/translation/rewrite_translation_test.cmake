# Run as: cmake -DRAW=<wasm2c's rnnoise_wasm.c> -DSCRIPT=<rewrite_translation.cmake>
#               -DWORK=<scratch directory> -P rewrite_translation_test.cmake
#
# Feeds the rewrite step wasm2c's real translation, then copies of it with
# one of the things it rewrites changed, and checks that it rewrites the
# first and refuses each of the others with its own message, writing
# nothing.

cmake_minimum_required(VERSION 3.25)

file(READ "${RAW}" raw_text)
string(REGEX REPLACE "\\.c$" ".h" raw_header "${RAW}")
file(READ "${raw_header}" raw_header_text)

# Each case: a name, the file changed (c or h), the text replaced, its
# replacement, and a regex the failure message must match ("" for success).
# @S@ stands for a semicolon, which would split the list.
set(cases
    "unchanged|c|||"
    "no load fence|c|#define wasm_asm __asm__\n|#define WASM_FENCE __asm__\n|expected one '#define wasm_asm"
    "no function prologue|c|\n  FUNC_PROLOGUE@S@\n|\n  PROLOGUE@S@\n|no function prologue"
    "memory reached otherwise|c|(&instance->w2c_c, |(instance->w2c_c, |no load or store of the memory"
    "recurrent layer renamed|c|w2c_compute_gru|w2c_gru|expected one 'static void w2c_compute_gru"
    "an export missing|c|  return w2c_rnnoise_process_frame(|  return w2c_other(|no export for QUIRO_RNNOISE_PROCESS_FRAME"
    "a second memory|h|  wasm_rt_memory_t w2c_c@S@|  wasm_rt_memory_t w2c_c@S@\n  wasm_rt_memory_t w2c_m@S@|the instance owns wasm_rt_memory_t.wasm_rt_memory_t"
    "an unknown field|h|  u32 w2c___stack_pointer@S@|  u32 w2c___stack_pointer@S@\n  void* w2c_other@S@|the instance holds ' void\\* w2c_other'")

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 old)
  list(GET fields 3 new)
  list(GET fields 4 expected_error)
  string(REPLACE "@S@" ";" old "${old}")
  string(REPLACE "@S@" ";" new "${new}")

  set(text "${raw_text}")
  set(header "${raw_header_text}")
  if(NOT old STREQUAL "")
    if(file STREQUAL "c")
      string(REPLACE "${old}" "${new}" text "${raw_text}")
    else()
      string(REPLACE "${old}" "${new}" header "${raw_header_text}")
    endif()
    if(text STREQUAL raw_text AND header STREQUAL raw_header_text)
      message(SEND_ERROR "${name}: the case changes nothing: no '${old}' in the translation")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
  endif()

  string(MAKE_C_IDENTIFIER "${name}" dir)
  set(dir "${WORK}/${dir}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/raw/rnnoise_wasm.c" "${text}")
  file(WRITE "${dir}/raw/rnnoise_wasm.h" "${header}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DRAW=${dir}/raw/rnnoise_wasm.c -DTRANSLATED=${dir}/rnnoise_wasm.c
            -DEXPORTS=${dir}/rnnoise_exports.h -P ${SCRIPT}
    RESULT_VARIABLE result ERROR_VARIABLE error)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")  # CMake wraps its messages

  if(expected_error STREQUAL "")
    if(NOT result EQUAL 0 OR NOT EXISTS "${dir}/rnnoise_wasm.c" OR NOT EXISTS "${dir}/rnnoise_exports.h")
      message(SEND_ERROR "${name}: not rewritten: ${error}")
      math(EXPR failures "${failures} + 1")
    else()
      message(STATUS "${name}: rewritten")
    endif()
  elseif(result EQUAL 0 OR NOT error MATCHES "${expected_error}")
    message(SEND_ERROR "${name}: expected a failure matching '${expected_error}', got ${result}: ${error}")
    math(EXPR failures "${failures} + 1")
  elseif(EXISTS "${dir}/rnnoise_wasm.c" OR EXISTS "${dir}/rnnoise_exports.h")
    message(SEND_ERROR "${name}: failed but wrote its output")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
