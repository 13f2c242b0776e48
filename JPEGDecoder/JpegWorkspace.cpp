/*
 * Lends out malloc'ed buffers and keeps them for reuse instead of freeing them. A buffer is marked
 * in use while lent and idle after its release; trimming and idle release pass over those in use.
 * ForThisThread gives each thread its own list, so nothing is locked, and a buffer must be
 * released on the thread that took it.
 */
#include "JPEGDecoder/JpegWorkspace.h"

#include <aerotile/JPEGDecoder.h>

#include <algorithm>
#include <cstdlib>

namespace kelvane::aerotile {

JpegWorkspace& JpegWorkspace::ForThisThread() {
  thread_local JpegWorkspace workspace;
  return workspace;
}

JpegWorkspace::~JpegWorkspace() {
  for (const Block& block : blocks_) {
    std::free(block.buffer);
  }
}

void* JpegWorkspace::allocate(std::size_t size) {
  // Best fit among the idle buffers; a call asks for a handful, so a linear search is enough.
  Block* best = nullptr;
  for (Block& block : blocks_) {
    if (!block.inUse && block.size >= size && (best == nullptr || block.size < best->size)) {
      best = &block;
    }
  }
  if (best != nullptr) {
    best->inUse = true;
    return best->buffer;
  }
  // malloc(0) may return null, which a caller would read as failure.
  void* buffer = std::malloc(size == 0 ? 1 : size);
  if (buffer == nullptr) {
    return nullptr;
  }
  try {
    blocks_.push_back({buffer, size, true});
  } catch (...) {
    // Without an entry in blocks_ the buffer could never be reused or freed, so this counts as a
    // failed allocation.
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

void JpegWorkspace::release(void* buffer) {
  for (Block& block : blocks_) {
    if (block.buffer == buffer) {
      block.inUse = false;
      return;
    }
  }
}

void JpegWorkspace::trim() {
  std::size_t held = heldBytes();
  // With idle buffers of 400, 200 and 100 KiB, freeing the 400 leaves 300, below the 512 allowed.
  while (held > kKeptBytes) {
    auto largest = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (!it->inUse && (largest == blocks_.end() || it->size > largest->size)) {
        largest = it;
      }
    }
    if (largest == blocks_.end()) {
      return;
    }
    held -= largest->size;
    std::free(largest->buffer);
    blocks_.erase(largest);
  }
}

void JpegWorkspace::releaseIdle() {
  std::vector<Block> kept;
  for (const Block& block : blocks_) {
    if (block.inUse) {
      kept.push_back(block);  // never more than the buffers of a call in progress
    } else {
      std::free(block.buffer);
    }
  }
  blocks_.swap(kept);
}

void ReleaseThreadDecoderMemory() { JpegWorkspace::ForThisThread().releaseIdle(); }

std::size_t JpegWorkspace::heldBytes() const {
  std::size_t held = 0;
  for (const Block& block : blocks_) {
    held += block.size;
  }
  return held;
}

}  // namespace kelvane::aerotile
