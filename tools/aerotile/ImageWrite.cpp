/*
 * Writes 8-bit images as PNG through GDAL or as binary PGM and PPM by hand. WriteImage chooses the
 * writer from the extension and the channel count; both writers check the shape first, read the
 * samples through Channel, which hides the difference between interleaved and planar images, and
 * fill a temporary file that Commit puts in place. A file is closed before it is committed,
 * because a full disk may show only at the close. Failures of the output file's commit are turned
 * into RuntimeFailure, the type the tool reports.
 */
#include "ImageWrite.h"

#include <aerotile/OutputFile.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "GlobalOptions.h"

namespace aerotile::cli {

namespace {

// Lets a unique_ptr close the dataset on every way out, exceptions included. WritePng also resets
// the pointer early, to see the errors of the close before it commits.
struct DatasetCloser {
  void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Both writers call this before they open an output. It also keeps the channel index inside the
// three entries of `planes`; the plane pointers themselves are not checked.
void CheckShape(const ImageView& image) {
  if (image.width <= 0 || image.height <= 0 || (image.channels != 1 && image.channels != 3)) {
    throw RuntimeFailure("cannot write an image of " + std::to_string(image.width) + " x " +
                         std::to_string(image.height) + " pixels with " +
                         std::to_string(image.channels) + " channels");
  }
}

// Start of channel c and the distance between two samples of one row.
const unsigned char* Channel(const ImageView& image, int c, int& pixelStep) {
  // For channel 2 of an interleaved colour image this gives planes[0] + 2 and a step of 3. In
  // either layout the rows are width x step bytes apart, which both writers rely on.
  if (image.interleaved) {
    pixelStep = image.channels;
    return image.planes[0] + c;
  }
  pixelStep = 1;
  return image.planes[c];
}

void Commit(kelvane::aerotile::OutputFile& output) {
  try {
    output.Commit();
  } catch (const std::runtime_error& e) {
    throw RuntimeFailure(e.what());
  }
}

// The extension in lower case with its dot, or empty. A dot before the last slash belongs to a
// folder: "out.d/image" has none, while "a/B.PNG" gives ".png".
std::string Extension(const std::string& path) {
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return extension;
}

}  // namespace

void WritePng(const std::string& path, const ImageView& image) {
  CheckShape(image);
  if (GetGDALDriverManager()->GetDriverByName("PNG") == nullptr ||
      GetGDALDriverManager()->GetDriverByName("MEM") == nullptr) {
    GDALAllRegister();
  }
  // Looked up again because the first lookups may have come before the drivers were registered.
  GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (memory == nullptr || png == nullptr) {
    throw RuntimeFailure("cannot write " + path + ": GDAL has no PNG driver");
  }
  // GDAL's PNG driver can only copy an existing dataset, so the samples first go into one held in
  // memory.
  DatasetPtr source(
      memory->Create("", image.width, image.height, image.channels, GDT_Byte, nullptr));
  if (!source) {
    throw RuntimeFailure("cannot write " + path + ": no memory for the image");
  }
  for (int c = 0; c < image.channels; ++c) {
    int pixelStep = 1;
    const unsigned char* samples = Channel(image, c, pixelStep);
    // GDAL counts bands from 1. RasterIO takes a non-const buffer for reading and writing alike;
    // with GF_Write it only reads from it. The line spacing is computed in GSpacing, which is 64
    // bits wide: step 3 and width 100 give 300.
    const CPLErr error = source->GetRasterBand(c + 1)->RasterIO(
        GF_Write, 0, 0, image.width, image.height, const_cast<unsigned char*>(samples), image.width,
        image.height, GDT_Byte, pixelStep, static_cast<GSpacing>(pixelStep) * image.width, nullptr);
    if (error != CE_None) {
      throw RuntimeFailure("cannot write " + path + ": " + CPLGetLastErrorMsg());
    }
  }
  kelvane::aerotile::OutputFile output(path);
  // GDAL may put metadata in an .aux.xml beside the file it writes, here beside the temporary
  // name; this pairs that side file with its name beside `path`.
  output.AddCompanion(path + ".aux.xml", output.Path() + ".aux.xml");
  // Clears older errors, since the check after the close looks at the last error recorded.
  CPLErrorReset();
  DatasetPtr written(
      png->CreateCopy(output.Path().c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
  if (!written) {
    throw RuntimeFailure("cannot write " + path + ": " + CPLGetLastErrorMsg());
  }
  // A failed write of the last rows (a full disk) shows only as an error of the close.
  written.reset();
  if (CPLGetLastErrorType() >= CE_Failure) {
    throw RuntimeFailure("cannot write " + path + ": " + CPLGetLastErrorMsg());
  }
  Commit(output);
}

void WritePnm(const std::string& path, const ImageView& image) {
  CheckShape(image);
  kelvane::aerotile::OutputFile output(path);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(output.Path().c_str(), "wb"),
                                                       &std::fclose);
  if (!file) {
    throw RuntimeFailure("cannot write " + path);
  }
  // A 640 x 480 colour image gets "P6", "640 480" and "255" on three lines, and the samples follow
  // directly after the last newline.
  const std::string header = std::string(image.channels == 1 ? "P5" : "P6") + "\n" +
                             std::to_string(image.width) + " " + std::to_string(image.height) +
                             "\n255\n";
  bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
  // One row in file order, reused for all rows. Channel 1 of pixel 2 in a colour image goes to
  // index 2 x 3 + 1 = 7, whichever layout the source has.
  std::vector<unsigned char> row(static_cast<std::size_t>(image.width) * image.channels);
  for (int y = 0; ok && y < image.height; ++y) {
    for (int c = 0; c < image.channels; ++c) {
      int pixelStep = 1;
      const unsigned char* samples =
          Channel(image, c, pixelStep) + static_cast<std::ptrdiff_t>(y) * image.width * pixelStep;
      for (int x = 0; x < image.width; ++x) {
        row[static_cast<std::size_t>(x) * image.channels + c] = samples[x * pixelStep];
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), file.get()) == row.size();
  }
  // The close is checked because it flushes buffered data. release() gives up ownership first, so
  // the file is not closed twice; after a failed write it is not reached, and the unique_ptr
  // closes the file.
  if (!ok || std::fclose(file.release()) != 0) {
    throw RuntimeFailure("cannot write " + path);
  }
  Commit(output);
}

void WriteImage(const std::string& path, const ImageView& image) {
  const std::string extension = Extension(path);
  const bool png = extension == ".png";
  // PNG takes both channel counts, while .ppm and .pgm must match theirs. A mismatch is refused
  // below before any file is opened.
  if (png || (extension == ".ppm" && image.channels == 3) ||
      (extension == ".pgm" && image.channels == 1)) {
    // Whole or absent: written under a temporary name, which a signal handler also removes.
    kelvane::aerotile::OutputFile output(path);
    if (png) {
      // The writer treats the temporary path as its own target and commits to it, so a complete
      // file stands there when the commit below moves it to `path`.
      WritePng(output.Path(), image);
    } else {
      WritePnm(output.Path(), image);
    }
    try {
      output.Commit();
    } catch (const std::runtime_error& e) {
      throw RuntimeFailure(e.what());
    }
  } else if (extension == ".ppm" || extension == ".pgm") {
    throw RuntimeFailure("cannot write " + path + ": " +
                         (image.channels == 1 ? "a grey" : "a colour") + " image needs " +
                         (image.channels == 1 ? ".pgm" : ".ppm"));
  } else {
    throw RuntimeFailure("cannot write " + path + ": the name must end in .png, .ppm or .pgm");
  }
}

}  // namespace aerotile::cli
