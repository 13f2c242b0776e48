// DecodeTile in a process where nothing registered GDAL's drivers: a program of its own, since
// every other suite registers them all first.
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::set<std::string> RegisteredDrivers() {
  std::set<std::string> names;
  for (int i = 0; i < GDALGetDriverCount(); ++i) {
    names.insert(GDALGetDriverShortName(GDALGetDriver(i)));
  }
  return names;
}

TEST(DecodeTileRegistration, RegistersTheTileFormatsOnlyOnceAndWithoutATileClient) {
  ASSERT_TRUE(RegisteredDrivers().empty());
  const std::string path = std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg";
  // The first calls race on several threads; each decodes the tile.
  std::vector<std::thread> threads;
  std::vector<int> decoded(4, 0);
  for (int& result : decoded) {
    threads.emplace_back([&path, &result] {
      std::ifstream tile(path, std::ios::binary);
      KpxmPixelRectStack stack(3, 256, 256);
      result = kelvane::aerotile::DecodeTile(tile, stack) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(decoded, std::vector<int>(4, 1));
  const std::set<std::string> expected = {"JPEG", "PNG", "GIF", "WEBP"};
  EXPECT_EQ(RegisteredDrivers(), expected);
  // A host's GDALAllRegister afterwards finds them there and adds the rest.
  GDALAllRegister();
  EXPECT_GT(RegisteredDrivers().size(), expected.size());
  std::ifstream tile(path, std::ios::binary);
  KpxmPixelRectStack stack(3, 256, 256);
  EXPECT_TRUE(kelvane::aerotile::DecodeTile(tile, stack));
}

}  // namespace
