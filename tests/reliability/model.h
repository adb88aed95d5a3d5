// A plain single-threaded model of the emitter's rules, a decoder from bytes
// to operation sequences, and a runner that plays one sequence against both
// the model and the real emitter. Shared by the randomized test and the
// fuzzer.
#ifndef VORLISK_TESTS_RELIABILITY_MODEL_H_
#define VORLISK_TESTS_RELIABILITY_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorlisk::reliability {

enum class OpKind : std::uint8_t { kOn, kOnce, kEmitSync, kOnEmpty, kOnceEmpty };

// What a registered handler does when it runs, after recording the run.
enum class Behavior : std::uint8_t { kRecord, kThrow, kReenterCatch, kReenterPropagate };

// The operation a re-entering handler attempts on its own emitter.
enum class Reentry : std::uint8_t { kOn, kOnce, kEmit, kEmitSync };

struct Op {
  OpKind kind = OpKind::kOn;
  std::uint8_t event = 0;  // index into EventNames()
  Behavior behavior = Behavior::kRecord;
  Reentry reentry = Reentry::kOn;
  // What the handler records when it runs. Two registrations with one tag
  // are the same callable registered twice.
  int tag = 0;
  bool withValues = false;  // EmitSync: the list {op index, "v"} instead of no values
};

// How an operation, or a re-entrant call inside a handler, ended.
enum class Outcome : std::uint8_t {
  kOk,
  kInvalidArgument,
  kLogicError,
  kHandlerFailure,  // a handler's own exception passed through
  kOther,
};

struct Record {
  enum class Kind : std::uint8_t { kRun, kReentry, kEnd };
  Kind kind = Kind::kEnd;
  int tag = 0;    // kRun, kReentry: the handler; kEnd with kHandlerFailure: who threw
  int value = 0;  // kRun: what the handler saw in the list; kReentry: the Reentry tried
  Outcome outcome = Outcome::kOk;  // kReentry, kEnd
  bool operator==(const Record&) const = default;
};

using Trace = std::vector<Record>;

// The names operations use: the empty one, names differing only in case,
// only in length or only past an embedded NUL, and names sharing a prefix;
// more of them than a map is scanned for.
const std::vector<std::string>& EventNames();

// Two bytes per operation; a trailing odd byte is ignored. At most `maxOps`.
std::vector<Op> Decode(std::span<const std::uint8_t> bytes, std::size_t maxOps = 256);

// A sequence of 1 to `maxOps` operations drawn from `seed`.
std::vector<Op> Generate(std::uint64_t seed, std::size_t maxOps);

Trace RunModel(const std::vector<Op>& ops);
Trace RunEmitter(const std::vector<Op>& ops);

// Why the emitter and the model disagree on `ops`, or nothing when they agree.
std::optional<std::string> FindMismatch(const std::vector<Op>& ops);

// Drops operations, one at a time, for as long as `fails` still holds.
std::vector<Op> Shrink(std::vector<Op> ops,
                       const std::function<bool(const std::vector<Op>&)>& fails);

std::string Describe(const std::vector<Op>& ops);
std::string Describe(const Record& record);

}  // namespace vorlisk::reliability

#endif  // VORLISK_TESTS_RELIABILITY_MODEL_H_
