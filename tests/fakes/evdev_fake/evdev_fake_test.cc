// The input-device fake holds records back as the kernel does: by the event mask of the reader
// that has the device open, and by no other. Readers here are plain descriptors of this process,
// opened through the shim as the key monitor opens its devices.
#include "evdev_fake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using evdev_fake::FakeInputDir;
using evdev_fake::kEvKey;
using evdev_fake::kEvRel;
using evdev_fake::kPress;

constexpr uint16_t kKeyA = 30;  // the reader asks for it
constexpr uint16_t kKeyD = 32;  // the reader masks it out
constexpr uint16_t kRelX = 0;

int OpenReader(const FakeInputDir& input, const std::string& name) {
  const int fd = open((input.folder() + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << name;
  return fd;
}

template <size_t kBits>
void SetMask(int fd, uint32_t type, const std::bitset<kBits>& bits) {
  uint8_t bytes[(kBits + 7) / 8] = {};
  for (size_t i = 0; i < kBits; ++i) {
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  input_mask mask{
      .type = type, .codes_size = sizeof bytes, .codes_ptr = reinterpret_cast<uintptr_t>(bytes)};
  ASSERT_EQ(ioctl(fd, EVIOCSMASK, &mask), 0) << strerror(errno);
}

// Asks for key events of key A only, as the key monitor does for a binding of A.
void AskForKeyAOnly(int fd) {
  std::bitset<EV_CNT> types;
  types[EV_SYN] = types[EV_KEY] = true;
  std::bitset<KEY_CNT> keys;
  keys[kKeyA] = true;
  SetMask(fd, 0, types);
  SetMask(fd, EV_KEY, keys);
}

// The bytes a record written now adds to the device's queue.
size_t QueuedByWrite(FakeInputDir& input, uint16_t type, uint16_t code) {
  const size_t before = input.Unread("event0");
  input.Write("event0", type, code, kPress);
  return input.Unread("event0") - before;
}

// What happens to a reader that asked for key A only, after `then`: whether a record of key D or
// of motion is then queued.
TEST(EvdevFakeTest, MaskIsTheOpenReadersOwn) {
  struct Case {
    const char* name;
    // Given the folder and the masking reader's descriptor; may close it (and set it to -1).
    std::function<void(FakeInputDir&, int&)> then;
    bool masked;
  };
  const Case cases[] = {
      {.name = "reader still reading", .then = [](FakeInputDir&, int&) {}, .masked = true},
      {.name = "reader closed the device",
       .then =
           [](FakeInputDir&, int& reader) {
             close(reader);
             reader = -1;
           },
       .masked = false},
      {.name = "new node under the same name, old reader still open",
       .then =
           [](FakeInputDir& input, int&) {
             input.Unplug("event0");
             input.RemoveNode("event0");
             input.AddDevice("event0");
           },
       .masked = false},
  };
  constexpr size_t kRecord = sizeof(input_event);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInputDir input;
    input.AddDevice("event0");
    int reader = OpenReader(input, "event0");
    ASSERT_NO_FATAL_FAILURE(AskForKeyAOnly(reader));
    c.then(input, reader);

    EXPECT_EQ(QueuedByWrite(input, kEvKey, kKeyA), kRecord);
    EXPECT_EQ(QueuedByWrite(input, kEvKey, kKeyD), c.masked ? 0 : kRecord);
    EXPECT_EQ(QueuedByWrite(input, kEvRel, kRelX), c.masked ? 0 : kRecord);
    if (reader >= 0) close(reader);
  }
}

// A reader opening the device again and again, each time asking for key A, while records of key
// A are written: whether the record comes before the open, between the open and the mask, or
// after the mask, key A is asked for or nothing is masked, so it always reaches the reader.
TEST(EvdevFakeTest, KeyAskedForIsHeardWhileTheReaderOpensAgain) {
  constexpr int kReopens = 3000;
  FakeInputDir input;
  input.AddDevice("event0");
  std::atomic<bool> reopening{true};
  std::thread reader_thread([&] {
    int reader = OpenReader(input, "event0");
    AskForKeyAOnly(reader);
    for (int i = 0; i < kReopens; ++i) {
      const int next = OpenReader(input, "event0");
      AskForKeyAOnly(next);
      close(reader);
      reader = next;
    }
    close(reader);
    reopening = false;
  });
  int checks = 0;
  int unheard = 0;
  while (reopening.load()) {
    ++checks;
    if (!input.Hears("event0", kEvKey, kKeyA)) ++unheard;
  }
  reader_thread.join();
  EXPECT_EQ(unheard, 0) << "of " << checks << " records of key A";
}

}  // namespace
