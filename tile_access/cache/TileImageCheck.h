// Whether a tile's bytes are a whole image, by the structure of its format (internal).
#pragma once

#include <string_view>

namespace kelvane::aerotile {

// Whether `body` starts as a JPEG, PNG, GIF or WebP image does (its signature only).
bool LooksLikeTileImage(std::string_view body);

// Whether `body` is a whole JPEG, PNG, GIF or WebP image as far as its structure tells,
// without decoding its pixels:
// - JPEG: every marker segment within the bytes, a frame header before the first scan, the
//   entropy-coded data of every scan complete, up to the EOI marker;
// - PNG: the IHDR chunk first, every chunk within the bytes with a matching CRC, at least one
//   IDAT, up to the IEND chunk;
// - GIF: the screen descriptor and colour tables, every image and extension block with all
//   its sub-blocks, at least one image, up to the trailer;
// - WebP: the RIFF length within the bytes, every chunk within it, and an image chunk
//   ("VP8 " or "VP8L" with its signature, or an animation frame).
// A tile cut short anywhere fails, as does anything else. Bytes after the end of a JPEG, PNG
// or GIF are allowed (encoders pad).
bool IsWholeTileImage(std::string_view body);

}  // namespace kelvane::aerotile
