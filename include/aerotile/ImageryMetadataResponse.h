#pragma once

#include <aerotile/Export.h>

#include <string>
#include <vector>

namespace kelvane::aerotile {

// Where and at which levels an imagery provider's pictures are used. The service writes the
// box as [south, west, north, east], in degrees.
struct AEROTILE_API CoverageArea {
  double south = 0.0;
  double west = 0.0;
  double north = 0.0;
  double east = 0.0;
  int zoomMin = 0;
  int zoomMax = 0;
};

// An imagery provider whose attribution must be shown with its pictures
// ("include=ImageryProviders").
struct AEROTILE_API ImageryProvider {
  std::wstring attribution;
  std::vector<CoverageArea> coverageAreas;
};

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
  // Every element of "imageryProviders", in order; empty when the answer has none or null.
  std::vector<ImageryProvider> imageryProviders;
  // The answer's "copyright" text (the envelope's, not a resource's).
  std::wstring copyright;
};

}  // namespace kelvane::aerotile
