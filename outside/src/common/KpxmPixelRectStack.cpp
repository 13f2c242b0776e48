/*
 * Keeps a list of byte layers, each either owning its buffer or pointing at one the caller
 * supplied. Both AddLayer overloads check the size before appending, so LayerCapacity can
 * recompute it from the stored width and height without meeting an overflow. Lookups past the last
 * layer give null or 0 instead of failing.
 */
#include <kpxm/KpxmPixelRectStack.h>

#include <limits>
#include <stdexcept>

namespace {

// Samples in a width x height layer, or false when the count does not fit in size_t.
bool SampleCount(int width, int height, std::size_t& count) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Dividing first avoids the overflow that the product itself could hit, and the test on w keeps
  // a zero width from dividing by zero. A 4 x 3 layer gives 12.
  if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w) return false;
  count = w * h;
  return true;
}

}  // namespace

KpxmPixelRectStack::KpxmPixelRectStack() = default;

KpxmPixelRectStack::KpxmPixelRectStack(std::size_t count, int width, int height) {
  layers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) AddLayer(width, height);
}

KpxmPixelRectStack::~KpxmPixelRectStack() = default;
KpxmPixelRectStack::KpxmPixelRectStack(KpxmPixelRectStack&&) noexcept = default;
KpxmPixelRectStack& KpxmPixelRectStack::operator=(KpxmPixelRectStack&&) noexcept = default;

void KpxmPixelRectStack::AddLayer(int width, int height) {
  Layer_ layer;
  layer.width = width < 0 ? 0 : width;
  layer.height = height < 0 ? 0 : height;
  std::size_t count = 0;
  if (!SampleCount(layer.width, layer.height, count)) {
    throw std::length_error("KpxmPixelRectStack: layer size exceeds the address space");
  }
  // The trailing parentheses zero the samples. A count of 0 still yields a non-null pointer,
  // unlike an empty wrapped layer, whose pointer stays null.
  layer.owned.reset(new unsigned char[count]());
  // Moving the layer, or growing the vector, hands over the owning pointer but leaves the heap
  // buffer in place, so this address stays valid.
  layer.samples = layer.owned.get();
  layers_.push_back(std::move(layer));
}

void KpxmPixelRectStack::AddLayer(unsigned char* samples, int width, int height) {
  Layer_ layer;
  std::size_t count = 0;
  // No buffer, or a size no buffer can have, gives an empty layer rather than one whose
  // reported capacity invites writes past its end.
  if (samples != nullptr && width > 0 && height > 0 && SampleCount(width, height, count)) {
    layer.samples = samples;
    layer.width = width;
    layer.height = height;
  }
  layers_.push_back(std::move(layer));
}

std::size_t KpxmPixelRectStack::LayerCount() const { return layers_.size(); }

unsigned char* KpxmPixelRectStack::Layer(std::size_t index) {
  return index < layers_.size() ? layers_[index].samples : nullptr;
}

const unsigned char* KpxmPixelRectStack::Layer(std::size_t index) const {
  return index < layers_.size() ? layers_[index].samples : nullptr;
}

int KpxmPixelRectStack::LayerWidth(std::size_t index) const {
  return index < layers_.size() ? layers_[index].width : 0;
}

int KpxmPixelRectStack::LayerHeight(std::size_t index) const {
  return index < layers_.size() ? layers_[index].height : 0;
}

std::size_t KpxmPixelRectStack::LayerCapacity(std::size_t index) const {
  if (index >= layers_.size()) return 0;
  std::size_t count = 0;
  SampleCount(layers_[index].width, layers_[index].height, count);
  return count;
}

bool KpxmPixelRectStack::HoldsThreeLayersOf(std::size_t samples) const {
  if (layers_.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // The null test matters when `samples` is 0: an empty wrapped layer has capacity 0 and would
    // pass the size comparison alone.
    if (layers_[i].samples == nullptr || LayerCapacity(i) < samples) return false;
  }
  return true;
}
