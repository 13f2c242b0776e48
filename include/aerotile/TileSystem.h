// The tile system of the service: spherical Web Mercator (EPSG:3857) cut into 256 x 256 pixel
// tiles.
//
// At level of detail L the whole map is a square of MapSize(L) = 256 << L pixels; global pixel
// (0, 0) is the north-west corner (longitude -180, latitude kMaxLatitude) and (MapSize, MapSize)
// the south-east corner. Tile (x, y) covers global pixels [256 x, 256 x + 256) by
// [256 y, 256 y + 256); it is named on the service by its quadkey (TileQuadKey in
// <aerotile/TileClient.h>, inverted by QuadKeyToTile below).
//
// Conventions of every function here:
// - Latitudes are clipped to [kMinLatitude, kMaxLatitude] and longitudes to [-180, 180]
//   before they are used, so a pole or a longitude of 540 is a valid input.
// - A level is accepted from kMinLevel to kMaxLevel (1 to 23); any other level throws
//   std::out_of_range.
// - A coordinate that is not a number (NaN) throws std::invalid_argument; infinities are
//   clipped like any other out-of-range value.
// - Pixel coordinates are doubles, not rounded: the fractional part says where in the pixel a
//   point lies. They are limited to [0, MapSize].
//
// All functions are pure and may be called from any thread.
#pragma once

#include <aerotile/Export.h>

#include <cstdint>
#include <string>

namespace kelvane::aerotile {

// The latitude limits of the projection: the latitudes at which the square map ends,
// atan(sinh(pi)) in degrees, as the service rounds them.
inline constexpr double kMinLatitude = -85.05112878;
inline constexpr double kMaxLatitude = 85.05112878;
inline constexpr double kMinLongitude = -180.0;
inline constexpr double kMaxLongitude = 180.0;
// The radius of the sphere of EPSG:3857, in metres.
inline constexpr double kEarthRadius = 6378137.0;
// Half the width of the map in EPSG:3857 metres (pi x kEarthRadius): the map spans
// [-kMercatorHalfWidth, kMercatorHalfWidth] in both directions.
inline constexpr double kMercatorHalfWidth = 20037508.342789244;
inline constexpr unsigned int kMinLevel = 1;
inline constexpr unsigned int kMaxLevel = 23;
// The width and height of a tile, in pixels.
inline constexpr unsigned int kTileSize = 256;

// A point on the map, in global pixel coordinates at some level.
struct PixelXY {
  double x = 0.0;
  double y = 0.0;
};

// A point in degrees.
struct LatLon {
  double latitude = 0.0;
  double longitude = 0.0;
};

// A point in EPSG:3857 metres: x eastwards, y northwards.
struct MercatorXY {
  double x = 0.0;
  double y = 0.0;
};

// A tile address without its style.
struct TileAddress {
  unsigned int level = 0;
  unsigned int x = 0;
  unsigned int y = 0;
};

// A box in degrees, given as west, south, east, north (x before y, lower-left corner first).
struct GeoBox {
  double west = 0.0;
  double south = 0.0;
  double east = 0.0;
  double north = 0.0;
};

// A box in EPSG:3857 metres.
struct MercatorBox {
  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;
};

// The tiles of one level whose columns run from minX to maxX and rows from minY to maxY, both
// ends included.
struct TileRange {
  unsigned int level = 0;
  unsigned int minX = 0;
  unsigned int minY = 0;
  unsigned int maxX = 0;
  unsigned int maxY = 0;

  // (maxX - minX + 1) x (maxY - minY + 1): at most 2^46 at level 23, so 64 bits.
  std::uint64_t TileCount() const;
};

AEROTILE_API double ClipLatitude(double latitude);
AEROTILE_API double ClipLongitude(double longitude);

// 256 << level: the width and height of the map in pixels (512 at level 1, 2^31 at level 23).
AEROTILE_API std::uint32_t MapSize(unsigned int level);
// 1 << level: the number of tile columns (and rows) of the map.
AEROTILE_API std::uint32_t TileCountPerSide(unsigned int level);

// Metres on the ground per pixel at `latitude` (clipped) and `level`:
// cos(latitude) x 2 pi kEarthRadius / MapSize(level).
AEROTILE_API double GroundResolution(double latitude, unsigned int level);

// Global pixel of a point. Latitude 0, longitude 0 is (256, 256) at level 1.
AEROTILE_API PixelXY LatLonToPixel(double latitude, double longitude, unsigned int level);
// The point at a global pixel; pixel coordinates are limited to [0, MapSize] first.
AEROTILE_API LatLon PixelToLatLon(double pixelX, double pixelY, unsigned int level);

// The tile that holds a global pixel. A pixel on the right or bottom edge of the map
// (coordinate MapSize) belongs to the last column or row.
AEROTILE_API TileAddress PixelToTile(double pixelX, double pixelY, unsigned int level);
// The global pixel of the north-west corner of a tile. Throws std::out_of_range when x or y is
// not below TileCountPerSide(level).
AEROTILE_API PixelXY TileToPixel(unsigned int level, unsigned int x, unsigned int y);
// The tile that holds a point.
AEROTILE_API TileAddress LatLonToTile(double latitude, double longitude, unsigned int level);

// The tile a quadkey names: its level is the key's length, its column and row are read from
// the digits (x from bit 0 of each digit, y from bit 1, coarsest digit first). Inverse of
// TileQuadKey. Throws std::invalid_argument for an empty key, a key longer than kMaxLevel
// characters, or a character other than '0' to '3' (the message names the character and its
// 0-based position).
AEROTILE_API TileAddress QuadKeyToTile(const std::string& quadKey);

// EPSG:3857 metres of a global pixel, and the global pixel of a point in metres (limited to
// the map).
AEROTILE_API MercatorXY PixelToMercator(double pixelX, double pixelY, unsigned int level);
AEROTILE_API PixelXY MercatorToPixel(double x, double y, unsigned int level);
// Metres of the projection per pixel at `level`, the same at every latitude:
// 2 pi kEarthRadius / MapSize(level).
AEROTILE_API double MercatorResolution(unsigned int level);

// The extent of a tile in degrees (its north and south edges are latitudes inside the
// projection's limits) and in EPSG:3857 metres. Throw std::out_of_range for a column or row
// outside the level.
AEROTILE_API GeoBox TileBounds(unsigned int level, unsigned int x, unsigned int y);
AEROTILE_API MercatorBox TileBoundsMercator(unsigned int level, unsigned int x, unsigned int y);

// The tiles that cover `box` (clipped to the map) at `level`. A tile counts when the box
// reaches into it; a box edge that lies exactly on a tile edge does not pull in the tile
// beyond it. A box of no width or height (a point, a line) still gets the tile(s) it lies in.
// A box that touches the antimeridian (west -180 or east 180) or a pole is fine.
//
// Throws std::invalid_argument when south > north, or when west > east: a box crossing the
// antimeridian is not one range of columns; split it at 180 into two boxes
// (west..180 and -180..east) and ask for each.
AEROTILE_API TileRange TilesCovering(const GeoBox& box, unsigned int level);

// Checks a box given by a person or a service before it is mapped, which the clipping of the
// functions above would otherwise silently bend. Throws std::invalid_argument with a message
// that names the fault ("latitude 95 is outside -90 to 90") for a coordinate that is not a
// number, a latitude outside [-90, 90], a longitude outside [-180, 180], south above north, west
// east of east (a box across the antimeridian), or a box that lies wholly north of kMaxLatitude
// or south of kMinLatitude, where the map has no pixels.
AEROTILE_API void CheckGeoBox(const GeoBox& box);

inline std::uint64_t TileRange::TileCount() const {
  return (std::uint64_t{maxX} - minX + 1) * (std::uint64_t{maxY} - minY + 1);
}

}  // namespace kelvane::aerotile
