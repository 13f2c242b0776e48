#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mosaic/CogFile.h"

namespace {

using kelvane::aerotile::mosaic::HalveBlock;
using kelvane::aerotile::mosaic::kCogBlock;

using Pixel = std::array<unsigned char, 4>;

// A block whose upper-left 2 x 2 pixels are `four` (the rest black), halved.
Pixel HalvedCorner(const std::array<Pixel, 4>& four, std::uint32_t width, std::uint32_t height,
                   bool alpha) {
  std::vector<unsigned char> block(std::size_t{kCogBlock} * kCogBlock * 4, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = (i / 2 * kCogBlock + i % 2) * 4;
    std::copy(four[i].begin(), four[i].end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<unsigned char> quarter(std::size_t{kCogBlock / 2} * (kCogBlock / 2) * 4, 7);
  HalveBlock(block.data(), width, height, alpha, quarter.data());
  // Beyond the halved image, nothing.
  if (width < kCogBlock) {
    EXPECT_EQ(quarter[((width + 1) / 2) * 4], 0);
  }
  return {quarter[0], quarter[1], quarter[2], quarter[3]};
}

TEST(CogOverviewTest, APixelIsTheRoundedMeanOfThoseUnderItInTheImage) {
  const struct {
    const char* what;
    std::array<Pixel, 4> four;
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    Pixel expected;
  } cases[] = {
      {"four, rounded to the nearest",
       {{{10, 0, 255, 255}, {11, 1, 255, 255}, {11, 1, 254, 255}, {11, 1, 254, 255}}},
       kCogBlock,
       kCogBlock,
       false,
       {11, 1, 255, 255}},
      {"the right edge: the left column alone",
       {{{10, 20, 30, 255}, {99, 99, 99, 255}, {20, 30, 41, 255}, {99, 99, 99, 255}}},
       1,
       kCogBlock,
       false,
       {15, 25, 36, 255}},
      {"the bottom edge: the upper row alone",
       {{{10, 20, 30, 255}, {20, 30, 40, 255}, {99, 99, 99, 255}, {99, 99, 99, 255}}},
       kCogBlock,
       1,
       false,
       {15, 25, 35, 255}},
      {"the corner: one pixel",
       {{{10, 20, 30, 255}, {99, 99, 99, 255}, {99, 99, 99, 255}, {99, 99, 99, 255}}},
       1,
       1,
       false,
       {10, 20, 30, 255}},
      {"alpha: colour of the visible, alpha of all",
       {{{100, 100, 100, 255}, {0, 0, 0, 0}, {200, 0, 50, 255}, {0, 0, 0, 0}}},
       kCogBlock,
       kCogBlock,
       true,
       {150, 50, 75, 128}},
      {"alpha: all transparent",
       {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
       kCogBlock,
       kCogBlock,
       true,
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HalvedCorner(c.four, c.width, c.height, c.alpha), c.expected);
  }
}

}  // namespace
