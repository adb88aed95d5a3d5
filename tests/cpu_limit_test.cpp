// The CPU quota as read from cgroup files, each case a fixture tree of its own.
#include "platform/cpu_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vorlisk::detail {
namespace {

// Paths under the fixture root, and their contents.
using Files = std::vector<std::pair<std::string, std::string>>;

// One row of the table: the files to lay out and the core count that QuotaCores must return for
// them.
struct QuotaCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  Files files;
  // Expected result in whole cores; 0 stands for no usable quota, be it unlimited, malformed or
  // absent.
  int cores;
};

// Takes the left side by value and appends to it, so cases can chain pieces and keep their order.
Files operator+(Files files, const Files& more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// A junk line in each file: what cannot be parsed is passed over.
Files V2(const std::string& path, const std::string& mountRoot = "/",
         const std::string& mountPoint = "/sys/fs/cgroup") {
  // The first mount line has no optional field before the dash and the second has one, so the
  // filesystem type has no fixed column.
  return {
      {"proc/self/cgroup", "junk\n0::" + path + "\n"},
      {"proc/self/mountinfo", "1 0 8:1 / / rw - ext4\n30 23 0:26 " + mountRoot + " " + mountPoint +
                                  " rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"}};
}

// Hybrid, as systemd sets it up: cpu on v1, an empty v2 tree beside it.
Files V1(const std::string& path) {
  // The cpuacct entries come before the cpu ones in both files, so a loose match on "cpu" would
  // pick a hierarchy that has no quota files.
  return {{"proc/self/cgroup", "3:cpuacct:/x\n2:cpu:" + path + "\n0::/\n"},
          {"proc/self/mountinfo",
           "24 19 0:21 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
           "25 24 0:22 / /sys/fs/cgroup/unified rw shared:5 - cgroup2 cgroup2 rw\n"
           "26 24 0:23 / /sys/fs/cgroup/cpuacct rw shared:6 - cgroup cgroup rw,cpuacct\n"
           "27 24 0:24 / /sys/fs/cgroup/cpu rw shared:7 - cgroup cgroup rw,cpu\n"}};
}

// An empty dir puts the file at the mount point itself; otherwise dir starts with a slash.
Files CpuMax(const std::string& dir, const std::string& text) {
  return {{"sys/fs/cgroup" + dir + "/cpu.max", text + "\n"}};
}

// Quota and period are text, not numbers, so that a case can write an unparsable "2e5".
Files Cfs(const std::string& dir, const std::string& quota, const std::string& period) {
  return {{"sys/fs/cgroup/cpu" + dir + "/cpu.cfs_quota_us", quota + "\n"},
          {"sys/fs/cgroup/cpu" + dir + "/cpu.cfs_period_us", period + "\n"}};
}

// Several cases plant a second limit to show which one counts. In ancestorSmaller the leaf allows
// 400000/100000 = 4 cores but its parent only 1, so 1 is expected. In pathLeavingTheMount the
// 1-core file lies outside the mount and must not be read, which leaves the 4 at the mount point.
const std::vector<QuotaCase>& Cases() {
  static const std::vector<QuotaCase> cases{
      {"v1TwoCores", V1("/app") + Cfs("/app", "200000", "100000"), 2},
      {"v1NoQuota", V1("/app") + Cfs("/app", "-1", "100000"), 0},
      {"v2TwoCores", V2("/app") + CpuMax("/app", "200000 100000"), 2},
      {"v2NoQuota", V2("/app") + CpuMax("/app", "max 100000"), 0},
      {"belowOneCore", V2("/app") + CpuMax("/app", "50000 100000"), 1},
      {"oneAndAHalf", V2("/app") + CpuMax("/app", "150000 100000"), 2},
      {"ancestorSmaller",
       V1("/a/b") + Cfs("/a/b", "400000", "100000") + Cfs("/a", "100000", "100000"), 1},
      {"leafMissing", V2("/a/b/c") + CpuMax("/a", "300000 100000"), 3},
      // The v1 quota is 3 cores, but a v2 limit of 2 on the same process wins.
      {"smallerHierarchyWins",
       V1("/app") + Cfs("/app", "300000", "100000") +
           Files{{"sys/fs/cgroup/unified/cpu.max", "200000 100000\n"}},
       2},
      {"mountRootStripped",
       V2("/docker/abc/worker", "/docker/abc") + CpuMax("/worker", "100000 100000") +
           CpuMax("", "300000 100000"),
       1},
      {"containerPathNotUnderMountRoot",
       V2("/kubepods/pod/ctr", "/docker/abc") + CpuMax("", "300000 100000"), 3},
      // A bind mount of some other cgroup, listed first, is not the process's.
      {"otherMountPassedOver",
       Files{{"proc/self/cgroup", "0::/app\n"},
             {"proc/self/mountinfo",
              "31 23 0:26 /other /mnt/other rw - cgroup2 cgroup2 rw\n"
              "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
             {"mnt/other/cpu.max", "100000 100000\n"}} +
           CpuMax("/app", "300000 100000"),
       3},
      {"pathLeavingTheMount",
       V2("/../outside") + CpuMax("", "400000 100000") +
           Files{{"sys/fs/outside/cpu.max", "100000 100000\n"}},
       4},
      {"escapedMountPoint",
       V2("/app", "/", "/cg\\040root") + Files{{"cg root/app/cpu.max", "200000 100000\n"}}, 2},
      {"malformedCpuMax", V2("/app") + CpuMax("/app", "200000 100000 1"), 0},
      {"malformedCfs", V1("/app") + Cfs("/app", "2e5", "100000"), 0},
      {"zeroPeriod", V2("/app") + CpuMax("/app", "200000 0"), 0},
      {"noQuotaFiles", V2("/app"), 0},
      {"noProcFiles", Files{{"sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 0},
  };
  return cases;
}

// A fresh directory, removed with all it holds however the test ends.
class FixtureRoot {
 public:
  FixtureRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlisk-quota-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the mutable string; on failure path stays empty.
    if (mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  ~FixtureRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // A copy's destructor would delete the directory while the other object still used it.
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;
  FixtureRoot(FixtureRoot&&) = delete;
  FixtureRoot& operator=(FixtureRoot&&) = delete;

  std::filesystem::path path;
};

class QuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(QuotaTest, Reads) {
  const FixtureRoot root;
  // With an empty root the paths below would be relative, and the fixture would land in the
  // working directory.
  ASSERT_FALSE(root.path.empty());
  for (const auto& [name, text] : GetParam().files) {
    const auto file = root.path / name;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before
    // QuotaCores reads it.
    std::ofstream(file) << text;
  }
  EXPECT_EQ(QuotaCores(root.path.string()), GetParam().cores);
}

INSTANTIATE_TEST_SUITE_P(Cgroup, QuotaTest, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A quota of 0 means no limit, so a plain minimum would be wrong: 8 cores with quota 0 stay 8.
TEST(CapByQuotaTest, QuotaOnlyLowers) {
  EXPECT_EQ(CapByQuota(8, 2), 2);
  EXPECT_EQ(CapByQuota(2, 8), 2);
  EXPECT_EQ(CapByQuota(8, 0), 8);
}

}  // namespace
}  // namespace vorlisk::detail
