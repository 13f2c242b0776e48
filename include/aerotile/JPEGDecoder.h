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
// data, a grey image, an image larger than the layers) gives false; a grey, empty or too large
// frame is refused at its frame header, before anything is decoded or allocated for it. Never
// throws for bad image data.
//
// An image of up to 256 x 256 pixels (a tile) that gives false leaves its layers as they were.
// When each of its three layers holds one value throughout (as a new stack's layers hold
// zeros), it is written while it decodes, through the strip pipeline below, and a failure fills
// the layers with those values again; otherwise (layers that hold an earlier image) it is
// decoded into planes of the whole tile and written only once its whole scan decoded. A larger
// image always goes through a strip pipeline: each MCU row is decoded into planes that hold
// three MCU rows and written straight into the layers, so no buffer of the whole image is taken
// (subsamplings that need more than one doubling pass in a direction, such as 4:1:1, still use
// planes of the whole image). A larger image whose scan fails part-way therefore gives false
// with the rows before the damage written; one refused at its frame header leaves the layers
// untouched.
//
// Memory: a stream that reads a std::stringbuf (an istringstream or a stringstream) is decoded
// where its bytes are; any other stream is read into a copy. The copy and the decoder's buffers
// come from a workspace of the calling thread that keeps, between calls, only what one tile
// needs (up to 512 KiB; the rest is freed when a call ends), so that decoding tile after tile
// works in memory that is already mapped. It is freed when the thread ends, or by
// ReleaseThreadDecoderMemory. A call uses about 22 KiB of stack.
AEROTILE_API bool DecodeJPEG(std::istream& tile, KpxmPixelRectStack& stack);

// Frees the memory that the calling thread's decoders keep between calls: the workspace of
// DecodeJPEG and DecodeJpegRgb, and DecodeTile's scratch for one tile (together at most
// 512 KiB). The next decode on the thread takes fresh memory. A host calls it on a pool thread
// that will decode no more for a while.
AEROTILE_API void ReleaseThreadDecoderMemory();

}  // namespace kelvane::aerotile
