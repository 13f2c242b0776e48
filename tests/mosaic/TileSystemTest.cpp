/*
 * Checks the geometry that links degrees, map pixels, Mercator metres, tile addresses and
 * quadkeys. Known values come first, then pairs of inverse conversions that must return to their
 * start, then the tile ranges that cover a box and the input that must be refused. Two policies
 * run through the cases: coordinates beyond the map are clipped onto its edge, while bad levels,
 * tile indexes, quadkeys and NaN raise exceptions. The tests share only the tolerances and case
 * structs below and can run in any order.
 */
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kelvane::aerotile;

// A difference of 1e-9 degrees is about 0.1 mm on the ground at the equator.
constexpr double kDegreeTolerance = 1e-9;
constexpr double kPixelTolerance = 1e-6;
constexpr double kMetreTolerance = 1e-6;

// The map is 256 x 2^level pixels wide, so level 3 gives 2048. Level 23 gives 2147483648, one more
// than a signed 32-bit integer can hold, hence the unsigned literals.
TEST(TileSystemTest, MapSizeAndResolutionAtKnownLevels) {
  EXPECT_EQ(MapSize(1), 512u);
  EXPECT_EQ(MapSize(3), 2048u);
  EXPECT_EQ(MapSize(23), 2147483648u);
  EXPECT_EQ(TileCountPerSide(1), 2u);
  EXPECT_EQ(TileCountPerSide(23), 8388608u);
  // 2 pi 6378137 / 512 and / 2048, the service's documented figures at the equator.
  EXPECT_NEAR(GroundResolution(0.0, 1), 78271.51696402048, kMetreTolerance);
  EXPECT_NEAR(GroundResolution(0.0, 3), 19567.87924100512, kMetreTolerance);
  // Ground resolution shrinks with the cosine of the latitude: cos 60 is 0.5, so this is half the
  // equator's figure. MercatorResolution takes no latitude and equals the value at the equator.
  EXPECT_NEAR(GroundResolution(60.0, 3), 9783.939620502562, kMetreTolerance);
  EXPECT_NEAR(MercatorResolution(3), 19567.87924100512, kMetreTolerance);
  // Latitudes beyond the projection count as its limit.
  EXPECT_DOUBLE_EQ(GroundResolution(90.0, 5), GroundResolution(kMaxLatitude, 5));
}

// One position with the pixel and the tile it must map to at the given level; the pixel may lie on
// the map's far edge, the tile index may not pass the last one.
struct PointCase {
  double latitude;
  double longitude;
  unsigned int level;
  double pixelX;
  double pixelY;
  unsigned int tileX;
  unsigned int tileY;
};

TEST(TileSystemTest, KnownPointsAtLevelsOneAndThree) {
  const std::vector<PointCase> cases = {
      {0.0, 0.0, 1, 256.0, 256.0, 1, 1},
      {0.0, -180.0, 1, 0.0, 256.0, 0, 1},
      // The right and bottom edges of the map belong to the last column and row.
      {-90.0, 180.0, 1, 512.0, 512.0, 1, 1},
      {90.0, -180.0, 1, 0.0, 0.0, 0, 0},
      {kMaxLatitude, 0.0, 3, 1024.0, 0.0, 4, 0},
      // 45N 90E: x = 270/360 of 2048; y = (1/2 - ln((1+sin 45)/(1-sin 45)) / 4 pi) x 2048.
      {45.0, 90.0, 3, 1536.0, 736.7168756023398, 6, 2},
      // Longitudes and latitudes beyond the map are clipped onto its edge.
      {0.0, 540.0, 3, 2048.0, 1024.0, 7, 4},
      {-1000.0, -1000.0, 3, 0.0, 2048.0, 0, 7},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.latitude) + "," + std::to_string(c.longitude) + " level " +
                 std::to_string(c.level));
    const PixelXY pixel = LatLonToPixel(c.latitude, c.longitude, c.level);
    EXPECT_NEAR(pixel.x, c.pixelX, kPixelTolerance);
    EXPECT_NEAR(pixel.y, c.pixelY, 1e-3);
    // A tile index is the pixel divided by 256 and rounded down, then held to the last tile. For
    // 45N 90E that is 1536 / 256 = 6 and 736.7 / 256 = 2.88, so 2. Longitude 540 clips to pixel
    // 2048, whose quotient 8 becomes 7.
    const TileAddress tile = LatLonToTile(c.latitude, c.longitude, c.level);
    EXPECT_EQ(tile.level, c.level);
    EXPECT_EQ(tile.x, c.tileX);
    EXPECT_EQ(tile.y, c.tileY);
  }
}

TEST(TileSystemTest, LatLonPixelRoundTrip) {
  // The fixed seed repeats the same points on each run of a build, so a failure can be reproduced.
  std::mt19937 random(6);
  // Latitudes stay within the projection's limits, because one beyond them would be clipped and
  // could not come back as itself.
  std::uniform_real_distribution<double> latitudes(kMinLatitude, kMaxLatitude);
  std::uniform_real_distribution<double> longitudes(-180.0, 180.0);
  for (unsigned int level = kMinLevel; level <= kMaxLevel; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    for (int i = 0; i < 200; ++i) {
      const double lat = latitudes(random);
      const double lon = longitudes(random);
      const PixelXY pixel = LatLonToPixel(lat, lon, level);
      const LatLon back = PixelToLatLon(pixel.x, pixel.y, level);
      ASSERT_NEAR(back.latitude, lat, kDegreeTolerance);
      ASSERT_NEAR(back.longitude, lon, kDegreeTolerance);
      // The second pair of inverses starts from the pixel just computed, which ties Mercator
      // metres to the same pixel grid as the degrees.
      const MercatorXY metres = PixelToMercator(pixel.x, pixel.y, level);
      const PixelXY again = MercatorToPixel(metres.x, metres.y, level);
      ASSERT_NEAR(again.x, pixel.x, kPixelTolerance);
      ASSERT_NEAR(again.y, pixel.y, kPixelTolerance);
    }
  }
}

TEST(TileSystemTest, PolesAndMapCorners) {
  for (unsigned int level : {1u, 12u, 23u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const double size = MapSize(level);
    // The tolerance grows with the map: about 0.0005 pixel at level 1 and about 2147 pixels at
    // level 23.
    EXPECT_NEAR(LatLonToPixel(90.0, 0.0, level).y, 0.0, 1e-6 * size);
    EXPECT_NEAR(LatLonToPixel(-90.0, 0.0, level).y, size, 1e-6 * size);
    // Pixels off the map are clipped to its corner. The one-sided checks matter as well as the
    // near ones: rounding must not yield a latitude past the limit.
    const LatLon northWest = PixelToLatLon(-5.0, -5.0, level);
    EXPECT_NEAR(northWest.latitude, kMaxLatitude, 1e-8);
    EXPECT_LE(northWest.latitude, kMaxLatitude);
    EXPECT_DOUBLE_EQ(northWest.longitude, -180.0);
    const LatLon southEast = PixelToLatLon(size + 5.0, size + 5.0, level);
    EXPECT_NEAR(southEast.latitude, kMinLatitude, 1e-8);
    EXPECT_GE(southEast.latitude, kMinLatitude);
    EXPECT_DOUBLE_EQ(southEast.longitude, 180.0);
    // Pixel `size` divided by 256 would be one past the last index, so the far edge has to be
    // folded into the last tile.
    const TileAddress last = PixelToTile(size, size, level);
    EXPECT_EQ(last.x, TileCountPerSide(level) - 1);
    EXPECT_EQ(last.y, TileCountPerSide(level) - 1);
  }
  const MercatorXY corner = PixelToMercator(0.0, 0.0, 7);
  // Pixel y grows southwards and Mercator y northwards, so the top left pixel has the smallest x
  // and the largest y.
  EXPECT_DOUBLE_EQ(corner.x, -kMercatorHalfWidth);
  EXPECT_DOUBLE_EQ(corner.y, kMercatorHalfWidth);
}

TEST(TileSystemTest, TileBoundsOfTheDocumentedTile) {
  // Level 3, x 3, y 5 is quadkey "213": pixels 768..1024 by 1280..1536 of 2048.
  ASSERT_EQ(TileQuadKey(3, 3, 5), "213");
  // Each digit holds one bit of x plus twice the matching bit of y, highest bit first. With x =
  // 011 and y = 101 the digits are 0 + 2 = 2, 1 + 0 = 1 and 1 + 2 = 3.
  const TileAddress tile = QuadKeyToTile("213");
  EXPECT_EQ(tile.level, 3u);
  EXPECT_EQ(tile.x, 3u);
  EXPECT_EQ(tile.y, 5u);

  // West is 768 / 2048 x 360 - 180 = -45, and east is 1024 / 2048 x 360 - 180 = 0.
  const GeoBox degrees = TileBounds(3, 3, 5);
  EXPECT_NEAR(degrees.west, -45.0, kDegreeTolerance);
  EXPECT_NEAR(degrees.east, 0.0, kDegreeTolerance);
  // 90 - 360 atan(exp(pi/4)) / pi and 90 - 360 atan(exp(pi/2)) / pi.
  EXPECT_NEAR(degrees.north, -40.979898069620134, kDegreeTolerance);
  EXPECT_NEAR(degrees.south, -66.51326044311185, kDegreeTolerance);

  const MercatorBox metres = TileBoundsMercator(3, 3, 5);
  // The map spans two half widths, so x = 768 / 2048 x 2 - 1 = -1/4 of one. The top edge is 1 -
  // 1280 / 2048 x 2 = -1/4 and the bottom 1 - 1536 / 2048 x 2 = -1/2.
  EXPECT_NEAR(metres.minX, -kMercatorHalfWidth / 4, kMetreTolerance);
  EXPECT_NEAR(metres.maxX, 0.0, kMetreTolerance);
  EXPECT_NEAR(metres.maxY, -kMercatorHalfWidth / 4, kMetreTolerance);
  EXPECT_NEAR(metres.minY, -kMercatorHalfWidth / 2, kMetreTolerance);

  // Tile 0, 0 at level 1 is the north-west quarter of the map, so it ends at the equator and the
  // prime meridian.
  const GeoBox world = TileBounds(1, 0, 0);
  EXPECT_DOUBLE_EQ(world.west, -180.0);
  EXPECT_NEAR(world.north, kMaxLatitude, 1e-8);
  EXPECT_NEAR(world.south, 0.0, kDegreeTolerance);
  EXPECT_NEAR(world.east, 0.0, kDegreeTolerance);
}

TEST(TileSystemTest, QuadKeyRoundTripAtEveryLevel) {
  for (unsigned int level = kMinLevel; level <= kMaxLevel; ++level) {
    // The four corners give keys of one repeated digit; the fifth pair mixes digits at higher
    // levels. At level 1, where last is 1, it falls back to 0, 0.
    const unsigned int last = TileCountPerSide(level) - 1;
    for (const auto& [x, y] : std::vector<std::pair<unsigned int, unsigned int>>{
             {0, 0}, {last, 0}, {0, last}, {last, last}, {last / 3, last / 2}}) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(x) + "/" + std::to_string(y));
      const std::string key = TileQuadKey(level, x, y);
      ASSERT_EQ(key.size(), level);
      const TileAddress tile = QuadKeyToTile(key);
      EXPECT_EQ(tile.level, level);
      EXPECT_EQ(tile.x, x);
      EXPECT_EQ(tile.y, y);
    }
  }
  // Fixed keys are needed beside the round trip: if both directions swapped x and y, the round
  // trip would still succeed.
  EXPECT_EQ(QuadKeyToTile("3").x, 1u);
  EXPECT_EQ(QuadKeyToTile("3").y, 1u);
  EXPECT_EQ(QuadKeyToTile("2").x, 0u);
  EXPECT_EQ(QuadKeyToTile("2").y, 1u);
}

TEST(TileSystemTest, BadQuadKeysNameTheirFault) {
  struct BadKey {
    std::string key;
    std::string expected;
  };
  // The key with a zero byte is built with an explicit length, since a plain C string would end at
  // that byte. Its literal is split so that the 2 is not read as part of the octal escape.
  // Positions count from 0.
  const std::vector<BadKey> cases = {
      {"", "empty"},
      {"0124", "'4' at position 3"},
      {"a", "'a' at position 0"},
      {"21 3", "' ' at position 2"},
      {std::string("01\0"
                   "2",
                   4),
       "byte 0 at position 2"},
      {"-1", "'-' at position 0"},
      {std::string(24, '0'), "24 digits"},
  };
  for (const BadKey& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      QuadKeyToTile(c.key);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // Only the part that names the fault is compared, so the rest of the message may be
      // reworded.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // 23 digits is the longest key accepted, one digit per level; all threes set every bit of x and
  // so reach the last column.
  EXPECT_EQ(QuadKeyToTile(std::string(23, '3')).x, TileCountPerSide(23) - 1);
}

TEST(TileSystemTest, LevelsOutsideOneToTwentyThreeAreRefused) {
  // 0 and 24 lie just outside the range. 32 is the width of a 32-bit integer, too far to shift one
  // by, and 4000000000 would turn negative if it were converted to a signed 32-bit int.
  for (unsigned int level : {0u, 24u, 32u, 4000000000u}) {
    SCOPED_TRACE(level);
    EXPECT_THROW(MapSize(level), std::out_of_range);
    EXPECT_THROW(LatLonToPixel(0.0, 0.0, level), std::out_of_range);
    EXPECT_THROW(PixelToLatLon(0.0, 0.0, level), std::out_of_range);
    EXPECT_THROW(PixelToTile(0.0, 0.0, level), std::out_of_range);
    EXPECT_THROW(GroundResolution(0.0, level), std::out_of_range);
    EXPECT_THROW(TileBounds(level, 0, 0), std::out_of_range);
    EXPECT_THROW(TilesCovering({-1, -1, 1, 1}, level), std::out_of_range);
  }
  // Level 3 has 8 tiles per side, so 7 is the last index. Unlike pixels and degrees, a tile index
  // past the edge is refused, not clipped.
  EXPECT_THROW(TileBounds(3, 8, 0), std::out_of_range);
  EXPECT_THROW(TileBoundsMercator(3, 0, 8), std::out_of_range);
  EXPECT_NO_THROW(TileBounds(23, 8388607, 8388607));
}

TEST(TileSystemTest, NotANumberIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(LatLonToPixel(nan, 0.0, 3), std::invalid_argument);
  EXPECT_THROW(LatLonToTile(0.0, nan, 3), std::invalid_argument);
  EXPECT_THROW(PixelToTile(nan, 0.0, 3), std::invalid_argument);
  EXPECT_THROW(PixelToLatLon(0.0, nan, 3), std::invalid_argument);
  EXPECT_THROW(TilesCovering({nan, 0, 1, 1}, 3), std::invalid_argument);
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity has a direction and NaN has none, so infinity is clipped like other large values: an
  // infinite latitude lands in the top row, 0.
  EXPECT_EQ(LatLonToTile(inf, -inf, 3).y, 0u);
}

// The box is given as west, south, east, north, and the range as level, minX, minY, maxX, maxY
// with both ends included.
struct RangeCase {
  const char* name;
  GeoBox box;
  unsigned int level;
  TileRange expected;
};

TEST(TileSystemTest, TilesCoveringABox) {
  // The east and south edges are exclusive unless the box has no extent there. East 0 at level 1
  // is pixel 256, the start of column 1, yet the range ends at column 0; the point 0, 0 still gets
  // tile 1, 1 and not an empty range.
  const std::vector<RangeCase> cases = {
      {"world", {-180, -90, 180, 90}, 1, {1, 0, 0, 1, 1}},
      {"world at 3", {-180, -85.1, 180, 85.1}, 3, {3, 0, 0, 7, 7}},
      // Edges exactly on tile boundaries do not pull in the next tile.
      {"one tile exactly", {-180, 0, 0, 90}, 1, {1, 0, 0, 0, 0}},
      {"the documented tile",
       {-45, -66.51326044311185, 0, -40.979898069620134},
       3,
       {3, 3, 5, 3, 5}},
      {"a point", {0, 0, 0, 0}, 1, {1, 1, 1, 1, 1}},
      {"a point inside", {10, 10, 10, 10}, 3, {3, 4, 3, 4, 3}},
      {"touching the antimeridian", {170, -10, 180, 10}, 3, {3, 7, 3, 7, 4}},
      {"touching the west antimeridian", {-180, -10, -170, 10}, 3, {3, 0, 3, 0, 4}},
      {"north pole", {-1, 80, 1, 90}, 3, {3, 3, 0, 4, 0}},
      {"south pole", {-1, -90, 1, -80}, 3, {3, 3, 7, 4, 7}},
      {"beyond the map", {-500, -500, 500, 500}, 2, {2, 0, 0, 3, 3}},
      {"a line on the antimeridian", {180, 0, 180, 1}, 3, {3, 7, 3, 7, 3}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TileRange range = TilesCovering(c.box, c.level);
    EXPECT_EQ(range.level, c.expected.level);
    EXPECT_EQ(range.minX, c.expected.minX);
    EXPECT_EQ(range.minY, c.expected.minY);
    EXPECT_EQ(range.maxX, c.expected.maxX);
    EXPECT_EQ(range.maxY, c.expected.maxY);
  }
  // Level 23 has 2^23 tiles per side, so the count is 2^46 and needs 64 bits.
  EXPECT_EQ(TilesCovering({-180, -90, 180, 90}, 23).TileCount(), std::uint64_t{1} << 46);
}

TEST(TileSystemTest, EveryTileOfARangeMeetsTheBox) {
  // The range is the smallest one: its outer tiles all reach into the box.
  const GeoBox box{2.2241, 48.8156, 2.4699, 48.9022};
  for (unsigned int level = 8; level <= 16; ++level) {
    SCOPED_TRACE(level);
    const TileRange range = TilesCovering(box, level);
    // Tile y grows southwards, so the minimum corner holds the box's north-west point and the
    // maximum corner its south-east one.
    const GeoBox first = TileBounds(level, range.minX, range.minY);
    const GeoBox last = TileBounds(level, range.maxX, range.maxY);
    // The non-strict checks prove that the range covers the box. The strict ones prove that it is
    // no larger than needed, since an outer tile that merely touched the box's edge would fail
    // them.
    EXPECT_LE(first.west, box.west);
    EXPECT_GT(first.east, box.west);
    EXPECT_GE(first.north, box.north);
    EXPECT_LT(first.south, box.north);
    EXPECT_GE(last.east, box.east);
    EXPECT_LT(last.west, box.east);
    EXPECT_LE(last.south, box.south);
    EXPECT_GT(last.north, box.south);
  }
}

TEST(TileSystemTest, InvertedBoxesAreRefused) {
  // A box whose west is greater than its east is not taken as wrapping round the antimeridian.
  EXPECT_THROW(TilesCovering({170, 0, -170, 10}, 3), std::invalid_argument);
  EXPECT_THROW(TilesCovering({0, 10, 1, 0}, 3), std::invalid_argument);
  // The throw itself is already asserted above; this block looks at the message, which must point
  // to the antimeridian.
  try {
    TilesCovering({170, 0, -170, 10}, 3);
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("antimeridian"), std::string::npos);
  }
}

TEST(TileSystemTest, BoxesThatCannotBeMappedAreNamedForTheirFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some boxes have two faults, and these fix which is reported. The box from -10 to -180.5 is
  // also inverted, and the one from latitude 95 to 96 also lies beyond the map, but the range
  // error comes first in both.
  const struct {
    GeoBox box;
    const char* message;  // empty: accepted
  } cases[] = {
      {{-180, -90, 180, 90}, ""},
      {{2.2, 48.8, 2.5, 48.9}, ""},
      {{10, 80, 11, 90}, ""},  // reaches into the map
      {{10, 10, 10, 10}, ""},  // a point
      {{10, 95, 11, 96}, "latitude 95 is outside -90 to 90"},
      {{10, -91, 11, 10}, "latitude -91 is outside -90 to 90"},
      {{190, 10, 191, 11}, "longitude 190 is outside -180 to 180"},
      {{-10, 10, -180.5, 11}, "longitude -180.5 is outside -180 to 180"},
      {{nan, 10, 11, 12}, "a longitude is not a number"},
      {{10, 11, 11, 10}, "south 11 is above north 10"},
      {{11, 10, 10, 11}, "antimeridian"},
      {{10, 86, 11, 89}, "lies wholly beyond the map"},
      {{10, 85.0512, 11, 89}, "lies wholly beyond the map"},
      {{10, 85.05112878, 11, 89}, ""},  // touches the edge
      {{10, -89, 11, -86}, "lies wholly beyond the map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (std::string(c.message).empty()) {
      // CheckGeoBox is stricter than TilesCovering, which clips a box from -500 to 500 onto the
      // map. Here degrees outside the globe are refused, while a box partly past the projection's
      // limit passes.
      EXPECT_NO_THROW(CheckGeoBox(c.box));
      continue;
    }
    try {
      CheckGeoBox(c.box);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
