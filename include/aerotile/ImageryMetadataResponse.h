#pragma once

#include <aerotile/Export.h>

#include <string>
#include <vector>

namespace kelvane::aerotile {

// How the tiles of one imagery style are served, as the first resource of an imagery
// metadata answer gives it. Members the answer lacks read as 0 and empty; values are taken
// as sent, without range checks.
struct AEROTILE_API ImageryMetadataResponse {
  int imageHeight = 0;
  int imageWidth = 0;
  int zoomMax = 0;
  int zoomMin = 0;
  // Every element of "imageUrlSubdomains", in order.
  std::vector<std::wstring> imageUrlSubdomains;
  // The tile URL template with its placeholders ("{subdomain}", "{culture}", "{quadkey}").
  std::wstring imageUrl;
};

}  // namespace kelvane::aerotile
