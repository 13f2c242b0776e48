// Any bytes as a file met in the cache folder: the record reader either refuses them or gives a
// record that writes back to a file read as the same record, and the whole-image check of its
// tile (and of the bytes themselves, as a body) never reads outside them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tile_access/cache/TileCacheRecord.h"
#include "tile_access/cache/TileImageCheck.h"

namespace {

using kelvane::aerotile::TileCacheRecord;

bool Same(const TileCacheRecord& a, const TileCacheRecord& b) {
  return a.kind == b.kind && a.explicitLifetime == b.explicitLifetime && a.storedAt == b.storedAt &&
         a.expiresAt == b.expiresAt && a.lifetime == b.lifetime && a.key == b.key &&
         a.etag == b.etag && a.lastModified == b.lastModified && a.headers == b.headers &&
         a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kelvane::aerotile::IsWholeTileImage(bytes);
  const auto record = kelvane::aerotile::DecodeRecord(bytes);
  if (!record) {
    return 0;
  }
  if (record->key.size() > kelvane::aerotile::kMaxRecordKeyBytes ||
      record->body.size() > kelvane::aerotile::kMaxRecordBodyBytes) {
    std::abort();
  }
  (void)kelvane::aerotile::IsWholeTileImage(record->body);
  const auto again = kelvane::aerotile::DecodeRecord(kelvane::aerotile::EncodeRecord(*record));
  if (!again || !Same(*record, *again)) {
    std::abort();
  }
  return 0;
}
