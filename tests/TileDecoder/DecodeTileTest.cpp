#include <aerotile/TileDecoder.h>
#include <gdal_alg.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>

#include "support/Files.h"
#include "support/GdalImages.h"

namespace {

using aerotile::test::DecodeWithGdal;
using aerotile::test::EncodeImage;
using aerotile::test::MemoryFiles;
using aerotile::test::Slurp;
using kelvane::aerotile::DecodeTile;

constexpr int kSide = 256;
// Samples in one layer of one tile: 256 x 256 = 65536. Sample (x, y) is at index y * kSide + x.
constexpr std::size_t kSamples = kSide * kSide;
// Fills stacks before a call. A byte that differs afterwards was written by the decoder.
constexpr unsigned char kUntouched = 0xA5;
using Planes = std::vector<std::vector<unsigned char>>;

KpxmPixelRectStack MarkedStack(int width = kSide, int height = kSide) {
  KpxmPixelRectStack stack(3, width, height);
  for (std::size_t layer = 0; layer < 3; ++layer) {
    // Fills the whole capacity of the layer, the same extent that Untouched checks, so a write
    // beyond the tile's own samples would be noticed too.
    std::fill_n(stack.Layer(layer), stack.LayerCapacity(layer), kUntouched);
  }
  return stack;
}

// True only if every sample in each layer still has the marker value; one changed byte is enough
// for false.
bool Untouched(const KpxmPixelRectStack& stack) {
  for (std::size_t layer = 0; layer < stack.LayerCount(); ++layer) {
    const unsigned char* s = stack.Layer(layer);
    for (std::size_t i = 0; i < stack.LayerCapacity(layer); ++i) {
      if (s[i] != kUntouched) {
        return false;
      }
    }
  }
  return true;
}

// Columns step by 3 and rows by 5, so swapped axes or shifted rows change the values; the seed
// keeps the planes apart. Sums wrap at 256. For example, Gradient(0)[300] is column 44 of row 1:
// 132 + 5 = 137.
std::vector<unsigned char> Gradient(int seed) {
  std::vector<unsigned char> plane(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    plane[i] = static_cast<unsigned char>((i % kSide) * 3 + (i / kSide) * 5 + seed * 40);
  }
  return plane;
}

// Comes from the system's xplanet images, not from the test data, so these tests need it
// installed.
const std::string kEarth = "/usr/share/xplanet/images/earth.jpg";
// Inputs that once cost a decode far more than a tile, kept for the fuzz replay too.
const std::string kRegressions =
    std::string(AEROTILE_TEST_DATA) + "/../../fuzz/regressions/DecodeTileFuzz/";

// A photograph: the red, green and blue planes of a width x height window of the Earth map
// (2048 x 1024) whose top-left corner is at column 1000, row 150 (Europe and Africa).
Planes EarthPlanes(int width = kSide, int height = kSide) {
  const auto earth = DecodeWithGdal(Slurp(kEarth));
  Planes planes(3, std::vector<unsigned char>(static_cast<std::size_t>(width) * height));
  if (earth.bands.size() != 3) {
    return {};
  }
  for (std::size_t b = 0; b < 3; ++b) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        planes[b][static_cast<std::size_t>(y) * width + x] =
            earth.bands[b][static_cast<std::size_t>(150 + y % 800) * earth.width + 1000 + x % 1000];
      }
    }
  }
  return planes;
}

// The Earth window as a one-band GIF with a median-cut palette of 256 colours.
std::string EarthGif() {
  Planes rgb = EarthPlanes();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDataset* source = mem->Create("", kSide, kSide, 3, GDT_Byte, nullptr);
  GDALDataset* target = mem->Create("", kSide, kSide, 1, GDT_Byte, nullptr);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(source->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, kSide, kSide, rgb[b].data(),
                                                     kSide, kSide, GDT_Byte, 0, 0, nullptr),
              CE_None);
  }
  GDALColorTable table;
  GDALComputeMedianCutPCT(source->GetRasterBand(1), source->GetRasterBand(2),
                          source->GetRasterBand(3), nullptr, 256, &table, nullptr, nullptr);
  GDALDitherRGB2PCT(source->GetRasterBand(1), source->GetRasterBand(2), source->GetRasterBand(3),
                    target->GetRasterBand(1), &table, nullptr, nullptr);
  target->GetRasterBand(1)->SetColorTable(&table);
  std::string bytes = aerotile::test::EncodeDataset("GIF", *target);
  GDALClose(target);
  GDALClose(source);
  return bytes;
}

std::string EncodeWithOptions(const char* driver, const Planes& planes, int width, int height,
                              std::vector<const char*> options) {
  return EncodeImage(driver, width, height, planes, {}, std::move(options));
}

// GDAL writes no interlaced PNG, so this one is put together here: an 8-bit RGB image in Adam7
// order, its pixel (x, y) being `pixel(x, y)`. With `rawLimit`, only the first that many bytes
// of the filtered image data are stored, so a small file can claim a huge image.
std::string InterlacedPng(std::uint32_t width, std::uint32_t height,
                          const std::function<std::array<unsigned char, 3>(int, int)>& pixel,
                          std::size_t rawLimit = SIZE_MAX) {
  // PNG stores its integers with the highest byte first, whatever the machine's own order.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  };
  // The length counts the data only, while the checksum covers type and data. For the empty IEND
  // chunk that is length 0 and the checksum of its four letters.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    out += typed;
    be32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  // For each Adam7 pass: first column, first row, column step, row step.
  static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::string raw;
  for (const auto& p : passes) {
    // The limit is tested between rows, so a huge claimed size costs little here. At 100000 x
    // 100000 a row of the first pass takes 12500 * 3 + 1 = 37501 bytes, and a limit of 1 MiB stops
    // the loop after 28 rows. The resize below cuts off the surplus.
    for (std::uint32_t y = p[1]; y < height && raw.size() < rawLimit; y += p[3]) {
      // A pass without columns has no rows either. For an image 4 pixels wide the second pass
      // starts at column 4 and must be left out entirely; filter bytes written for it would shift
      // the passes that follow.
      if (static_cast<std::uint32_t>(p[0]) >= width) {
        break;
      }
      raw.push_back(0);  // filter type None
      for (std::uint32_t x = p[0]; x < width; x += p[2]) {
        const auto rgb = pixel(static_cast<int>(x), static_cast<int>(y));
        raw.append(reinterpret_cast<const char*>(rgb.data()), 3);
      }
    }
  }
  raw.resize(std::min(raw.size(), rawLimit));
  // compressBound gives the worst case, compress2 then sets packedSize to what it used, and the
  // string is cut to that. Otherwise the chunk would end in padding.
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
            Z_OK);
  packed.resize(packedSize);
  std::string header;
  be32(header, width);
  be32(header, height);
  // The explicit length is needed because the literal contains zero bytes, at the first of which a
  // plain conversion would stop.
  header += std::string("\x08\x02\x00\x00\x01", 5);  // 8 bits, RGB, deflate, no filter, Adam7
  std::string png = "\x89PNG\r\n\x1A\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// Values wrap at 256. The three channels follow different formulas, so swapped channels or pixels
// put in the wrong place by deinterlacing show up: Pattern(10, 3) is 73, 9, 9 and Pattern(3, 10)
// is 31, 30, 9.
std::array<unsigned char, 3> Pattern(int x, int y) {
  return {static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>(y * 3),
          static_cast<unsigned char>(x ^ y)};
}

// What DecodeTile gave before its reads became pixel-interleaved: the three bands of the
// top-left 256 x 256 window read band-separated, or one band expanded through its colour table.
Planes PlanarRead(const std::string& bytes) {
  const std::string name = "/vsimem/planar-read.img";
  // The memory file uses the string's own bytes without a copy or ownership, so the string has to
  // live until the unlink. Closing the handle does not remove the file.
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  bytes.size(), FALSE));
  Planes planes;
  if (auto* dataset = GDALDataset::FromHandle(GDALOpen(name.c_str(), GA_ReadOnly))) {
    std::vector<unsigned char> all(3 * kSamples);
    int bands[] = {1, 2, 3};
    // The last spacings ask for samples 1 byte apart, rows kSide apart and bands kSamples apart,
    // so band b starts at b * kSamples in the buffer. If the image is smaller than the window, the
    // read fails and the returned planes stay empty.
    if (dataset->GetRasterCount() >= 3 &&
        dataset->RasterIO(GF_Read, 0, 0, kSide, kSide, all.data(), kSide, kSide, GDT_Byte, 3, bands,
                          1, kSide, kSamples, nullptr) == CE_None) {
      for (std::size_t b = 0; b < 3; ++b) {
        planes.emplace_back(all.begin() + b * kSamples, all.begin() + (b + 1) * kSamples);
      }
    } else if (dataset->GetRasterCount() == 1 &&
               dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, kSide, kSide, all.data(), kSide,
                                                   kSide, GDT_Byte, 0, 0, nullptr) == CE_None) {
      planes.assign(3, std::vector<unsigned char>(kSamples));
      const GDALColorTable* table = dataset->GetRasterBand(1)->GetColorTable();
      for (std::size_t i = 0; i < kSamples; ++i) {
        // Without a table the index itself becomes a grey value. An index beyond the table has no
        // entry and is treated the same way.
        const GDALColorEntry* e = table ? table->GetColorEntry(all[i]) : nullptr;
        planes[0][i] = e ? static_cast<unsigned char>(e->c1) : all[i];
        planes[1][i] = e ? static_cast<unsigned char>(e->c2) : all[i];
        planes[2][i] = e ? static_cast<unsigned char>(e->c3) : all[i];
      }
    }
    GDALClose(dataset);
  }
  VSIUnlink(name.c_str());
  return planes;
}

class DecodeTileTest : public ::testing::Test {
 protected:
  // Once for the suite is enough, since the registered drivers stay for the process. The encoding
  // helpers use the result of the driver lookup unchecked and rely on this.
  static void SetUpTestSuite() { GDALAllRegister(); }
  void TearDown() override {
    // Checked after each test, so a memory file left behind on a refusal is noticed as much as one
    // left by a success.
    EXPECT_TRUE(MemoryFiles("bingTile").empty()) << "a memory file outlived its call";
  }
};

TEST_F(DecodeTileTest, EveryFormatGivesTheBytesOfTheBandSeparatedRead) {
  const Planes earth = EarthPlanes();
  ASSERT_EQ(earth.size(), 3u);
  Planes earthWithAlpha = earth;
  earthWithAlpha.push_back(Gradient(1));
  const struct {
    const char* name;
    std::string bytes;
  } images[] = {
      {"service tile (JPEG 4:2:0)",
       Slurp(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg")},
      {"JPEG 4:4:4", EncodeWithOptions("JPEG", earth, kSide, kSide, {"QUALITY=90"})},
      {"whole Earth map, 2048 x 1024 JPEG", Slurp(kEarth)},
      {"PNG", EncodeImage("PNG", kSide, kSide, earth)},
      {"interlaced PNG", InterlacedPng(kSide, kSide, Pattern)},
      {"PNG with alpha", EncodeImage("PNG", kSide, kSide, earthWithAlpha)},
      {"lossy WebP", EncodeWithOptions("WEBP", earth, kSide, kSide, {"QUALITY=80"})},
      {"lossless WebP", EncodeWithOptions("WEBP", earth, kSide, kSide, {"LOSSLESS=YES"})},
      {"paletted GIF", EarthGif()},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.name);
    const Planes expected = PlanarRead(image.bytes);
    ASSERT_EQ(expected.size(), 3u);
    std::istringstream in(image.bytes);
    auto stack = MarkedStack();
    ASSERT_TRUE(DecodeTile(in, stack));
    for (std::size_t layer = 0; layer < 3; ++layer) {
      EXPECT_TRUE(std::equal(expected[layer].begin(), expected[layer].end(), stack.Layer(layer)))
          << "layer " << layer;
    }
  }
  // Lossless formats give the pixels themselves.
  for (const auto& bytes : {EncodeImage("PNG", kSide, kSide, earthWithAlpha),
                            EncodeWithOptions("WEBP", earth, kSide, kSide, {"LOSSLESS=YES"})}) {
    std::istringstream in(bytes);
    auto stack = MarkedStack();
    ASSERT_TRUE(DecodeTile(in, stack));
    for (std::size_t layer = 0; layer < 3; ++layer) {
      EXPECT_TRUE(std::equal(earth[layer].begin(), earth[layer].end(), stack.Layer(layer)));
    }
  }
  std::istringstream in(InterlacedPng(kSide, kSide, Pattern));
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  EXPECT_EQ(stack.Layer(0)[3 * kSide + 10], Pattern(10, 3)[0]);
  EXPECT_EQ(stack.Layer(1)[255 * kSide + 7], Pattern(7, 255)[1]);
  EXPECT_EQ(stack.Layer(2)[kSamples - 1], Pattern(255, 255)[2]);
}

TEST_F(DecodeTileTest, OneBandImagesGoThroughTheirColourTable) {
  // Index 5 is the palette's last entry (200, 100, 50) and fills the image, except for sample 1,
  // which uses entry 0, and sample 2, which uses an index the palette does not define.
  std::vector<unsigned char> indices(kSamples, 5);
  indices[1] = 0;
  indices[2] = 7;  // beyond the table: black
  const std::vector<GDALColorEntry> palette = {{1, 2, 3, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                                               {0, 0, 0, 255}, {0, 0, 0, 255}, {200, 100, 50, 255}};
  std::istringstream in(EncodeImage("PNG", kSide, kSide, {indices}, palette));
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  const struct {
    std::size_t index;
    unsigned char r, g, b;
  } expected[] = {{0, 200, 100, 50}, {1, 1, 2, 3}, {kSamples - 1, 200, 100, 50}};
  for (const auto& e : expected) {
    EXPECT_EQ(stack.Layer(0)[e.index], e.r) << e.index;
    EXPECT_EQ(stack.Layer(1)[e.index], e.g) << e.index;
    EXPECT_EQ(stack.Layer(2)[e.index], e.b) << e.index;
  }
  // GDAL pads a PNG palette to the bit depth it writes, so index 7 may exist with (0, 0, 0).
  EXPECT_EQ(stack.Layer(0)[2], 0);
  EXPECT_EQ(stack.Layer(1)[2], 0);
  EXPECT_EQ(stack.Layer(2)[2], 0);
}

TEST_F(DecodeTileTest, OneBandImageWithoutTableBecomesGrey) {
  // With no palette, the one band is expected unchanged in all three layers.
  const auto grey = Gradient(3);
  std::istringstream in(EncodeImage("PNG", kSide, kSide, {grey}));
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  for (std::size_t layer = 0; layer < 3; ++layer) {
    EXPECT_TRUE(std::equal(grey.begin(), grey.end(), stack.Layer(layer))) << layer;
  }
}

// A lossless WebP made by GDAL whose header is then made to claim 16383 x 16383 pixels, the
// largest WebP there is: GDAL's driver would allocate the whole image (805 MB) before decoding.
std::string WebpClaiming16383Square() {
  std::string webp = EncodeWithOptions("WEBP", {Gradient(0), Gradient(1), Gradient(2)}, kSide,
                                       kSide, {"LOSSLESS=YES"});
  // Confirms the layout that the patch relies on: the chunk name at byte 12, its size at 16, the
  // signature byte 0x2F at 20, and then the 32 bits that begin with width and height. If the
  // encoder wrote another layout, the patch would damage something else.
  EXPECT_EQ(webp.substr(12, 4), "VP8L");
  EXPECT_EQ(static_cast<unsigned char>(webp[20]), 0x2F);
  const std::uint32_t bits = 16382u | (16382u << 14);  // width - 1, height - 1; no alpha
  // Lowest byte first, as WebP stores it. Width takes the low 14 bits and height the next 14.
  for (int i = 0; i < 4; ++i) {
    webp[21 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return webp;
}

// A GIF made by GDAL whose first image descriptor is made to claim 40000 x 40000 pixels.
std::string GifClaimingHugeFrame() {
  std::string gif = EarthGif();
  // Starts after the 13 bytes of header and screen descriptor and the 256 * 3 = 768 bytes of
  // palette, because a colour value in the palette could also be 0x2C.
  const std::size_t descriptor = gif.find('\x2C', 13 + 768);
  EXPECT_NE(descriptor, std::string::npos);
  // Width and height follow the separator byte and two 16-bit offsets, hence + 5. 40000 is 0x9C40,
  // stored low byte first as 40 9C.
  gif.replace(descriptor + 5, 4, std::string("\x40\x9C\x40\x9C", 4));
  // The screen size at byte 6 gets the same value, so that the frame does not stick out of its
  // screen.
  gif.replace(6, 4, std::string("\x40\x9C\x40\x9C", 4));
  return gif;
}

TEST_F(DecodeTileTest, WhatCannotBecomeAWholeTileGivesFalseAndLeavesTheStack) {
  const std::vector<unsigned char> plane(kSamples, 9);
  const std::string serviceTile =
      Slurp(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg");
  const std::string png = EncodeImage("PNG", kSide, kSide, EarthPlanes());
  auto small = [](const char* driver, int width, int height, int bands) {
    return EncodeImage(
        driver, width, height,
        Planes(bands, std::vector<unsigned char>(static_cast<std::size_t>(width) * height, 9)));
  };
  const struct {
    const char* name;
    std::string bytes;
  } images[] = {
      {"grey + alpha", EncodeImage("PNG", kSide, kSide, {plane, plane})},
      {"100 x 100 PNG", small("PNG", 100, 100, 1)},
      {"64 x 64 JPEG", small("JPEG", 64, 64, 3)},
      {"256 x 255 PNG", small("PNG", kSide, kSide - 1, 3)},
      {"JPEG cut in half", serviceTile.substr(0, serviceTile.size() / 2)},
      {"JPEG without its end marker", serviceTile.substr(0, serviceTile.size() - 2)},
      {"PNG cut in its image data", png.substr(0, png.size() * 2 / 3)},
      {"interlaced PNG cut short", InterlacedPng(kSide, kSide, Pattern, 50000)},
      {"2049 x 256 PNG", small("PNG", 2049, kSide, 3)},
      {"256 x 4000 WebP",
       EncodeWithOptions("WEBP", Planes(3, std::vector<unsigned char>(kSide * 4000, 9)), kSide,
                         4000, {"LOSSLESS=YES"})},
      {"interlaced PNG of 1100 x 1000", InterlacedPng(1100, 1000, Pattern)},
      {"interlaced PNG claiming 100000 x 100000", InterlacedPng(100000, 100000, Pattern, 1 << 20)},
      {"lossless WebP claiming 16383 x 16383", WebpClaiming16383Square()},
      {"GIF claiming a 40000 x 40000 frame", GifClaimingHugeFrame()},
      // Whole files, each of which GDAL reads (without these checks) for the first tile: 0.8 s and
      // 960 MB for the WebP, 40 s for the PNG.
      {"lossless WebP of 16383 x 16383 (10 kB)", Slurp(kRegressions + "lossless-16383x16383.webp")},
      {"interlaced PNG of 100000 x 100000 (1.2 MB)",
       Slurp(kRegressions + "interlaced-100000x100000.png")},
      {"JPEG claiming 65500 x 65500", Slurp(kRegressions + "claims-65500x65500.jpg")},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.name);
    ASSERT_FALSE(image.bytes.empty());
    std::istringstream in(image.bytes);
    auto stack = MarkedStack();
    EXPECT_FALSE(DecodeTile(in, stack));
    EXPECT_TRUE(Untouched(stack));
  }
  // The same formats at sizes within bounds are decoded: what was refused was the size.
  const std::string accepted[] = {small("PNG", 2048, kSide, 3), small("PNG", 1100, 1000, 3),
                                  InterlacedPng(1024, 1024, Pattern)};
  for (const auto& bytes : accepted) {
    std::istringstream in(bytes);
    auto stack = MarkedStack();
    EXPECT_TRUE(DecodeTile(in, stack));
  }
}

// A larger image is cropped, not scaled. Each row holds its column numbers modulo 256, so the crop
// ends in 255, whereas a row shrunk from 300 columns would end near column 299, stored as 43.
TEST_F(DecodeTileTest, LargerRasterGivesItsTopLeftCorner) {
  std::vector<unsigned char> plane(300 * 300);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    plane[i] = static_cast<unsigned char>(i % 300);
  }
  std::istringstream in(EncodeImage("PNG", 300, 300, {plane}));
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  EXPECT_EQ(stack.Layer(0)[255], 255);
  EXPECT_EQ(stack.Layer(0)[256], 0);  // row 1 starts with column 0 of the source
}

TEST_F(DecodeTileTest, BytesNoTileDriverOpensGiveFalse) {
  const std::string earth = "/usr/share/xplanet/images/earth.jpg";
  // A well-formed VRT that points to an existing picture. GDAL's VRT driver could open it, so a
  // result of true would mean that a tile's bytes can make the decoder read another file.
  const std::string vrt =
      "<VRTDataset rasterXSize=\"256\" rasterYSize=\"256\"><VRTRasterBand dataType=\"Byte\" "
      "band=\"1\"><SimpleSource><SourceFilename>" +
      earth +
      "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  // The same for the network: GDAL's WMS driver would take this text as a description of a tile
  // server to fetch from.
  const std::string wms =
      "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>http://127.0.0.1:1/${z}/${x}/${y}.png</ServerUrl>"
      "</Service></GDAL_WMS>";
  const std::string inputs[] = {"",
                                "hello, world\n",
                                vrt,
                                wms,
                                "<?xml version=\"1.0\"?><a/>",
                                std::string("\xFF\xD8\xFF\xE0", 4)};
  for (const auto& bytes : inputs) {
    SCOPED_TRACE(bytes.substr(0, 40));
    std::istringstream in(bytes);
    auto stack = MarkedStack();
    EXPECT_FALSE(DecodeTile(in, stack));
    EXPECT_TRUE(Untouched(stack));
  }
}

TEST_F(DecodeTileTest, ReadsFromTheStreamPosition) {
  const std::string tile =
      EncodeImage("PNG", kSide, kSide, {Gradient(0), Gradient(1), Gradient(2)});
  std::istringstream in("leading bytes" + tile);
  // Just past the 13 characters put in front. Decoding has to begin at the stream's current
  // position and not rewind to 0.
  in.seekg(13);
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  EXPECT_EQ(stack.Layer(2)[1], Gradient(2)[1]);

  std::istringstream atEnd(tile);
  // The stream is good but has no bytes left, which counts as an empty input.
  atEnd.seekg(0, std::ios::end);
  EXPECT_FALSE(DecodeTile(atEnd, stack));
}

// A stream that claims more bytes than it delivers.
class ShortStreamBuf : public std::streambuf {
 public:
  // The read area is set on the member, after the move, and not on the parameter: a short string
  // keeps its characters inside the object, so the parameter's address would be stale. There is no
  // underflow, so reading simply ends after the real bytes.
  explicit ShortStreamBuf(std::string bytes, std::streamoff claimed)
      : bytes_(std::move(bytes)), claimed_(claimed) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 protected:
  // Answers the usual way of measuring a stream. Seeking to the end gives the claimed size, and a
  // tellg after it, which arrives as offset 0 from the current position, repeats that figure.
  // Other relative moves fail with -1.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (dir == std::ios_base::end) {
      atEnd_ = true;
      return claimed_ + off;
    }
    if (dir == std::ios_base::cur && off == 0) {
      return atEnd_ ? pos_type(claimed_) : pos_type(gptr() - eback());
    }
    return pos_type(off_type(-1));
  }
  // An absolute seek goes back to the real bytes and ends the pretence; positions past the real
  // end are refused.
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (pos > static_cast<pos_type>(bytes_.size())) {
      return pos_type(off_type(-1));
    }
    atEnd_ = false;
    setg(eback(), eback() + pos, egptr());
    return pos;
  }

 private:
  std::string bytes_;
  std::streamoff claimed_;
  // Set while the stream pretends to stand at its claimed end. The read pointer does not move
  // there, so it cannot tell the position by itself.
  bool atEnd_ = false;
};

TEST_F(DecodeTileTest, StreamThatStopsEarlyEndsTheRead) {
  const std::string tile = EncodeImage("PNG", kSide, kSide, {Gradient(0)});
  // Claims 5000 bytes more than there are. A decoder that trusted the measured size would pass
  // 5000 bytes it never received to GDAL.
  ShortStreamBuf buffer(tile, static_cast<std::streamoff>(tile.size()) + 5000);
  std::istream in(&buffer);
  auto stack = MarkedStack();
  EXPECT_TRUE(DecodeTile(in, stack));  // the bytes read are the whole PNG
  EXPECT_EQ(stack.Layer(1)[7], Gradient(0)[7]);

  std::istringstream failed(tile);
  // A stream that has already failed is refused, although its bytes are a whole tile.
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(DecodeTile(failed, stack));
}

TEST_F(DecodeTileTest, StackThatCannotHoldATileIsRefused) {
  const std::string tile = EncodeImage("PNG", kSide, kSide, {Gradient(0)});
  {
    std::istringstream in(tile);
    // One row short of a tile. The refusal must come before the first write, so not even the rows
    // that would fit are filled.
    auto small = MarkedStack(kSide, kSide - 1);
    EXPECT_FALSE(DecodeTile(in, small));
    EXPECT_TRUE(Untouched(small));
  }
  {
    std::istringstream in(tile);
    KpxmPixelRectStack twoLayers(2, kSide, kSide);
    EXPECT_FALSE(DecodeTile(in, twoLayers));
  }
  {
    // Host buffers of exactly one tile each are enough.
    std::vector<unsigned char> r(kSamples), g(kSamples), b(kSamples);
    // The layers are the host's own arrays, which have to outlive the stack. The decoded samples
    // land in them directly, as the check on b shows.
    KpxmPixelRectStack wrapped;
    wrapped.AddLayer(r.data(), kSide, kSide);
    wrapped.AddLayer(g.data(), kSide, kSide);
    wrapped.AddLayer(b.data(), kSide, kSide);
    std::istringstream in(tile);
    EXPECT_TRUE(DecodeTile(in, wrapped));
    EXPECT_EQ(b[300], Gradient(0)[300]);
  }
}

// GDAL's messages are recorded per call: a thread whose tile is truncated must not make another
// thread's whole tile fail, nor the other way round.
TEST_F(DecodeTileTest, ConcurrentCallsKeepTheirFilesAndMessagesApart) {
  const std::string jpeg =
      Slurp(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg");
  const Planes jpegPlanes = PlanarRead(jpeg);
  ASSERT_EQ(jpegPlanes.size(), 3u);
  const struct {
    std::string bytes;
    bool decodes;
    unsigned char blue77;
  } tiles[] = {
      {EncodeImage("PNG", kSide, kSide, {Gradient(0), Gradient(1), Gradient(2)}), true,
       Gradient(2)[77]},
      {jpeg.substr(0, jpeg.size() / 2), false, kUntouched},
      {EncodeImage("PNG", kSide, kSide, {Gradient(3)}), true, Gradient(3)[77]},
      {jpeg, true, jpegPlanes[2][77]},
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto& tile = tiles[t % 4];
      for (int i = 0; i < 20; ++i) {
        std::istringstream in(tile.bytes);
        auto stack = MarkedStack();
        const bool decoded = DecodeTile(in, stack);
        if (decoded != tile.decodes || stack.Layer(2)[77] != tile.blue77) {
          ADD_FAILURE() << "thread " << t << " call " << i << " decoded " << decoded << " value "
                        << int(stack.Layer(2)[77]);
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
