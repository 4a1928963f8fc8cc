/* Stand-in for the Dart VM's dynamically linked API header, reduced to what
 * libquiro touches. Native code loaded by Dart does not link against the VM:
 * it receives the entry points at run time, through Dart_InitializeApiDL or a
 * table of its own, as pointers of these `<name>_Type` types. */
#ifndef RUNTIME_INCLUDE_DART_API_DL_H_
#define RUNTIME_INCLUDE_DART_API_DL_H_

#include "dart_api.h"
#include "dart_native_api.h"

/* Fills the `<name>_DL` pointers from the data Dart hands over; 0 on
 * success, -1 when the data's major version differs from this header's. */
DART_EXPORT intptr_t Dart_InitializeApiDL(void* data);

/* A port as the dynamically linked API passes it: the same 64 bits as
 * Dart_Port. */
typedef int64_t Dart_Port_DL;

/* Callable on any thread. */
typedef bool (*Dart_PostCObject_Type)(Dart_Port_DL port_id, Dart_CObject* message);
typedef bool (*Dart_PostInteger_Type)(Dart_Port_DL port_id, int64_t message);

/* Callable only on a thread that has entered an isolate. */
typedef Dart_PersistentHandle (*Dart_NewPersistentHandle_Type)(Dart_Handle object);
typedef Dart_Handle (*Dart_HandleFromPersistent_Type)(Dart_PersistentHandle object);
typedef void (*Dart_DeletePersistentHandle_Type)(Dart_PersistentHandle object);
typedef Dart_Isolate (*Dart_CurrentIsolate_Type)(void);

DART_EXTERN_C Dart_PostCObject_Type Dart_PostCObject_DL;
DART_EXTERN_C Dart_PostInteger_Type Dart_PostInteger_DL;
DART_EXTERN_C Dart_NewPersistentHandle_Type Dart_NewPersistentHandle_DL;
DART_EXTERN_C Dart_HandleFromPersistent_Type Dart_HandleFromPersistent_DL;
DART_EXTERN_C Dart_DeletePersistentHandle_Type Dart_DeletePersistentHandle_DL;
DART_EXTERN_C Dart_CurrentIsolate_Type Dart_CurrentIsolate_DL;

#endif /* RUNTIME_INCLUDE_DART_API_DL_H_ */
