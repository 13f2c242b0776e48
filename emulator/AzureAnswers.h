// What the emulator answers on the Azure Maps paths: the tilesets it serves and the JSON bodies
// of Get Map Tileset, Get Map Attribution, Get Geocoding, Get Reverse Geocoding and errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/TileRenderer.h"

namespace aerotile::emulator {

// One tileset of Get Map Tile, with the Bing style whose tiles it shares (the same picture at
// the same address, so that a mosaic of either service shows the same pixels).
struct AzureTileset {
  const char* id;  // "microsoft.imagery", ...
  TileStyle drawing;
  const char* contentType;
  int minZoom;
  int maxZoom;
  // The Bing style (0 Aerial, 2 Road) whose no-imagery rules the tileset follows.
  int bingStyle;
  // Whether tiles carry Data-Capture-Date-Range.
  bool imagery;
  const char* description;
};

inline constexpr AzureTileset kAzureTilesets[] = {
    {"microsoft.imagery", TileStyle::Aerial, "image/jpeg", 1, 19, 0, true,
     "Satellite and aerial imagery"},
    {"microsoft.base.road", TileStyle::Road, "image/png", 0, 22, 2, false,
     "All layers with the main style"},
    {"microsoft.base.hybrid.road", TileStyle::Overlay, "image/png", 0, 22, 2, false,
     "Roads, boundaries and labels over a transparent background"},
};

// The tileset of an id in any ASCII case; null for any other.
const AzureTileset* FindAzureTileset(std::string_view id);

// The api-versions served: Render (tile, tileset, attribution) and Search (geocoding).
bool IsRenderApiVersion(std::string_view version);
bool IsSearchApiVersion(std::string_view version);
inline constexpr const char* kRenderApiVersions = "2022-08-01, 2024-04-01";
inline constexpr const char* kSearchApiVersions = "2023-06-01, 2025-01-01, 2026-01-01";

// The capture dates of every imagery tile, as the Bing tiles' X-VE-TILEMETA-CaptureDatesRange.
inline constexpr const char* kAzureCaptureDates = "8/1/2004-8/31/2004";

struct AzureBody {
  int status = 200;
  std::string json;
  std::string errorCode;  // of an error body; also sent as x-ms-error-code
};

// {"error":{"code":..,"message":..}}; the code from the status when `code` is empty.
AzureBody AzureErrorBody(int status, const std::string& message, const std::string& code = {});

// TileJSON for a tileset, its template under `base` ("http://127.0.0.1:PORT/"), with
// "{tilesetId}" left for the client to fill, as the service's own answer has it.
AzureBody TilesetBody(const AzureTileset& tileset, const std::string& base);

// Box in degrees.
struct LonLatBox {
  double west, south, east, north;
};

// {"copyrights":[...]}: the providers of the tileset whose coverage meets the box at the
// zoom, as HTML (an anchor naming the tileset, "&copy;" for the sign).
AzureBody AttributionBody(const AzureTileset& tileset, int zoom, const LonLatBox& box);

// GeoJSON FeatureCollections of gazetteer places; coordinates [lon, lat], bbox [W,S,E,N].
AzureBody GeocodeBody(const std::string& query, std::size_t top,
                      const std::optional<LonLatBox>& within);
// The most specific place at a point, of one of `types` when it is not empty.
AzureBody ReverseGeocodeBody(double longitude, double latitude,
                             const std::vector<std::string>& types);

// The result types reverse geocoding takes.
bool IsReverseResultType(std::string_view type);

}  // namespace aerotile::emulator
