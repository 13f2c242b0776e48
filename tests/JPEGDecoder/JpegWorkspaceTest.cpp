// The per-thread workspace of DecodeJPEG: buffers reused from call to call, bounded between
// calls to what one tile needs, DecodeJPEG leaving it as it found it for a tile of the same
// size, large images decoded through strips, and the public call that gives it all back.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegWorkspace.h"
#include "tests/JPEGDecoder/PlainComparison.h"

namespace {

using kelvane::aerotile::JpegWorkspace;

// The tests drive a JpegWorkspace directly to fix which buffer an allocation gets and what trim
// frees, then run whole decodes on fresh threads to see what they leave behind and how much stack
// they touch. heldBytes is the yardstick for the buffers: it counts those in use as well as the
// idle ones, at the size they were first requested. The decodes all start from the bytes that Tile
// loads. The stack measurement needs pthreads, so it is compiled out on Windows.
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
  // The two reuses add nothing, so the total is 301900; a buffer lent out for 900 bytes still
  // counts at its full size.
  EXPECT_EQ(workspace.heldBytes(), 300000u + 1000u + 900u);
}

TEST(JpegWorkspaceTest, TrimGivesBackIdleBuffersPastTheBound) {
  JpegWorkspace workspace;
  constexpr std::size_t kSmall = JpegWorkspace::kKeptBytes / 4;
  void* kept = workspace.allocate(kSmall);
  void* huge = workspace.allocate(JpegWorkspace::kKeptBytes * 2);
  void* busy = workspace.allocate(JpegWorkspace::kKeptBytes / 2);
  ASSERT_NE(huge, nullptr);
  workspace.release(kept);
  workspace.release(huge);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kSmall + JpegWorkspace::kKeptBytes / 2);
  workspace.release(busy);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kSmall + JpegWorkspace::kKeptBytes / 2);
  EXPECT_EQ(workspace.allocate(100), kept) << "the smaller buffer that fits is taken";
  // Buffers in use are never freed, even past the bound; the idle one goes.
  void* first = workspace.allocate(JpegWorkspace::kKeptBytes);
  void* second = workspace.allocate(JpegWorkspace::kKeptBytes);
  workspace.trim();
  EXPECT_EQ(workspace.heldBytes(), kSmall + 2 * JpegWorkspace::kKeptBytes);
  workspace.release(first);
  workspace.release(second);
  workspace.trim();
  EXPECT_LE(workspace.heldBytes(), JpegWorkspace::kKeptBytes);
}

std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file that can't be opened gives an empty string, which shows up as a failed decode in the
// callers.
std::string Tile() {
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg",
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JpegWorkspaceTest, DecodeJpegReusesTheThreadsBuffers) {
  // On a thread of its own, so that the workspace starts empty.
  std::thread([] {
    const std::string tile = Tile();
    // Into a new stack, whose layers hold zeros, the tile is written while it decodes: the
    // thread takes strips of three MCU rows, far below one plane of the tile.
    KpxmPixelRectStack stack(3, 256, 256);
    std::istringstream first(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(first, stack));
    EXPECT_LT(JpegWorkspace::ForThisThread().heldBytes(), 256u * 256u / 2);
    // Into layers that hold an image (that tile), it is decoded into planes of the whole tile
    // and written once its scan decoded; the next tiles find those planes.
    std::istringstream second(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(second, stack));
    const std::size_t held = JpegWorkspace::ForThisThread().heldBytes();
    EXPECT_GT(held, 256u * 256u);
    EXPECT_LE(held, JpegWorkspace::kKeptBytes);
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

TEST(JpegWorkspaceTest, StringStreamsAreReadInPlaceOtherStreamsIntoTheWorkspace) {
  // Each on a thread of its own, so that the workspace starts empty: a file stream's bytes are
  // copied into the workspace, an istringstream's are decoded where they are.
  const std::string tile = Tile();
  const std::string path = testing::TempDir() + "/workspace-test-tile.jpg";
  {
    std::ofstream file(path, std::ios::binary);
    file << tile;
  }
  std::size_t fromFile = 0, fromString = 0;
  std::thread([&] {
    KpxmPixelRectStack stack(3, 256, 256);
    std::ifstream stream(path, std::ios::binary);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(stream, stack));
    fromFile = JpegWorkspace::ForThisThread().heldBytes();
  }).join();
  std::thread([&] {
    KpxmPixelRectStack stack(3, 256, 256);
    std::istringstream stream(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(stream, stack));
    fromString = JpegWorkspace::ForThisThread().heldBytes();
  }).join();
  std::remove(path.c_str());
  EXPECT_GT(fromString, 0u);
  EXPECT_GE(fromFile, fromString + tile.size());
}

// A photograph-like image of `width` x `height` (the test photograph tiled, mirrored at every
// other copy so that no seam is flat) as a quality-90 JPEG of the given subsampling.
std::string LargeJpeg(int width, int height, int subsampling) {
  const std::string source = ReadTestFile("jpeg/s420-320x200.jpg");
  tjhandle handle = tjInitDecompress();
  std::vector<unsigned char> photo(320 * 200 * 3);
  const bool decoded = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(source.data()),
                                     source.size(), photo.data(), 320, 0, 200, TJPF_RGB, 0) == 0;
  tjDestroy(handle);
  if (!decoded) {
    return "";
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const int sy = (y / 200) % 2 == 0 ? y % 200 : 199 - y % 200;
    for (int x = 0; x < width; ++x) {
      const int sx = (x / 320) % 2 == 0 ? x % 320 : 319 - x % 320;
      std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], &photo[(sy * 320 + sx) * 3],
                  3);
    }
  }
  handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::string bytes;
  if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 90,
                  0) == 0) {
    bytes.assign(reinterpret_cast<char*>(jpeg), size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

TEST(JpegWorkspaceTest, LargeImagesGoThroughStripsAndTheThreadKeepsOnlyATilesWorth) {
  using kelvane::aerotile::JpegDecoder;
  using kelvane::aerotile::JpegResult;
  constexpr int kWidth = 2048, kHeight = 1024;
  for (const int subsampling : {TJSAMP_420, TJSAMP_422, TJSAMP_444, TJSAMP_440}) {
    SCOPED_TRACE("turbo subsampling " + std::to_string(subsampling));
    const std::string jpeg = LargeJpeg(kWidth, kHeight, subsampling);
    ASSERT_FALSE(jpeg.empty());
    std::thread([&jpeg] {
      // Every buffer DecodeJPEG takes, the input copy aside, is a strip: far below one plane of
      // the image.
      KpxmPixelRectStack stack(3, kWidth, kHeight);
      std::istringstream stream(jpeg);
      ASSERT_TRUE(kelvane::aerotile::DecodeJPEG(stream, stack));
      JpegWorkspace& workspace = JpegWorkspace::ForThisThread();
      EXPECT_LE(workspace.heldBytes(), JpegWorkspace::kKeptBytes);
      std::size_t largest = 0;
      const JpegDecoder decoder(
          reinterpret_cast<const unsigned char*>(jpeg.data()),
          static_cast<std::int32_t>(jpeg.size()),
          [&largest](std::size_t n) {
            largest = std::max(largest, n);
            return std::malloc(n);
          },
          [](void* p) { std::free(p); }, JpegDecoder::kNoPixelLimit, JpegDecoder::Output::Layers,
          [&stack](const JpegDecoder&, JpegDecoder::Target& target) {
            target.red = stack.Layer(0);
            target.green = stack.Layer(1);
            target.blue = stack.Layer(2);
            target.whileDecoding = true;
            return true;
          });
      EXPECT_EQ(decoder.result, JpegResult::Ok);
      // Three MCU rows of the widest plane, whose rows are 64 bytes longer than the image's.
      EXPECT_LE(largest, static_cast<std::size_t>(kWidth + 64) * 48);
      // The public call gives back everything the thread kept, and the next call works.
      kelvane::aerotile::ReleaseThreadDecoderMemory();
      EXPECT_EQ(workspace.heldBytes(), 0u);
      std::istringstream again(jpeg);
      EXPECT_TRUE(kelvane::aerotile::DecodeJPEG(again, stack));
    }).join();
  }
}

TEST(JpegWorkspaceTest, WideImagesThroughStripsGiveThePlainDecodersBytes) {
  // Rows of 1024 and 2048 samples, which the strip pipeline lengthens by 64 bytes, in every
  // subsampling it takes: every way of running the decoder gives the plain decoder's bytes.
  for (const int width : {1024, 2048}) {
    for (const int subsampling : {TJSAMP_420, TJSAMP_422, TJSAMP_444, TJSAMP_440}) {
      SCOPED_TRACE(std::to_string(width) + " wide, turbo subsampling " +
                   std::to_string(subsampling));
      const std::string jpeg = LargeJpeg(width, 96, subsampling);
      ASSERT_FALSE(jpeg.empty());
      EXPECT_EQ(jpegoracle::DifferencesFromPlain(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                                 jpeg.size(), 1u << 20),
                "");
    }
  }
}

TEST(JpegWorkspaceTest, ReleaseGivesBackDecodeTilesScratchToo) {
  GDALAllRegister();
  const std::string tile = Tile();
  std::thread([&tile] {
    JpegWorkspace& workspace = JpegWorkspace::ForThisThread();
    KpxmPixelRectStack stack(3, 256, 256);
    std::istringstream stream(tile);
    ASSERT_TRUE(kelvane::aerotile::DecodeTile(stream, stack));
    EXPECT_GE(workspace.heldBytes(), 3u * 256u * 256u);
    EXPECT_LE(workspace.heldBytes(), JpegWorkspace::kKeptBytes);
    kelvane::aerotile::ReleaseThreadDecoderMemory();
    EXPECT_EQ(workspace.heldBytes(), 0u);
  }).join();
}

}  // namespace

#if !defined(_WIN32)
#include <pthread.h>

#include <cstring>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test is nested because a compiler without __has_feature could not parse the call in a
// combined condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs `work` on a thread whose stack is a painted buffer of ours; returns the bytes of it that
// were written, the thread's start included.
template <typename Work>
std::size_t StackUsed(Work work) {
  constexpr std::size_t kStack = 1 << 20;
  std::vector<unsigned char> stack(kStack, 0xA5);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack.data(), stack.size());
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<Work*>(argument))();
    return nullptr;
  };
  // The thread gets a pointer to the local `work`, which stays valid because the join comes before
  // the return.
  EXPECT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  std::size_t untouched = 0;
  // The stack grows down, so the unused paint lies at the low end. If the deepest write is at
  // offset 1028576, the result is 1048576 - 1028576 = 20000.
  while (untouched < kStack && stack[untouched] == 0xA5) {
    ++untouched;
  }
  return kStack - untouched;
}

TEST(JpegStackTest, DecodesUseAtMost64KiBOfStack) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitizers enlarge every stack frame";
  }
  const std::string tile = Tile();
  const std::size_t idle = StackUsed([] {});
  const std::size_t decodeJpeg = StackUsed([&tile] {
    // The pixel stack and the stream are locals of the measured thread, so their own size counts
    // too.
    KpxmPixelRectStack stack(3, 256, 256);
    std::istringstream stream(tile);
    EXPECT_TRUE(kelvane::aerotile::DecodeJPEG(stream, stack));
  });
  const std::size_t decoder = StackUsed([&tile] {
    const kelvane::aerotile::JpegDecoder d(
        reinterpret_cast<const unsigned char*>(tile.data()), static_cast<std::int32_t>(tile.size()),
        [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
    EXPECT_EQ(d.result, kelvane::aerotile::JpegResult::Ok);
  });
  std::printf("[ STACK ] DecodeJPEG %zu bytes, JpegDecoder %zu bytes (an empty thread %zu)\n",
              decodeJpeg, decoder, idle);
  // Subtracting the empty thread removes the start-up cost that every measurement includes.
  EXPECT_LE(decodeJpeg - idle, 64u << 10);
  EXPECT_LE(decoder - idle, 64u << 10);
}

}  // namespace
#endif
