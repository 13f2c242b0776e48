// aerotile decode: one JPEG file decoded by the library's own decoder (or through GDAL) and
// written as PNG, PPM or PGM.
//
// The builtin decoder runs under the same kind of limits as the library: a pixel limit that
// refuses a frame before anything is allocated for it (a JPEG of a few bytes may claim
// 65535 x 65535 pixels, and past the end of its data it decodes on 1-bits), and a size check
// of the file before it is read. The image is written by the library's WriteImageFile, whole
// or absent.
#include <aerotile/ImageFile.h>
#include <aerotile/JpegImage.h>
#include <aerotile/TileDecoder.h>
#include <gdal_priv.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GlobalOptions.h"
#include "Interrupts.h"

namespace aerotile::cli {

namespace {

constexpr std::uint64_t kDefaultMaxPixels = kelvane::aerotile::kDefaultPixelLimit;

struct DecodeOptions {
  std::string input;
  std::string output;
  std::string engine = "builtin";
  std::uint64_t maxPixels = kDefaultMaxPixels;
};

// The whole file, its size checked before anything is read: the decoder takes at most
// 2^31 - 1 bytes.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    throw RuntimeFailure("cannot read " + path);
  }
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
    throw RuntimeFailure("cannot decode " + path + ": larger than 2 GiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RuntimeFailure("cannot read " + path);
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    throw RuntimeFailure("cannot read " + path);
  }
  return bytes;
}

// Writes the decoded image whole or absent; one line naming the output and the reason when
// it cannot be written.
void WriteImage(const std::string& path, const kelvane::aerotile::ImageSamples& image) {
  try {
    kelvane::aerotile::WriteImageFile(path, image);
  } catch (const std::exception& e) {
    throw RuntimeFailure(e.what());
  }
}

// The decoder's reason ("Unsupported: a progressive JPEG", "OutOfMemory: W x H pixels, more
// than the limit of N", "NotAJpeg", ...) in words for a person.
std::string InWords(const std::string& reason, std::uint64_t maxPixels) {
  const auto colon = reason.find(": ");
  const std::string code = reason.substr(0, colon);
  const std::string detail = colon == std::string::npos ? std::string() : reason.substr(colon + 2);
  if (code == "NotAJpeg") {
    return "the file is not a JPEG (it does not begin with a JPEG's start marker)";
  }
  if (code == "SyntaxError") {
    return "the JPEG is damaged or cut short";
  }
  if (code == "Unsupported") {
    return (detail.empty() ? std::string("this kind of JPEG") : detail) +
           " is not supported (the builtin decoder reads baseline JPEGs of 1 or 3 components)";
  }
  if (code == "OutOfMemory") {
    const auto pixels = detail.find(" pixels, more than the limit");
    if (pixels != std::string::npos) {
      return "the image is " + detail.substr(0, pixels) + " pixels, larger than --max-pixels " +
             std::to_string(maxPixels);
    }
    return "out of memory";
  }
  return reason;
}

// The width and height of the image as GDAL's drivers of DecodeTile read it; 0 x 0 when they
// cannot open it.
std::pair<int, int> GdalImageSize(const std::string& path) {
  const char* const drivers[] = {"JPEG", "PNG", "GIF", "WEBP", nullptr};
  GDALDatasetH dataset =
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (dataset == nullptr) {
    return {0, 0};
  }
  const std::pair<int, int> size{GDALGetRasterXSize(dataset), GDALGetRasterYSize(dataset)};
  GDALClose(dataset);
  return size;
}

void DecodeBuiltin(const DecodeOptions& options) {
  const std::vector<unsigned char> bytes = ReadFile(options.input);
  kelvane::aerotile::JpegImage decoded;
  std::string reason;
  if (!kelvane::aerotile::DecodeJpegImage(bytes.data(), bytes.size(), decoded, reason,
                                          options.maxPixels)) {
    throw RuntimeFailure("cannot decode " + options.input + ": " +
                         InWords(reason, options.maxPixels));
  }
  kelvane::aerotile::ImageSamples image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.channels = decoded.channels;
  image.planes[0] = decoded.samples.data();
  WriteImage(options.output, image);
}

void DecodeGdal(const DecodeOptions& options) {
  constexpr int kTileSide = 256;
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    throw RuntimeFailure("cannot read " + options.input);
  }
  KpxmPixelRectStack stack(3, kTileSide, kTileSide);
  if (!kelvane::aerotile::DecodeTile(in, stack)) {
    throw RuntimeFailure("cannot decode " + options.input +
                         ": not a whole 256 x 256 tile that GDAL can read");
  }
  // DecodeTile gives the top-left 256 x 256 pixels of a larger image; a crop written as the
  // image would be a wrong result. (DecodeTile registered the drivers.)
  if (const auto [width, height] = GdalImageSize(options.input);
      width != kTileSide || height != kTileSide) {
    throw RuntimeFailure("cannot decode " + options.input + " with --engine gdal: the image is " +
                         std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, and DecodeTile decodes 256 x 256 tiles only (--engine "
                         "builtin decodes a JPEG at any size)");
  }
  kelvane::aerotile::ImageSamples image;
  image.width = kTileSide;
  image.height = kTileSide;
  image.channels = 3;
  image.interleaved = false;
  for (int c = 0; c < 3; ++c) {
    image.planes[c] = stack.Layer(static_cast<std::size_t>(c));
  }
  WriteImage(options.output, image);
}

}  // namespace

void AddDecodeCommand(CLI::App& app) {
  auto options = std::make_shared<DecodeOptions>();
  auto* command = app.add_subcommand(
      "decode", "Decode a JPEG file and write it as PNG, PPM or PGM (by the output's extension)");
  command->add_option("FILE", options->input, "JPEG file")->required();
  command->add_option("-o,--output", options->output, "Image to write (.png, .ppm or .pgm)")
      ->required();
  command
      ->add_option("--engine", options->engine,
                   "builtin: the library's own decoder at the image's size (default); gdal: "
                   "DecodeTile, for 256 x 256 tiles only (other sizes are refused)")
      ->check(CLI::IsMember({"builtin", "gdal"}));
  command
      ->add_option("--max-pixels", options->maxPixels,
                   "builtin: refuse images of more pixels (width x height) than this, before "
                   "anything is allocated for them")
      ->default_val(kDefaultMaxPixels)
      ->check(CLI::PositiveNumber);
  command->callback([options] {
    // SIGINT and SIGTERM end the command with nothing written.
    const InterruptScope interrupts(false);
    if (options->engine == "gdal") {
      DecodeGdal(*options);
    } else {
      DecodeBuiltin(*options);
    }
  });
}

}  // namespace aerotile::cli
