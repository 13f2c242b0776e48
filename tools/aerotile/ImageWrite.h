// Writing 8-bit images to files: PNG through GDAL, binary PGM/PPM by hand. Every file is whole
// or absent: written under a temporary name beside the target and renamed when complete.
#pragma once

#include <string>

namespace aerotile::cli {

// 8-bit samples of a width x height image with 1 (grey) or 3 (red, green, blue) channels.
// Interleaved: `planes[0]` holds all channels of a pixel together, rows width x channels
// bytes apart. Planar: `planes[c]` holds channel c alone, rows width bytes apart.
struct ImageView {
  const unsigned char* planes[3] = {};
  int width = 0;
  int height = 0;
  int channels = 0;
  bool interleaved = true;
};

// Writes the image as PNG (through GDAL's PNG driver; registers GDAL's drivers if needed).
// Throws RuntimeFailure naming the path when the file cannot be written.
void WritePng(const std::string& path, const ImageView& image);
// Writes a binary PGM (1 channel) or PPM (3 channels). Throws RuntimeFailure naming the path.
void WritePnm(const std::string& path, const ImageView& image);
// By the extension of `path` (case-insensitive): ".png", ".ppm" or ".pgm" (".pgm" needs one
// channel, ".ppm" three), whole or absent (through a temporary file beside it). Throws
// RuntimeFailure for any other extension or a write failure, leaving `path` as it was.
void WriteImage(const std::string& path, const ImageView& image);

}  // namespace aerotile::cli
