// A stack of 8-bit sample layers, as the imaging library of the host application keeps them.
//
// Each layer is a row-major array of width x height bytes with no gap between rows. A layer
// either owns its buffer (zero-filled at creation) or wraps a buffer that the host owns and
// keeps alive for the life of the stack.
#pragma once

#include <aerotile/Export.h>

#include <cstddef>
#include <memory>
#include <vector>

class AEROTILE_API KpxmPixelRectStack {
 public:
  KpxmPixelRectStack();
  // `count` owned layers of width x height samples each, all zero.
  KpxmPixelRectStack(std::size_t count, int width, int height);
  ~KpxmPixelRectStack();
  KpxmPixelRectStack(KpxmPixelRectStack&&) noexcept;
  KpxmPixelRectStack& operator=(KpxmPixelRectStack&&) noexcept;
  KpxmPixelRectStack(const KpxmPixelRectStack&) = delete;
  KpxmPixelRectStack& operator=(const KpxmPixelRectStack&) = delete;

  // Appends an owned, zero-filled layer. Negative sizes count as 0.
  void AddLayer(int width, int height);
  // Appends a layer over `samples`, which must hold width x height bytes and outlive the stack.
  void AddLayer(unsigned char* samples, int width, int height);

  std::size_t LayerCount() const;
  // First sample of layer `index`, or null when there is no such layer.
  unsigned char* Layer(std::size_t index);
  const unsigned char* Layer(std::size_t index) const;
  // Width and height of layer `index`; 0 when there is no such layer.
  int LayerWidth(std::size_t index) const;
  int LayerHeight(std::size_t index) const;
  // Samples that layer `index` holds (width x height); 0 when there is no such layer.
  std::size_t LayerCapacity(std::size_t index) const;

  // True when layers 0, 1 and 2 exist and each holds at least `samples` samples.
  bool HoldsThreeLayersOf(std::size_t samples) const;

 private:
  struct Layer_ {
    std::unique_ptr<unsigned char[]> owned;
    unsigned char* samples = nullptr;
    int width = 0;
    int height = 0;
  };
  std::vector<Layer_> layers_;
};
