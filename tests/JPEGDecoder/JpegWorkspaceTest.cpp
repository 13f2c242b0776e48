// The per-thread workspace of DecodeJPEG: buffers reused from call to call, bounded between
// calls, and DecodeJPEG leaving it as it found it for a tile of the same size.
#include <aerotile/JPEGDecoder.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "JPEGDecoder/JpegWorkspace.h"

namespace {

using kelvane::aerotile::JpegWorkspace;

TEST(JpegWorkspaceTest, IdleBuffersAreReusedByBestFit) {
  JpegWorkspace workspace;
  void* large = workspace.allocate(300000);
  void* small = workspace.allocate(1000);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  workspace.release(large);
  workspace.release(small);
  EXPECT_EQ(workspace.allocate(900), small);
  EXPECT_EQ(workspace.allocate(900), large);  // the small one is in use
  void* fresh = workspace.allocate(900);
  EXPECT_NE(fresh, small);
  EXPECT_NE(fresh, large);
  EXPECT_EQ(workspace.heldBytes(), 300000u + 1000u + 900u);
}

TEST(JpegWorkspaceTest, TrimGivesBackIdleBuffersPastTheBound) {
  JpegWorkspace workspace;
  constexpr std::size_t kMiB = 1 << 20;
  void* kept = workspace.allocate(kMiB);
  void* huge = workspace.allocate(JpegWorkspace::kKeptBytes * 2);
  void* busy = workspace.allocate(JpegWorkspace::kKeptBytes / 2);
  ASSERT_NE(huge, nullptr);
  workspace.release(kept);
  workspace.release(huge);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kMiB + JpegWorkspace::kKeptBytes / 2);
  workspace.release(busy);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kMiB + JpegWorkspace::kKeptBytes / 2);
  EXPECT_EQ(workspace.allocate(100), kept) << "the smaller buffer that fits is taken";
  // Buffers in use are never freed, even past the bound; the idle one goes.
  void* first = workspace.allocate(JpegWorkspace::kKeptBytes);
  void* second = workspace.allocate(JpegWorkspace::kKeptBytes);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kMiB + 2 * JpegWorkspace::kKeptBytes);
  workspace.release(first);
  workspace.release(second);
  workspace.trim();
  EXPECT_LE(workspace.heldBytes(), JpegWorkspace::kKeptBytes);
}

std::string Tile() {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg",
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JpegWorkspaceTest, DecodeJpegReusesTheThreadsBuffers) {
  // On a thread of its own, so that the workspace starts empty.
  std::thread([] {
    const std::string tile = Tile();
    KpxmPixelRectStack stack(3, 256, 256);
    std::istringstream first(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(first, stack));
    const std::size_t held = JpegWorkspace::ForThisThread().heldBytes();
    EXPECT_GT(held, 256u * 256u);
    for (int i = 0; i < 3; ++i) {
      std::istringstream again(tile);
      ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(again, stack));
      EXPECT_EQ(JpegWorkspace::ForThisThread().heldBytes(), held);
    }
    // A failed decode gives everything back to the workspace as well.
    std::istringstream cut(tile.substr(0, 5000));
    EXPECT_FALSE(kelvane::aerotile::DecodeJPEG(cut, stack));
    std::istringstream last(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(last, stack));
    EXPECT_EQ(JpegWorkspace::ForThisThread().heldBytes(), held);
  }).join();
}

}  // namespace
