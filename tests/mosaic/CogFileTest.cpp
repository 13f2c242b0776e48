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
// The blocks of a 4 x 3 image come as tiles do, in bands of 2 columns, row by row within a band
// (the first band's last row late), and those of its 2 x 2 overview in between as the blocks
// under them complete: each run lands in the file's order (the overview first, each level row
// by row), on a file system block, its bytes intact, whichever came before it.
TEST(CogInPlaceTest, RunsLandInTheFilesOrderWhicheverOrderTheyCome) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("aerotile-cog-in-place-" + std::to_string(::getpid()));
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  std::vector<CogLevel> levels(2);
  // Sizes across the file system block: small, just under and over it, several of it (set
  // once it is known).
  levels[0].stagedAt.assign(12, 0);
  levels[0].sizes.assign(12, 0);
  levels[1].stagedAt.assign(4, 0);
  levels[1].sizes.assign(4, 0);
  std::unique_ptr<CogInPlace> inPlace = CogInPlace::Open(file, levels);
  if (!inPlace) {
    ::close(file);
    std::filesystem::remove(path);
    GTEST_SKIP() << "the temporary folder's file system cannot shift ranges";
  }
  const std::size_t alignment = inPlace->Alignment();
  levels[0].sizes = {10,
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
  levels[1].sizes = {alignment / 2, 9, alignment, 2 * alignment + 3};
  std::vector<std::vector<std::vector<unsigned char>>> framed(2);
  for (std::size_t l = 0; l < 2; ++l) {
    for (std::uint64_t size : levels[l].sizes) {
      std::vector<unsigned char> bytes(size + 8);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(framed[l].size() * 37 + i * 11 + l * 5 + 1);
      }
      framed[l].push_back(std::move(bytes));
    }
  }
  const std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> runs = {
      {0, {0, 1}}, {0, {4, 5}}, {0, {2, 3}}, {1, {1}},  {0, {8, 9}},
      {0, {6, 7}}, {1, {0}},    {0, {10}},   {0, {11}}, {1, {2, 3}}};
  for (const auto& [level, run] : runs) {
    std::vector<std::pair<const unsigned char*, std::size_t>> pieces;
    for (std::uint32_t b : run) {
      pieces.emplace_back(framed[level][b].data(), framed[level][b].size());
    }
    inPlace->Put(level, run.front(), pieces);
  }
  const std::vector<std::pair<const unsigned char*, std::size_t>> again = {
      {framed[0][4].data(), framed[0][4].size()}};
  EXPECT_THROW(inPlace->Put(0, 4, again), std::logic_error);
  EXPECT_THROW(inPlace->Put(1, 3, {again[0], again[0]}), std::logic_error);  // beyond the level
  inPlace->Place(levels);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // The overview's blocks, then the image's, each level row by row.
  std::uint64_t end = 0;
  for (std::size_t l : {1u, 0u}) {
    for (std::size_t b = 0; b < framed[l].size(); ++b) {
      SCOPED_TRACE("level " + std::to_string(l) + ", block " + std::to_string(b));
      const std::uint64_t at = levels[l].stagedAt[b];
      EXPECT_GE(at, end);
      end = at + framed[l][b].size();
      ASSERT_LE(end, bytes.size());
      EXPECT_TRUE(std::equal(framed[l][b].begin(), framed[l][b].end(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at)));
    }
  }
  // Where a run starts; blocks of a run follow each other.
  for (std::uint32_t first : {0u, 2u, 4u, 6u, 8u, 10u, 11u}) {
    EXPECT_EQ(levels[0].stagedAt[first] % alignment, 0u) << first;
  }
  EXPECT_EQ(levels[1].stagedAt[0], 0u);
  EXPECT_EQ(levels[0].stagedAt[1], levels[0].stagedAt[0] + framed[0][0].size());
  EXPECT_EQ(levels[0].stagedAt[7], levels[0].stagedAt[6] + framed[0][6].size());
  EXPECT_EQ(levels[1].stagedAt[3], levels[1].stagedAt[2] + framed[1][2].size());
}
#endif

}  // namespace
