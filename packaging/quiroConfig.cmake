# find_package(quiro CONFIG): the imported target quiro::quiro, the voice isolator library with
# its header <quiro.h>.
include("${CMAKE_CURRENT_LIST_DIR}/quiroTargets.cmake")
