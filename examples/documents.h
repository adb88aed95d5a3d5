// A small module that announces what happens to its documents. Its events
// are declared here, once, each with the types of its values: every handler
// and every emission that names them is checked by the compiler, and no
// event name is spelt in more than one place.
#ifndef VORLISK_EXAMPLES_DOCUMENTS_H_
#define VORLISK_EXAMPLES_DOCUMENTS_H_

#include <vorlisk/emitter.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace documents {

// A document was saved: its path and its size in bytes.
inline constexpr vorlisk::Event<std::string, std::size_t> kSaved{"documents.saved"};
// A document was closed: its path, and whether unsaved changes were lost.
inline constexpr vorlisk::Event<std::string, bool> kClosed{"documents.closed"};

// Open documents, announcing saves and closes on the emitter it is given.
class Store {
 public:
  explicit Store(std::shared_ptr<vorlisk::EventEmitter> emitter) : events(std::move(emitter)) {}

  void Edit(const std::string& path, std::string_view text);
  void Save(const std::string& path);
  void Close(const std::string& path);

 private:
  struct Document {
    std::string text;
    bool changed = false;
  };

  std::shared_ptr<vorlisk::EventEmitter> events;
  std::map<std::string, Document> open;
};

}  // namespace documents

#endif  // VORLISK_EXAMPLES_DOCUMENTS_H_
