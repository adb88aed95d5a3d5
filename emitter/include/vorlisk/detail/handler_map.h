// Part of <vorlisk/emitter.h>, not to be included on its own: the tables an
// emitter keeps its handlers in.
#ifndef VORLISK_DETAIL_HANDLER_MAP_H_
#define VORLISK_DETAIL_HANDLER_MAP_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorlisk::detail {

// Lets the handler maps be searched by std::string_view without building a
// std::string (heterogeneous lookup).
struct NameHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): named by the standard
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using HandlerMap =
    std::unordered_map<std::string, std::vector<Callback>, NameHash, std::equal_to<>>;

// Defined by the library's own tests only, to look at an emitter's tables.
struct EmitterInspector;

// An emitter's count of unfinished tasks; shared with them, since a task may
// outlive its emitter.
class TaskCount;

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_HANDLER_MAP_H_
