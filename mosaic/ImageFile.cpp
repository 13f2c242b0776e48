/*
 * Saves an 8-bit grey or RGB image under a given name, with the extension, in any case, choosing
 * the format. WriteImageFile rejects bad dimensions, channel counts and names with
 * std::invalid_argument before a file is opened, then passes the image to a GDAL writer for PNG or
 * a hand-written one for PPM and PGM. Both read samples through Channel, which hides whether they
 * are interleaved or planar, and both write through an OutputFile that they commit as their last
 * step, so a failure leaves by exception before the commit.
 */
#include <aerotile/ImageFile.h>
#include <aerotile/OutputFile.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "mosaic/GdalSupport.h"

namespace kelvane::aerotile {

namespace {

// Start of channel c and the distance between two samples of one row.
const unsigned char* Channel(const ImageSamples& image, int c, int& pixelStep) {
  // For interleaved RGB, channel 1 starts at planes[0] + 1 with a step of 3; planar data starts at
  // planes[1] with a step of 1. Callers take a row as width * pixelStep bytes, so rows must have
  // no padding.
  if (image.interleaved) {
    pixelStep = image.channels;
    return image.planes[0] + c;
  }
  pixelStep = 1;
  return image.planes[c];
}

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("cannot write '" + path + "': " + reason);
}

void WritePng(const std::string& path, const ImageSamples& image) {
  static std::once_flag registered;
  // Registers all drivers only when one of the two is missing, keeping a set the program has
  // already registered.
  std::call_once(registered, [] {
    if (GetGDALDriverManager()->GetDriverByName("PNG") == nullptr ||
        GetGDALDriverManager()->GetDriverByName("MEM") == nullptr) {
      GDALAllRegister();
    }
  });
  GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (memory == nullptr || png == nullptr) {
    Fail(path, "GDAL has no PNG driver");
  }
  // Declared before the datasets, so that it is destroyed after them and still catches errors
  // raised while they close.
  GdalErrors errors;
  DatasetPtr source(
      memory->Create("", image.width, image.height, image.channels, GDT_Byte, nullptr));
  if (!source) {
    Fail(path, "no memory for the image");
  }
  for (int c = 0; c < image.channels; ++c) {
    int pixelStep = 1;
    const unsigned char* samples = Channel(image, c, pixelStep);
    // GDAL counts bands from 1. The cast widens the row spacing before the multiplication, and
    // GF_Write only reads the buffer, which permits the const_cast.
    if (source->GetRasterBand(c + 1)->RasterIO(
            GF_Write, 0, 0, image.width, image.height, const_cast<unsigned char*>(samples),
            image.width, image.height, GDT_Byte, pixelStep,
            static_cast<GSpacing>(pixelStep) * image.width, nullptr) != CE_None) {
      Fail(path, errors.Reason("the image cannot be encoded"));
    }
  }
  OutputFile output(path);
  output.AddCompanion(path + ".aux.xml", output.Path() + ".aux.xml");
  DatasetPtr written(
      png->CreateCopy(output.Path().c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
  if (!written) {
    Fail(path, errors.Reason("GDAL cannot write it as PNG"));
  }
  // A failed write of the last rows (a full disk) shows only as an error of the close.
  written.reset();
  // Counts any failure since `errors` was created, including one reported while CreateCopy still
  // returned a dataset.
  if (errors.Failed()) {
    Fail(path, errors.Reason("GDAL cannot complete it"));
  }
  output.Commit();
}

void WritePnm(const std::string& path, const ImageSamples& image) {
  OutputFile output(path);
  std::string bytes = std::string(image.channels == 1 ? "P5" : "P6") + "\n" +
                      std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * image.channels;
  // About a megabyte at a time.
  const std::size_t rowsPerWrite = std::max<std::size_t>(1, (std::size_t{1} << 20) / rowBytes);
  // The header shares the buffer with the first rows, so it goes out in the same write.
  bytes.reserve(bytes.size() + rowsPerWrite * rowBytes);
  for (int y = 0; y < image.height; ++y) {
    const std::size_t start = bytes.size();
    bytes.resize(start + rowBytes);
    for (int c = 0; c < image.channels; ++c) {
      int pixelStep = 1;
      const unsigned char* samples =
          Channel(image, c, pixelStep) + static_cast<std::ptrdiff_t>(y) * image.width * pixelStep;
      for (int x = 0; x < image.width; ++x) {
        // The output is interleaved whatever the source layout: in RGB, x = 2 and c = 1 land at
        // start + 7.
        bytes[start + static_cast<std::size_t>(x) * image.channels + c] =
            static_cast<char>(samples[static_cast<std::ptrdiff_t>(x) * pixelStep]);
      }
    }
    // At 1000 RGB pixels a row, 3000 bytes, this writes every 349 rows; the last row flushes the
    // remainder.
    if (bytes.size() >= rowsPerWrite * rowBytes || y + 1 == image.height) {
      output.Write(bytes);
      bytes.clear();
    }
  }
  output.Commit();
}

}  // namespace

void WriteImageFile(const std::string& path, const ImageSamples& image) {
  // WritePnm divides by the row size and relies on this check for it to be nonzero.
  if (image.width <= 0 || image.height <= 0 || (image.channels != 1 && image.channels != 3)) {
    throw std::invalid_argument("cannot write '" + path + "': an image of " +
                                std::to_string(image.width) + " x " + std::to_string(image.height) +
                                " pixels with " + std::to_string(image.channels) + " channels");
  }
  const std::string extension = LowerExtension(path);
  if (extension == ".png") {
    WritePng(path, image);
  } else if ((extension == ".ppm" && image.channels == 3) ||
             (extension == ".pgm" && image.channels == 1)) {
    WritePnm(path, image);
  } else if (extension == ".ppm" || extension == ".pgm") {
    throw std::invalid_argument("cannot write '" + path +
                                "': " + (image.channels == 1 ? "a grey" : "a colour") +
                                " image needs " + (image.channels == 1 ? ".pgm" : ".ppm"));
  } else {
    throw std::invalid_argument("cannot write '" + path +
                                "': the name must end in .png, .ppm or .pgm");
  }
}

}  // namespace kelvane::aerotile
