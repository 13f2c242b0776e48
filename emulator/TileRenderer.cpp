/*
 * Draws 256-pixel Web Mercator tiles and hands them out as JPEG or PNG bytes with an entity tag. A
 * request is checked, looked up in a least-recently-used cache and rendered on a miss. For aerial
 * and road tiles, Render samples each pixel from an equirectangular picture, or from a procedural
 * Earth where none could be read, and then adds noise detail or reduces it to palette classes.
 * Roads, place dots and labels go through a Canvas for each pixel format. The picture is loaded
 * once, on first use, and then only read; the cache has its own mutex, not held while rendering.
 */
#include "emulator/TileRenderer.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <set>
#include <stdexcept>

#include "emulator/Gazetteer.h"

namespace aerotile::emulator {

namespace {

constexpr int kTileSize = 256;
// The latitude where the square map ends: MercatorY gives 0 at the northern limit and mapSize at
// the southern one.
constexpr double kMaxLatitude = 85.05112878;

struct Rgb {
  std::uint8_t r, g, b;
};

// A 5 x 7 font for the labels: upper-case letters, digits and a little punctuation.
struct Glyph {
  char c;
  // Top row first, five characters to a row; '#' is a lit pixel.
  std::array<const char*, 7> rows;
};

// clang-format off
const Glyph kGlyphs[] = {
  {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
  {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
  {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
  {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
  {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
  {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
  {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
  {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
  {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
  {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
  {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
  {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
  {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
  {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
  {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
  {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
  {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
  {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
  {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
  {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
  {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
  {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
  {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
  {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
  {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
  {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
  {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
  {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
  {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
  {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
  {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
  {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
  {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
  {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
  {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
  {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
  {',', {"     ", "     ", "     ", "     ", "     ", "  #  ", " #   "}},
  {'.', {"     ", "     ", "     ", "     ", "     ", "     ", "  #  "}},
  {'-', {"     ", "     ", "     ", " ### ", "     ", "     ", "     "}},
  {'\'', {"  #  ", "  #  ", "     ", "     ", "     ", "     ", "     "}},
};
// clang-format on

const Glyph* FindGlyph(char c) {
  // Only ASCII letters fold to capitals. The bytes of a multi-byte UTF-8 letter match no glyph.
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.c == upper) return &glyph;
  }
  // A space ends here too. DrawOverlay takes null as a blank and still moves the pen.
  return nullptr;
}

// Road tiles: palette indices.
enum RoadColour : std::uint8_t {
  // These values are the pixel bytes of road tiles and the positions in kRoadPalette, so both
  // lists must keep the same order.
  kWater = 0,
  kLand = 1,
  kVegetation = 2,
  kIce = 3,
  kBuiltUp = 4,
  kPlaceDot = 5,
  kText = 6,
  kHalo = 7,
  kRoad = 8,
  kRoadCasing = 9,
};
constexpr std::array<Rgb, 10> kRoadPalette = {{
    {171, 205, 239},  // water
    {242, 239, 233},  // land
    {208, 230, 190},  // vegetation
    {252, 252, 252},  // ice
    {226, 222, 216},  // built-up area
    {200, 40, 40},    // place dot
    {40, 40, 40},     // text
    {255, 255, 255},  // text halo
    {250, 196, 100},  // main road
    {214, 150, 70},   // its casing
}};

// Inverse of MercatorX: on a map 512 wide, x 384 gives 384 / 512 * 360 - 180 = 90 degrees.
double TileLongitude(double globalX, double mapSize) { return globalX / mapSize * 360.0 - 180.0; }

// Inverse of MercatorY, with y growing southwards: half of mapSize gives sinh(0) and so the
// equator, and y 0 gives about 85.05 degrees north.
double TileLatitude(double globalY, double mapSize) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * globalY / mapSize))) * 180.0 /
         std::numbers::pi;
}

// mapSize sets the unit of the result: 1.0 gives the map coordinate u, the map's width in pixels
// gives pixels, and the number of tiles across gives tile columns. Longitudes are not clamped
// here.
double MercatorX(double longitude, double mapSize) { return (longitude + 180.0) / 360.0 * mapSize; }

double MercatorY(double latitude, double mapSize) {
  // Without the clamp a pole would make 1 - s or 1 + s zero, and the logarithm infinite.
  const double lat = std::clamp(latitude, -kMaxLatitude, kMaxLatitude);
  const double s = std::sin(lat * std::numbers::pi / 180.0);
  return (0.5 - std::log((1.0 + s) / (1.0 - s)) / (4.0 * std::numbers::pi)) * mapSize;
}

// A repeatable pseudo-random number for a lattice point. The arithmetic is unsigned, so overflow
// wraps by definition and negative coordinates are valid input.
double Hash01(int x, int y, std::uint32_t salt) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8da6b343u ^
                    static_cast<std::uint32_t>(y) * 0xd8163841u ^ salt * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // Dividing by 2^32 keeps the result below 1, so callers may scale it by a table's size and
  // truncate without leaving the table.
  return static_cast<double>(h) / 4294967296.0;
}

// Blends the hashes of the four lattice points around (u, v). Floor, unlike a plain cast, keeps
// cells the same size on both sides of zero. The lattice indices, and one more, must fit an int.
double ValueNoise(double u, double v, std::uint32_t salt) {
  const double fu = std::floor(u);
  const double fv = std::floor(v);
  const int iu = static_cast<int>(fu);
  const int iv = static_cast<int>(fv);
  const double tu = u - fu;
  const double tv = v - fv;
  // Smoothstep weights have zero slope at the cell's edges, so neighbouring cells join without a
  // crease: tu = 0.25 gives 0.0625 * 2.5 = 0.156.
  const double su = tu * tu * (3 - 2 * tu);
  const double sv = tv * tv * (3 - 2 * tv);
  const double a = Hash01(iu, iv, salt);
  const double b = Hash01(iu + 1, iv, salt);
  const double c = Hash01(iu, iv + 1, salt);
  const double d = Hash01(iu + 1, iv + 1, salt);
  return (a * (1 - su) + b * su) * (1 - sv) + (c * (1 - su) + d * su) * sv;
}

// The fallback Earth: blue seas, green and brown land from layered noise, white poles.
Rgb ProceduralColour(double longitude, double latitude) {
  // Every channel is 200 or more, so Classify takes the poles for ice.
  if (std::abs(latitude) > 72.0) return {236, 240, 244};
  const double u = (longitude + 180.0) / 12.0;
  const double v = (latitude + 90.0) / 12.0;
  // The weights add up to 1, so n stays in [0, 1) and can be held against fixed thresholds. The
  // coarse lattice has cells of 12 degrees, the second of about 3.9.
  const double n = 0.65 * ValueNoise(u, v, 1) + 0.35 * ValueNoise(u * 3.1, v * 3.1, 2);
  const double detail = ValueNoise(u * 17.0, v * 17.0, 3);
  if (n < 0.52) {
    // The sea grows brighter as n falls: n = 0.32 with detail 0.5 gives 40 + 40 + 5 = 85, so green
    // 42 and blue 145. Blue leads by enough for Classify to call it water over the whole range.
    const auto depth = static_cast<int>(40 + 50 * (0.52 - n) * 4 + 10 * detail);
    return {static_cast<std::uint8_t>(8), static_cast<std::uint8_t>(std::clamp(depth / 2, 0, 255)),
            static_cast<std::uint8_t>(std::clamp(60 + depth, 0, 255))};
  }
  // Brown land needs both a low latitude and a high n; the rest of the land is green.
  const bool dry = std::abs(latitude) < 35.0 && n > 0.62;
  const auto shade = static_cast<int>(30 * detail);
  if (dry) {
    return {static_cast<std::uint8_t>(190 + shade / 2), static_cast<std::uint8_t>(165 + shade / 2),
            static_cast<std::uint8_t>(110)};
  }
  // Green leads here, so Classify finds vegetation, while the brown above comes out as plain land.
  // Road tiles over the procedural Earth get their land colours this way.
  return {static_cast<std::uint8_t>(50 + shade), static_cast<std::uint8_t>(90 + shade),
          static_cast<std::uint8_t>(35)};
}

// Detail over the picture, so that tiles look and compress like photographs at city scale.
// Everything is a function of the position on the map (u, v in [0, 1), Web Mercator) and of
// the level, never of the tile, so neighbouring tiles meet without a seam. Octave o has a
// lattice of 2^o cells around the world; at level L a pixel is octave L + 8. Octaves coarser
// than the Earth picture's own pixels (2^11 around the world) are left to the picture.
constexpr int kPictureOctave = 11;

// 2^e for the exponents the detail uses (-64 to 64): a table, since ldexp per pixel showed in
// profiles.
constexpr std::array<double, 129> kPowersOfTwo = [] {
  // Exponent e sits at index 64 + e. Doubling and halving are exact in binary floating point, so
  // the entries carry no rounding error.
  std::array<double, 129> table{};
  double up = 1.0;
  double down = 1.0;
  table[64] = 1.0;
  for (int e = 1; e <= 64; ++e) {
    up *= 2.0;
    down /= 2.0;
    table[static_cast<std::size_t>(64 + e)] = up;
    table[static_cast<std::size_t>(64 - e)] = down;
  }
  return table;
}();

// Exponents outside the table are clamped to its ends instead of being read past them: Pow2(-12)
// reads index 52, which is 1/4096, and Pow2(70) gives 2^64.
double Pow2(int e) { return kPowersOfTwo[static_cast<std::size_t>(std::clamp(e, -64, 64) + 64)]; }

// Value noise of one octave, centred on 0, in [-0.5, 0.5).
double Octave(double u, double v, int octave, std::uint32_t salt) {
  const double scale = Pow2(octave);
  // The salt moves by 131 per octave, so that octaves sharing a caller's salt do not repeat one
  // lattice's values at another scale.
  return ValueNoise(u * scale, v * scale, salt + static_cast<std::uint32_t>(octave) * 131u) - 0.5;
}

// The texture of the octaves from 2 to 128 pixels at this level, about -1 to 1.
double Texture(double u, double v, int pixelOctave, std::uint32_t salt) {
  double sum = 0;
  // At level 12 (pixelOctave 20) the loop takes octaves 13 to 19, cells of 128 down to 2 pixels,
  // the first at half weight. At level 5 only 11 and 12 are left, and up to level 3 there are
  // none, so the sum is 0.
  const int first = std::max(kPictureOctave, pixelOctave - 7);
  for (int o = first; o < pixelOctave; ++o) {
    // The coarsest octaves fade in, so that a level's texture grows out of the level above.
    const double fade = std::clamp((o - (pixelOctave - 8)) / 2.0, 0.0, 1.0);
    sum += 0.55 * fade * Octave(u, v, o, salt);
  }
  return sum;
}

// One of a field's colours: wheat, dark crops, ploughed earth, meadow, fallow.
constexpr std::array<std::array<int, 3>, 6> kFieldTints = {{
    {28, 18, -12},
    {-22, -6, -16},
    {18, -4, -14},
    {-8, 14, -10},
    {8, 6, 2},
    {-14, -16, -12},
}};

// A town in map coordinates, fractions of the world's width and height. Urban divides by the half
// extents, which TownsNear therefore keeps above zero.
struct Town {
  double u, v;    // centre
  double ru, rv;  // half extent of its built-up area
};

// How much a map position lies in a town's built-up area, 0 to 1, with a ragged edge.
double Urban(const Town& town, double u, double v) {
  // Offsets are measured in half extents, so the untouched outline is the ellipse at distance 1;
  // the noise then pushes it in and out.
  const double du = (u - town.u) / town.ru;
  const double dv = (v - town.v) / town.rv;
  // The noise can lower d by at most 0.8 * 0.5 + 0.4 * 0.5 = 0.6. At twice the extent d is still
  // 1.4 or more, so leaving early changes no result and saves two noise lookups.
  if (du * du + dv * dv > 4.0) return 0.0;
  const double d =
      std::sqrt(du * du + dv * dv) + 0.8 * Octave(u, v, 15, 51) + 0.4 * Octave(u, v, 17, 52);
  // A ramp over the outer third: d up to 2/3 gives 1, d = 0.8 gives 0.6, and 1 or more gives 0.
  return std::clamp((1.0 - d) * 3.0, 0.0, 1.0);
}

// Adding 0.5 makes the cast round to nearest. The clamp has to come before the cast, because
// converting an out-of-range double to an integer type is undefined.
std::uint8_t Clamp8(double value) {
  return static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
}

// The order decides: a bright bluish white such as (200, 210, 230) is ice, although the water test
// would take it too. Even greys fall through to land. Road colours, coast finding and the choice
// of detail all rest on these thresholds, so a change here moves all three.
RoadColour Classify(Rgb c) {
  if (std::min({c.r, c.g, c.b}) >= 200) return kIce;
  if (c.b > c.r + 10 && c.b > c.g) return kWater;
  if (c.g > c.r && c.g > c.b) return kVegetation;
  return kLand;
}

// Graticule spacing in degrees: the finest step that keeps lines at least ~100 px apart.
double GraticuleStep(int level) {
  static constexpr double kSteps[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005,
                                      0.01,   0.02,   0.05,   0.1,   0.2,   0.5,
                                      1.0,    2.0,    5.0,    10.0,  15.0,  30.0};
  // At level 10 a pixel is 0.00137 degrees, so 0.1 spans 73 pixels and is passed over, and 0.2
  // spans 146 and is taken.
  const double degreesPerPixel = 360.0 / std::ldexp(kTileSize, level);
  for (double step : kSteps) {
    if (step / degreesPerPixel >= 100.0) return step;
  }
  // Reached at levels 0 to 2, where even 30 degrees is under 100 pixels (85 at level 2).
  return 30.0;
}

// Whether a grid line of `step` degrees falls between a and b.
bool Crosses(double a, double b, double step) {
  // Compares the grid cells the two values fall in: with step 30, 29.9 is in cell 0 and 30.1 in
  // cell 1. A value on a line counts to the cell above, so a line on the edge shared by two pixels
  // marks just one of them.
  return std::floor(a / step) != std::floor(b / step);
}

// The target of the overlay. DrawOverlay and DrawRoads choose the pixels and the order; a subclass
// turns each mark into its own pixel format. Coordinates must already be clipped to the tile,
// since the subclasses index their buffers without a check.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void Graticule(int x, int y) = 0;
  // A main road's pixel: its casing (the darker edge) or its core.
  virtual void Road(int x, int y, bool casing) = 0;
  // The rim is the outermost ring of the 7 x 7 square.
  virtual void Dot(int x, int y, bool rim) = 0;
  virtual void Text(int x, int y, bool halo) = 0;
};

// The main roads: one between each two towns less than 1200 km apart, a polyline in map
// coordinates (u, v in [0, 1)) that wanders deterministically about the straight line.
struct RoadLine {
  // In order from one town to the other; DrawRoads joins each point to the next.
  std::vector<std::pair<double, double>> points;
};

// The haversine formula on a sphere of radius 6371 km: one degree along the equator gives about
// 111.2 km. The squared sines make a longitude difference of 358 degrees count as 2, so pairs
// across the date line come out right.
double DistanceKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double a = std::sin((lat2 - lat1) * kRad / 2) * std::sin((lat2 - lat1) * kRad / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) *
                       std::sin((lon2 - lon1) * kRad / 2) * std::sin((lon2 - lon1) * kRad / 2);
  return 6371.0 * 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

const std::vector<RoadLine>& MainRoads() {
  // Built by the first caller; a function's static is initialised once even if several threads
  // arrive together, and the roads are only read afterwards. The work grows with the square of the
  // number of towns.
  static const std::vector<RoadLine> roads = [] {
    std::vector<RoadLine> out;
    const auto& places = Gazetteer();
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& a = places[i];
      if (std::string_view(a.entityType) != "PopulatedPlace") continue;
      // Starting at i + 1 takes each pair once and leaves out a town paired with itself.
      for (std::size_t j = i + 1; j < places.size(); ++j) {
        const Place& b = places[j];
        if (std::string_view(b.entityType) != "PopulatedPlace") continue;
        if (DistanceKm(a.latitude, a.longitude, b.latitude, b.longitude) > 1200.0) continue;
        // Midpoint displacement, six times: 64 segments, each bend a fifth of its segment.
        std::vector<std::pair<double, double>> points = {
            {MercatorX(a.longitude, 1.0), MercatorY(a.latitude, 1.0)},
            {MercatorX(b.longitude, 1.0), MercatorY(b.latitude, 1.0)}};
        // Each round splits every segment in two: 1, 2, 4 and so on up to 64 segments, or 65
        // points.
        for (int round = 0; round < 6; ++round) {
          std::vector<std::pair<double, double>> finer;
          for (std::size_t k = 0; k + 1 < points.size(); ++k) {
            const auto [u0, v0] = points[k];
            const auto [u1, v1] = points[k + 1];
            // The shift lies between -0.1 and 0.1 and is applied along the segment turned by 90
            // degrees: from (0, 0) to (1, 0) a shift of 0.1 puts the midpoint at (0.5, 0.1). Being
            // hashed from the pair, the round and the segment, it is the same for every tile, so a
            // road continues across tile edges.
            const double shift = 0.2 * (Hash01(static_cast<int>(i * 64 + j),
                                               static_cast<int>(round * 4096 + k), 71) -
                                        0.5);
            finer.push_back(points[k]);
            finer.push_back({(u0 + u1) / 2 - (v1 - v0) * shift, (v0 + v1) / 2 + (u1 - u0) * shift});
          }
          // The loop adds only the start and midpoint of each segment, so the road's last point
          // must be added here.
          finer.push_back(points.back());
          points = std::move(finer);
        }
        out.push_back({std::move(points)});
      }
    }
    return out;
  }();
  return roads;
}

// Draws the main roads from level 5 on, wider as the map grows: casing first, then the cores.
void DrawRoads(Canvas& canvas, const TileAddress& address) {
  if (address.level < 5) return;
  const double mapSize = std::ldexp(kTileSize, address.level);
  const double originX = static_cast<double>(address.x) * kTileSize;
  const double originY = static_cast<double>(address.y) * kTileSize;
  // Half widths in pixels: cores are 1, 2 or 4 pixels wide, and from level 8 the casing adds one
  // on each side.
  const double core = address.level < 8 ? 0.5 : address.level < 12 ? 1.0 : 2.0;
  const double casing = address.level < 8 ? 0.0 : 1.0;
  // The margin of the bounding boxes: the widest pass plus a pixel to spare. It must not fall
  // below core + casing, or road edges would be cut off.
  const double reach = core + casing + 1.0;
  // Each pass goes over all roads before the next begins, so that where roads meet, one road's
  // casing does not cover another's core.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0 && casing == 0.0) continue;
    const double limit = pass == 0 ? core + casing : core;
    for (const RoadLine& road : MainRoads()) {
      for (std::size_t k = 0; k + 1 < road.points.size(); ++k) {
        const double x0 = road.points[k].first * mapSize - originX;
        const double y0 = road.points[k].second * mapSize - originY;
        const double x1 = road.points[k + 1].first * mapSize - originX;
        const double y1 = road.points[k + 1].second * mapSize - originY;
        const int left = static_cast<int>(std::floor(std::min(x0, x1) - reach));
        const int right = static_cast<int>(std::ceil(std::max(x0, x1) + reach));
        const int top = static_cast<int>(std::floor(std::min(y0, y1) - reach));
        const int bottom = static_cast<int>(std::ceil(std::max(y0, y1) + reach));
        // Most cost is saved here: a segment whose box misses the tile is dropped before any pixel
        // is tested.
        if (right < 0 || bottom < 0 || left >= kTileSize || top >= kTileSize) continue;
        const double dx = x1 - x0;
        const double dy = y1 - y0;
        const double length2 = dx * dx + dy * dy;
        for (int y = std::max(top, 0); y <= std::min(bottom, kTileSize - 1); ++y) {
          for (int x = std::max(left, 0); x <= std::min(right, kTileSize - 1); ++x) {
            const double px = x + 0.5 - x0;
            const double py = y + 0.5 - y0;
            // The nearest point of the segment, as a fraction of its length; the clamp rounds the
            // ends, which closes the joints, and a segment of no length counts as a point. For (0,
            // 0) to (10, 0) and an offset of (4, 1.5), t is 0.4 and the distance 1.5: at level 9
            // that is within the casing's 2 but outside the core's 1.
            const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0;
            const double ex = px - t * dx;
            const double ey = py - t * dy;
            if (ex * ex + ey * ey <= limit * limit) canvas.Road(x, y, pass == 0);
          }
        }
      }
    }
  }
}

// Draws the graticule, the main roads and the places that show at this level onto a tile.
void DrawOverlay(Canvas& canvas, const TileAddress& address, const std::vector<double>& lons,
                 const std::vector<double>& lats) {
  // lons and lats hold the tile's 257 pixel edges, so pixel x lies between entries x and x + 1;
  // shorter vectors would be read past their end.
  const double step = GraticuleStep(address.level);
  for (int y = 0; y < kTileSize; ++y) {
    const bool row =
        Crosses(lats[static_cast<std::size_t>(y) + 1], lats[static_cast<std::size_t>(y)], step);
    for (int x = 0; x < kTileSize; ++x) {
      if (row ||
          Crosses(lons[static_cast<std::size_t>(x)], lons[static_cast<std::size_t>(x) + 1], step)) {
        canvas.Graticule(x, y);
      }
    }
  }

  // Roads go over the graticule and under the dots and labels, which are drawn last to stay
  // readable.
  DrawRoads(canvas, address);

  const double mapSize = std::ldexp(kTileSize, address.level);
  const double originX = static_cast<double>(address.x) * kTileSize;
  const double originY = static_cast<double>(address.y) * kTileSize;
  for (const Place& place : Gazetteer()) {
    // Zero needs its own test: as a plain level it would pass the second one everywhere.
    if (place.labelZoom == 0 || place.labelZoom > address.level) continue;
    const double px = MercatorX(place.longitude, mapSize) - originX;
    const double py = MercatorY(place.latitude, mapSize) - originY;
    std::string label(place.name);
    // "Paris, France" becomes "Paris". Without a comma find returns npos, and substr then keeps
    // the whole name.
    label = label.substr(0, label.find(','));
    // Six pixels a byte, five for the glyph and one for the gap, plus room for the dot: "Paris"
    // gives 38.
    const double width = 8.0 + 6.0 * static_cast<double>(label.size());
    // The label runs to the right, so a place left of the tile can still reach into it: with px =
    // -20 the letters of "Paris" cover x from -14 to 14. Each tile draws the whole label and clips
    // it, and the parts meet at the edge.
    if (px < -4 - width || px > kTileSize + 4 || py < -8 || py > kTileSize + 8) continue;
    // Floor, not truncation: px = -0.4 must become -1, the left neighbour's column 255, or the two
    // tiles would draw the place a pixel apart.
    const int cx = static_cast<int>(std::floor(px));
    const int cy = static_cast<int>(std::floor(py));
    for (int dy = -3; dy <= 3; ++dy) {
      for (int dx = -3; dx <= 3; ++dx) {
        const int x = cx + dx;
        const int y = cy + dy;
        if (x < 0 || y < 0 || x >= kTileSize || y >= kTileSize) continue;
        canvas.Dot(x, y, std::abs(dx) == 3 || std::abs(dy) == 3);
      }
    }
    // Halo first, then the letters over it.
    for (int pass = 0; pass < 2; ++pass) {
      // The text starts clear of the dot, and its seven rows, cy - 3 to cy + 3, are centred on it.
      int penX = cx + 6;
      const int top = cy - 3;
      for (char c : label) {
        const Glyph* glyph = FindGlyph(c);
        if (glyph != nullptr) {
          for (int gy = 0; gy < 7; ++gy) {
            for (int gx = 0; gx < 5; ++gx) {
              if (glyph->rows[static_cast<std::size_t>(gy)][gx] != '#') continue;
              // In the halo pass each lit pixel spreads to the 3 x 3 block around it; in the
              // letter pass it stays one pixel. Neighbouring blocks overlap, so a canvas that
              // blends darkens some halo pixels more than once.
              for (int hy = pass == 0 ? -1 : 0; hy <= (pass == 0 ? 1 : 0); ++hy) {
                for (int hx = pass == 0 ? -1 : 0; hx <= (pass == 0 ? 1 : 0); ++hx) {
                  const int x = penX + gx + hx;
                  const int y = top + gy + hy;
                  if (x < 0 || y < 0 || x >= kTileSize || y >= kTileSize) continue;
                  canvas.Text(x, y, pass == 0);
                }
              }
            }
          }
        }
        // The pen moves for characters without a glyph too, which gives spaces their width and
        // keeps the label in step with the width computed above.
        penX += 6;
      }
    }
  }
}

// Blends marks into packed RGB. The buffer belongs to the caller and must outlive the canvas.
// Colours and alphas have to stay equal to RgbaCanvas's, or an overlay laid over an aerial tile
// would no longer look like the labelled one.
class RgbCanvas final : public Canvas {
 public:
  explicit RgbCanvas(std::vector<std::uint8_t>& pixels) : pixels_(pixels) {}
  void Graticule(int x, int y) override { Blend(x, y, {255, 214, 110}, 160); }
  void Road(int x, int y, bool casing) override {
    Blend(x, y, casing ? Rgb{90, 70, 30} : Rgb{255, 205, 90}, casing ? 180 : 240);
  }
  void Dot(int x, int y, bool rim) override {
    Blend(x, y, rim ? Rgb{255, 255, 255} : Rgb{230, 30, 30}, 256);
  }
  void Text(int x, int y, bool halo) override {
    Blend(x, y, halo ? Rgb{20, 20, 20} : Rgb{255, 255, 255}, halo ? 200 : 256);
  }

 private:
  // Fixed-point blending with alpha in 256ths, where 256 replaces the pixel: 100 under 255 at
  // alpha 160 gives (9600 + 40800) >> 8 = 196.
  void Blend(int x, int y, Rgb c, int alpha) {
    std::uint8_t* p =
        &pixels_[(static_cast<std::size_t>(y) * kTileSize + static_cast<std::size_t>(x)) * 3];
    p[0] = static_cast<std::uint8_t>((p[0] * (256 - alpha) + c.r * alpha) >> 8);
    p[1] = static_cast<std::uint8_t>((p[1] * (256 - alpha) + c.g * alpha) >> 8);
    p[2] = static_cast<std::uint8_t>((p[2] * (256 - alpha) + c.b * alpha) >> 8);
  }
  std::vector<std::uint8_t>& pixels_;
};

// The overlay alone: the same marks and alphas as RgbCanvas, composited over transparency, so
// that the overlay drawn over an aerial tile gives that tile's labelled picture.
class RgbaCanvas final : public Canvas {
 public:
  explicit RgbaCanvas(std::vector<std::uint8_t>& pixels) : pixels_(pixels) {}
  void Graticule(int x, int y) override { Blend(x, y, {255, 214, 110}, 160); }
  void Road(int x, int y, bool casing) override {
    Blend(x, y, casing ? Rgb{90, 70, 30} : Rgb{255, 205, 90}, casing ? 180 : 240);
  }
  void Dot(int x, int y, bool rim) override {
    Blend(x, y, rim ? Rgb{255, 255, 255} : Rgb{230, 30, 30}, 256);
  }
  void Text(int x, int y, bool halo) override {
    Blend(x, y, halo ? Rgb{20, 20, 20} : Rgb{255, 255, 255}, halo ? 200 : 256);
  }

 private:
  // "Over" in straight alpha; alpha in 256ths.
  void Blend(int x, int y, Rgb c, int alpha) {
    std::uint8_t* p =
        &pixels_[(static_cast<std::size_t>(y) * kTileSize + static_cast<std::size_t>(x)) * 4];
    const double a = alpha / 256.0;
    const double below = p[3] / 255.0;
    const double out = a + below * (1.0 - a);
    // The colours below are divided by out, so a fully transparent result has to leave first.
    if (out <= 0.0) return;
    const std::uint8_t colour[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
      // On an untouched pixel below is 0, so the mark's colour is stored at full strength and only
      // the alpha shows its weight: a graticule pixel gets 0.625 * 255, rounded to 159.
      const double v = (colour[i] * a + p[i] * below * (1.0 - a)) / out;
      p[i] = static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
    }
    p[3] = static_cast<std::uint8_t>(std::clamp(out * 255.0 + 0.5, 0.0, 255.0));
  }
  std::vector<std::uint8_t>& pixels_;
};

// Writes palette indices, which cannot be blended: a later mark simply replaces an earlier one, so
// the drawing order alone decides what is seen.
class IndexCanvas final : public Canvas {
 public:
  explicit IndexCanvas(std::vector<std::uint8_t>& pixels) : pixels_(pixels) {}
  // A road map has no graticule: its lines read as seams between the tiles of a mosaic.
  void Graticule(int, int) override {}
  void Road(int x, int y, bool casing) override { At(x, y) = casing ? kRoadCasing : kRoad; }
  void Dot(int x, int y, bool rim) override { At(x, y) = rim ? kHalo : kPlaceDot; }
  void Text(int x, int y, bool halo) override { At(x, y) = halo ? kHalo : kText; }

 private:
  std::uint8_t& At(int x, int y) {
    return pixels_[static_cast<std::size_t>(y) * kTileSize + static_cast<std::size_t>(x)];
  }
  std::vector<std::uint8_t>& pixels_;
};

// /vsimem is shared by the whole process, so every encode takes a new number and threads do not
// write to each other's files.
std::atomic<std::uint64_t> gMemFileCounter{0};

// Encodes a MEM dataset with a GDAL driver into /vsimem and takes the bytes back.
std::string Encode(GDALDatasetH memory, const char* driverName, const char* extension,
                   const char* const* options) {
  // Finds a driver only after GDALAllRegister has run; LoadSource and Placeholder both see to
  // that. The options are a list ended by a null pointer.
  GDALDriverH driver = GDALGetDriverByName(driverName);
  if (driver == nullptr) throw std::runtime_error(std::string("GDAL has no driver ") + driverName);
  {
    // Some drivers (JPEG among them) build their list of creation options the first time it is
    // asked for, without a lock, and CreateCopy asks for it: a first encode on several threads
    // at once reads a list another thread is replacing. Build it once, under a lock.
    static std::mutex mutex;
    // insert reports true only for a driver not seen before. The lock is held during the query
    // too, so a second thread waits until the list has been built.
    static std::set<GDALDriverH> ready;
    std::lock_guard lock(mutex);
    if (ready.insert(driver).second) {
      (void)GDALGetMetadataItem(driver, GDAL_DMD_CREATIONOPTIONLIST, nullptr);
    }
  }
  const std::string name =
      "/vsimem/aerotile-emulator-" + std::to_string(gMemFileCounter.fetch_add(1)) + extension;
  // Silences GDAL's messages for the copy alone; failure is reported by the exceptions below. The
  // pop must come before any of them is thrown, to keep the handler stack balanced.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH out = GDALCreateCopy(driver, name.c_str(), memory, FALSE,
                                    const_cast<char**>(options), nullptr, nullptr);
  CPLPopErrorHandler();
  if (out == nullptr) {
    // A failed copy may leave a partial file, which would stay in memory.
    VSIUnlink(name.c_str());
    throw std::runtime_error(std::string("GDAL could not write a tile with ") + driverName);
  }
  // Closing flushes what the driver still holds, so the buffer must not be taken before it.
  GDALClose(out);
  vsi_l_offset length = 0;
  // TRUE removes the file from /vsimem and passes its buffer to the caller, hence the CPLFree
  // below.
  GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, TRUE);
  std::string bytes;
  if (data != nullptr) {
    bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    CPLFree(data);
  }
  // GDAL may write a side file with metadata next to the tile. Taking the buffer does not remove
  // it, and such files would pile up with every tile; where there is none, the result of the call
  // is ignored.
  VSIUnlink((name + ".aux.xml").c_str());
  if (bytes.empty()) throw std::runtime_error("GDAL wrote an empty tile");
  return bytes;
}

// Dataset handles are plain void pointers, so unique_ptr needs to be told how to close them. It
// does not call the deleter for null, so a failed open can be held as well.
struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(static_cast<GDALDatasetH>(dataset)); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// An in-memory tile of 8-bit bands for the caller to fill and pass to Encode, which copies from
// it.
Dataset MemoryDataset(int bands) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  if (mem == nullptr) throw std::runtime_error("GDAL has no MEM driver");
  Dataset ds(GDALCreate(mem, "", kTileSize, kTileSize, bands, GDT_Byte, nullptr));
  if (!ds) throw std::runtime_error("GDAL could not make a memory dataset");
  return ds;
}

// The picture's step between samples that can differ, in degrees.
template <typename Picture>
double PictureStep(const Picture& source) {
  // The procedural Earth has no pixels, so it gets a fixed step; a picture 2048 pixels wide gives
  // 0.176 degrees. As templates, this helper and those below can work with TileRenderer::Source,
  // which is defined further down.
  return source.rgb.empty() ? 0.25 : 360.0 / source.width;
}

// The picture's colour at a map position for pixels of octave pixelOctave (level + 8), with
// ragged coasts unless smooth.
template <typename Picture>
Rgb BaseColour(const Picture& source, bool smooth, double u, double v, double longitude,
               double latitude, int pixelOctave, bool nearCoast = true) {
  const Rgb plain = source.Sample(longitude, latitude);
  // Up to level 4 (pixelOctave 12) the picture is taken as it is. A false nearCoast, which Render
  // gets from MayHoldCoast, saves the four extra samples for every pixel of tiles without a coast.
  if (smooth || !nearCoast || pixelOctave <= kPictureOctave + 1) return plain;
  // Near a coast the picture is sampled through a fractal displacement, so that coasts stay
  // ragged however deep one looks, instead of the picture's smooth bilinear curves.
  const double step = PictureStep(source);
  // A pixel counts as coastal if any of its four neighbours one step away changes between water
  // and anything else.
  const bool water = Classify(plain) == kWater;
  const bool coast = (Classify(source.Sample(longitude + step, latitude)) == kWater) != water ||
                     (Classify(source.Sample(longitude - step, latitude)) == kWater) != water ||
                     (Classify(source.Sample(longitude, latitude + step)) == kWater) != water ||
                     (Classify(source.Sample(longitude, latitude - step)) == kWater) != water;
  if (!coast) return plain;
  double du = 0;
  double dv = 0;
  // Each octave's displacement shrinks with its cells, so the bends look alike at every scale.
  // Octaves 12 to 24 together stay under 0.6 / 2048 of the world's width, about 0.1 degree of
  // longitude; deeper levels add no more.
  for (int o = kPictureOctave + 1; o < std::min(pixelOctave, kPictureOctave + 14); ++o) {
    const double amplitude = 1.2 * Pow2(-o);
    du += amplitude * Octave(u, v, o, 901);
    dv += amplitude * Octave(u, v, o, 902);
  }
  const double mapSize = kTileSize;
  // v is clamped because the map ends at its top and bottom; u may leave 0 to 1, as a loaded
  // picture wraps around in longitude. mapSize cancels out, so its value has no effect.
  return source.Sample(TileLongitude((u + du) * mapSize, mapSize),
                       TileLatitude(std::clamp(v + dv, 0.0, 1.0) * mapSize, mapSize));
}

// Changes the colour in place, according to the class it arrives with. Water and ice return early,
// so fields and towns are drawn on land only.
void AddDetail(Rgb& colour, bool smooth, double u, double v, int pixelOctave,
               const std::vector<Town>& towns) {
  if (smooth || pixelOctave <= kPictureOctave) return;
  const RoadColour kind = Classify(colour);
  // The sums are kept as doubles and clamped once at the end, so that one layer may pass 255 and
  // the next bring it back.
  double r = colour.r, g = colour.g, b = colour.b;
  const double texture = Texture(u, v, pixelOctave, 11);
  if (kind == kWater) {
    // Depth and a faint swell.
    const double depth =
        14.0 * Octave(u, v, kPictureOctave + 1, 21) + 8.0 * Octave(u, v, kPictureOctave + 2, 22);
    const double swell = 7.0 * texture;
    r += depth * 0.4 + swell * 0.6;
    g += depth * 0.8 + swell;
    b += depth + swell;
    colour = {Clamp8(r), Clamp8(g), Clamp8(b)};
    return;
  }
  if (kind == kIce) {
    const double shade = 10.0 * texture;
    colour = {Clamp8(r + shade), Clamp8(g + shade), Clamp8(b + shade * 0.8)};
    return;
  }
  // Clearly reddish land is left without fields and gets a weaker texture.
  const bool dry = colour.r > colour.g + 25;
  // Fields: a patchwork of cells about 300 m to 1.2 km wide (octaves 15 to 17, chosen per
  // district of octave 13, on each axis apart), their edges bent a little, in view from the
  // level where a cell is a few pixels.
  // Every grid is shifted off the tiles' power-of-two edges and bent, so that no edge of one
  // falls along a tile's edge.
  const double districtU = u * 8192.0 + 0.37 + 1.2 * Octave(u, v, 12, 34);
  const double districtV = v * 8192.0 + 0.61 + 1.2 * Octave(u, v, 12, 35);
  // One of nine kinds, 0 to 8, which the next lines split into two independent choices: district 7
  // gives octave 15 + 7 % 3 = 16 across and 15 + 7 / 3 = 17 down.
  const int district = static_cast<int>(
      Hash01(static_cast<int>(std::floor(districtU)), static_cast<int>(std::floor(districtV)), 33) *
      9.0);
  const int octaveU = 15 + district % 3;
  const int octaveV = 15 + district / 3;
  // The cell's shorter side in pixels, set by the finer of the two octaves.
  const double cellPixels = Pow2(pixelOctave - std::max(octaveU, octaveV));
  // The weight is 0 at level 10, about 0.27 at level 11, 0.53 at level 12 and 0.8 from level 13,
  // so the fields do not appear all at once.
  if (!dry && cellPixels >= 1.0) {
    // In view from level 11, whole from level 13, whatever the district.
    const double weight = std::clamp((pixelOctave - 18) / 3.0, 0.0, 1.0) * 0.8;
    const double fu = u * Pow2(octaveU) + 0.29 + 0.6 * Octave(u, v, 14, 31);
    const double fv = v * Pow2(octaveV) + 0.53 + 0.6 * Octave(u, v, 14, 32);
    const int cu = static_cast<int>(std::floor(fu));
    const int cv = static_cast<int>(std::floor(fv));
    // Hash01 stays below 1, so the index is at most 5.
    const auto& tint =
        kFieldTints[static_cast<std::size_t>(Hash01(cu, cv, 41) * kFieldTints.size())];
    const double strength = 0.4 + 0.6 * Hash01(cu, cv, 42);
    // A hedge or track along the cell's edges.
    const double pixelsU = Pow2(pixelOctave - octaveU);
    const double pixelsV = Pow2(pixelOctave - octaveV);
    // The distance in pixels to the nearest of the cell's four sides: a twentieth into a cell 16
    // pixels wide is 0.8 pixels from its edge.
    const double edge = std::min({(fu - cu) * pixelsU, (fv - cv) * pixelsV,
                                  (1.0 - (fu - cu)) * pixelsU, (1.0 - (fv - cv)) * pixelsV});
    // In cells under 8 pixels the hedges would darken much of the field. The hash belongs to the
    // cell, so a field has its hedge on all sides or on none, and about six in ten have one.
    const double hedge = cellPixels >= 8.0 && edge < 1.0 && Hash01(cu, cv, 43) < 0.6 ? -16.0 : 0.0;
    r += weight * (strength * tint[0] + hedge);
    g += weight * (strength * tint[1] + hedge);
    b += weight * (strength * tint[2] + hedge * 0.7);
  }
  // Added only at the end, because each town below weakens it first.
  double shade = (dry ? 30.0 : 38.0) * texture;
  // Towns: a grey built-up area with blocks (octave 18, about 150 m), streets between them
  // and buildings within (octave 20).
  for (const Town& town : towns) {
    const double urban = Urban(town, u, v);
    if (urban <= 0.0) continue;
    constexpr int kBlockOctave = 18;
    // A block is 4 pixels wide at level 12, where streets and buildings begin, and 8 at level 13,
    // where courtyards do. Below that, a block is one even grey between 125 and 165.
    const double blockPixels = Pow2(pixelOctave - kBlockOctave);
    const double scale = Pow2(kBlockOctave);
    const double bu = u * scale + 0.41 + 0.3 * Octave(u, v, 16, 53);
    const double bv = v * scale + 0.23 + 0.3 * Octave(u, v, 16, 54);
    const int iu = static_cast<int>(std::floor(bu));
    const int iv = static_cast<int>(std::floor(bv));
    double grey = 125.0 + 40.0 * Hash01(iu, iv, 61);
    double tr = 3, tg = 0, tb = -3;  // warm roofs
    if (blockPixels >= 4.0) {
      const double fu = bu - iu;
      const double fv = bv - iv;
      // Only the two low sides of a block are street, so neighbouring blocks share one instead of
      // having two side by side. At level 15 a block is 32 pixels and its street just under 4.
      const bool street = std::min(fu, fv) < 0.12;
      if (street) {
        grey = 92.0;
        tr = tg = tb = 0;
      } else if (Hash01(iu, iv, 62) < 0.03) {
        grey = 92.0;  // a park
        tr = -20;
        tg = 8;
        tb = -24;
      } else {
        // Four by four buildings to a block, each with its own brightness, up to 20 either way,
        // and its own warmth of roof.
        const double sub = 4.0;
        const int su = static_cast<int>(std::floor(bu * sub));
        const int sv = static_cast<int>(std::floor(bv * sub));
        grey += 40.0 * (Hash01(su, sv, 63) - 0.5);
        const double gu = bu * sub - su;
        const double gv = bv * sub - sv;
        if (blockPixels >= 8.0 && std::min(gu, gv) < 0.12) grey -= 35.0;  // courtyards
        tr += 14.0 * (Hash01(su, sv, 64) - 0.5);
      }
    }
    // Urban serves as the mixing weight: 0.6 near the edge keeps 40 percent of the land's colour,
    // so the town fades into its fields.
    r = r * (1 - urban) + urban * (grey + tr);
    g = g * (1 - urban) + urban * (grey + tg);
    b = b * (1 - urban) + urban * (grey + tb);
    // In the middle of a town half the texture is left, so that it does not drown the streets.
    shade *= 1.0 - 0.5 * urban;
  }
  colour = {Clamp8(r + shade), Clamp8(g + shade * 0.95), Clamp8(b + shade * 0.8)};
}

// Whether a tile (widened by two of the picture's steps) may hold both water and land; false
// only when a grid finer than the picture finds one class everywhere.
template <typename Picture>
bool MayHoldCoast(const Picture& source, const TileAddress& address) {
  const double n = std::ldexp(1.0, address.level);
  const double step = PictureStep(source);
  // The margin is there because BaseColour looks a step beyond each pixel: a coast just outside
  // the tile still affects the pixels at its edge.
  const double west = address.x / n * 360.0 - 180.0 - 2 * step;
  const double east = (address.x + 1.0) / n * 360.0 - 180.0 + 2 * step;
  auto latitude = [n](double y) {
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * 180.0 / std::numbers::pi;
  };
  const double north = std::min(latitude(address.y) + 2 * step, 90.0);
  const double south = std::max(latitude(address.y + 1.0) - 2 * step, -90.0);
  constexpr int kGrid = 24;
  // The grid can rule out a coast only if it is finer than half a step. For a picture 2048 wide,
  // half a step is 0.088 degrees: a level 7 tile has 0.146 between samples and is answered with
  // true at once, while a level 9 tile has 0.059 and is sampled.
  if ((east - west) / kGrid > step / 2 || (north - south) / kGrid > step / 2) return true;
  bool water = false;
  bool land = false;
  // Both ends are included, so the 25 x 25 samples reach the widened tile's borders.
  for (int j = 0; j <= kGrid; ++j) {
    for (int i = 0; i <= kGrid; ++i) {
      const bool wet = Classify(source.Sample(west + (east - west) * i / kGrid,
                                              south + (north - south) * j / kGrid)) == kWater;
      (wet ? water : land) = true;
      if (water && land) return true;
    }
  }
  return false;
}

// The towns whose built-up area may reach into a tile.
std::vector<Town> TownsNear(const TileAddress& address, bool smooth) {
  std::vector<Town> towns;
  if (smooth) return towns;
  const double n = std::ldexp(1.0, address.level);
  const double u0 = address.x / n;
  const double v0 = address.y / n;
  const double u1 = (address.x + 1.0) / n;
  const double v1 = (address.y + 1.0) / n;
  for (const Place& place : Gazetteer()) {
    if (std::string_view(place.entityType) != "PopulatedPlace") continue;
    Town town;
    town.u = MercatorX(place.longitude, 1.0);
    town.v = MercatorY(place.latitude, 1.0);
    // The built-up area: about a third of the place's box.
    town.ru = std::max((place.east - place.west) / 360.0 * 0.3, 1e-6);
    // South minus north, because v grows southwards; the lower bound keeps Urban from dividing by
    // zero for a place without extent.
    town.rv = std::max((MercatorY(place.south, 1.0) - MercatorY(place.north, 1.0)) * 0.3, 1e-6);
    // Noise can carry a town to 1.6 times its half extent at most, so 1.8 misses none. Too small a
    // reach would cut a town off at a tile's edge.
    const double reachU = town.ru * 1.8;
    const double reachV = town.rv * 1.8;
    if (town.u + reachU < u0 || town.u - reachU > u1 || town.v + reachV < v0 ||
        town.v - reachV > v1) {
      continue;
    }
    towns.push_back(town);
  }
  return towns;
}

}  // namespace

// The address is written only on success; after false the caller's value is unchanged. The empty
// key of level 0 is refused.
bool ParseQuadkey(std::string_view quadkey, TileAddress& address) {
  if (quadkey.empty() || quadkey.size() > static_cast<std::size_t>(kMaxTileLevel)) return false;
  TileAddress a;
  a.level = static_cast<int>(quadkey.size());
  for (char c : quadkey) {
    if (c < '0' || c > '3') return false;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    // Each digit adds one bit to both numbers, its low bit to x and its high bit to y: "120" gives
    // x = 100 and y = 010 in binary, so x 4, y 2 at level 3.
    a.x = (a.x << 1) | (digit & 1u);
    a.y = (a.y << 1) | (digit >> 1);
  }
  address = a;
  return true;
}

// The reverse of ParseQuadkey, from the highest bit down: x 4, y 2 at level 3 gives "120". Level 0
// gives an empty string. The level must not exceed 32, the width of the mask.
std::string Quadkey(const TileAddress& address) {
  std::string key;
  for (int n = address.level; n >= 1; --n) {
    const std::uint32_t mask = 1u << (n - 1);
    char digit = '0';
    if ((address.x & mask) != 0) digit = static_cast<char>(digit + 1);
    if ((address.y & mask) != 0) digit = static_cast<char>(digit + 2);
    key += digit;
  }
  return key;
}

TileAddress TileAt(double latitude, double longitude, int level) {
  const double tiles = std::ldexp(1.0, level);
  const double last = tiles - 1.0;
  const double lon = std::clamp(longitude, -180.0, 180.0);
  TileAddress a;
  a.level = level;
  // Longitude 180 falls just past the last column: at level 3 it gives 8, which the clamp turns
  // into 7. Latitudes beyond the map's limit end up in the first or last row.
  a.x = static_cast<std::uint32_t>(std::clamp(std::floor(MercatorX(lon, tiles)), 0.0, last));
  a.y = static_cast<std::uint32_t>(std::clamp(std::floor(MercatorY(latitude, tiles)), 0.0, last));
  return a;
}

// The picture behind all tiles. An empty rgb stands for the procedural Earth. LoadSource fills it
// before any reader sees it and nothing changes it later, so threads can sample it without a lock.
struct TileRenderer::Source {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // pixel-interleaved, equirectangular, north up, -180 at x 0

  Rgb Sample(double longitude, double latitude) const {
    if (rgb.empty()) return ProceduralColour(longitude, latitude);
    // Colours belong to pixel centres, hence the half. Longitude -180 gives -0.5, halfway between
    // column -1, which wraps to the last, and column 0, so the date line shows no seam.
    const double fx = (longitude + 180.0) / 360.0 * width - 0.5;
    // Rows do not wrap: beyond the centre of the first or last row that row's colour is used.
    const double fy = std::clamp((90.0 - latitude) / 180.0 * height - 0.5, 0.0, height - 1.0);
    const double x0f = std::floor(fx);
    const double y0f = std::floor(fy);
    const double tx = fx - x0f;
    const double ty = fy - y0f;
    // The remainder of a negative number is negative in C++, so width is added before the second
    // one: -1 becomes 2047 for a width of 2048.
    const int x0 = ((static_cast<int>(x0f) % width) + width) % width;
    const int x1 = (x0 + 1) % width;
    const int y0 = static_cast<int>(y0f);
    const int y1 = std::min(y0 + 1, height - 1);
    auto at = [&](int x, int y, int band) {
      return static_cast<double>(
          rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)) *
                  3 +
              static_cast<std::size_t>(band)]);
    };
    std::uint8_t out[3];
    for (int band = 0; band < 3; ++band) {
      const double top = at(x0, y0, band) * (1 - tx) + at(x1, y0, band) * tx;
      const double bottom = at(x0, y1, band) * (1 - tx) + at(x1, y1, band) * tx;
      out[band] =
          static_cast<std::uint8_t>(std::clamp(top * (1 - ty) + bottom * ty + 0.5, 0.0, 255.0));
    }
    return {out[0], out[1], out[2]};
  }
};

// Reads nothing yet; a wrong path shows only on first use, and then as the procedural Earth, not
// as an error.
TileRenderer::TileRenderer(std::string imageryPath, bool smooth, std::size_t cacheBytes)
    : imageryPath_(std::move(imageryPath)), smooth_(smooth), cacheLimit_(cacheBytes) {}

// Defined after Source, so that the members are destroyed where that type is complete.
TileRenderer::~TileRenderer() = default;

// Runs once for all threads; later callers wait for the first and then share its result. It also
// registers GDAL's drivers, so Render calls it for every style, the overlay included. No path, a
// file that does not open, fewer than three bands, a size out of range or a failed read all leave
// rgb empty.
const TileRenderer::Source& TileRenderer::LoadSource() {
  std::call_once(sourceOnce_, [this] {
    GDALAllRegister();
    auto source = std::make_unique<Source>();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    Dataset ds(imageryPath_.empty() ? nullptr : GDALOpen(imageryPath_.c_str(), GA_ReadOnly));
    CPLPopErrorHandler();
    if (ds && GDALGetRasterCount(ds.get()) >= 3) {
      const int w = GDALGetRasterXSize(ds.get());
      const int h = GDALGetRasterYSize(ds.get());
      if (w > 1 && h > 1 && w <= 65536 && h <= 65536) {
        // Read into a local buffer first: after a failed read the source must stay empty, not half
        // filled.
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                      3);
        int bands[3] = {1, 2, 3};
        // The spacings, 3 bytes between pixels, w * 3 between lines and 1 between bands, make GDAL
        // write the interleaved RGB that Sample expects.
        if (GDALDatasetRasterIO(ds.get(), GF_Read, 0, 0, w, h, rgb.data(), w, h, GDT_Byte, 3, bands,
                                3, static_cast<GSpacing>(w) * 3, 1) == CE_None) {
          source->width = w;
          source->height = h;
          source->rgb = std::move(rgb);
        }
      }
    }
    source_ = std::move(source);
  });
  return *source_;
}

// Loads the picture if that has not happened yet, so the first call can be slow.
bool TileRenderer::UsesImagery() { return !LoadSource().rgb.empty(); }

// Tests the centres of a 16 x 16 grid and stops at the first that is not water; ice counts as not
// water. An island between the samples goes unnoticed. The colours come from BaseColour, as in
// Render, so both see the same displaced coast.
bool TileRenderer::AllWater(const TileAddress& address) {
  const Source& source = LoadSource();
  const double mapSize = std::ldexp(kTileSize, address.level);
  constexpr int kGrid = 16;
  for (int j = 0; j < kGrid; ++j) {
    const double lat = TileLatitude((address.y + (j + 0.5) / kGrid) * kTileSize, mapSize);
    for (int i = 0; i < kGrid; ++i) {
      const double lon = TileLongitude((address.x + (i + 0.5) / kGrid) * kTileSize, mapSize);
      const double u = (address.x + (i + 0.5) / kGrid) / std::ldexp(1.0, address.level);
      const double v = (address.y + (j + 0.5) / kGrid) / std::ldexp(1.0, address.level);
      if (Classify(BaseColour(source, smooth_, u, v, lon, lat, address.level + 8)) != kWater)
        return false;
    }
  }
  return true;
}

// The same bytes give the same tag. The quotes are part of it, as HTTP's ETag header has them.
std::string EntityTag(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  // Unsigned, so that bytes from 0x80 up are not sign-extended and do not disturb the upper bits
  // of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Needs 19 characters: 16 hex digits, two quotes and the terminating zero.
  char text[24];
  std::snprintf(text, sizeof(text), "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

namespace {

std::shared_ptr<const EncodedTile> MakeEncoded(std::string bytes) {
  auto tile = std::make_shared<EncodedTile>();
  // The tag has to be computed before the bytes are moved away.
  tile->etag = EntityTag(bytes);
  tile->bytes = std::move(bytes);
  return tile;
}

}  // namespace

// Drawn and encoded by the first caller, then shared. If encoding throws, the once flag stays
// unset and the next call tries again.
std::shared_ptr<const EncodedTile> TileRenderer::Placeholder() {
  std::call_once(placeholderOnce_, [this] {
    // Needed here as well, since a placeholder may be asked for before any tile has loaded the
    // source.
    GDALAllRegister();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTileSize) * kTileSize * 3, 0);
    for (int y = 0; y < kTileSize; ++y) {
      for (int x = 0; x < kTileSize; ++x) {
        // A camera: a body with a lens and a viewfinder, darker grey on light grey.
        const double dx = x - 128.0;
        const double dy = y - 136.0;
        // Distance from the lens's centre: under 18 is light glass and from 18 to 26 a dark ring,
        // so (128, 136) gets 200 and (150, 136), at 22, gets 110.
        const double r = std::sqrt(dx * dx + dy * dy);
        const bool body = x >= 78 && x < 178 && y >= 100 && y < 170;
        const bool finder = x >= 104 && x < 140 && y >= 86 && y < 100;
        std::uint8_t v = 226;
        if (body || finder) v = 150;
        if (body && r < 26) v = r < 18 ? 200 : 110;
        std::uint8_t* p =
            &rgb[(static_cast<std::size_t>(y) * kTileSize + static_cast<std::size_t>(x)) * 3];
        p[0] = p[1] = p[2] = v;
      }
    }
    Dataset ds = MemoryDataset(3);
    int bands[3] = {1, 2, 3};
    if (GDALDatasetRasterIO(ds.get(), GF_Write, 0, 0, kTileSize, kTileSize, rgb.data(), kTileSize,
                            kTileSize, GDT_Byte, 3, bands, 3, kTileSize * 3, 1) != CE_None) {
      throw std::runtime_error("GDAL could not fill a memory dataset");
    }
    const char* const options[] = {"QUALITY=75", nullptr};
    placeholder_ = MakeEncoded(Encode(ds.get(), "JPEG", ".jpg", options));
  });
  return placeholder_;
}

std::shared_ptr<const EncodedTile> TileRenderer::Tile(TileStyle style, std::string_view quadkey) {
  TileAddress address;
  // An empty key is refused too, so the single tile of level 0 can be had only through the address
  // overload.
  if (!ParseQuadkey(quadkey, address)) throw std::invalid_argument("not a quadkey");
  return Tile(style, address);
}

std::shared_ptr<const EncodedTile> TileRenderer::Tile(TileStyle style, const TileAddress& address) {
  // x and y must be below 2^level: at level 3, 7 >> 3 is 0 and passes, 8 >> 3 is 1 and does not.
  // The test on 32 is there because shifting a 32-bit number by its full width is undefined.
  if (address.level < 0 || address.level > kMaxDrawnLevel ||
      (address.level < 32 && (address.x >> address.level) != 0) ||
      (address.level < 32 && (address.y >> address.level) != 0)) {
    throw std::invalid_argument("not a tile address");
  }
  // The slashes keep addresses apart whose digits would otherwise run together, such as level 1, x
  // 12 and level 11, x 2.
  std::string cacheKey = std::to_string(static_cast<int>(style)) + "/" +
                         std::to_string(address.level) + "/" + std::to_string(address.x) + "/" +
                         std::to_string(address.y);
  {
    std::lock_guard lock(cacheMutex_);
    auto it = index_.find(cacheKey);
    if (it != index_.end()) {
      // Moves the tile to the front, the most recently used end. splice relinks the node without
      // copying it, so the iterators in index_ stay valid.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Rendered without the lock, so that a slow tile does not hold up requests for others. Two
  // threads may render the same tile; the lookup is repeated under the lock so that only the first
  // result is stored.
  auto bytes = MakeEncoded(Render(style, address));
  std::lock_guard lock(cacheMutex_);
  auto it = index_.find(cacheKey);
  if (it != index_.end()) return it->second->second;  // another thread rendered it meanwhile
  lru_.emplace_front(cacheKey, bytes);
  // Moves the key away, so cacheKey must not be used after this line.
  index_.emplace(std::move(cacheKey), lru_.begin());
  cacheBytes_ += bytes->bytes.size();
  // Drops the least recently used tiles until the limit holds, but keeps the newest even if it
  // alone is over it. Only encoded bytes are counted. A dropped tile lives on for callers that
  // still hold its pointer.
  while (cacheBytes_ > cacheLimit_ && lru_.size() > 1) {
    // The size and the key are read from the last entry, so it may be popped only after both.
    cacheBytes_ -= lru_.back().second->bytes.size();
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return bytes;
}

std::string TileRenderer::Render(TileStyle style, const TileAddress& address) {
  const Source& source = LoadSource();
  const double mapSize = std::ldexp(kTileSize, address.level);
  const double originX = static_cast<double>(address.x) * kTileSize;
  const double originY = static_cast<double>(address.y) * kTileSize;
  // Pixel edges (kTileSize + 1 of them) and centres in degrees.
  std::vector<double> lonEdges(kTileSize + 1);
  // Edges are computed from the position on the whole map, so neighbouring tiles get the same
  // value for the edge they share.
  std::vector<double> latEdges(kTileSize + 1);
  for (int i = 0; i <= kTileSize; ++i) {
    lonEdges[static_cast<std::size_t>(i)] = TileLongitude(originX + i, mapSize);
    latEdges[static_cast<std::size_t>(i)] = TileLatitude(originY + i, mapSize);
  }

  if (style == TileStyle::Overlay) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kTileSize) * kTileSize * 4, 0);
    RgbaCanvas canvas(rgba);
    DrawOverlay(canvas, address, lonEdges, latEdges);
    Dataset ds = MemoryDataset(4);
    int bands[4] = {1, 2, 3, 4};
    if (GDALDatasetRasterIO(ds.get(), GF_Write, 0, 0, kTileSize, kTileSize, rgba.data(), kTileSize,
                            kTileSize, GDT_Byte, 4, bands, 4, kTileSize * 4, 1) != CE_None) {
      throw std::runtime_error("GDAL could not fill a memory dataset");
    }
    // Marks the fourth band as alpha, so that the PNG carries it as transparency.
    GDALSetRasterColorInterpretation(GDALGetRasterBand(ds.get(), 4), GCI_AlphaBand);
    const char* const options[] = {"ZLEVEL=6", nullptr};
    return Encode(ds.get(), "PNG", ".png", options);
  }

  // A tile is 2^8 pixels wide, so a pixel of level L is a cell of octave L + 8.
  const int pixelOctave = address.level + 8;
  const std::vector<Town> towns = TownsNear(address, smooth_);
  // The towns and the coast test are settled once for the tile, which spares 65536 pixels the
  // search.
  const bool nearCoast = !smooth_ && MayHoldCoast(source, address);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTileSize) * kTileSize * 3);
  std::vector<std::uint8_t> index(static_cast<std::size_t>(kTileSize) * kTileSize);
  for (int y = 0; y < kTileSize; ++y) {
    const double lat = TileLatitude(originY + y + 0.5, mapSize);
    const double v = (originY + y + 0.5) / mapSize;
    for (int x = 0; x < kTileSize; ++x) {
      const double lon = TileLongitude(originX + x + 0.5, mapSize);
      const double u = (originX + x + 0.5) / mapSize;
      Rgb c = BaseColour(source, smooth_, u, v, lon, lat, pixelOctave, nearCoast);
      const std::size_t at = static_cast<std::size_t>(y) * kTileSize + static_cast<std::size_t>(x);
      if (style == TileStyle::Road) {
        // The road map is flat colour: the classes of the picture, without texture, and the
        // towns' built-up areas.
        index[at] = Classify(c);
        // Built-up areas show from level 9 (pixelOctave 17) and leave water and ice alone, so a
        // coastal town does not spill into the sea. Half of Urban's ramp is the border, as a
        // palette has no mixed colours.
        if (index[at] != kWater && index[at] != kIce && pixelOctave > 16 &&
            std::any_of(towns.begin(), towns.end(),
                        [u, v](const Town& town) { return Urban(town, u, v) > 0.5; })) {
          index[at] = kBuiltUp;
        }
        continue;
      }
      AddDetail(c, smooth_, u, v, pixelOctave, towns);
      rgb[at * 3] = c.r;
      rgb[at * 3 + 1] = c.g;
      rgb[at * 3 + 2] = c.b;
    }
  }

  if (style == TileStyle::Road) {
    // The canvas draws straight into index, so the overlay must be finished before the buffer is
    // copied into the dataset.
    IndexCanvas canvas(index);
    DrawOverlay(canvas, address, lonEdges, latEdges);
    Dataset ds = MemoryDataset(1);
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    for (std::size_t i = 0; i < kRoadPalette.size(); ++i) {
      const GDALColorEntry entry{kRoadPalette[i].r, kRoadPalette[i].g, kRoadPalette[i].b, 255};
      GDALSetColorEntry(table, static_cast<int>(i), &entry);
    }
    // The band takes its own copy of the table, so this one is destroyed right after.
    GDALSetRasterColorTable(band, table);
    GDALDestroyColorTable(table);
    if (GDALRasterIO(band, GF_Write, 0, 0, kTileSize, kTileSize, index.data(), kTileSize, kTileSize,
                     GDT_Byte, 0, 0) != CE_None) {
      throw std::runtime_error("GDAL could not fill a memory dataset");
    }
    const char* const options[] = {"ZLEVEL=6", nullptr};
    return Encode(ds.get(), "PNG", ".png", options);
  }

  if (style == TileStyle::AerialWithLabels) {
    RgbCanvas canvas(rgb);
    DrawOverlay(canvas, address, lonEdges, latEdges);
  }
  Dataset ds = MemoryDataset(3);
  int bands[3] = {1, 2, 3};
  if (GDALDatasetRasterIO(ds.get(), GF_Write, 0, 0, kTileSize, kTileSize, rgb.data(), kTileSize,
                          kTileSize, GDT_Byte, 3, bands, 3, kTileSize * 3, 1) != CE_None) {
    throw std::runtime_error("GDAL could not fill a memory dataset");
  }
  const char* const options[] = {"QUALITY=85", nullptr};
  return Encode(ds.get(), "JPEG", ".jpg", options);
}

}  // namespace aerotile::emulator
