// Part of <vorlisk/emitter.h>, not to be included on its own: the tables an
// emitter keeps its handlers in, and how a name is found in them.
#ifndef VORLISK_DETAIL_HANDLER_MAP_H_
#define VORLISK_DETAIL_HANDLER_MAP_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorlisk::detail {

// A word of `text` from `at` on; memcpy keeps it free of alignment and
// aliasing assumptions and compiles to one load.
template <typename Word>
Word LoadWord(std::string_view text, std::size_t at) noexcept {
  Word word;
  std::memcpy(&word, &text[at], sizeof word);
  return word;
}

// Byte-exact name equality, inline: event names are short, and a call to
// memcmp for five bytes costs more than the comparison itself.
inline bool SameName(std::string_view key, std::string_view name) noexcept {
  const std::size_t size = key.size();
  if (size != name.size()) {
    return false;
  }
  if (size >= 8) {
    // Whole words, then the last word, overlapping what was compared.
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (LoadWord<std::uint64_t>(key, at) != LoadWord<std::uint64_t>(name, at)) {
        return false;
      }
    }
    return LoadWord<std::uint64_t>(key, size - 8) == LoadWord<std::uint64_t>(name, size - 8);
  }
  if (size >= 4) {
    return LoadWord<std::uint32_t>(key, 0) == LoadWord<std::uint32_t>(name, 0) &&
           LoadWord<std::uint32_t>(key, size - 4) == LoadWord<std::uint32_t>(name, size - 4);
  }
  for (std::size_t at = 0; at < size; ++at) {
    if (key[at] != name[at]) {
      return false;
    }
  }
  return true;
}

// A word-at-a-time multiplicative hash, inline. Names are chosen by the
// program, not by an adversary, and the maps reduce hashes modulo a prime,
// so mixing every byte into all 64 bits is all a name's hash needs.
inline std::size_t HashName(std::string_view name) noexcept {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15U;
  const std::size_t size = name.size();
  std::uint64_t hash = size * kMultiplier;
  const auto mix = [&hash](std::uint64_t word) {
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32U;
  };
  const auto byte = [name](std::size_t at) {
    return std::uint64_t{static_cast<unsigned char>(name[at])};
  };
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      mix(LoadWord<std::uint64_t>(name, at));
    }
    mix(LoadWord<std::uint64_t>(name, size - 8));
  } else if (size >= 4) {
    mix(LoadWord<std::uint32_t>(name, 0) |
        (std::uint64_t{LoadWord<std::uint32_t>(name, size - 4)} << 32U));
  } else if (size > 0) {
    // First, middle and last byte: together they are every byte of 1 to 3.
    mix(byte(0) | (byte(size / 2) << 8U) | (byte(size - 1) << 16U));
  }
  return static_cast<std::size_t>(hash ^ (hash >> 29U));
}

// A name with its hash, so that one emission hashes its name once for both
// maps.
struct HashedName {
  std::string_view name;
  std::size_t hash;

  friend bool operator==(const HashedName& probe, const std::string& key) noexcept {
    return SameName(key, probe.name);
  }
  friend bool operator==(const std::string& key, const HashedName& probe) noexcept {
    return SameName(key, probe.name);
  }
};

// Lets the handler maps be searched without building a std::string
// (heterogeneous lookup).
struct NameHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): named by the standard
  std::size_t operator()(std::string_view name) const noexcept { return HashName(name); }
  std::size_t operator()(const HashedName& name) const noexcept { return name.hash; }
};

// The runs of one in-order registration (see Delivery); shared with the
// tasks that run it, since they may outlive the emitter.
class InOrderSequence;

// Where the jobs of a registration made with an executor go (see Executor).
class JobSink;

// A persistent registration: what EmitSync calls, for an in-order one the
// sequence that Emit's runs go through, and for one with an executor where
// its jobs go (both null for an ordinary one, so that an ordinary emission
// pays a predictable branch or two per handler).
struct Registered {
  Callback call;
  std::shared_ptr<InOrderSequence> inOrder;
  std::shared_ptr<JobSink> executor;
};

// A one-shot registration; `executor` as for Registered.
struct OnceEntry {
  Callback call;
  std::shared_ptr<JobSink> executor;
};

template <typename Entry>
using HandlerTable = std::unordered_map<std::string, std::vector<Entry>, NameHash, std::equal_to<>>;
using HandlerMap = HandlerTable<OnceEntry>;
using PersistentMap = HandlerTable<Registered>;

// Up to this many names a map is searched by comparing each name in turn,
// which spares the hash and the division by the bucket count; beyond it the
// hashed lookup costs less, even for names that differ in length
// (bench/lookup_bench.cpp measures both).
inline constexpr std::size_t kScanLimit = 2;

// Looking up a name in one or both maps, hashing it at most once.
class NameLookup {
 public:
  explicit NameLookup(std::string_view event) noexcept : name(event) {}

  // A template only so that a C++17 includer, which lacks the heterogeneous
  // find, never instantiates it.
  template <typename Map>
  typename Map::iterator In(Map& map) noexcept {
    if (map.size() <= kScanLimit) {
      return Scan(map, name);
    }
    if (!hashed) {
      hash = HashName(name);
      hashed = true;
    }
    return map.find(HashedName{name, hash});
  }

  template <typename Map>
  static typename Map::iterator Scan(Map& map, std::string_view event) noexcept {
    auto entry = map.begin();
    for (const auto end = map.end(); entry != end; ++entry) {
      if (SameName(entry->first, event)) {
        break;
      }
    }
    return entry;
  }

 private:
  std::string_view name;
  std::size_t hash = 0;
  bool hashed = false;
};

// Defined by the library's own tests only, to look at an emitter's tables.
struct EmitterInspector;

// An emitter's count of unfinished tasks; shared with them, since a task may
// outlive its emitter.
class EmissionCount;

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_HANDLER_MAP_H_
