// The end-to-end fixture of the key module: the real bundle, driven through the stand-in Dart
// side, reads FIFOs mounted on the real /dev/input path in a mount namespace of the test's own
// (evdev_fake) and calls the gate stand-in, which logs to a file.
#ifndef TESTS_KEYS_PTT_HOOK_E2E_FIXTURE_H_
#define TESTS_KEYS_PTT_HOOK_E2E_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "host_harness.h"

namespace ptt_e2e {

using corvel_test::HostEnvironment;
using corvel_test::RunUntil;
using evdev_fake::DeviceKind;
using evdev_fake::kPress;
using evdev_fake::kRelease;
using evdev_fake::kRepeat;

constexpr const char* kChannel = "corvel/ptt_hook";
constexpr uint16_t kKeyA = 30;      // HID 0x070004
constexpr uint16_t kKeyS = 31;      // HID 0x070016
constexpr uint16_t kKeySpace = 57;  // HID 0x07002C, the fence key
constexpr const char* kHidA = "458756";
constexpr const char* kHidS = "458774";
inline const std::vector<std::string> kFenceEdges = {"deafenEvent down", "deafenEvent up"};

inline std::string RegisterArgs(const std::string& action, const std::string& keycode) {
  return R"({"action":")" + action + R"(","keycode":)" + keycode + "}";
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PttHookTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = evdev_fake::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    input_ = std::make_unique<evdev_fake::FakeInputDir>();
    mount_ = std::make_unique<evdev_fake::DevInputMount>(input_->folder());
    ASSERT_TRUE(env_.Start());
  }

  // Starts corvel with the shim preloaded and the gate logging to a file.
  void Launch(std::map<std::string, std::string> extra_env = {}) {
    extra_env["LD_PRELOAD"] = evdev_fake::ShimLibraryPath();
    extra_env[CORVEL_PTT_GATE_LOG_ENV] = GateLogPath();
    extra_env[evdev_fake::kEventfdFailEnv] = EventfdFailTrigger();
    corvel_ = env_.LaunchCorvel({.env = extra_env});
    ASSERT_TRUE(corvel_);
    ASSERT_NE(env_.dart().WaitForEvent("started"), nullptr);
  }

  std::string GateLogPath() const { return env_.dir().Child("gate.log"); }
  std::string EventfdFailTrigger() const { return env_.dir().Child("eventfd-fails"); }

  // The response as "null", "error <code>: <message>", "not implemented" or
  // "success <json>".
  std::string Call(const std::string& method, const std::string& args_json = "null") {
    JsonObject* result = env_.dart().CallAndWait(kChannel, method, args_json);
    if (result == nullptr) return "no response";
    if (json_object_has_member(result, "not_implemented")) return "not implemented";
    if (json_object_has_member(result, "error")) {
      JsonObject* error = json_object_get_object_member(result, "error");
      return "error " + corvel_test::StringMember(error, "code") + ": " +
             corvel_test::StringMember(error, "message");
    }
    JsonNode* success = json_object_get_member(result, "success");
    if (success == nullptr) return "malformed response";
    if (JSON_NODE_HOLDS_NULL(success)) return "null";
    g_autofree gchar* text = json_to_string(success, FALSE);
    return std::string("success ") + text;
  }

  void Register(const std::string& action, const std::string& keycode) {
    ASSERT_EQ(Call("register", RegisterArgs(action, keycode)), "null");
  }

  // Binds the fence key: its press and release on a device prove that every
  // record written to that device before them has been handled.
  void BindFence() { Register("deafen", "458796"); }
  void Fence(const std::string& device) {
    FenceWith([&] {
      input_->Key(device, kKeySpace, kPress);
      input_->Key(device, kKeySpace, kRelease);
    });
  }
  // `tap_fence_key` presses and releases the fence key wherever it comes from.
  void FenceWith(const std::function<void()>& tap_fence_key) {
    const auto fence_ends = [&] {
      const auto edges = Edges();
      return std::count(edges.begin(), edges.end(), kFenceEdges.back());
    };
    const auto before = fence_ends();
    tap_fence_key();
    ASSERT_TRUE(RunUntil([&] { return fence_ends() > before; }));
  }

  std::vector<std::string> Edges() { return env_.dart().EdgeCalls(kChannel); }

  bool WaitForEdges(size_t count) {
    return RunUntil([&] { return Edges().size() >= count; });
  }

  std::vector<std::string> GateCalls() const { return corvel_test::PttGateCalls(GateLogPath()); }
  std::vector<std::string> EnableCalls() const {
    return corvel_test::PttGateEnables(GateLogPath());
  }

  // Entries of a /proc/<corvel>/ folder, read through `read` (e.g. a thread
  // name or a link target).
  std::vector<std::string> ProcEntries(const std::string& folder, bool links) const {
    std::vector<std::string> entries;
    const std::string path = "/proc/" + std::to_string(corvel_->pid()) + "/" + folder;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return entries;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string child = path + "/" + entry->d_name;
      if (links) {
        char target[4096];
        const ssize_t n = readlink(child.c_str(), target, sizeof target - 1);
        if (n > 0) entries.emplace_back(target, n);
      } else {
        std::ifstream comm(child + "/comm");
        std::string name;
        std::getline(comm, name);
        entries.push_back(name);
      }
    }
    closedir(dir);
    return entries;
  }

  bool ReaderThreadRunning() const {
    for (const auto& name : ProcEntries("task", false)) {
      if (name == "ptt-evdev") return true;
    }
    return false;
  }

  bool HoldsDeviceOpen(const std::string& device) const {
    for (const auto& target : ProcEntries("fd", true)) {
      if (target == "/dev/input/" + device) return true;
    }
    return false;
  }

  HostEnvironment env_;
  std::unique_ptr<evdev_fake::FakeInputDir> input_;
  std::unique_ptr<evdev_fake::DevInputMount> mount_;
  std::unique_ptr<corvel_test::ChildProcess> corvel_;
};
}  // namespace ptt_e2e

#endif  // TESTS_KEYS_PTT_HOOK_E2E_FIXTURE_H_
