# Every system package the project builds against, looked up once here as an imported target
# (PkgConfig::<NAME>) that libraries, programs and tests link. The ones only the suite needs are
# looked up with it, so that -DBUILD_TESTING=OFF builds without them.

# The host, the embedder stand-in and its Dart side.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(JSON_GLIB REQUIRED IMPORTED_TARGET json-glib-1.0)
# The cue player's stream, with libpulse for its error texts.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
# The X server's raw key events.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)

# libquiro's tool and tests read and write sound files; the tool resamples them, draws its
# picture with Cairo (the host's tests take their screenshots with it too) and plays live through
# the PulseAudio libraries above.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# A system RNNoise, when there is one, serves as libquiro's provider (native/rnnoise_provider/).
pkg_check_modules(SYSTEM_RNNOISE IMPORTED_TARGET rnnoise)

if(BUILD_TESTING)
  # Typing on the test's X server, and ending its clients.
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
  pkg_check_modules(XRES REQUIRED IMPORTED_TARGET xres)
  # The portal's key names checked against the default keymap.
  pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
endif()
