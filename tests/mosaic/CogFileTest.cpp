#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mosaic/CogFile.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using kelvane::aerotile::mosaic::CogInPlace;
using kelvane::aerotile::mosaic::CogLevel;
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

#ifdef __linux__
// Blocks of a 4 x 3 grid come as tiles do, in bands of 2 columns, row by row within a band (and
// the first band's last row late): each run lands in the file's order, row by row, on a file
// system block, its bytes intact, whatever came before it.
TEST(CogInPlaceTest, RunsLandInTheFilesOrderWhicheverOrderTheyCome) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("aerotile-cog-in-place-" + std::to_string(::getpid()));
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  std::unique_ptr<CogInPlace> inPlace = CogInPlace::Open(file, 12);
  if (!inPlace) {
    ::close(file);
    std::filesystem::remove(path);
    GTEST_SKIP() << "the temporary folder's file system cannot shift ranges";
  }
  const std::size_t alignment = inPlace->Alignment();
  CogLevel level;
  level.stagedAt.assign(12, 0);
  // Sizes across the file system block: small, just under and over it, several of it.
  level.sizes = {10,
                 alignment - 8,
                 alignment - 7,
                 3 * alignment + 5,
                 1,
                 700,
                 4,
                 alignment,
                 2 * alignment,
                 33,
                 alignment + 1,
                 5};
  std::vector<std::vector<unsigned char>> framed(12);
  for (std::size_t b = 0; b < 12; ++b) {
    framed[b].resize(level.sizes[b] + 8);
    for (std::size_t i = 0; i < framed[b].size(); ++i) {
      framed[b][i] = static_cast<unsigned char>(b * 37 + i * 11 + 1);
    }
  }
  const std::vector<std::vector<std::uint32_t>> runs = {{0, 1}, {4, 5}, {2, 3}, {8, 9},
                                                        {6, 7}, {10},   {11}};
  for (const std::vector<std::uint32_t>& run : runs) {
    std::vector<std::pair<const unsigned char*, std::size_t>> pieces;
    for (std::uint32_t b : run) {
      pieces.emplace_back(framed[b].data(), framed[b].size());
    }
    inPlace->Put(run.front(), pieces);
  }
  const std::vector<std::pair<const unsigned char*, std::size_t>> again = {
      {framed[4].data(), framed[4].size()}};
  EXPECT_THROW(inPlace->Put(4, again), std::logic_error);
  inPlace->Place(level);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  for (std::size_t b = 0; b < 12; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    if (b > 0) {
      EXPECT_GE(level.stagedAt[b], level.stagedAt[b - 1] + framed[b - 1].size());
    }
    ASSERT_LE(level.stagedAt[b] + framed[b].size(), bytes.size());
    EXPECT_TRUE(std::equal(framed[b].begin(), framed[b].end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(level.stagedAt[b])));
  }
  // Where a run starts: the first block of each.
  for (std::uint32_t first : {0u, 2u, 4u, 6u, 8u, 10u, 11u}) {
    EXPECT_EQ(level.stagedAt[first] % alignment, 0u) << first;
  }
  // Blocks of a run follow each other.
  EXPECT_EQ(level.stagedAt[1], level.stagedAt[0] + framed[0].size());
  EXPECT_EQ(level.stagedAt[7], level.stagedAt[6] + framed[6].size());
}
#endif

}  // namespace
