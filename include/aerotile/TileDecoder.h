#pragma once

#include <aerotile/Export.h>

#include <istream>

class KpxmPixelRectStack;

namespace kelvane::aerotile {

// Decodes the tile in `tile` (its bytes from the current read position to the end) through
// GDAL into layers 0, 1 and 2 of `stack` as 256 rows of 256 red, green and blue samples: the
// top-left 256 x 256 pixels of the image.
//
// A one-band image with a colour table is expanded through the table (a sample without an
// entry becomes black); a one-band image without a table becomes grey; a three-band image gives
// its bands in order; a four-band (RGBA) image gives its first three bands and its alpha is
// dropped. Only the raster formats a tile comes in (JPEG, PNG, GIF, WebP) are opened, so the
// bytes can never make GDAL read another file or a URL. The first call registers GDAL's drivers
// of those four formats, once in the process and no others (drivers already registered, by the
// host or a TileClient, stay as they are), so no TileClient or GDALAllRegister is needed first.
//
// Returns true only when all 256 x 256 pixels were decoded. Returns false, with the stack
// untouched, when:
// - the first three layers cannot each hold 256 x 256 samples;
// - GDAL cannot open the bytes;
// - the image is smaller than 256 x 256, or has a band count other than 1, 3 or 4;
// - the image is wider or taller than 2048 pixels, an interlaced PNG has more than 1024 x 1024
//   pixels, or the frames of a GIF add up to more than 2048 x 2048 pixels: GDAL would decode
//   more than the tile (for these formats, the whole image) before giving its first rows, so
//   such bytes are refused before GDAL reads any pixel. No call costs more than a few tens of
//   megabytes and milliseconds;
// - GDAL's read fails, or completes only with a warning (it pads a truncated JPEG with grey and
//   warns; any warning or error during the read counts as a damaged tile).
// GDAL's messages during the call are kept off standard error; they are recorded per thread, so
// concurrent calls do not see each other's.
AEROTILE_API bool DecodeTile(std::istream& tile, KpxmPixelRectStack& stack);

}  // namespace kelvane::aerotile
