// How many processors this process may use, which sizes the worker pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quiro::bridge {

// Processors available to this process: the control group's quota, else the
// affinity mask, else the online processors; at least 1.
std::size_t AvailableProcessors();

// Processors granted by a cgroup v2 "cpu.max" text, or by v1 quota and period
// values; none when unlimited or unreadable.
std::optional<std::size_t> QuotaFromCpuMax(std::string_view cpu_max);
std::optional<std::size_t> QuotaFromCfs(std::string_view quota_us, std::string_view period_us);

// Processors granted by this process's control group, if it sets a quota.
std::optional<std::size_t> ControlGroupQuota();

}  // namespace quiro::bridge
