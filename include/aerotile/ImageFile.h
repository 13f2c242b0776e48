// Writing 8-bit images to files: PNG (through GDAL), binary PGM and PPM. Every file is whole or
// absent, written through an OutputFile (a temporary name beside the target, renamed when
// complete; a device or FIFO is written through, a link followed).
//
//   ImageSamples image;
//   image.width = jpeg.width;  image.height = jpeg.height;  image.channels = jpeg.channels;
//   image.planes[0] = jpeg.samples.data();
//   WriteImageFile("out.png", image);
#pragma once

#include <aerotile/Export.h>

#include <string>

namespace kelvane::aerotile {

// 8-bit samples of a width x height image with 1 (grey) or 3 (red, green, blue) channels.
// Interleaved: `planes[0]` holds all channels of a pixel together, rows width x channels
// bytes apart. Planar: `planes[c]` holds channel c alone, rows width bytes apart.
struct ImageSamples {
  const unsigned char* planes[3] = {};
  int width = 0;
  int height = 0;
  int channels = 0;
  bool interleaved = true;
};

// Writes `image` to `path` (UTF-8) in the format its extension names, in any case: ".png",
// ".ppm" (three channels) or ".pgm" (one channel). Throws std::invalid_argument for another
// extension, a channel count the format cannot hold or an empty image, and std::runtime_error
// (std::system_error where the system gave the reason) with one line naming `path`, what
// failed and why ("cannot write 'out/x.png': No such file or directory") when the file cannot
// be written; `path` is then as it was. Safe on several threads at once.
AEROTILE_API void WriteImageFile(const std::string& path, const ImageSamples& image);

}  // namespace kelvane::aerotile
