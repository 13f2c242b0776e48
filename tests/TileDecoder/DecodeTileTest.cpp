#include <aerotile/TileDecoder.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <thread>

#include "support/GdalImages.h"

namespace {

using aerotile::test::DecodeWithGdal;
using aerotile::test::EncodeImage;
using aerotile::test::MemoryFiles;
using kelvane::aerotile::DecodeTile;

constexpr int kSide = 256;
constexpr std::size_t kSamples = kSide * kSide;
constexpr unsigned char kUntouched = 0xA5;

KpxmPixelRectStack MarkedStack(int width = kSide, int height = kSide) {
  KpxmPixelRectStack stack(3, width, height);
  for (std::size_t layer = 0; layer < 3; ++layer) {
    std::fill_n(stack.Layer(layer), stack.LayerCapacity(layer), kUntouched);
  }
  return stack;
}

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

std::vector<unsigned char> Gradient(int seed) {
  std::vector<unsigned char> plane(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    plane[i] = static_cast<unsigned char>((i % kSide) * 3 + (i / kSide) * 5 + seed * 40);
  }
  return plane;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DecodeTileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
  void TearDown() override {
    EXPECT_TRUE(MemoryFiles("bingTile").empty()) << "a memory file outlived its call";
  }
};

TEST_F(DecodeTileTest, ThreeBandImagesFillTheLayersBandByBand) {
  const std::string tiles[] = {
      ReadFile(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg"),
      EncodeImage("PNG", kSide, kSide, {Gradient(0), Gradient(1), Gradient(2)}),
      EncodeImage("JPEG", kSide, kSide, {Gradient(0), Gradient(1), Gradient(2)}),
  };
  for (const auto& bytes : tiles) {
    const auto expected = DecodeWithGdal(bytes);
    ASSERT_EQ(expected.bands.size(), 3u);
    std::istringstream in(bytes);
    auto stack = MarkedStack();
    ASSERT_TRUE(DecodeTile(in, stack));
    for (std::size_t layer = 0; layer < 3; ++layer) {
      EXPECT_TRUE(std::equal(expected.bands[layer].begin(), expected.bands[layer].end(),
                             stack.Layer(layer)))
          << "layer " << layer;
    }
  }
}

TEST_F(DecodeTileTest, OneBandImagesGoThroughTheirColourTable) {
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
  const auto grey = Gradient(3);
  std::istringstream in(EncodeImage("PNG", kSide, kSide, {grey}));
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  for (std::size_t layer = 0; layer < 3; ++layer) {
    EXPECT_TRUE(std::equal(grey.begin(), grey.end(), stack.Layer(layer))) << layer;
  }
}

TEST_F(DecodeTileTest, OtherBandCountsAndSmallRastersWriteNothing) {
  const std::vector<unsigned char> plane(kSamples, 9);
  const std::string images[] = {
      EncodeImage("PNG", kSide, kSide, {plane, plane, plane, plane}),  // RGBA
      EncodeImage("PNG", kSide, kSide, {plane, plane}),                // grey + alpha
      EncodeImage("PNG", 100, 100, {std::vector<unsigned char>(10000, 9)}),
      EncodeImage("JPEG", 100, 100,
                  {std::vector<unsigned char>(10000, 9), std::vector<unsigned char>(10000, 9),
                   std::vector<unsigned char>(10000, 9)}),
  };
  for (const auto& bytes : images) {
    std::istringstream in(bytes);
    auto stack = MarkedStack();
    EXPECT_TRUE(DecodeTile(in, stack));
    EXPECT_TRUE(Untouched(stack));
  }
}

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
  const std::string vrt =
      "<VRTDataset rasterXSize=\"256\" rasterYSize=\"256\"><VRTRasterBand dataType=\"Byte\" "
      "band=\"1\"><SimpleSource><SourceFilename>" +
      earth +
      "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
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
  in.seekg(13);
  auto stack = MarkedStack();
  ASSERT_TRUE(DecodeTile(in, stack));
  EXPECT_EQ(stack.Layer(2)[1], Gradient(2)[1]);

  std::istringstream atEnd(tile);
  atEnd.seekg(0, std::ios::end);
  EXPECT_FALSE(DecodeTile(atEnd, stack));
}

// A stream that claims more bytes than it delivers.
class ShortStreamBuf : public std::streambuf {
 public:
  explicit ShortStreamBuf(std::string bytes, std::streamoff claimed)
      : bytes_(std::move(bytes)), claimed_(claimed) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 protected:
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
  bool atEnd_ = false;
};

TEST_F(DecodeTileTest, StreamThatStopsEarlyEndsTheRead) {
  const std::string tile = EncodeImage("PNG", kSide, kSide, {Gradient(0)});
  ShortStreamBuf buffer(tile, static_cast<std::streamoff>(tile.size()) + 5000);
  std::istream in(&buffer);
  auto stack = MarkedStack();
  EXPECT_TRUE(DecodeTile(in, stack));  // the bytes read are the whole PNG
  EXPECT_EQ(stack.Layer(1)[7], Gradient(0)[7]);

  std::istringstream failed(tile);
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(DecodeTile(failed, stack));
}

TEST_F(DecodeTileTest, StackThatCannotHoldATileIsRefused) {
  const std::string tile = EncodeImage("PNG", kSide, kSide, {Gradient(0)});
  {
    std::istringstream in(tile);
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
    KpxmPixelRectStack wrapped;
    wrapped.AddLayer(r.data(), kSide, kSide);
    wrapped.AddLayer(g.data(), kSide, kSide);
    wrapped.AddLayer(b.data(), kSide, kSide);
    std::istringstream in(tile);
    EXPECT_TRUE(DecodeTile(in, wrapped));
    EXPECT_EQ(b[300], Gradient(0)[300]);
  }
}

TEST_F(DecodeTileTest, ConcurrentCallsKeepTheirFilesApart) {
  const std::string tiles[] = {
      EncodeImage("PNG", kSide, kSide, {Gradient(0), Gradient(1), Gradient(2)}),
      EncodeImage("PNG", kSide, kSide, {Gradient(3)}),
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::istringstream in(tiles[t % 2]);
        auto stack = MarkedStack();
        const unsigned char expected = t % 2 ? Gradient(3)[77] : Gradient(2)[77];
        const bool decoded = DecodeTile(in, stack);
        if (!decoded || stack.Layer(2)[77] != expected) {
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
