#pragma once

#include <aerotile/Export.h>

#include <istream>

class KpxmPixelRectStack;

namespace kelvane::aerotile {

// Decodes the tile in `tile` (its bytes from the current read position to the end) through
// GDAL into layers 0, 1 and 2 of `stack` as 256 rows of 256 red, green and blue samples.
//
// A one-band image with a colour table is expanded through the table (a sample without an
// entry becomes black); a one-band image without a table becomes grey; a three-band image is
// copied band by band; other band counts write nothing. Only the raster formats a tile comes
// in (JPEG, PNG, GIF, WebP) are opened, so the bytes can never make GDAL read another file or
// a URL. Needs GDAL's drivers registered (TileClient::Create does that).
//
// Returns false when GDAL cannot open the bytes, or when the first three layers cannot each
// hold 256 x 256 samples; the stack is then untouched. True otherwise.
AEROTILE_API bool DecodeTile(std::istream& tile, KpxmPixelRectStack& stack);

}  // namespace kelvane::aerotile
