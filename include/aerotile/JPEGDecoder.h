#pragma once

#include <aerotile/Export.h>

#include <istream>

class KpxmPixelRectStack;

namespace kelvane::aerotile {

// Decodes the baseline JPEG in `tile` (its bytes from the current read position to the end)
// with the library's own decoder into layers 0, 1 and 2 of `stack`: imageHeight rows of
// imageWidth red, green and blue samples, rows without gaps.
//
// True only for a complete three-component image that fits the layers (each layer holding at
// least width x height samples). Anything else (not a JPEG, a format outside baseline, damaged
// data, a grey image, an image larger than the layers) gives false with the layers untouched;
// a grey, empty or too large frame is refused at its frame header, before anything is decoded
// or allocated for it. Never throws for bad image data.
//
// The input copy and the decoder's buffers come from a workspace of the calling thread that
// keeps up to 8 MiB between calls (the rest is freed when a call ends), so that decoding tile
// after tile works in memory that is already mapped; it is freed when the thread ends. A call
// uses about 30 KiB of stack.
AEROTILE_API bool DecodeJPEG(std::istream& tile, KpxmPixelRectStack& stack);

}  // namespace kelvane::aerotile
