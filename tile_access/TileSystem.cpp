/*
 * Converts positions on a square Mercator map between latitude/longitude, pixels, projected
 * coordinates, tile addresses and quadkeys, and finds the tiles that cover a box. Pixels are the
 * common form: the tile and box functions go through LatLonToPixel, PixelToLatLon or TileToPixel
 * rather than repeating the projection. Pixel y grows southward from the north-west corner while
 * latitude and Mercator y grow northward, hence the flipped signs. No state is kept. Coordinates
 * beyond the map are clamped to its edge, except in CheckGeoBox, which throws for them.
 */
#include <aerotile/TileSystem.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kelvane::aerotile {

namespace {

void CheckLevel(unsigned int level, const char* operation) {
  if (level < kMinLevel || level > kMaxLevel) {
    throw std::out_of_range(std::string("kelvane::aerotile::") + operation + ": level " +
                            std::to_string(level) + " is outside 1 to 23");
  }
}

// Only NaN is refused here; infinities pass and are clamped to an edge later. NaN would slip
// through std::clamp, as its comparisons are false, and converting it to an unsigned tile index is
// undefined.
void CheckNumber(double value, const char* operation) {
  if (std::isnan(value)) {
    throw std::invalid_argument(std::string("kelvane::aerotile::") + operation +
                                ": a coordinate is not a number");
  }
}

// The level is checked first because the shift below is only defined for a small level. Level 3
// has 8 tiles per side, so x and y run from 0 to 7.
void CheckTile(unsigned int level, unsigned int x, unsigned int y, const char* operation) {
  CheckLevel(level, operation);
  const std::uint32_t count = std::uint32_t{1} << level;
  if (x >= count || y >= count) {
    throw std::out_of_range(std::string("kelvane::aerotile::") + operation + ": tile (" +
                            std::to_string(x) + ", " + std::to_string(y) + ") is outside level " +
                            std::to_string(level));
  }
}

double ClipPixel(double value, unsigned int level) {
  return std::clamp(value, 0.0, static_cast<double>(MapSize(level)));
}

// The tile index of a pixel coordinate already limited to [0, MapSize].
unsigned int TileIndex(double pixel, unsigned int level) {
  // ClipPixel lets the far edge itself through, and that pixel divides to one past the last tile.
  // At level 3 the edge gives 8, which the minimum turns into 7.
  const double last = static_cast<double>((std::uint32_t{1} << level) - 1);
  return static_cast<unsigned int>(std::min(std::floor(pixel / kTileSize), last));
}

}  // namespace

double ClipLatitude(double latitude) {
  CheckNumber(latitude, "ClipLatitude");
  return std::clamp(latitude, kMinLatitude, kMaxLatitude);
}

double ClipLongitude(double longitude) {
  CheckNumber(longitude, "ClipLongitude");
  return std::clamp(longitude, kMinLongitude, kMaxLongitude);
}

std::uint32_t MapSize(unsigned int level) {
  CheckLevel(level, "MapSize");
  return std::uint32_t{kTileSize} << level;
}

std::uint32_t TileCountPerSide(unsigned int level) {
  CheckLevel(level, "TileCountPerSide");
  return std::uint32_t{1} << level;
}

// An invalid level is caught inside MapSize, so the exception names MapSize and not the function
// that was called.
double MercatorResolution(unsigned int level) { return 2.0 * kMercatorHalfWidth / MapSize(level); }

double GroundResolution(double latitude, unsigned int level) {
  const double lat = ClipLatitude(latitude);
  return std::cos(lat * std::numbers::pi / 180.0) * MercatorResolution(level);
}

PixelXY LatLonToPixel(double latitude, double longitude, unsigned int level) {
  const double lat = ClipLatitude(latitude);
  const double lon = ClipLongitude(longitude);
  const double size = MapSize(level);
  const double sinLat = std::sin(lat * std::numbers::pi / 180.0);
  const double x = (lon + 180.0) / 360.0;
  // The latitude limits keep sinLat away from 1 and -1, where the quotient or its logarithm is no
  // longer finite. At the equator sinLat is 0, the logarithm is 0 and y is 0.5, the middle row.
  const double y = 0.5 - std::log((1.0 + sinLat) / (1.0 - sinLat)) / (4.0 * std::numbers::pi);
  return {ClipPixel(x * size, level), ClipPixel(y * size, level)};
}

LatLon PixelToLatLon(double pixelX, double pixelY, unsigned int level) {
  CheckNumber(pixelX, "PixelToLatLon");
  CheckNumber(pixelY, "PixelToLatLon");
  const double size = MapSize(level);
  const double x = ClipPixel(pixelX, level) / size - 0.5;
  const double y = 0.5 - ClipPixel(pixelY, level) / size;
  // Inverts the formula of LatLonToPixel. For the middle row y is 0, so atan(1) is a quarter of pi
  // and the result is 90 - 90 = 0 degrees.
  const double lat =
      90.0 - 360.0 * std::atan(std::exp(-y * 2.0 * std::numbers::pi)) / std::numbers::pi;
  // The map's edge lies a hair beyond the rounded limit; keep results inside the limits.
  return {ClipLatitude(lat), 360.0 * x};
}

TileAddress PixelToTile(double pixelX, double pixelY, unsigned int level) {
  CheckNumber(pixelX, "PixelToTile");
  CheckNumber(pixelY, "PixelToTile");
  // Checked here, although ClipPixel would also catch it, so that the message names PixelToTile.
  CheckLevel(level, "PixelToTile");
  return {level, TileIndex(ClipPixel(pixelX, level), level),
          TileIndex(ClipPixel(pixelY, level), level)};
}

PixelXY TileToPixel(unsigned int level, unsigned int x, unsigned int y) {
  CheckTile(level, x, y, "TileToPixel");
  return {static_cast<double>(x) * kTileSize, static_cast<double>(y) * kTileSize};
}

TileAddress LatLonToTile(double latitude, double longitude, unsigned int level) {
  const PixelXY pixel = LatLonToPixel(latitude, longitude, level);
  return PixelToTile(pixel.x, pixel.y, level);
}

TileAddress QuadKeyToTile(const std::string& quadKey) {
  if (quadKey.empty()) {
    throw std::invalid_argument("kelvane::aerotile::QuadKeyToTile: the quadkey is empty");
  }
  if (quadKey.size() > kMaxLevel) {
    throw std::invalid_argument("kelvane::aerotile::QuadKeyToTile: the quadkey has " +
                                std::to_string(quadKey.size()) +
                                " digits, more than the 23 of the deepest level");
  }
  TileAddress tile;
  tile.level = static_cast<unsigned int>(quadKey.size());
  for (std::size_t i = 0; i < quadKey.size(); ++i) {
    const char c = quadKey[i];
    if (c < '0' || c > '3') {
      // Plain char may be signed; without this cast a byte from 0x80 up would be reported as a
      // negative number.
      const unsigned char byte = static_cast<unsigned char>(c);
      // Not "'" + std::string(...): GCC 12 warns (-Wrestrict, wrongly) about a literal plus a
      // temporary string in optimised builds.
      std::string shown;
      if (byte >= 0x20 && byte < 0x7f) {
        shown.append(1, '\'').append(1, c).append(1, '\'');
      } else {
        shown.append("byte ").append(std::to_string(static_cast<unsigned int>(byte)));
      }
      throw std::invalid_argument("kelvane::aerotile::QuadKeyToTile: character " + shown +
                                  " at position " + std::to_string(i) +
                                  " is not a quadkey digit 0 to 3");
    }
    const unsigned int digit = static_cast<unsigned int>(c - '0');
    // Each digit adds one bit to both coordinates, its low bit to x and its high bit to y, so
    // TileAddress has to start with both at zero. "213" takes x through 0, 1, 3 and y through 1,
    // 2, 5: tile (3, 5) at level 3.
    tile.x = (tile.x << 1) | (digit & 1u);
    tile.y = (tile.y << 1) | (digit >> 1);
  }
  return tile;
}

MercatorXY PixelToMercator(double pixelX, double pixelY, unsigned int level) {
  CheckNumber(pixelX, "PixelToMercator");
  CheckNumber(pixelY, "PixelToMercator");
  const double resolution = MercatorResolution(level);
  return {ClipPixel(pixelX, level) * resolution - kMercatorHalfWidth,
          kMercatorHalfWidth - ClipPixel(pixelY, level) * resolution};
}

PixelXY MercatorToPixel(double x, double y, unsigned int level) {
  CheckNumber(x, "MercatorToPixel");
  CheckNumber(y, "MercatorToPixel");
  const double resolution = MercatorResolution(level);
  return {ClipPixel((x + kMercatorHalfWidth) / resolution, level),
          ClipPixel((kMercatorHalfWidth - y) / resolution, level)};
}

GeoBox TileBounds(unsigned int level, unsigned int x, unsigned int y) {
  const PixelXY origin = TileToPixel(level, x, y);
  const LatLon northWest = PixelToLatLon(origin.x, origin.y, level);
  // The far corner is the origin of the diagonal neighbour, so adjacent tiles share their edges
  // exactly. For the last row or column it equals MapSize, which the pixel functions still accept.
  const LatLon southEast = PixelToLatLon(origin.x + kTileSize, origin.y + kTileSize, level);
  return {northWest.longitude, southEast.latitude, southEast.longitude, northWest.latitude};
}

MercatorBox TileBoundsMercator(unsigned int level, unsigned int x, unsigned int y) {
  const PixelXY origin = TileToPixel(level, x, y);
  const MercatorXY northWest = PixelToMercator(origin.x, origin.y, level);
  const MercatorXY southEast = PixelToMercator(origin.x + kTileSize, origin.y + kTileSize, level);
  return {northWest.x, southEast.y, southEast.x, northWest.y};
}

TileRange TilesCovering(const GeoBox& box, unsigned int level) {
  CheckLevel(level, "TilesCovering");
  // Clamping comes before the order checks, so a box wholly north of the map collapses onto its
  // edge and yields row 0 instead of an error. CheckGeoBox is the function that refuses such a
  // box.
  const double west = ClipLongitude(box.west);
  const double east = ClipLongitude(box.east);
  const double south = ClipLatitude(box.south);
  const double north = ClipLatitude(box.north);
  if (south > north) {
    throw std::invalid_argument("kelvane::aerotile::TilesCovering: south is above north");
  }
  if (west > east) {
    throw std::invalid_argument(
        "kelvane::aerotile::TilesCovering: west is east of east; a box across the "
        "antimeridian must be split at 180 into two boxes");
  }
  const PixelXY northWest = LatLonToPixel(north, west, level);
  const PixelXY southEast = LatLonToPixel(south, east, level);
  TileRange range;
  range.level = level;
  range.minX = TileIndex(northWest.x, level);
  range.minY = TileIndex(northWest.y, level);
  // The far edges count from the tile the edge reaches into: ceil - 1, so an edge exactly on
  // a tile boundary stays in the tile before it.
  const auto farIndex = [level](double pixel, unsigned int nearIndex) {
    // An edge at 2.25 tiles gives 3 - 1 = 2, while one at exactly 2 tiles gives 1 and leaves out
    // the tile it merely touches.
    const double reach = std::ceil(pixel / kTileSize) - 1.0;
    // A box without width lying on a boundary at 2 tiles has near index 2 but reach 1; taking the
    // larger keeps the range from inverting. The reach is scaled back to pixels because TileIndex
    // expects them.
    return std::max(nearIndex, TileIndex(std::max(reach, 0.0) * kTileSize, level));
  };
  range.maxX = farIndex(southEast.x, range.minX);
  range.maxY = farIndex(southEast.y, range.minY);
  return range;
}

void CheckGeoBox(const GeoBox& box) {
  const auto text = [](double value) {
    std::ostringstream out;
    // The default six digits would print 180.00001 as 180, making the message contradict itself.
    out.precision(12);
    out << value;
    return out.str();
  };
  const struct {
    const char* name;
    double value;
    // Latitudes are held to 90, not to the map's limit, so a box from pole to pole is accepted and
    // TilesCovering clamps it.
    double limit;
  } coordinates[] = {{"longitude", box.west, kMaxLongitude},
                     {"latitude", box.south, 90.0},
                     {"longitude", box.east, kMaxLongitude},
                     {"latitude", box.north, 90.0}};
  for (const auto& c : coordinates) {
    // NaN has to be caught first: every comparison further down is false for it, so it would pass
    // them all.
    if (std::isnan(c.value)) {
      throw std::invalid_argument(std::string("a ") + c.name + " is not a number");
    }
    if (c.value < -c.limit || c.value > c.limit) {
      throw std::invalid_argument(std::string(c.name) + " " + text(c.value) + " is outside " +
                                  text(-c.limit) + " to " + text(c.limit));
    }
  }
  if (box.south > box.north) {
    throw std::invalid_argument("south " + text(box.south) + " is above north " + text(box.north));
  }
  if (box.west > box.east) {
    throw std::invalid_argument("west " + text(box.west) + " is east of east " + text(box.east) +
                                "; a box across the antimeridian must be split at 180 into two");
  }
  // The comparisons are strict, so a box that only touches the map's northern or southern limit is
  // still accepted.
  if (box.south > kMaxLatitude || box.north < kMinLatitude) {
    throw std::invalid_argument("the box (latitudes " + text(box.south) + " to " + text(box.north) +
                                ") lies wholly beyond the map, which ends at " +
                                "latitudes -85.05112878 and 85.05112878");
  }
}

}  // namespace kelvane::aerotile
