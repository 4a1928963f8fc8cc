# Run at install time: writes quiro.pc for the prefix being installed to and installs it.
# Under a prefix the dynamic linker does not search, programs linked through the file get the
# library's directory as their run path, so that they start without LD_LIBRARY_PATH.
set(QUIRO_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(QUIRO_PREFIX STREQUAL "/usr" OR QUIRO_PREFIX STREQUAL "/usr/local")
  set(QUIRO_RUN_PATH "")
else()
  set(QUIRO_RUN_PATH "-Wl,-rpath,\${libdir} ")
endif()
configure_file("${QUIRO_PC_TEMPLATE}" "${QUIRO_PC_STAGING}/quiro.pc" @ONLY)
file(INSTALL "${QUIRO_PC_STAGING}/quiro.pc" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUIRO_LIBDIR}/pkgconfig")
