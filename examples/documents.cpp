// The module's side: it emits through its keys, so the compiler checks that
// each emission carries the values its event declares.
#include "documents.h"

#include <string>
#include <string_view>

namespace documents {

void Store::Edit(const std::string& path, std::string_view text) {
  Document& document = open[path];
  document.text.append(text);
  document.changed = true;
}

void Store::Save(const std::string& path) {
  Document& document = open.at(path);
  document.changed = false;
  // The size converts to std::size_t as a function's argument would, and is
  // stored as exactly that, whatever type the expression had.
  events->EmitSync(kSaved, path, document.text.size());
  // events->EmitSync(kSaved, path);                   // no size: does not compile
  // events->EmitSync(kSaved, document.text.size(), path);  // swapped: does not compile
}

void Store::Close(const std::string& path) {
  const auto found = open.find(path);
  if (found == open.end()) {
    return;
  }
  const bool lost = found->second.changed;
  open.erase(found);
  // On a task: whoever listens may take its time.
  events->Emit(kClosed, path, lost);
}

}  // namespace documents
