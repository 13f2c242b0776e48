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
// data, a grey image, an image larger than the layers) gives false with the layers untouched,
// and an image too large for the layers is refused before its data is decoded. Never throws
// for bad image data.
AEROTILE_API bool DecodeJPEG(std::istream& tile, KpxmPixelRectStack& stack);

}  // namespace kelvane::aerotile
