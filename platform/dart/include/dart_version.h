/* Stand-in for the Dart VM's API version header: the version of the
 * dynamically linked API that the data handed to Dart_InitializeApiDL
 * carries. A library built for one major version cannot use another's. */
#ifndef RUNTIME_INCLUDE_DART_VERSION_H_
#define RUNTIME_INCLUDE_DART_VERSION_H_

#define DART_API_DL_MAJOR_VERSION 2
#define DART_API_DL_MINOR_VERSION 3

#endif /* RUNTIME_INCLUDE_DART_VERSION_H_ */
