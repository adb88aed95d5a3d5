#include "platform/cpu_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorlisk::detail {
namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd >= 0) {
      close(fd);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ReadOnlyFile(ReadOnlyFile&&) = delete;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;

  // The whole file, or nothing when it cannot be opened or read to the end.
  [[nodiscard]] std::optional<std::string> Contents() const {
    if (fd < 0) {
      return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t got = read(fd, chunk.data(), chunk.size());
      if (got == 0) {
        return text;
      }
      if (got > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
  }

 private:
  int fd;
};

std::optional<std::string> ReadFile(const std::string& path) {
  return ReadOnlyFile(path).Contents();
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  std::erase(lines, std::string_view());
  return lines;
}

bool HasToken(std::string_view list, char separator, std::string_view token) {
  const std::vector<std::string_view> tokens = Split(list, separator);
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const char* end = std::to_address(text.end());
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// One value a line, as the kernel writes it: a single trailing newline.
std::string_view WithoutNewline(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// 0 stands for no quota, so it never wins.
int Smaller(int first, int second) {
  if (first == 0 || second == 0) {
    return std::max(first, second);
  }
  return std::min(first, second);
}

int CoresOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return 0;
  }
  const std::int64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(cores, std::numeric_limits<int>::max()));
}

// cgroup v2: "max 100000" or "<quota> <period>" in microseconds.
int CpuMaxCores(const std::string& dir) {
  const auto text = ReadFile(dir + "/cpu.max");
  if (!text) {
    return 0;
  }
  const auto fields = Split(WithoutNewline(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") {
    return 0;
  }
  return CoresOf(ParseInt(fields[0]), ParseInt(fields[1]));
}

// cgroup v1: the quota is -1 when none is set.
int CfsCores(const std::string& dir) {
  const auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
  const auto period = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) {
    return 0;
  }
  return CoresOf(ParseInt(WithoutNewline(*quota)), ParseInt(WithoutNewline(*period)));
}

using QuotaReader = int (*)(const std::string& dir);

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescaped(std::string_view field) {
  const auto octal = [](char digit) { return digit >= '0' && digit <= '7'; };
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       field[i + 3] - '0'));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// Trailing slashes dropped, so "/" becomes "" and paths join with '/'.
std::string Trimmed(std::string path) {
  while (path.ends_with('/')) {
    path.pop_back();
  }
  return path;
}

struct Mount {
  std::string root;   // the cgroup the mount shows, as a path in its hierarchy
  std::string point;  // where it is mounted
};

struct CgroupMounts {
  std::vector<Mount> v1;  // the v1 hierarchy with the cpu controller
  std::vector<Mount> v2;
};

// Each line: ID, parent ID, major:minor, root, mount point, options, any
// number of optional fields, "-", filesystem type, source, super options.
CgroupMounts ParseMountInfo(std::string_view text) {
  CgroupMounts mounts;
  for (const std::string_view line : Lines(text)) {
    const auto fields = Split(line, ' ');
    const auto separator =
        std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)), fields.end(),
                  std::string_view("-"));
    if (std::distance(separator, fields.end()) < 4) {
      continue;
    }
    const std::string_view type = separator[1];
    Mount mount{Trimmed(Unescaped(fields[3])), Trimmed(Unescaped(fields[4]))};
    if (type == "cgroup2") {
      mounts.v2.push_back(std::move(mount));
    } else if (type == "cgroup" && HasToken(separator[3], ',', "cpu")) {
      mounts.v1.push_back(std::move(mount));
    }
  }
  return mounts;
}

struct ProcessCgroups {
  std::optional<std::string> v1;  // the process's cgroup in the cpu hierarchy
  std::optional<std::string> v2;
};

// Each line: hierarchy ID, controllers, path; v2's line is "0::<path>".
ProcessCgroups ParseCgroups(std::string_view text) {
  ProcessCgroups paths;
  for (const std::string_view line : Lines(text)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path = Trimmed(std::string(line.substr(second + 1)));
    if (id == "0" && controllers.empty()) {
      paths.v2 = std::move(path);
    } else if (HasToken(controllers, ',', "cpu")) {
      paths.v1 = std::move(path);
    }
  }
  return paths;
}

// The process's cgroup below the mount's root ("" for the root itself), or
// nothing when the mount does not show it; ".." would lead out of the mount.
std::optional<std::string_view> Below(const Mount& mount, std::string_view path) {
  if (HasToken(path, '/', "..") || !path.starts_with(mount.root) ||
      (path.size() > mount.root.size() && path[mount.root.size()] != '/')) {
    return std::nullopt;
  }
  return path.substr(mount.root.size());
}

// The smallest quota from `relative` up to the mount's root, skipping the
// levels that are missing or unreadable.
int SmallestUpFrom(std::string_view root, const Mount& mount, std::string_view relative,
                   QuotaReader read) {
  const std::string base = std::string(root) + mount.point;
  int smallest = 0;
  for (;;) {
    smallest = Smaller(smallest, read(base + std::string(relative)));
    if (relative.empty()) {
      return smallest;
    }
    relative = relative.substr(0, relative.rfind('/'));
  }
}

int SmallestOnHierarchy(std::string_view root, const std::vector<Mount>& mounts,
                        const std::optional<std::string>& path, QuotaReader read) {
  if (!path) {
    return 0;
  }
  // A container's mount shows only its own cgroup, and the process's path may
  // be one the mount does not hold; then the mount's root, an ancestor, is
  // all there is to read. Mounts that do hold it are read alone.
  const bool anyHolds = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& mount) {
    return Below(mount, *path).has_value();
  });
  int smallest = 0;
  for (const Mount& mount : mounts) {
    const auto relative = Below(mount, *path);
    if (anyHolds && !relative) {
      continue;
    }
    smallest = Smaller(smallest, SmallestUpFrom(root, mount, relative.value_or(""), read));
  }
  return smallest;
}

}  // namespace

int QuotaCores(std::string_view root) {
  const std::string prefix(root);
  const auto cgroups = ReadFile(prefix + "/proc/self/cgroup");
  const auto mountInfo = ReadFile(prefix + "/proc/self/mountinfo");
  if (!cgroups || !mountInfo) {
    return 0;
  }
  const ProcessCgroups paths = ParseCgroups(*cgroups);
  const CgroupMounts mounts = ParseMountInfo(*mountInfo);
  // Hybrid: cpu sits in one hierarchy at a time, so taking the smaller needs no guess which.
  return Smaller(SmallestOnHierarchy(root, mounts.v2, paths.v2, CpuMaxCores),
                 SmallestOnHierarchy(root, mounts.v1, paths.v1, CfsCores));
}

int CapByQuota(int affinityCores, int quotaCores) {
  return quotaCores > 0 ? std::min(affinityCores, quotaCores) : affinityCores;
}

}  // namespace vorlisk::detail
