// Preloaded under the code under test to stand in for the pieces of the kernel
// that these machines lack. It changes nothing for ordinary files:
//  - EVIOCGBIT(0, 4) on a FIFO answers the event-type bitmap of an input
//    device: EV_SYN | EV_KEY, or the hex value in a side file "caps-<name>"
//    next to the FIFO ("fail" there makes the ioctl fail with ENOTTY).
//  - EVIOCGKEY on a FIFO answers the keys that are down: the decimal key codes
//    listed in a side file "keys-<name>" next to the FIFO, none without it.
//  - EVIOCGBIT(EV_KEY, n) on a FIFO answers the keys the device has: the
//    decimal codes listed in a side file "keycaps-<name>", or without it every
//    keyboard key (1 to 255).
//  - EVIOCSMASK on a FIFO stores the reader's event mask of one type in a side
//    file "mask<type>-<name>": the process and descriptor that set it, then the
//    decimal codes let through. The writing side (evdev_fake.cc) honours it as
//    the kernel does: a masked record is never queued, so it neither wakes nor
//    reaches the reader. The kernel keeps a mask with the reader's open file,
//    so the writing side honours it only while that descriptor still reads
//    this very node (not once it is closed, nor for a new node under the same
//    name). With a side file "nomask-<name>" the ioctl fails with EINVAL, as on
//    kernels before Linux 4.4. Opening the FIFO for reading forgets the masks,
//    as a new kernel client starts without any.
//  - open() of a FIFO whose permission bits are all 0 fails with EACCES, as
//    it does for a user without access (the tests run as root).
//  - eventfd() fails with EMFILE while the file named by
//    CORVEL_FAKE_EVENTFD_FAIL exists.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void* NextSymbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    fprintf(stderr, "evdev_shim: no next %s\n", name);
    abort();
  }
  return symbol;
}

static int IsFifoPath(const char* path, mode_t* mode) {
  struct stat st;
  if (path == NULL || stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  *mode = st.st_mode;
  return 1;
}

// Writes into `side` the path of the side file "<kind>-<name>" beside the
// file `path`.
static void SideFilePath(const char* path, const char* kind, char* side, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL) {
    snprintf(side, size, "%s-%s", kind, path);
  } else {
    snprintf(side, size, "%.*s/%s-%s", (int)(slash - path), path, kind, slash + 1);
  }
}

// A reader opening the device starts without masks.
static void ForgetMasks(const char* path) {
  for (int type = 0; type < EV_CNT; ++type) {
    char kind[16];
    char side[4096 + 32];
    snprintf(kind, sizeof kind, "mask%d", type);
    SideFilePath(path, kind, side, sizeof side);
    unlink(side);
  }
}

typedef int (*OpenFn)(const char*, int, ...);

static int OpenThrough(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  mode_t fifo_mode;
  if (IsFifoPath(path, &fifo_mode)) {
    if ((fifo_mode & 07777) == 0) {
      errno = EACCES;
      return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) ForgetMasks(path);
  }
  return ((OpenFn)NextSymbol(name))(path, flags, mode);
}

EXPORT int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = OpenThrough("open", path, flags, args);
  va_end(args);
  return fd;
}

EXPORT int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = OpenThrough("open64", path, flags, args);
  va_end(args);
  return fd;
}

// Writes into `side` the path of the side file "<kind>-<name>" beside the FIFO
// behind `fd`. Returns 0 when the FIFO's path is unknown.
static int FdSideFilePath(int fd, const char* kind, char* side, size_t size) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  if (strchr(path, '/') == NULL) return 0;
  SideFilePath(path, kind, side, size);
  return 1;
}

// Opens the side file "<kind>-<name>" beside the FIFO behind `fd`, or returns
// NULL when there is none.
static FILE* OpenSideFile(int fd, const char* kind) {
  char side[4096 + 32];
  if (!FdSideFilePath(fd, kind, side, sizeof side)) return NULL;
  return fopen(side, "re");
}

// Stores the mask of `mask->type` beside the FIFO with its owner (this process
// and `fd`), written beside and renamed into place so that the writing side
// never reads half of it. Returns -1 with
// errno set when the device is to refuse masks, or for a type the kernel
// would refuse.
static int StoreMask(int fd, const struct input_mask* mask) {
  FILE* refuse = OpenSideFile(fd, "nomask");
  if (refuse != NULL || mask->type >= EV_CNT) {
    if (refuse != NULL) fclose(refuse);
    errno = EINVAL;
    return -1;
  }
  char kind[16];
  char side[4096 + 32];
  char staged[4096 + 40];
  snprintf(kind, sizeof kind, "mask%u", mask->type);
  if (!FdSideFilePath(fd, kind, side, sizeof side)) {
    errno = EINVAL;
    return -1;
  }
  snprintf(staged, sizeof staged, "%s.new", side);
  FILE* file = fopen(staged, "we");
  if (file == NULL) return -1;
  fprintf(file, "%d %d\n", (int)getpid(), fd);
  const unsigned char* bits = (const unsigned char*)(uintptr_t)mask->codes_ptr;
  for (unsigned int code = 0; code < mask->codes_size * 8u; ++code) {
    if (bits[code / 8] & (1u << (code % 8))) fprintf(file, "%u ", code);
  }
  fclose(file);
  return rename(staged, side);
}

// Fills *bits from the side file "caps-<name>". Returns -1 when the device
// is to refuse the ioctl.
static int DeviceTypeBits(int fd, unsigned int* bits) {
  *bits = (1u << EV_SYN) | (1u << EV_KEY);
  FILE* file = OpenSideFile(fd, "caps");
  if (file == NULL) return 0;
  char text[32] = {0};
  if (fgets(text, sizeof text, file) == NULL) text[0] = '\0';
  fclose(file);
  if (strncmp(text, "fail", 4) == 0) return -1;
  *bits = (unsigned int)strtoul(text, NULL, 16);
  return 0;
}

// Fills the `size`-byte bitmap of key codes from the side file "<kind>-<name>",
// which lists them in decimal. Returns 0 when there is no such file.
static int CodeBits(int fd, const char* kind, unsigned char* bits, size_t size) {
  memset(bits, 0, size);
  FILE* file = OpenSideFile(fd, kind);
  if (file == NULL) return 0;
  unsigned int code;
  while (fscanf(file, "%u", &code) == 1) {
    if (code / 8 < size) bits[code / 8] |= (unsigned char)(1u << (code % 8));
  }
  fclose(file);
  return 1;
}

// The keys the device has: from the side file "keycaps-<name>", or without it
// every keyboard key (codes 1 to 255), as a full keyboard has.
static void DeviceKeyCaps(int fd, unsigned char* bits, size_t size) {
  if (CodeBits(fd, "keycaps", bits, size)) return;
  for (unsigned int code = KEY_ESC; code < BTN_MISC && code / 8 < size; ++code) {
    bits[code / 8] |= (unsigned char)(1u << (code % 8));
  }
}

static int IsFifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

static int IsReadOf(unsigned long request, unsigned long like) {
  return _IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(like) &&
         _IOC_DIR(request) == _IOC_READ;
}

typedef int (*IoctlFn)(int, unsigned long, ...);

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == EVIOCGBIT(0, 4) && IsFifo(fd)) {
    unsigned int bits;
    if (DeviceTypeBits(fd, &bits) != 0) {
      errno = ENOTTY;
      return -1;
    }
    memcpy(arg, &bits, sizeof bits);
    return (int)sizeof bits;
  }
  if (request == EVIOCSMASK && IsFifo(fd)) return StoreMask(fd, arg);
  if (IsReadOf(request, EVIOCGKEY(0)) && IsFifo(fd)) {
    CodeBits(fd, "keys", arg, _IOC_SIZE(request));
    return (int)_IOC_SIZE(request);
  }
  if (IsReadOf(request, EVIOCGBIT(EV_KEY, 0)) && IsFifo(fd)) {
    DeviceKeyCaps(fd, arg, _IOC_SIZE(request));
    return (int)_IOC_SIZE(request);
  }
  return ((IoctlFn)NextSymbol("ioctl"))(fd, request, arg);
}

typedef int (*EventfdFn)(unsigned int, int);

EXPORT int eventfd(unsigned int count, int flags) {
  const char* trigger = getenv("CORVEL_FAKE_EVENTFD_FAIL");
  if (trigger != NULL && *trigger != '\0' && access(trigger, F_OK) == 0) {
    errno = EMFILE;
    return -1;
  }
  return ((EventfdFn)NextSymbol("eventfd"))(count, flags);
}
