// The tile-system math of <aerotile/TileSystem.h> and the quadkeys of <aerotile/TileClient.h>.
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

#include "Bindings.h"

namespace aerotile::python {

namespace {

namespace at = kelvane::aerotile;

// Level comes first, then column and row, the same order in which quadkey() and tile_bounds() take
// them.
py::object TileRecord(const at::TileAddress& tile) {
  return Record("Tile", tile.level, tile.x, tile.y);
}

py::object PixelRecord(const at::PixelXY& pixel) { return Record("Pixel", pixel.x, pixel.y); }

// The order is that of the bbox tuples this module accepts, so a box that tile_bounds returns has
// its edges where check_bbox and tiles_covering expect them.
py::object GeoBoxRecord(const at::GeoBox& box) {
  return Record("GeoBox", box.west, box.south, box.east, box.north);
}

// Checked here rather than by the library, so that Python's unbounded integers never wrap on
// the way there.
unsigned int Level(long long level) {
  // Compared as long long, before the cast. Cast first, 4294967301 (2^32 + 5) would become 5 and
  // pass as a valid level.
  if (level < at::kMinLevel || level > at::kMaxLevel) {
    throw std::out_of_range("level " + std::to_string(level) + " is outside " +
                            std::to_string(at::kMinLevel) + " to " + std::to_string(at::kMaxLevel));
  }
  return static_cast<unsigned int>(level);
}

// A tile column or row of the level: 0 to 2^level - 1, said in the words of the library's
// TilePositionProblem (negative values included, which no unsigned check can name).
unsigned int TileCoordinate(unsigned int level, long long value, const char* what,
                            const char* plural) {
  // The level must already have passed Level(), since a shift by 64 or more would be undefined. At
  // level 3 last is 8 - 1 = 7, so column 8 is refused with "column 8 is outside level 3 (columns 0
  // to 7)".
  const long long last = (1LL << level) - 1;
  if (value < 0 || value > last) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(value) +
                                " is outside level " + std::to_string(level) + " (" + plural +
                                " 0 to " + std::to_string(last) + ")");
  }
  // Cannot lose anything: the value is now between 0 and last, which fits in 32 bits for the
  // levels in use.
  return static_cast<unsigned int>(value);
}

}  // namespace

// Only rearranges the four numbers and checks none of them; callers pass the box on to the
// library, which judges it. It stands outside the unnamed namespace, so other sources can link to
// it.
at::GeoBox GeoBoxOf(const std::tuple<double, double, double, double>& bbox) {
  const auto& [west, south, east, north] = bbox;
  return at::GeoBox{west, south, east, north};
}

// Most functions are bound through a lambda that takes the level as long long and passes it
// through Level(), so that a bad level raises an error with its value in it. A new function with a
// level should do the same.
void BindTileSystem(py::module_& module) {
  // These are copies made when the module is set up. Assigning to one in Python changes what
  // scripts read, not what the math uses.
  module.attr("MIN_LATITUDE") = at::kMinLatitude;
  module.attr("MAX_LATITUDE") = at::kMaxLatitude;
  module.attr("MIN_LONGITUDE") = at::kMinLongitude;
  module.attr("MAX_LONGITUDE") = at::kMaxLongitude;
  module.attr("EARTH_RADIUS") = at::kEarthRadius;
  module.attr("MERCATOR_HALF_WIDTH") = at::kMercatorHalfWidth;
  module.attr("MIN_LEVEL") = at::kMinLevel;
  module.attr("MAX_LEVEL") = at::kMaxLevel;
  module.attr("TILE_SIZE") = at::kTileSize;

  module.def(
      "quadkey",
      [](long long level, long long x, long long y) {
        // The library ignores the bits of x and y at or above the level; a script that passes
        // such a tile has made a mistake, so it is told.
        const unsigned int l = Level(level);
        // The checked level l is used, not the raw argument, because TileCoordinate shifts by it.
        // The column is checked before the row, so it is the one reported when both are wrong.
        const unsigned int column = TileCoordinate(l, x, "column", "columns");
        const unsigned int row = TileCoordinate(l, y, "row", "rows");
        // Each digit joins one bit of the row (worth 2) and one of the column (worth 1), highest
        // bits first. Level 3, column 3 (011), row 5 (101) gives 2, 1, 3, so "213".
        return at::TileQuadKey(l, column, row);
      },
      py::arg("level"), py::arg("x"), py::arg("y"),
      "The quadkey of a tile: `level` digits '0' to '3', coarsest first (levels 1 to 23).");
  // The level is not an argument because the key's length gives it: "213" has three digits and
  // leads back to level 3, column 3, row 5.
  module.def(
      "quadkey_to_tile", [](const std::string& key) { return TileRecord(at::QuadKeyToTile(key)); },
      py::arg("quadkey"), "The tile (level, x, y) a quadkey names; the inverse of quadkey().");

  // Bound directly, without a lambda: the clip functions take no level, so there is no integer to
  // check first.
  module.def("clip_latitude", &at::ClipLatitude, py::arg("latitude"));
  module.def("clip_longitude", &at::ClipLongitude, py::arg("longitude"));
  // At level 3 this is 256 << 3 = 2048 pixels.
  module.def(
      "map_size", [](long long level) { return at::MapSize(Level(level)); }, py::arg("level"),
      "256 << level: the width and height of the map in pixels.");
  // At level 3 this is 1 << 3 = 8, one more than the last column or row that quadkey() accepts.
  module.def(
      "tile_count_per_side", [](long long level) { return at::TileCountPerSide(Level(level)); },
      py::arg("level"), "1 << level: the number of tile columns and rows.");
  module.def(
      "ground_resolution",
      [](double latitude, long long level) { return at::GroundResolution(latitude, Level(level)); },
      py::arg("latitude"), py::arg("level"),
      "Metres on the ground per pixel at a latitude and level.");
  module.def(
      "mercator_resolution", [](long long level) { return at::MercatorResolution(Level(level)); },
      py::arg("level"), "EPSG:3857 metres per pixel at a level.");

  module.def(
      "lat_lon_to_pixel",
      [](double latitude, double longitude, long long level) {
        // Latitude goes before longitude here, while the resulting pixel has x, the east-west
        // direction, first.
        return PixelRecord(at::LatLonToPixel(latitude, longitude, Level(level)));
      },
      py::arg("latitude"), py::arg("longitude"), py::arg("level"),
      "The global pixel (x, y) of a point at a level.");
  module.def(
      "pixel_to_lat_lon",
      [](double x, double y, long long level) {
        // Takes x and y as doubles, so a position within a pixel can be converted too, such as x +
        // 0.5 for its middle.
        const at::LatLon point = at::PixelToLatLon(x, y, Level(level));
        return Record("LatLon", point.latitude, point.longitude);
      },
      py::arg("x"), py::arg("y"), py::arg("level"),
      "The point (latitude, longitude) at a global pixel.");
  module.def(
      "pixel_to_tile",
      [](double x, double y, long long level) {
        return TileRecord(at::PixelToTile(x, y, Level(level)));
      },
      py::arg("x"), py::arg("y"), py::arg("level"), "The tile that holds a global pixel.");
  module.def(
      "tile_to_pixel",
      [](long long level, long long x, long long y) {
        // Column and row go through Unsigned32 and not TileCoordinate, so the level's own limit is
        // not applied here. The order in which function arguments are evaluated is not fixed, so
        // with several bad values any of them may be the one reported.
        return PixelRecord(
            at::TileToPixel(Level(level), Unsigned32(x, "column"), Unsigned32(y, "row")));
      },
      py::arg("level"), py::arg("x"), py::arg("y"),
      "The global pixel of the north-west corner of a tile.");
  module.def(
      "lat_lon_to_tile",
      [](double latitude, double longitude, long long level) {
        return TileRecord(at::LatLonToTile(latitude, longitude, Level(level)));
      },
      py::arg("latitude"), py::arg("longitude"), py::arg("level"), "The tile that holds a point.");
  module.def(
      "pixel_to_mercator",
      [](double x, double y, long long level) {
        const at::MercatorXY point = at::PixelToMercator(x, y, Level(level));
        return Record("Mercator", point.x, point.y);
      },
      py::arg("x"), py::arg("y"), py::arg("level"), "EPSG:3857 metres of a global pixel.");
  module.def(
      "mercator_to_pixel",
      [](double x, double y, long long level) {
        return PixelRecord(at::MercatorToPixel(x, y, Level(level)));
      },
      py::arg("x"), py::arg("y"), py::arg("level"), "The global pixel of a point in metres.");
  module.def(
      "tile_bounds",
      [](long long level, long long x, long long y) {
        return GeoBoxRecord(
            at::TileBounds(Level(level), Unsigned32(x, "column"), Unsigned32(y, "row")));
      },
      py::arg("level"), py::arg("x"), py::arg("y"),
      "The extent of a tile in degrees (west, south, east, north).");
  module.def(
      "tile_bounds_mercator",
      [](long long level, long long x, long long y) {
        // The column and row are converted as in tile_bounds, so both functions take the same
        // tiles; only the unit of the result differs.
        const at::MercatorBox box =
            at::TileBoundsMercator(Level(level), Unsigned32(x, "column"), Unsigned32(y, "row"));
        return Record("MercatorBox", box.minX, box.minY, box.maxX, box.maxY);
      },
      py::arg("level"), py::arg("x"), py::arg("y"), "The extent of a tile in EPSG:3857 metres.");
  module.def(
      "check_bbox",
      [](const std::tuple<double, double, double, double>& bbox) {
        // Returns nothing: a box that can be mapped gives None, and a fault shows only as the
        // exception. Scripts must not test the result as true or false.
        at::CheckGeoBox(GeoBoxOf(bbox));
      },
      py::arg("bbox"),
      "Raises InvalidArgument naming the fault of a box (west, south, east, north) that cannot be "
      "mapped: NaN, a latitude outside -90 to 90, a longitude outside -180 to 180, south above "
      "north, west east of east (across the antimeridian: split it at 180), or no part of it "
      "inside the projection's latitudes.");
  module.def(
      "tiles_covering",
      [](const std::tuple<double, double, double, double>& bbox, long long level) {
        // The answer is the range's two corners, not a list of tiles, so its size stays the same
        // however many tiles the box covers.
        const at::TileRange range = at::TilesCovering(GeoBoxOf(bbox), Level(level));
        return Record("TileRange", range.level, range.minX, range.minY, range.maxX, range.maxY);
      },
      py::arg("bbox"), py::arg("level"),
      "The tiles that cover a box (west, south, east, north) at a level.");
}

}  // namespace aerotile::python
