// Any bytes as a REST answer: parsing and both record mappings must neither crash nor change
// the document they read.
#include <kelvane/jsonlib/Json.h>
#include <ktxt/Text.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "RESTRequest/ResponseMapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kelvane::jsonlib::Value root;
  kelvane::jsonlib::Reader reader;
  // The library parses the widened body; go the same way.
  reader.parse(ktxt::twiden(text), root, true);
  const std::string before = root.toJson();
  (void)kelvane::aerotile::ReadImageryMetadata(root);
  const auto locations = kelvane::aerotile::ReadLocations(root);
  for (const auto& location : locations->resources) {
    (void)location->GetObjectName();
  }
  if (root.toJson() != before) {
    std::abort();
  }
  return 0;
}
