/*
 * Turns bytes into a sequence of operations, plays the sequence against a plain model and against
 * a real emitter, and compares the two traces. Decode builds the sequence, with Generate feeding
 * it seeded random bytes. RunModel and RunEmitter each start from nothing and write the same kinds
 * of records in the same order, so FindMismatch can compare the traces outright. An operation's
 * position in the sequence doubles as the value it emits, so both runs must be given the same
 * vector. Shrink and the Describe functions turn a failing sequence into a short, readable report.
 */
#include "model.h"

#include <any>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

// Recorded by a handler that a refused re-entrant registration would have
// stored: the model never has one, so its run shows up as a difference.
constexpr int kStrayTag = -1000;

// What a handler records for the list it was given: -1 for an empty list, the
// emitting operation's index for the list {index, "v"}, -2 for anything else.
int SeenValue(const ValueList& data) {
  if (data.empty()) {
    return -1;
  }
  if (data.size() != 2) {
    return -2;
  }
  // The pointer form of any_cast gives null on a type mismatch, so a wrong list is recorded as -2
  // instead of throwing out of the handler.
  const int* index = std::any_cast<int>(&data[0]);
  const std::string* text = std::any_cast<std::string>(&data[1]);
  return index != nullptr && text != nullptr && *text == "v" ? *index : -2;
}

// SeenValue accepts exactly an int and a std::string, so both elements are built with those types.
ValueList ValuesFor(const Op& op, std::size_t index) {
  if (!op.withValues) {
    return {};
  }
  return {Value(static_cast<int>(index)), Value(std::string("v"))};
}

// Must stay equal to SeenValue(ValuesFor(op, index)): operation 4 gives 4 with values and -1
// without.
int ExpectedValue(const Op& op, std::size_t index) {
  return op.withValues ? static_cast<int>(index) : -1;
}

// The view points into the static list, so it outlives the operation. `op.event` must be below the
// size of that list, which Decode ensures.
std::string_view NameOf(const Op& op) { return EventNames()[op.event]; }

// ---------------------------------------------------------------- model

// Two maps of lists, and the rules written out step by step.
class Model {
 public:
  explicit Model(Trace& trace) : trace_(trace) {}

  // Appends one kEnd record per operation, after the records of any handlers it ran, just as
  // RunEmitter does.
  void Apply(const Op& op, std::size_t index) {
    const std::string name(NameOf(op));
    switch (op.kind) {
      case OpKind::kOn:
        persistent_[name].push_back(op);
        End(Outcome::kOk);
        return;
      case OpKind::kOnce:
        once_[name].push_back(op);
        End(Outcome::kOk);
        return;
      case OpKind::kOnEmpty:
      case OpKind::kOnceEmpty:
        End(Outcome::kInvalidArgument);
        return;
      case OpKind::kEmitSync:
        EmitSync(name, ExpectedValue(op, index));
        return;
    }
  }

 private:
  // `tag` is 0 unless the handler's own exception ended the emission, matching what Classify
  // leaves for other errors.
  struct Failure {
    Outcome outcome;
    int tag;
  };

  // Persistent handlers run before one-shots, both in registration order, and the first failure
  // ends the emission. A failing persistent handler therefore leaves the one-shots unrun and still
  // registered.
  void EmitSync(const std::string& name, int value) {
    for (const Op& handler : persistent_[name]) {
      if (const auto failure = Run(handler, value)) {
        End(failure->outcome, failure->tag);
        return;
      }
    }
    std::vector<Op>& once = once_[name];
    // Nothing is erased during the loop, so on a failure `i` counts the one-shots that returned.
    // With C, D, E and D throwing, `i` is 1: C goes, and the next emission starts its one-shots at
    // D.
    for (std::size_t i = 0; i < once.size(); ++i) {
      if (const auto failure = Run(once[i], value)) {
        // The one-shots that returned are used up; the failing one stays.
        once.erase(once.begin(), once.begin() + static_cast<std::ptrdiff_t>(i));
        End(failure->outcome, failure->tag);
        return;
      }
    }
    once.clear();
    End(Outcome::kOk);
  }

  // The run is recorded before the behavior is looked at, so a throwing handler still shows up as
  // run. An empty result lets the emission go on to the next handler.
  std::optional<Failure> Run(const Op& handler, int value) {
    trace_.push_back({Record::Kind::kRun, handler.tag, value, Outcome::kOk});
    switch (handler.behavior) {
      case Behavior::kRecord:
        return std::nullopt;
      case Behavior::kThrow:
        return Failure{Outcome::kHandlerFailure, handler.tag};
      case Behavior::kReenterCatch:
      case Behavior::kReenterPropagate:
        // Every call back into the emitter from its own EmitSync is refused.
        trace_.push_back({Record::Kind::kReentry, handler.tag, static_cast<int>(handler.reentry),
                          Outcome::kLogicError});
        if (handler.behavior == Behavior::kReenterPropagate) {
          return Failure{Outcome::kLogicError, 0};
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The value is 0 here and in RunEmitter, because records are compared field by field.
  void End(Outcome outcome, int tag = 0) {
    trace_.push_back({Record::Kind::kEnd, tag, 0, outcome});
  }

  Trace& trace_;
  std::map<std::string, std::vector<Op>> persistent_;
  std::map<std::string, std::vector<Op>> once_;
};

// ---------------------------------------------------------------- emitter

struct HandlerFailure {
  // Thrown as a type unrelated to std::exception, so Classify can tell a handler's failure from an
  // error the emitter raised.
  int tag;
};

// Writes `tag` only for a HandlerFailure, so the caller must set it beforehand.
Outcome Classify(std::exception_ptr failure, int& tag) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const HandlerFailure& thrown) {
    tag = thrown.tag;
    return Outcome::kHandlerFailure;
  } catch (const std::invalid_argument&) {
    // std::invalid_argument derives from std::logic_error, so this clause has to come before the
    // next one or it would never be reached.
    return Outcome::kInvalidArgument;
  } catch (const std::logic_error&) {
    return Outcome::kLogicError;
  } catch (...) {
    return Outcome::kOther;
  }
}

void Reenter(EventEmitter& emitter, const Op& op, Trace& trace) {
  const auto stray = [&trace](const ValueList& data) {
    trace.push_back({Record::Kind::kRun, kStrayTag, SeenValue(data), Outcome::kOk});
  };
  switch (op.reentry) {
    case Reentry::kOn:
      emitter.On(NameOf(op), stray);
      return;
    case Reentry::kOnce:
      emitter.Once(NameOf(op), stray);
      return;
    case Reentry::kEmit:
      emitter.Emit(NameOf(op));
      return;
    case Reentry::kEmitSync:
      emitter.EmitSync(NameOf(op));
      return;
  }
}

// The handler owns a copy of `op` but only refers to the trace and the emitter, which must both
// outlive its last run. Its records must match those of Model::Run in content and order.
Callback MakeHandler(const Op& op, Trace& trace, EventEmitter& emitter) {
  return [op, &trace, &emitter](const ValueList& data) {
    trace.push_back({Record::Kind::kRun, op.tag, SeenValue(data), Outcome::kOk});
    switch (op.behavior) {
      case Behavior::kRecord:
        return;
      case Behavior::kThrow:
        throw HandlerFailure{op.tag};
      case Behavior::kReenterCatch:
      case Behavior::kReenterPropagate: {
        // The exception is kept rather than handled in the catch block, so that one kReentry
        // record is written whether the call was refused or not, and before the error travels on.
        std::exception_ptr failure;
        try {
          Reenter(emitter, op, trace);
        } catch (...) {
          failure = std::current_exception();
        }
        int ignored = 0;
        const Outcome outcome = failure ? Classify(failure, ignored) : Outcome::kOk;
        trace.push_back({Record::Kind::kReentry, op.tag, static_cast<int>(op.reentry), outcome});
        if (failure && op.behavior == Behavior::kReenterPropagate) {
          std::rethrow_exception(failure);
        }
        return;
      }
    }
  };
}

// Spells out an embedded NUL as \0, so that names differing only by one can be told apart in a
// report.
std::string Quote(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '\0') {
      quoted += "\\0";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

const char* NameOf(OpKind kind) {
  switch (kind) {
    case OpKind::kOn:
      return "On";
    case OpKind::kOnce:
      return "Once";
    case OpKind::kEmitSync:
      return "EmitSync";
    case OpKind::kOnEmpty:
      return "On(empty callback)";
    case OpKind::kOnceEmpty:
      return "Once(empty callback)";
  }
  return "?";
}

// Describe casts a record's int to Reentry; a number outside the enumerators prints as "?".
const char* NameOf(Reentry reentry) {
  switch (reentry) {
    case Reentry::kOn:
      return "On";
    case Reentry::kOnce:
      return "Once";
    case Reentry::kEmit:
      return "Emit";
    case Reentry::kEmitSync:
      return "EmitSync";
  }
  return "?";
}

const char* NameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kInvalidArgument:
      return "invalid_argument";
    case Outcome::kLogicError:
      return "logic_error";
    case Outcome::kHandlerFailure:
      return "handler failure";
    case Outcome::kOther:
      return "other exception";
  }
  return "?";
}

std::string Describe(const Trace& trace) {
  std::string text;
  for (const Record& record : trace) {
    text += "  " + Describe(record) + "\n";
  }
  return text;
}

}  // namespace

// The order counts: tests pick names by index, and Decode maps bytes to indexes, so reordering
// changes what a seed replays. Names with a NUL are given a length, since without it "a\0b" would
// stop at the NUL and repeat "a"; 38 is 37 characters and the NUL.
const std::vector<std::string>& EventNames() {
  // Sixteen, several times as many as a map is scanned for, so that both
  // maps cross that size both ways; the long ones differ in the first, a
  // middle and the last word of the lookup's comparison.
  static const std::vector<std::string> names = {
      "",
      "a",
      "A",
      "ab",
      "aB",
      std::string("a\0b", 3),
      "abc",
      "abcdefgh",
      "abcdefgH",
      "abcdefghi",
      "bbcdefghi",
      "storage.replication.snapshot.complete",
      "storage.replication.snapshot.completE",
      "storage.replicatioN.snapshot.complete",
      "storage.replication.snapshot.complet",
      std::string("storage.replication.snapshot.complete\0", 38),
  };
  return names;
}

std::vector<Op> Decode(std::span<const std::uint8_t> bytes, std::size_t maxOps) {
  std::vector<Op> ops;
  std::vector<Op> registrations;
  for (std::size_t at = 0; at + 1 < bytes.size() && ops.size() < maxOps; at += 2) {
    const std::uint8_t head = bytes[at];
    const std::uint8_t body = bytes[at + 1];
    Op op;
    // Of the eight values of the low three bits, three register with On, two with Once, two emit,
    // and one makes an empty registration. A head of 0x8D gives 5, an EmitSync, and event 1 | 8 =
    // 9.
    switch (head & 7U) {
      case 0:
      case 1:
      case 2:
        op.kind = OpKind::kOn;
        break;
      case 3:
      case 4:
        op.kind = OpKind::kOnce;
        break;
      case 5:
      case 6:
        op.kind = OpKind::kEmitSync;
        break;
      default:
        op.kind = (head & 0x40U) != 0 ? OpKind::kOnceEmpty : OpKind::kOnEmpty;
        break;
    }
    // Bits 3 to 5 and 7: bit 6 picks the kind of an empty registration.
    op.event = static_cast<std::uint8_t>((((head >> 3U) & 7U) | ((head >> 4U) & 8U)) %
                                         EventNames().size());
    // The position is unique within the sequence, so two registrations share a tag only through
    // the reuse below.
    op.tag = static_cast<int>(ops.size());
    const bool registers = op.kind == OpKind::kOn || op.kind == OpKind::kOnce;
    if (registers && (body & 0x80U) != 0 && !registrations.empty()) {
      // The same callable again: it records the tag of its first registration.
      const Op& earlier = registrations[((body >> 3U) & 0xFU) % registrations.size()];
      // The model reads the behavior from each Op while the emitter runs the stored callable, so
      // all three fields are copied to keep them alike. A body of 0x90 picks 2, which with two
      // earlier registrations wraps to the first. The event stays this operation's own.
      op.behavior = earlier.behavior;
      op.reentry = earlier.reentry;
      op.tag = earlier.tag;
    } else {
      // Five picks in eight only record, so most emissions can get past several handlers. A body
      // of 0x16 gives pick 6, which catches, and re-entry 2, kEmit; two bits cover the four
      // Reentry values exactly.
      const unsigned pick = body & 7U;
      op.behavior = pick < 5   ? Behavior::kRecord
                    : pick < 6 ? Behavior::kThrow
                    : pick < 7 ? Behavior::kReenterCatch
                               : Behavior::kReenterPropagate;
      op.reentry = static_cast<Reentry>((body >> 3U) & 3U);
    }
    // Bit 5 also takes part in choosing an earlier registration, which does not clash, as the flag
    // is read only for kEmitSync.
    op.withValues = (body & 0x20U) != 0;
    if (registers) {
      registrations.push_back(op);
    }
    ops.push_back(op);
  }
  return ops;
}

// `maxOps` must not be 0, as it is a divisor. The engine's output is fixed by the standard and is
// used without a distribution, whose results may differ between libraries, so a seed replays the
// same sequence elsewhere.
std::vector<Op> Generate(std::uint64_t seed, std::size_t maxOps) {
  std::mt19937_64 random(seed);
  const std::size_t count = 1 + random() % maxOps;
  std::vector<std::uint8_t> bytes(2 * count);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return Decode(bytes, maxOps);
}

Trace RunModel(const std::vector<Op>& ops) {
  Trace trace;
  Model model(trace);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    model.Apply(ops[i], i);
  }
  return trace;
}

// Each operation has its own try block, so an exception becomes that operation's kEnd record and
// the sequence carries on, as it does in the model.
Trace RunEmitter(const std::vector<Op>& ops) {
  Trace trace;
  const auto emitter = NewEmitter();
  std::map<int, Callback> byTag;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    try {
      switch (op.kind) {
        case OpKind::kOn:
        case OpKind::kOnce: {
          // One callable is kept per tag, so a repeated tag registers the same handler again. If
          // Shrink has dropped the first registration, the next one with its tag builds the
          // handler, and behaves alike because Decode copied the behavior.
          auto [entry, fresh] = byTag.try_emplace(op.tag);
          if (fresh) {
            entry->second = MakeHandler(op, trace, *emitter);
          }
          if (op.kind == OpKind::kOn) {
            emitter->On(NameOf(op), entry->second);
          } else {
            emitter->Once(NameOf(op), entry->second);
          }
          break;
        }
        case OpKind::kOnEmpty:
          emitter->On(NameOf(op), Callback());
          break;
        case OpKind::kOnceEmpty:
          emitter->Once(NameOf(op), Callback());
          break;
        case OpKind::kEmitSync:
          emitter->EmitSync(NameOf(op), ValuesFor(op, i));
          break;
      }
      trace.push_back({Record::Kind::kEnd, 0, 0, Outcome::kOk});
    } catch (...) {
      // Stays 0 unless a handler's own exception came through, as in the model.
      int tag = 0;
      const Outcome outcome = Classify(std::current_exception(), tag);
      trace.push_back({Record::Kind::kEnd, tag, 0, outcome});
    }
  }
  return trace;
}

std::optional<std::string> FindMismatch(const std::vector<Op>& ops) {
  const Trace expected = RunModel(ops);
  const Trace actual = RunEmitter(ops);
  if (expected == actual) {
    return std::nullopt;
  }
  std::size_t first = 0;
  // The size checks matter when one trace is the start of the other: with lengths 5 and 3 and no
  // earlier difference, `first` ends at 3.
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) {
    ++first;
  }
  std::ostringstream text;
  text << "emitter and model part at record " << first << "\nmodel:\n"
       << Describe(expected) << "emitter:\n"
       << Describe(actual);
  return text.str();
}

// Tries removals from the back and starts again from the end after each success, so in the result
// no single operation can be dropped without losing the failure. It need not be the shortest
// possible sequence. If no removal makes `fails` hold, `ops` comes back unchanged.
std::vector<Op> Shrink(std::vector<Op> ops,
                       const std::function<bool(const std::vector<Op>&)>& fails) {
  for (std::size_t i = ops.size(); i-- > 0;) {
    std::vector<Op> fewer = ops;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    if (fails(fewer)) {
      ops = std::move(fewer);
      // Dropping one operation can make an earlier one droppable.
      i = ops.size();
    }
  }
  return ops;
}

// The number after # is the position in this sequence, which is also the value an EmitSync with
// values carries, so it can be matched to "seeing" in the traces. After shrinking, tags may no
// longer equal positions.
std::string Describe(const std::vector<Op>& ops) {
  std::ostringstream text;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    text << "  #" << i << " " << NameOf(op.kind) << " " << Quote(NameOf(op));
    if (op.kind == OpKind::kOn || op.kind == OpKind::kOnce) {
      text << " tag " << op.tag;
      switch (op.behavior) {
        case Behavior::kRecord:
          break;
        case Behavior::kThrow:
          text << " throws";
          break;
        case Behavior::kReenterCatch:
          text << " re-enters with " << NameOf(op.reentry);
          break;
        case Behavior::kReenterPropagate:
          text << " re-enters with " << NameOf(op.reentry) << " and lets the error out";
          break;
      }
    } else if (op.kind == OpKind::kEmitSync) {
      text << (op.withValues ? " values {#, \"v\"}" : " no values");
    }
    text << "\n";
  }
  return text.str();
}

std::string Describe(const Record& record) {
  std::ostringstream text;
  switch (record.kind) {
    case Record::Kind::kRun:
      text << "ran tag " << record.tag << " seeing " << record.value;
      break;
    case Record::Kind::kReentry:
      // Undoes the cast to int made when the re-entry was recorded.
      text << "tag " << record.tag << " re-entry " << NameOf(static_cast<Reentry>(record.value))
           << ": " << NameOf(record.outcome);
      break;
    case Record::Kind::kEnd:
      text << "operation ended: " << NameOf(record.outcome);
      if (record.outcome == Outcome::kHandlerFailure) {
        text << " from tag " << record.tag;
      }
      break;
  }
  return text.str();
}

}  // namespace vorlisk::reliability
