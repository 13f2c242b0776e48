// aerotile decode: one JPEG file decoded by the library's own decoder (or through GDAL) and
// written as PNG, PPM or PGM.
#include <aerotile/JpegImage.h>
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
#include "OutputFile.h"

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
  const std::vector<unsigned char> bytes = ReadFile(options.input);
  kelvane::aerotile::JpegImage decoded;
  std::string reason;
  if (!kelvane::aerotile::DecodeJpegImage(bytes.data(), bytes.size(), decoded, reason)) {
    throw RuntimeFailure("cannot decode " + options.input + ": " + reason);
  }
  ImageView image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.channels = decoded.channels;
  image.planes[0] = decoded.samples.data();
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
