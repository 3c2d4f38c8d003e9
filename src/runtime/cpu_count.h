// How many CPUs the process may use: the pieces behind the runtime's worker count.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

// CPUs a cgroup v2 "cpu.max" allows ("quota period", rounded up); nothing for "max".
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

// CPUs a cgroup v1 CFS quota allows (rounded up); nothing for a quota of -1.
std::optional<std::size_t> cfs_limit(std::string_view quota_us, std::string_view period_us);

// The strictest CPU quota on the process's cgroup and its ancestors, in the cgroup v2 hierarchy
// or else the v1 cpu controller. Files are read below `root`: root/proc/self/cgroup,
// root/proc/self/mountinfo and the cgroup mounts that mountinfo names.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// The cgroup quota where one is set, else the affinity mask's CPUs, else the online CPUs;
// at least 1. Zero or negative counts stand for "unknown".
std::size_t choose_worker_count(std::optional<std::size_t> cgroup_limit, std::size_t affinity_cpus,
                                long online_cpus);

}  // namespace corvane
