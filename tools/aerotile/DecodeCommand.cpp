// aerotile decode: one JPEG file decoded by the library's own decoder (or through GDAL) and
// written as PNG, PPM or PGM.
#include <aerotile/TileDecoder.h>
#include <gdal_priv.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "GlobalOptions.h"
#include "ImageWrite.h"
#include "JPEGDecoder/JpegDecoder.h"

namespace aerotile::cli {

namespace {

struct DecodeOptions {
  std::string input;
  std::string output;
  std::string engine = "builtin";
};

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RuntimeFailure("cannot read " + path);
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw RuntimeFailure("cannot read " + path);
  }
  return bytes;
}

void DecodeBuiltin(const DecodeOptions& options) {
  using kelvane::aerotile::JpegDecoder;
  using kelvane::aerotile::JpegResult;
  const std::vector<unsigned char> bytes = ReadFile(options.input);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw RuntimeFailure("cannot decode " + options.input + ": larger than 2 GiB");
  }
  const JpegDecoder decoder(
      bytes.data(), static_cast<std::int32_t>(bytes.size()),
      [](std::size_t count) { return std::malloc(count); }, [](void* p) { std::free(p); });
  if (decoder.result != JpegResult::Ok) {
    throw RuntimeFailure("cannot decode " + options.input + ": " +
                         kelvane::aerotile::ToString(decoder.result));
  }
  if (decoder.imageWidth == 0 || decoder.imageHeight == 0 || decoder.componentCount == 0) {
    throw RuntimeFailure("cannot decode " + options.input + ": the stream holds no image");
  }
  ImageView image;
  image.width = decoder.imageWidth;
  image.height = decoder.imageHeight;
  if (decoder.componentCount == 1) {
    image.channels = 1;
    image.planes[0] = decoder.components[0].plane;
  } else {
    image.channels = 3;
    image.planes[0] = decoder.rgbImage;
  }
  WriteImage(options.output, image);
}

void DecodeGdal(const DecodeOptions& options) {
  constexpr int kTileSide = 256;
  GDALAllRegister();
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    throw RuntimeFailure("cannot read " + options.input);
  }
  KpxmPixelRectStack stack(3, kTileSide, kTileSide);
  if (!kelvane::aerotile::DecodeTile(in, stack)) {
    throw RuntimeFailure("cannot decode " + options.input + ": GDAL cannot open it");
  }
  ImageView image;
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
                   "DecodeTile into a 256 x 256 tile")
      ->check(CLI::IsMember({"builtin", "gdal"}));
  command->callback([options] {
    if (options->engine == "gdal") {
      DecodeGdal(*options);
    } else {
      DecodeBuiltin(*options);
    }
  });
}

}  // namespace aerotile::cli
