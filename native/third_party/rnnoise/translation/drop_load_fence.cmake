# Run as: cmake -DTRANSLATED=<rnnoise_wasm.c> -P drop_load_fence.cmake
#
# wasm2c follows every load with an empty asm statement that takes the loaded
# value in a general-purpose register, so that a load whose value goes unused
# is still made (and an out-of-bounds one still reaches the guard pages).
# For the denoiser that fence costs a sixth of its time: every float loaded
# makes a round trip through an integer register, and no loop around a load
# can be unrolled or scheduled freely. Without it the output is bit for bit
# the same; a load whose value is used still faults out of bounds like native
# code, as the provider's other settings intend.

file(READ "${TRANSLATED}" text)
string(REPLACE "#define wasm_asm __asm__\n" "#define wasm_asm(X)\n" unfenced "${text}")
if(unfenced STREQUAL text)
  message(WARNING "drop_load_fence: no load fence found in ${TRANSLATED}; left as it is")
  return()
endif()
file(WRITE "${TRANSLATED}" "${unfenced}")
