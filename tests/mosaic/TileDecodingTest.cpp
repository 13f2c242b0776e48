// How the mosaic decodes a tile: whole 256 x 256 images only; GDAL only for JPEGs outside the
// builtin decoder's subset, never for damaged ones.
#include <aerotile/JPEGDecoder.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mosaic/MosaicInternal.h"
#include "support/GdalImages.h"

namespace {

using kelvane::aerotile::mosaic::TileDecoding;

// A file that cannot be opened gives an empty string and no error, so callers have to notice the
// missing data themselves.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 256 x 256 gradient in three bands.
std::vector<std::vector<unsigned char>> Gradient(int side) {
  // Each band is a separate plane filled row by row. With side 256 the largest values are x = 255,
  // y = 255 and (255 + 255) / 2 = 255, so the casts never wrap.
  std::vector<std::vector<unsigned char>> bands(3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      bands[0].push_back(static_cast<unsigned char>(x));
      bands[1].push_back(static_cast<unsigned char>(y));
      bands[2].push_back(static_cast<unsigned char>((x + y) / 2));
    }
  }
  return bands;
}

// A progressive JPEG, which the builtin decoder does not take, made by GDAL.
std::string ProgressiveJpeg(int side) {
  // The empty braces stand where the paletted PNG below passes its colours.
  return aerotile::test::EncodeImage("JPEG", side, side, Gradient(side), {}, {"PROGRESSIVE=ON"});
}

TEST(TileDecodingTest, OnlyWholeTilesAreAccepted) {
  const std::string tile = ReadData("service/tile-streetside-256.jpg");
  // ReadData returns an empty string for a missing file, so stop here before the truncated case is
  // cut from it.
  ASSERT_FALSE(tile.empty());
  const std::vector<GDALColorEntry> palette = {{10, 20, 30, 255}, {200, 100, 50, 255}};
  std::vector<unsigned char> indexes(256 * 256);
  // A checkerboard of palette indexes, row plus column modulo 2: i = 0 gives 0, i = 1 gives 1, and
  // i = 256 (row 1, column 0) gives 1. Both palette entries therefore occur in the image.
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    indexes[i] = static_cast<unsigned char>((i / 256 + i % 256) % 2);
  }
  const std::string road = aerotile::test::EncodeImage("PNG", 256, 256, {indexes}, palette);
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"a baseline tile", tile, true},
      {"a progressive tile, through GDAL", ProgressiveJpeg(256), true},
      {"a paletted PNG tile", road, true},
      {"a baseline JPEG of 64 x 64", ReadData("jpeg/s420-64x64.jpg"), false},
      {"a progressive JPEG of 64 x 64", ReadData("jpeg/progressive-64x64.jpg"), false},
      {"a grey JPEG of 256 x 256", aerotile::test::EncodeImage("JPEG", 256, 256, {indexes}), false},
      {"a truncated tile, which GDAL would pad with grey", tile.substr(0, tile.size() / 2), false},
      {"a PNG of 16 x 16", aerotile::test::EncodeImage("PNG", 16, 16, Gradient(16)), false},
      {"text", "no picture here", false},
      {"nothing", "", false},
  };
  // One object decodes the cases in turn, so nothing it keeps from one image may change the
  // verdict on the next.
  TileDecoding decoding;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that should be accepted must really have bytes; this tells a missing data file apart
    // from a decoder that refuses.
    ASSERT_FALSE(c.bytes.empty() && c.accepted);
    // As RGB the same tiles, and only they, are accepted.
    std::vector<unsigned char> rgb(256 * 256 * 3);
    EXPECT_EQ(decoding.Decode(c.bytes, rgb.data(), 3), c.accepted);
    // The fill value shows whether a refused image touched the buffer: all 262144 bytes must still
    // be 0x5A afterwards, so a caller's pixels survive a failed decode.
    std::vector<unsigned char> rgba(256 * 256 * 4, 0x5A);
    EXPECT_EQ(decoding.Decode(c.bytes, rgba.data()), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(std::count(rgba.begin(), rgba.end(), 0x5A), static_cast<long>(rgba.size()));
      continue;
    }
    // Without a third argument Decode writes four bytes per pixel. Alpha sits at offsets 3, 7, 11
    // and so on, and must be 255 for each of the 65536 pixels, even though JPEG carries no alpha.
    std::size_t opaque = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
      opaque += rgba[i] == 255;
    }
    EXPECT_EQ(opaque, 256u * 256);
  }
}

TEST(TileDecodingTest, PixelsAreThoseOfTheDecoders) {
  const std::string tile = ReadData("service/tile-streetside-256.jpg");
  std::istringstream in(tile);
  // The reference is planar, one layer per band, while Decode interleaves. Band b of pixel i is
  // Layer(b)[i] here and rgba[4 * i + b] there.
  KpxmPixelRectStack expected(3, 256, 256);
  ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(in, expected));
  TileDecoding decoding;
  std::vector<unsigned char> rgba(256 * 256 * 4);
  ASSERT_TRUE(decoding.Decode(tile, rgba.data()));
  // Mismatches are counted and checked once, so a wrong decoder gives one failure instead of up to
  // 196608.
  std::size_t differences = 0;
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    for (std::size_t b = 0; b < 3; ++b) {
      differences += rgba[4 * i + b] != expected.Layer(b)[i];
    }
  }
  EXPECT_EQ(differences, 0u);

  // As RGB: the same pixels, packed, from the library's decoder and from GDAL's alike.
  for (const std::string& bytes : {tile, ProgressiveJpeg(256)}) {
    ASSERT_TRUE(decoding.Decode(bytes, rgba.data()));
    std::vector<unsigned char> rgb(256 * 256 * 3 + 1, 99);
    ASSERT_TRUE(decoding.Decode(bytes, rgb.data(), 3));
    std::size_t unlike = 0;
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      for (std::size_t b = 0; b < 3; ++b) {
        // Pixel 10 takes bytes 30 to 32 in the packed RGB buffer and 40 to 42 in the RGBA one.
        unlike += rgb[3 * i + b] != rgba[4 * i + b];
      }
      unlike += rgba[4 * i + 3] != 255;
    }
    EXPECT_EQ(unlike, 0u);
    EXPECT_EQ(rgb.back(), 99);  // nothing written past the pixels
  }

  // Through GDAL: the gradient comes back close to what went in.
  ASSERT_TRUE(decoding.Decode(ProgressiveJpeg(256), rgba.data()));
  const auto bands = Gradient(256);
  long long error = 0;
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    for (std::size_t b = 0; b < 3; ++b) {
      // The operands are promoted to int before the subtraction, so a negative difference is kept
      // and abs sees its true size.
      error += std::abs(rgba[4 * i + b] - bands[b][i]);
    }
  }
  // JPEG is lossy, so the bound is on the mean: fewer than 3 levels per sample over 196608
  // samples, a total error below 589824.
  EXPECT_LT(static_cast<double>(error) / (3.0 * 256 * 256), 3.0);
}

}  // namespace
