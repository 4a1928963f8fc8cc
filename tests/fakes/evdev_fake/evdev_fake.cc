#include "evdev_fake.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace evdev_fake {
namespace {

constexpr const char* kInputDir = "/dev/input";

std::string ErrnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(ErrnoText(what.c_str()));
}

}  // namespace

std::string EnterPrivateMountNamespace() {
  if (geteuid() != 0) return "faking /dev/input needs root (unshare and bind mounts)";
  // The mount point; created once on machines without input devices. Only
  // the mount on it is private, the empty folder itself stays.
  if (mkdir(kInputDir, 0755) != 0 && errno != EEXIST) return ErrnoText("mkdir /dev/input");
  if (unshare(CLONE_NEWNS) != 0) return ErrnoText("unshare(CLONE_NEWNS)");
  // Private before anything is mounted, or the fake would propagate to the
  // machine's own /dev/input. Only mount points can be made private: /dev
  // usually is one, "/" is not inside a chroot.
  for (const char* mount_point : {"/dev", "/"}) {
    if (mount("none", mount_point, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  }
  return ErrnoText("making mounts private");
}

std::string ShimLibraryPath() { return CORVEL_EVDEV_SHIM_PATH; }

FakeInputDir::FakeInputDir() { Check(!dir_.path().empty(), "creating a temporary folder"); }

FakeInputDir::~FakeInputDir() {
  for (auto& [name, fd] : writers_) close(fd);
}

std::string FakeInputDir::SideFile(const char* kind, const std::string& name) const {
  return dir_.Child(std::string(kind) + "-" + name);
}

void FakeInputDir::AddDevice(const std::string& name, DeviceKind kind) {
  const std::string path = dir_.Child(name);
  // Whatever describes the device is in place before its node appears, which a monitor may open
  // at once.
  if (kind == DeviceKind::kPointer) {
    std::ofstream(SideFile("caps", name)) << std::hex << ((1 << EV_SYN) | (1 << EV_REL));
  }
  if (kind == DeviceKind::kGamePad) {
    std::ofstream(SideFile("caps", name))
        << std::hex << ((1 << EV_SYN) | (1 << EV_KEY) | (1 << EV_ABS));
    std::ofstream(SideFile("keycaps", name))
        << BTN_SOUTH << ' ' << BTN_EAST << ' ' << BTN_NORTH << ' ' << BTN_WEST;
  }
  if (kind == DeviceKind::kKeyboardAndPointer) {
    std::ofstream(SideFile("caps", name))
        << std::hex << ((1 << EV_SYN) | (1 << EV_KEY) | (1 << EV_REL));
  }
  Check(mkfifo(path.c_str(), kind == DeviceKind::kRefused ? 0 : 0600) == 0, "mkfifo " + path);
  if (kind != DeviceKind::kRefused) GrantAccess(name);
}

void FakeInputDir::GrantAccess(const std::string& name) {
  const std::string path = dir_.Child(name);
  Check(chmod(path.c_str(), 0600) == 0, "chmod " + path);
  // Read-write never blocks on a FIFO, so the writer exists before the
  // monitor reads the device; closing it later raises POLLHUP there.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  Check(fd >= 0, "open " + path);
  if (const auto old = writers_.find(name); old != writers_.end()) close(old->second);
  writers_[name] = fd;
  open_packets_.erase(name);
}

void FakeInputDir::RefuseMasks(const std::string& name) {
  std::ofstream(SideFile("nomask", name)) << '\n';
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A mask side file as the shim writes it: the reader that set the mask (process and descriptor),
// then the codes it lets through.
struct MaskFile {
  long pid = 0;
  long fd = -1;
  std::vector<bool> codes = std::vector<bool>(KEY_CNT, false);
};

MaskFile ReadMaskFile(int file) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  MaskFile mask;
  std::istringstream in(text);
  in >> mask.pid >> mask.fd;
  for (unsigned code; in >> code;) {
    if (code < mask.codes.size()) mask.codes[code] = true;
  }
  return mask;
}

// Whether descriptor `fd` of process `pid` is open on `node`: the reader that set a mask still
// reads the device the mask is for.
bool ReadsNode(long pid, long fd, const struct stat& node) {
  struct stat open_file;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return pid > 0 && fd >= 0 && stat(link.c_str(), &open_file) == 0 && SameFile(open_file, node);
}

}  // namespace

int FakeInputDir::Writer(const std::string& name) const {
  const auto writer = writers_.find(name);
  if (writer == writers_.end()) throw std::runtime_error("no writer for " + name);
  return writer->second;
}

// The kernel keeps a mask with the reader's open file and applies it when an event is delivered:
// a mask counts while the descriptor that set it still reads this node. One set for an earlier
// node under the same name, or by a reader that has closed the device since, masks nothing (the
// record waits for the next reader, which starts without masks).
std::optional<std::vector<bool>> FakeInputDir::ReaderMask(const std::string& name,
                                                          uint16_t type) const {
  const std::string path = SideFile(("mask" + std::to_string(type)).c_str(), name);
  struct stat node;
  Check(fstat(Writer(name), &node) == 0, "fstat " + name);
  for (;;) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;  // the reader has set none since it opened the device
    struct stat opened;
    struct stat current;
    Check(fstat(file, &opened) == 0, "fstat " + path);
    const MaskFile mask = ReadMaskFile(file);
    const bool owner_reads_node = ReadsNode(mask.pid, mask.fd, node);
    // Checked after the owner, with the file still open so that its inode is not reused: a
    // reader that opened the device (and so dropped this mask) or set a new one meanwhile would
    // otherwise pass for the owner.
    const bool still_in_place = stat(path.c_str(), &current) == 0 && SameFile(current, opened);
    close(file);
    if (still_in_place) {
      if (!owner_reads_node) return std::nullopt;
      return mask.codes;
    }
  }
}

// The kernel's rule: EV_SYN is never masked; other types pass the mask of types (type 0), then
// their own mask of codes.
bool FakeInputDir::Hears(const std::string& name, uint16_t type, uint16_t code) const {
  if (type == EV_SYN || type >= EV_CNT) return true;
  if (const auto types = ReaderMask(name, 0); types && !(*types)[type]) return false;
  const auto codes = ReaderMask(name, type);
  return !codes || code >= codes->size() || (*codes)[code];
}

void FakeInputDir::Write(const std::string& name, uint16_t type, uint16_t code, int32_t value) {
  static_assert(sizeof(input_event) == 24);
  if (!Hears(name, type, code)) return;
  const bool report = type == EV_SYN && code == SYN_REPORT;
  if (report && open_packets_.erase(name) == 0) return;
  if (!report) open_packets_.insert(name);
  input_event record{};
  record.type = type;
  record.code = code;
  record.value = value;
  Check(write(Writer(name), &record, sizeof record) == sizeof record, "write " + name);
}

size_t FakeInputDir::Unread(const std::string& name) const {
  int unread = 0;
  Check(ioctl(Writer(name), FIONREAD, &unread) == 0, "FIONREAD " + name);
  return static_cast<size_t>(unread);
}

void FakeInputDir::KeyWithSync(const std::string& name, uint16_t code, int32_t value) {
  Key(name, code, value);
  Write(name, kEvSyn, kSynReport, 0);
}

void FakeInputDir::SetKeysDown(const std::string& name, const std::vector<uint16_t>& codes) {
  // Written beside and renamed into place, so that the shim never reads half of it.
  const std::string file = SideFile("keys", name);
  {
    std::ofstream out(file + ".new");
    for (uint16_t code : codes) out << code << ' ';
  }
  Check(rename((file + ".new").c_str(), file.c_str()) == 0, "rename " + file);
}

void FakeInputDir::Unplug(const std::string& name) {
  const auto writer = writers_.find(name);
  if (writer == writers_.end()) return;
  close(writer->second);
  writers_.erase(writer);
}

void FakeInputDir::RemoveNode(const std::string& name) {
  const std::string path = dir_.Child(name);
  Check(unlink(path.c_str()) == 0, "unlink " + path);
}

DevInputMount::DevInputMount(const std::string& folder) {
  Check(mount(folder.c_str(), kInputDir, nullptr, MS_BIND, nullptr) == 0,
        "bind mount on /dev/input");
}

DevInputMount::~DevInputMount() { umount2(kInputDir, MNT_DETACH); }

}  // namespace evdev_fake
