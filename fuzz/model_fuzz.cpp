// Fuzz input -> emitter operations -> checked against the model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorlisk::reliability::Decode;
  // Long inputs add time per run, not new behaviour.
  const auto ops = Decode(std::span<const std::uint8_t>(data, size), 128);
  if (const auto mismatch = vorlisk::reliability::FindMismatch(ops)) {
    std::fprintf(stderr, "vorlisk fuzz: emitter differs from the model\nsequence:\n%s%s",
                 vorlisk::reliability::Describe(ops).c_str(), mismatch->c_str());
    std::abort();
  }
  return 0;
}
