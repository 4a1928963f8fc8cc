/* Stand-in for the Dart VM's embedding API header, reduced to what libquiro
 * touches: the handle, isolate and port types, the typed-data element types,
 * the finaliser signature, and the persistent-handle and current-isolate
 * calls. Names, types and values are the VM's own. */
#ifndef RUNTIME_INCLUDE_DART_API_H_
#define RUNTIME_INCLUDE_DART_API_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DART_EXTERN_C extern "C"
#else
#define DART_EXTERN_C extern
#endif

#define DART_EXPORT DART_EXTERN_C __attribute__((visibility("default")))

/* An object of the Dart heap, valid within the current scope. */
typedef struct _Dart_Handle* Dart_Handle;
/* A handle that stays valid across scopes until deleted. */
typedef Dart_Handle Dart_PersistentHandle;

typedef struct _Dart_Isolate* Dart_Isolate;

/* A port messages can be sent to, from any thread. */
typedef int64_t Dart_Port;

/* Run when the object it was attached to is collected. */
typedef void (*Dart_HandleFinalizer)(void* isolate_callback_data, void* peer);

typedef enum {
  Dart_TypedData_kByteData = 0,
  Dart_TypedData_kInt8,
  Dart_TypedData_kUint8,
  Dart_TypedData_kUint8Clamped,
  Dart_TypedData_kInt16,
  Dart_TypedData_kUint16,
  Dart_TypedData_kInt32,
  Dart_TypedData_kUint32,
  Dart_TypedData_kInt64,
  Dart_TypedData_kUint64,
  Dart_TypedData_kFloat32,
  Dart_TypedData_kFloat64,
  Dart_TypedData_kInt32x4,
  Dart_TypedData_kFloat32x4,
  Dart_TypedData_kFloat64x2,
  Dart_TypedData_kInvalid
} Dart_TypedData_Type;

DART_EXPORT Dart_PersistentHandle Dart_NewPersistentHandle(Dart_Handle object);
DART_EXPORT Dart_Handle Dart_HandleFromPersistent(Dart_PersistentHandle object);
DART_EXPORT void Dart_DeletePersistentHandle(Dart_PersistentHandle object);

/* The isolate entered on the calling thread, or null. */
DART_EXPORT Dart_Isolate Dart_CurrentIsolate(void);

#endif /* RUNTIME_INCLUDE_DART_API_H_ */
