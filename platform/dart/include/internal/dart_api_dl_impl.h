/* Stand-in for the Dart VM's description of the dynamically linked API data:
 * what Dart code passes (as NativeApi.initializeApiDLData) to native code. */
#ifndef RUNTIME_INCLUDE_INTERNAL_DART_API_DL_IMPL_H_
#define RUNTIME_INCLUDE_INTERNAL_DART_API_DL_IMPL_H_

/* One named entry point of the API. */
typedef struct {
  const char* name;
  void (*function)(void);
} DartApiEntry;

/* The API's version and its entry points; `functions` ends with an entry
 * whose name is null. */
typedef struct {
  const int major;
  const int minor;
  const DartApiEntry* const functions;
} DartApi;

#endif /* RUNTIME_INCLUDE_INTERNAL_DART_API_DL_IMPL_H_ */
