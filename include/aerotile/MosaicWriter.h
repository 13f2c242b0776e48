// Writing a mosaic (<aerotile/Mosaic.h>) as a georeferenced image file, through GDAL.
//
//   MosaicWriteOptions write;                        // tiled GeoTIFF, DEFLATE
//   MosaicWritten done = WriteMosaic(request, MosaicOptions{}, "italy.tif", write);
//
// Every file is whole or absent: it is written under a temporary name beside its target and
// renamed when complete, so a failure, a cancellation or a killed process never leaves a
// truncated image, nor a world file or .aux.xml without its image (see <aerotile/OutputFile.h>).
#pragma once

#include <aerotile/Export.h>
#include <aerotile/Mosaic.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::aerotile {

enum class MosaicFormat {
  Auto,     // by the extension: ".tif" / ".tiff" GeoTiff, ".png" Png (any case)
  GeoTiff,  // a tiled GeoTIFF (256 x 256 blocks), written block by block as tiles arrive
  Cog,      // a Cloud Optimized GeoTIFF (GDAL's COG driver: tiled, with overviews)
  Png,      // a PNG with a ".pgw" world file, and an ".aux.xml" that holds the projection
};

enum class MosaicCompression {
  Deflate,  // lossless
  Jpeg,     // lossy, far smaller; YCbCr when there is no alpha band
  None,
};

struct MosaicWriteOptions {
  MosaicFormat format = MosaicFormat::Auto;
  // For GeoTiff and Cog; a PNG is always deflated.
  MosaicCompression compression = MosaicCompression::Deflate;
  int jpegQuality = 85;
  // Threads that compress the blocks of a GeoTIFF or COG (GDAL's NUM_THREADS): the file is the
  // same with any number, only the time changes (compression is most of a mosaic's work). 1,
  // the default, compresses on the calling thread and starts no thread. More than 1 makes GDAL
  // start a process-wide pool of that many threads, which GDAL keeps, idle, after the call
  // until the process ends (GDALDestroy); a host that wants the speed chooses it knowingly.
  // The aerotile tool, a process of its own, uses 8.
  unsigned int compressionThreads = 1;
  // Write an alpha band. WriteMosaic sets it from MosaicOptions::allowMissing; WriteMosaicImage
  // adds one when tiles are missing.
  bool alpha = false;
  // When set and it becomes true, writing stops and the writer throws MosaicError (Cancelled).
  const std::atomic<bool>* cancel = nullptr;
};

// The format `options.format` names, or for Auto the one of `path`'s extension. Throws
// MosaicError (BadRequest) for another extension.
AEROTILE_API MosaicFormat ResolveMosaicFormat(const std::string& path,
                                              const MosaicWriteOptions& options);

// Writes the image of one layout, piece by piece, in bounded memory (a GeoTIFF block is
// written as soon as all its pixels have arrived). Nothing appears at `path` before Commit;
// a writer destroyed without Commit removes everything it wrote.
class AEROTILE_API MosaicWriter {
 public:
  // Creates the file under its temporary name, with georeferencing, band meaning, copyright
  // and attribution. Throws MosaicError: BadRequest for a bad format, WriteFailed when the file
  // cannot be created (the message names the path and GDAL's reason).
  MosaicWriter(const std::string& path, const MosaicLayout& layout,
               const MosaicWriteOptions& options);
  ~MosaicWriter();
  MosaicWriter(const MosaicWriter&) = delete;
  MosaicWriter& operator=(const MosaicWriter&) = delete;

  // Takes a piece of the image (pieces never overlap). A MosaicSink may call this.
  void Put(const MosaicPiece& piece);
  // Writes what remains (pixels never put are black and transparent), closes the file and
  // gives it (and its companions) their names. Returns the files written, the image first.
  // Throws MosaicError (WriteFailed, Cancelled); nothing is left behind then.
  std::vector<std::string> Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct MosaicWritten {
  MosaicLayout layout;
  MosaicCounts counts;
  // The image, then its world file and .aux.xml for a PNG.
  std::vector<std::string> files;
};

// PlanMosaic, FetchMosaic into a MosaicWriter, Commit: the map of a box written to `path` in
// bounded memory. options.allowMissing decides whether the image gets an alpha band; the cancel
// flag of `options` also stops the writing. Creates a client when options.client is null.
AEROTILE_API MosaicWritten WriteMosaic(const MosaicRequest& request, const MosaicOptions& options,
                                       const std::string& path,
                                       const MosaicWriteOptions& writeOptions = {});

// Writes a mosaic built in memory. Returns the files written.
AEROTILE_API std::vector<std::string> WriteMosaicImage(const MosaicResult& mosaic,
                                                       const std::string& path,
                                                       const MosaicWriteOptions& options = {});

}  // namespace kelvane::aerotile
