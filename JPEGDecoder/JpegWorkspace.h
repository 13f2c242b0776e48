// The buffers of DecodeJPEG, kept per thread from one call to the next (internal).
//
// A host decodes tile after tile on the same threads. Freshly allocated buffers of a few hundred
// KiB come from the system as new pages (or go back to it when they are freed) and cost a page
// fault per 4 KiB on every call; a workspace keeps its buffers between calls, so that the next
// tile of the same size is decoded in memory that is already mapped.
//
// The workspace of a thread holds at most kKeptBytes between calls, what one tile needs: after a
// call that needed more (a large image), trim() gives the excess back to the C runtime, and
// releaseIdle() (ReleaseThreadDecoderMemory) gives back everything. Buffers still in use are
// never touched. The workspace is freed when its thread ends. DecodeTile takes its scratch from
// the same workspace.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvane::aerotile {

class JpegWorkspace {
 public:
  // Bytes kept between calls: the input and planes of a 256 x 256 tile at any sampling and
  // DecodeTile's scratch, or the three-MCU-row strips of an image 4096 pixels wide.
  static constexpr std::size_t kKeptBytes = std::size_t{512} << 10;

  // The calling thread's workspace.
  static JpegWorkspace& ForThisThread();

  JpegWorkspace() = default;
  ~JpegWorkspace();
  JpegWorkspace(const JpegWorkspace&) = delete;
  JpegWorkspace& operator=(const JpegWorkspace&) = delete;

  // A buffer of at least `size` bytes (an idle one when one fits), or null.
  void* allocate(std::size_t size);
  // Takes back a buffer that allocate() returned; it stays in the workspace.
  void release(void* buffer);
  // Frees idle buffers, largest first, until the workspace holds at most kKeptBytes.
  void trim();
  // Frees every idle buffer.
  void releaseIdle();

  // Bytes held, in use or idle.
  std::size_t heldBytes() const;

 private:
  struct Block {
    void* buffer;
    std::size_t size;
    bool inUse;
  };
  std::vector<Block> blocks_;
};

// A buffer of the calling thread's workspace, given back when the holder goes out of scope.
class JpegWorkspaceBuffer {
 public:
  JpegWorkspaceBuffer() = default;
  explicit JpegWorkspaceBuffer(std::size_t size) { reset(size); }
  ~JpegWorkspaceBuffer() { reset(); }
  JpegWorkspaceBuffer(const JpegWorkspaceBuffer&) = delete;
  JpegWorkspaceBuffer& operator=(const JpegWorkspaceBuffer&) = delete;

  // Gives the buffer held back, then takes one of `size` bytes (null if it cannot be had).
  void reset(std::size_t size) {
    reset();
    buffer_ = static_cast<unsigned char*>(JpegWorkspace::ForThisThread().allocate(size));
  }
  // Gives the buffer held back.
  void reset() {
    if (buffer_ != nullptr) {
      JpegWorkspace::ForThisThread().release(buffer_);
      buffer_ = nullptr;
    }
  }

  unsigned char* get() const { return buffer_; }

 private:
  unsigned char* buffer_ = nullptr;
};

}  // namespace kelvane::aerotile
