// Internal to the library: the CPU quota of the process's cgroup, which a
// container sets while its affinity mask still shows every host core.
#ifndef VORLISK_SRC_PLATFORM_CPU_LIMIT_H_
#define VORLISK_SRC_PLATFORM_CPU_LIMIT_H_

#include <string_view>

namespace vorlisk::detail {

// The smallest CPU quota on the process's cgroup or any of its ancestors, in
// cores rounded up (at least 1), from cgroup v2 cpu.max or v1
// cpu.cfs_quota_us; 0 when none applies or none can be read. Every path read
// is prefixed with `root`: "" for this process, a fixture directory in tests.
int QuotaCores(std::string_view root);

// The cores the runner may count on: the affinity count, lowered to the
// quota when one applies (quotaCores > 0).
int CapByQuota(int affinityCores, int quotaCores);

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_PLATFORM_CPU_LIMIT_H_
