// Tiles made of two layers: Azure Maps' AerialWithLabels is the imagery with the road and
// label overlay drawn over it (internal; the tile client and the mosaic both compose with it).
#pragma once

#include <string>

namespace kelvane::aerotile::mosaic {

// Decodes an overlay tile of exactly 256 x 256 pixels into RGBA with its alpha kept (straight,
// not premultiplied), through GDAL's PNG, GIF and WebP drivers only. A one-band image with a
// colour table takes each entry's alpha, a grey image with alpha its second band, an RGB image
// is opaque. False for anything else (another size, other bands, damaged bytes), with `rgba`
// untouched.
bool DecodeOverlay(const std::string& bytes, unsigned char* rgba);

// Draws `overlay` (256 x 256 RGBA, straight alpha) over `base` (256 x 256 RGBA) in place:
// each colour becomes (overlay * a + base * (255 - a)) / 255, rounded, and alpha stays 255.
void CompositeOver(unsigned char* base, const unsigned char* overlay);

class TileDecoding;

// Decodes `imagery` (any tile the mosaic decodes) through `decoding` and, when `overlay` is not
// empty, draws the decoded overlay over it, into 256 x 256 RGBA at `rgba`. False when either
// cannot be decoded.
bool DecodeComposite(TileDecoding& decoding, const std::string& imagery, const std::string& overlay,
                     unsigned char* rgba);
// The same with a decoder of the calling thread's own.
bool DecodeComposite(const std::string& imagery, const std::string& overlay, unsigned char* rgba);

// A 256 x 256 RGBA picture as the bytes of an RGB PNG file; throws std::runtime_error when
// GDAL cannot write it.
std::string EncodeTilePng(const unsigned char* rgba);

}  // namespace kelvane::aerotile::mosaic
