/*
 * Works out how many processors this process may use. It prefers its control group's CPU quota,
 * then its affinity mask, then the online processor count, and never answers below 1. Quota and
 * period are turned into whole processors.
 */
#include "processor_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace quiro::bridge {
namespace {

// Empty when the file cannot be opened or has no first line.
std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

// The whole text must be a number: "100000" parses, while "max" or "12 " give none.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> WholeProcessors(std::optional<std::int64_t> quota,
                                           std::optional<std::int64_t> period) {
  // A "max" quota fails to parse and v1's -1 is not positive, so both mean no limit. For example,
  // 150000 over 100000 gives 1 by integer division, and 50000 over 100000 gives 0, which is raised
  // to 1.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(*quota / *period));
}

std::optional<std::size_t> AffinityProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

std::optional<std::size_t> QuotaFromCpuMax(std::string_view cpu_max) {
  // cpu.max holds quota and period split by a space, so "200000 100000" gives 2.
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return WholeProcessors(ParseInt(cpu_max.substr(0, space)), ParseInt(cpu_max.substr(space + 1)));
}

std::optional<std::size_t> QuotaFromCfs(std::string_view quota_us, std::string_view period_us) {
  return WholeProcessors(ParseInt(quota_us), ParseInt(period_us));
}

// The quota of this process's control group: cgroup v2 "cpu.max" or the v1
// cpu controller, looked up from the group listed in /proc/self/cgroup up to
// the root.
std::optional<std::size_t> ControlGroupQuota() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // Lines read "id:controllers:path", and an empty controller field marks the cgroup v2 entry.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && controllers.find("cpu") == std::string::npos) continue;
    for (;;) {
      std::optional<std::size_t> quota;
      if (v2) {
        if (auto text = ReadFirstLine("/sys/fs/cgroup" + path + "/cpu.max")) {
          quota = QuotaFromCpuMax(*text);
        }
      } else {
        const std::string dir = "/sys/fs/cgroup/" + controllers + path;
        auto quota_us = ReadFirstLine(dir + "/cpu.cfs_quota_us");
        auto period_us = ReadFirstLine(dir + "/cpu.cfs_period_us");
        if (quota_us && period_us) quota = QuotaFromCfs(*quota_us, *period_us);
      }
      if (quota) return quota;
      if (path.empty() || path == "/") break;
      // Goes one level up: "/a/b" becomes "/a", then "", which reads the root files once before
      // the loop ends.
      path.erase(path.rfind('/'));
    }
  }
  return std::nullopt;
}

std::size_t AvailableProcessors() {
  if (auto quota = ControlGroupQuota()) return *quota;
  if (auto affinity = AffinityProcessors(); affinity && *affinity > 0) return *affinity;
  // sysconf returns -1 on error, so the max keeps the answer at least 1.
  return static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace quiro::bridge
