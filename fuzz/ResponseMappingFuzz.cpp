// Any bytes as a REST answer, read the way the transport reads one: through the bounded JSON
// reader with the limits of a REST answer (or, chosen by the first byte, far tighter ones, so
// that every limit is met), then through both record mappings. Nothing may crash; the bounded
// reader must agree with an unbounded one on every document it accepts and leave a null root
// on every one it refuses; the mappings must not change the document they read. The same
// bytes then go through the reader of error documents.
#include <kelvane/jsonlib/Json.h>
#include <ktxt/Text.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "RESTRequest/HttpAnswer.h"
#include "RESTRequest/ResponseMapping.h"
#include "RESTRequest/RestTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::jsonlib::ReaderLimits limits = kelvane::aerotile::RestAnswerLimits();
  if (size > 0 && (data[0] & 0x80) != 0) {
    limits.maxDocumentBytes = 16 + (data[0] & 0x0f) * 64;
    limits.maxValues = 1 + ((data[0] >> 4) & 0x03) * 8;
    limits.maxDepth = 1 + (data[0] & 0x07);
    ++data;
    --size;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The library parses the widened body; go the same way.
  const std::wstring wide = ktxt::twiden(text);
  kelvane::jsonlib::Value root;
  kelvane::jsonlib::Reader bounded(limits);
  const bool accepted = bounded.parse(wide, root, true);
  kelvane::jsonlib::Value unboundedRoot;
  kelvane::jsonlib::Reader unbounded;
  const bool parses = unbounded.parse(wide, unboundedRoot, true);
  if (accepted) {
    if (!parses || root.toJson() != unboundedRoot.toJson()) std::abort();
  } else {
    if (root.type() != kelvane::jsonlib::nullValue) std::abort();
    if (!bounded.limitExceeded() && parses) std::abort();
    if (bounded.getFormattedErrorMessages().empty()) std::abort();
  }
  const std::string before = root.toJson();
  (void)kelvane::aerotile::ReadImageryMetadata(root);
  const auto locations = kelvane::aerotile::ReadLocations(root);
  for (const auto& location : locations->resources) {
    (void)location->GetObjectName();
  }
  if (root.toJson() != before) {
    std::abort();
  }
  // The same bytes as an error answer's body, read by the one reader of both services' error
  // documents; an answer that is none leaves the record as it was.
  kelvane::aerotile::ServiceAnswer answer;
  kelvane::aerotile::ReadErrorDocument(text, answer);
  if (answer.status != 0 || answer.retryAfterSeconds != -1.0 || !answer.reason.empty()) {
    std::abort();
  }
  return 0;
}
