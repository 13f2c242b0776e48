// The state of a tile client (internal).
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>

#include <map>

namespace kelvane::aerotile {

struct TileClientImpl {
  // The metadata of the three styles, with "{subdomain}" and "{culture}" resolved in imageUrl.
  std::map<Bing_Imagery_Type, ImageryMetadataResponse> metadata;
};

}  // namespace kelvane::aerotile
