# Run as: cmake -DRAW=<wasm2c's rnnoise_wasm.c> -DTRANSLATED=<rewritten rnnoise_wasm.c>
#               -DEXPORTS=<rnnoise_exports.h> -P rewrite_translation.cmake
#
# Rewrites wasm2c's translation of the module for speed and names its
# exports. Every step checks that it found what it rewrites and stops the
# build otherwise: a translation it cannot rewrite comes from a wasm2c or a
# module other than the ones this was written for, and would give a
# denoiser several times slower or a glue calling the wrong exports. Nothing
# is written unless every step succeeds.
#
# 1. The instance. The glue makes an instance by copying another one and
#    giving the copy a memory and a table of its own: sound only while an
#    instance holds one memory, one function table and nothing else that it
#    owns (its globals are values). QUIRO_MODULE_MEMORY(instance) names the
#    memory for the code added below.
# 2. The load fence. wasm2c follows every load with an empty asm statement
#    that takes the loaded value in a general-purpose register, so that a
#    load whose value goes unused is still made (and an out-of-bounds one
#    still reaches the guard pages). That fence costs a sixth of the module's
#    time: every float loaded makes a round trip through an integer
#    register, and no loop around a load can be unrolled or scheduled
#    freely. Without it the output is bit for bit the same; a load whose
#    value is used still faults out of bounds like native code.
# 3. The memory base. Every load and store reads the memory's base from the
#    instance, and after every store the compiler must read it again (the
#    store might have changed it): a tenth of the module's instructions.
#    Each function now starts with a copy of the memory's record in a local
#    variable, which loads and stores use and no store can change. The
#    provider's runtime never moves a memory and checks bounds with guard
#    pages, not with the record's size, so the copy stays right even when
#    the function grows the memory.
# 4. The recurrent layers. Calls to compute_gru go to the kernel in
#    translated_gru.inc, included at the end of the file, which computes the
#    same sums eight neurons at a time.
# 5. The exports. The module's exports have minified names; the header
#    written to EXPORTS names each one after the module function it calls.

cmake_minimum_required(VERSION 3.25)

foreach(variable RAW TRANSLATED EXPORTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "rewrite_translation: ${variable} is not set")
  endif()
endforeach()

file(READ "${RAW}" text)
string(REGEX REPLACE "\\.c$" ".h" raw_header "${RAW}")
file(READ "${raw_header}" header)
set(added_declarations "/* Added by rewrite_translation.cmake */\n")

# Stops unless `text` holds `old` exactly once.
function(expect_once old why)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "rewrite_translation: ${RAW}: expected one '${old}' (${why})")
  endif()
endfunction()

# Replaces the one occurrence of `old` in `text` by `new`, or stops.
function(replace_once old new why)
  expect_once("${old}" "${why}")
  string(REPLACE "${old}" "${new}" replaced "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

# 1. The instance.
if(NOT header MATCHES "typedef struct Z_rnnoise_instance_t {\n([^}]*)} Z_rnnoise_instance_t;")
  message(FATAL_ERROR "rewrite_translation: ${raw_header}: no instance structure")
endif()
# A field per line; their semicolons would split the list.
string(REPLACE ";" "" body "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[^\n]+" fields "${body}")
set(owned_kinds)
foreach(field IN LISTS fields)
  if(field MATCHES "^  (u32|u64|f32|f64) w2c_[A-Za-z0-9_]+$"
     OR field MATCHES "^  struct Z_[A-Za-z0-9_]+_instance_t\\* Z_[A-Za-z0-9_]+_instance$")
    continue()  # a global, or an import's host
  elseif(field MATCHES "^  (wasm_rt_memory_t|wasm_rt_funcref_table_t) (w2c_[A-Za-z0-9_]+)$")
    list(APPEND owned_kinds ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_1 STREQUAL "wasm_rt_memory_t")
      set(memory_field ${CMAKE_MATCH_2})
    endif()
  else()
    message(FATAL_ERROR "rewrite_translation: ${raw_header}: the instance holds '${field}'")
  endif()
endforeach()
if(NOT owned_kinds STREQUAL "wasm_rt_memory_t;wasm_rt_funcref_table_t")
  message(FATAL_ERROR "rewrite_translation: ${raw_header}: the instance owns ${owned_kinds}, "
                      "not one memory and one function table")
endif()

string(APPEND added_declarations
       "#define QUIRO_MODULE_MEMORY(instance) (&(instance)->${memory_field})\n")

# 2. The load fence.
replace_once("#define wasm_asm __asm__\n" "#define wasm_asm(X)\n" "the load fence")

# 3. The memory base: a copy of the record at the start of every function
# (after its locals' declarations, where wasm2c puts the prologue), and
# every load and store through the copy.
string(REGEX MATCHALL "\n  FUNC_PROLOGUE;\n" prologues "${text}")
list(LENGTH prologues prologue_count)
if(prologue_count EQUAL 0)
  message(FATAL_ERROR "rewrite_translation: ${RAW}: no function prologue")
endif()
string(REPLACE "\n  FUNC_PROLOGUE;\n" "\n  FUNC_PROLOGUE;\n  QUIRO_MEMORY_COPY;\n" text "${text}")
string(APPEND added_declarations
       "#define QUIRO_MEMORY_COPY wasm_rt_memory_t quiro_memory = *QUIRO_MODULE_MEMORY(instance)\n")
set(access "((i32|i64|f32|f64)_(load|store)[0-9a-z_]*)\\(&instance->${memory_field}, ")
if(NOT text MATCHES "${access}")
  message(FATAL_ERROR "rewrite_translation: ${RAW}: no load or store of the memory")
endif()
string(REGEX REPLACE "${access}" "\\1(&quiro_memory, " text "${text}")

# 4. The recurrent layers: the translated function must be there with the
# signature the kernel calls it by, and be called.
expect_once("static void w2c_compute_gru(Z_rnnoise_instance_t*, u32, u32, u32);\n"
            "the recurrent layer function")
string(APPEND added_declarations
       "static void quiro_compute_gru(Z_rnnoise_instance_t*, u32, u32, u32);\n")
string(REGEX MATCHALL "w2c_compute_gru\\(instance, " calls "${text}")
list(LENGTH calls call_count)
if(call_count EQUAL 0)
  message(FATAL_ERROR "rewrite_translation: ${RAW}: no call of w2c_compute_gru")
endif()
string(REPLACE "w2c_compute_gru(instance, " "quiro_compute_gru(instance, " text "${text}")
string(APPEND text "\n#include \"translated_gru.inc\"\n")
# What the code added here uses, before the module's first function.
replace_once("\nstatic void init_globals(" "\n${added_declarations}\nstatic void init_globals("
             "where the module's functions begin")

# 5. The exports: each one is a wrapper that returns the call of a module
# function, or the address of the memory.
set(exports_text "/* Generated by rewrite_translation.cmake from ${RAW}:\n")
string(APPEND exports_text " * the module's exports, named after what they are. */\n")
string(APPEND exports_text "#pragma once\n\n")
function(find_export macro pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "rewrite_translation: ${RAW}: no export for ${macro}")
  endif()
  string(APPEND exports_text "#define ${macro} ${CMAKE_MATCH_1}\n")
  set(exports_text "${exports_text}" PARENT_SCOPE)
endfunction()
set(wrapper "\n[a-z0-9_]+\\*? (Z_rnnoiseZ_[A-Za-z0-9_]+)\\(Z_rnnoise_instance_t\\* instance[^\n]*\n  return")
find_export(QUIRO_RNNOISE_MEMORY "\nwasm_rt_memory_t\\* (Z_rnnoiseZ_[A-Za-z0-9_]+)\\(Z_rnnoise_instance_t\\* instance\\) {\n  return &instance->")
find_export(QUIRO_RNNOISE_TABLE "\nwasm_rt_funcref_table_t\\* (Z_rnnoiseZ_[A-Za-z0-9_]+)\\(Z_rnnoise_instance_t\\* instance\\) {\n  return &instance->")
find_export(QUIRO_RNNOISE_CONSTRUCTORS "${wrapper} w2c___wasm_call_ctors\\(instance\\);")
find_export(QUIRO_RNNOISE_CREATE "${wrapper} w2c_rnnoise_create\\(instance, ")
find_export(QUIRO_RNNOISE_DESTROY "${wrapper} w2c_rnnoise_destroy\\(instance, ")
find_export(QUIRO_RNNOISE_PROCESS_FRAME "${wrapper} w2c_rnnoise_process_frame\\(instance, ")
find_export(QUIRO_RNNOISE_MALLOC "${wrapper} w2c_malloc\\(instance, ")
find_export(QUIRO_RNNOISE_FREE "${wrapper} w2c_free\\(instance, ")

file(WRITE "${TRANSLATED}" "${text}")
file(WRITE "${EXPORTS}" "${exports_text}")
