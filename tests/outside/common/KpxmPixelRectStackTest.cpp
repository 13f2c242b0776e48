/*
 * Checks a stack of byte layers that either owns its buffers or wraps memory of the host. Both
 * kinds are read through the same accessors, and an index past the end gives null or zero instead
 * of an error. HoldsThreeLayersOf is the combined test for at least three layers with the given
 * number of bytes in each. A wrapped layer is just the host's pointer, so the host's buffer has to
 * outlive its use through the stack.
 */
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

TEST(KpxmPixelRectStack, OwnedLayersAreSeparateZeroFilledBuffersOfTheirSize) {
  KpxmPixelRectStack stack(3, 256, 256);
  ASSERT_EQ(stack.LayerCount(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(stack.Layer(i), nullptr);
    EXPECT_EQ(stack.LayerWidth(i), 256);
    EXPECT_EQ(stack.LayerHeight(i), 256);
    EXPECT_EQ(stack.LayerCapacity(i), 65536u);
    unsigned char* layer = stack.Layer(i);
    EXPECT_TRUE(std::all_of(layer, layer + 65536, [](unsigned char v) { return v == 0; }));
    // Each layer gets its own value, 1 to 3, and the next loop reads the first and last bytes only
    // after all are filled, so overlapping buffers would show.
    std::fill(layer, layer + 65536, static_cast<unsigned char>(i + 1));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const KpxmPixelRectStack& constStack = stack;
    EXPECT_EQ(constStack.Layer(i)[0], i + 1);
    EXPECT_EQ(constStack.Layer(i)[65535], i + 1);
  }
  EXPECT_TRUE(stack.HoldsThreeLayersOf(65536));
  EXPECT_FALSE(stack.HoldsThreeLayersOf(65537));
}

TEST(KpxmPixelRectStack, MissingLayersReadAsNothing) {
  KpxmPixelRectStack stack(2, 4, 3);
  const KpxmPixelRectStack& constStack = stack;
  // The last index is the largest std::size_t, for which a bounds check written as index + 1 would
  // wrap to 0.
  for (std::size_t index : {std::size_t{2}, std::size_t{100}, static_cast<std::size_t>(-1)}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(stack.Layer(index), nullptr);
    EXPECT_EQ(constStack.Layer(index), nullptr);
    EXPECT_EQ(stack.LayerWidth(index), 0);
    EXPECT_EQ(stack.LayerHeight(index), 0);
    EXPECT_EQ(stack.LayerCapacity(index), 0u);
  }
  // Even a request for 0 bytes fails, because two layers are not three.
  EXPECT_FALSE(stack.HoldsThreeLayersOf(0));
  EXPECT_FALSE(KpxmPixelRectStack().HoldsThreeLayersOf(0));
  EXPECT_EQ(KpxmPixelRectStack().LayerCount(), 0u);
}

TEST(KpxmPixelRectStack, NegativeSizesCountAsZero) {
  KpxmPixelRectStack stack;
  stack.AddLayer(-5, 10);
  stack.AddLayer(10, INT_MIN);
  ASSERT_EQ(stack.LayerCount(), 2u);
  EXPECT_EQ(stack.LayerWidth(0), 0);
  EXPECT_EQ(stack.LayerHeight(0), 10);
  EXPECT_EQ(stack.LayerCapacity(0), 0u);
  EXPECT_EQ(stack.LayerHeight(1), 0);
  EXPECT_EQ(stack.LayerCapacity(1), 0u);
  // Each side is set to zero before multiplying: the plain product -1 x -1 = 1 would make
  // HoldsThreeLayersOf(1) true.
  KpxmPixelRectStack negative(3, -1, -1);
  EXPECT_EQ(negative.LayerCapacity(2), 0u);
  EXPECT_FALSE(negative.HoldsThreeLayersOf(1));
}

TEST(KpxmPixelRectStack, WrappedLayersAreTheHostsBuffers) {
  std::vector<unsigned char> red(65536, 7), green(65536), blue(300 * 200);
  KpxmPixelRectStack stack;
  stack.AddLayer(red.data(), 256, 256);
  stack.AddLayer(green.data(), 256, 256);
  stack.AddLayer(blue.data(), 300, 200);
  EXPECT_EQ(stack.Layer(0), red.data());
  EXPECT_EQ(stack.Layer(2), blue.data());
  EXPECT_EQ(stack.Layer(0)[100], 7);  // wrapping does not clear
  stack.Layer(1)[65535] = 9;
  EXPECT_EQ(green[65535], 9);
  EXPECT_EQ(stack.LayerCapacity(2), 60000u);
  EXPECT_EQ(stack.LayerWidth(2), 300);
  // The smallest layer decides: 300 x 200 = 60000 bytes.
  EXPECT_TRUE(stack.HoldsThreeLayersOf(60000));
  EXPECT_FALSE(stack.HoldsThreeLayersOf(65536));  // blue is smaller
}

TEST(KpxmPixelRectStack, WrappingNoBufferGivesAnEmptyLayer) {
  std::vector<unsigned char> buffer(65536);
  KpxmPixelRectStack stack;
  stack.AddLayer(buffer.data(), 256, 256);
  stack.AddLayer(buffer.data(), 256, 256);
  // The null layer still takes its place at index 2, so the numbering of later layers does not
  // shift.
  stack.AddLayer(nullptr, 256, 256);
  EXPECT_EQ(stack.Layer(2), nullptr);
  EXPECT_EQ(stack.LayerCapacity(2), 0u);
  EXPECT_FALSE(stack.HoldsThreeLayersOf(1));
  stack.AddLayer(buffer.data(), -256, 256);
  EXPECT_EQ(stack.LayerCapacity(3), 0u);
}

TEST(KpxmPixelRectStack, MovingKeepsTheBuffers) {
  KpxmPixelRectStack stack(3, 16, 16);
  std::vector<unsigned char> host(16);
  stack.AddLayer(host.data(), 4, 4);
  // The address is noted before the move; finding it again afterwards shows that the pixels were
  // not copied.
  unsigned char* owned = stack.Layer(1);
  KpxmPixelRectStack moved(std::move(stack));
  EXPECT_EQ(moved.Layer(1), owned);
  EXPECT_EQ(moved.Layer(3), host.data());
  KpxmPixelRectStack assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Layer(1), owned);
  EXPECT_EQ(assigned.LayerCount(), 4u);
  // The first three layers have 16 x 16 = 256 bytes each, and the wrapped fourth with only 16 does
  // not count against them.
  EXPECT_TRUE(assigned.HoldsThreeLayersOf(256));
}

}  // namespace
