# quiro_check_wasm2c(VERSION RUNTIME_HEADER RUNTIME_HEADER_SHA256)
#
# Finds wasm2c (WASM2C) and stops the configuration unless it is the given
# version and its runtime header is the one it came with (the header carries
# no version of its own, hence its hash). The translation step rewrites what
# that wasm2c writes and the glue implements that header's runtime calls:
# another version would at best fail to compile and at worst run wrong.
function(quiro_check_wasm2c version header header_sha256)
  find_program(WASM2C wasm2c REQUIRED)
  execute_process(COMMAND ${WASM2C} --version OUTPUT_VARIABLE found_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT found_version STREQUAL version)
    message(FATAL_ERROR
            "RNNoise: ${WASM2C} is wasm2c '${found_version}', but the translation step "
            "(native/rnnoise_provider/translation) and its glue are written for wasm2c "
            "${version}. Install wabt ${version} (Debian 12's), or a system RNNoise that "
            "pkg-config finds.")
  endif()
  file(SHA256 ${header} found_sha256)
  if(NOT found_sha256 STREQUAL header_sha256)
    message(FATAL_ERROR
            "RNNoise: ${header} is not the runtime header of wasm2c ${version} "
            "(SHA-256 ${found_sha256}), which native/rnnoise_provider/wasm_runtime.cc "
            "implements. Install the header that came with wabt ${version}.")
  endif()
endfunction()
