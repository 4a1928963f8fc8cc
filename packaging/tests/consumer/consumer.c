/* A native program using the installed libquiro: one isolator, one frame, the status codes. */
#include <math.h>
#include <quiro.h>
#include <stdio.h>

static int Expect(const char* what, long got, long want) {
  if (got == want) return 0;
  fprintf(stderr, "consumer: %s: got %ld, want %ld\n", what, got, want);
  return 1;
}

int main(void) {
  float frame[480];
  /* A 440 Hz sine at a quarter of full scale, sampled at 48000 Hz, fills one 480-sample frame. */
  for (size_t i = 0; i < 480; ++i)
    frame[i] = 0.25f * sinf(2.0f * 3.14159265f * 440.0f * i / 48000.0f);

  /* Each mismatch adds one to failures, and the exit status is 1 when any check failed. */
  int failures = Expect("frame samples", (long)quiro_frame_samples(), 480);
  failures += Expect("sample rate", (long)quiro_sample_rate(), 48000);
  QuiroIsolator* isolator = quiro_isolator_create(QUIRO_MODE_DENOISE);
  failures +=
      Expect("process a frame", quiro_isolator_process_frame_f32(isolator, frame, 480), QUIRO_OK);
  /* A null sample pointer and a frame one sample short must be refused with their own status
     codes, not processed. */
  failures += Expect("null samples", quiro_isolator_process_frame_f32(isolator, NULL, 480),
                     QUIRO_ERROR_NULL_ARGUMENT);
  failures += Expect("short frame", quiro_isolator_process_frame_f32(isolator, frame, 479),
                     QUIRO_ERROR_FRAME_SIZE);
  quiro_isolator_destroy(isolator);
  if (failures == 0) printf("consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
