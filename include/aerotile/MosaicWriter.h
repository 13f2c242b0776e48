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
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::aerotile {

enum class MosaicFormat {
  Auto,     // by the extension (kMosaicFormats)
  GeoTiff,  // a tiled GeoTIFF (256 x 256 blocks), written block by block as tiles arrive
  // A Cloud Optimized GeoTIFF: tiled, with overviews down to one block, laid out as GDAL's COG
  // driver lays it out (LAYOUT=COG). Each overview pixel is the mean of the 2 x 2 pixels under
  // it (GDAL's AVERAGE; at the right and bottom edges, of those in the image; with alpha, the
  // colour of the pixels not fully transparent). With DEFLATE, ZSTD or none, the writer builds
  // the overviews while the tiles arrive, on its compression threads, and writes the file
  // itself; a JPEG COG is built by GDAL (BuildOverviews, then its COG driver).
  Cog,
  Png,  // a PNG with a ".pgw" world file, and an ".aux.xml" that holds the projection
};

enum class MosaicCompression {
  Deflate,  // lossless
  Zstd,     // lossless, compresses faster than DEFLATE for a like size
  Jpeg,     // lossy, far smaller; YCbCr when there is no alpha band
  None,
};

// What is known of each output format: the one table from which the tool's and Python's
// names, their help, and the choice by extension are derived.
struct MosaicFormatInfo {
  MosaicFormat format;
  // The name for command lines and scripts.
  std::string_view name;
  // The extensions (lower case) that name the format; empty entries are unused. A file whose
  // extension names another format is refused, so that a name never lies about its content.
  std::string_view extensions[2];
  std::string_view description;
  // Whether MosaicWriteOptions::compression applies; a PNG is always deflated.
  bool compressed;
};

inline constexpr MosaicFormatInfo kMosaicFormats[] = {
    {MosaicFormat::Auto, "auto", {"", ""}, "by the extension: .tif or .tiff gtiff, .png png", true},
    {MosaicFormat::GeoTiff, "gtiff", {".tif", ".tiff"}, "tiled GeoTIFF", true},
    {MosaicFormat::Cog, "cog", {".tif", ".tiff"}, "Cloud Optimized GeoTIFF, with overviews", true},
    {MosaicFormat::Png, "png", {".png", ""}, "PNG with world file and .aux.xml", false},
};

// What is known of each compression of a GeoTIFF or COG: names, GDAL's name, and the range of
// its level (for JPEG its quality); minLevel 0 for one without a level.
struct MosaicCompressionInfo {
  MosaicCompression compression;
  std::string_view name;
  // GDAL's COMPRESS value.
  std::string_view gdalName;
  std::string_view description;
  int minLevel;
  int maxLevel;
  int defaultLevel;
};

inline constexpr MosaicCompressionInfo kMosaicCompressions[] = {
    {MosaicCompression::Deflate, "deflate", "DEFLATE", "lossless, read everywhere", 1, 12, 6},
    {MosaicCompression::Zstd, "zstd", "ZSTD", "lossless, faster; GDAL 2.3 and later read it", 1, 22,
     9},
    {MosaicCompression::Jpeg, "jpeg", "JPEG", "lossy YCbCr, far smaller", 1, 100, 85},
    {MosaicCompression::None, "none", "NONE", "uncompressed", 0, 0, 0},
};

// The entries of a value, or of a name (exactly as in the table); null when there is none.
AEROTILE_API const MosaicFormatInfo* FindMosaicFormat(MosaicFormat format);
AEROTILE_API const MosaicFormatInfo* FindMosaicFormat(std::string_view name);
AEROTILE_API const MosaicCompressionInfo* FindMosaicCompression(MosaicCompression compression);
AEROTILE_API const MosaicCompressionInfo* FindMosaicCompression(std::string_view name);

// The most threads MosaicWriteOptions::compressionThreads gives a writer.
inline constexpr unsigned int kMaxCompressionThreads = 64;

struct MosaicWriteOptions {
  MosaicFormat format = MosaicFormat::Auto;
  // For GeoTiff and Cog; a PNG takes only Deflate.
  MosaicCompression compression = MosaicCompression::Deflate;
  // The level of Deflate (1 fastest to 12 smallest; for a PNG 1 to 9) or Zstd (1 to 22); 0 is
  // the table's default.
  int level = 0;
  // The quality of Jpeg, 1 to 100.
  int jpegQuality = 85;
  // Threads that compress the blocks of a GeoTIFF or COG: the file is the same with any number,
  // only the time changes (compression is most of a mosaic's work). 1, the default, compresses
  // on the calling thread and starts no thread. More than 1: DEFLATE and ZSTD blocks of a
  // GeoTIFF or COG (and of the staging file of a PNG) are compressed on threads of the
  // writer's own, which end with it; JPEG blocks (of a JPEG COG too) use GDAL's NUM_THREADS,
  // whose process-wide pool GDAL keeps, idle, after the call until the process ends
  // (GDALDestroy). The aerotile tool, a process of its own, uses 8. More than
  // kMaxCompressionThreads are taken as that many, 0 as 1.
  unsigned int compressionThreads = 1;
  // For a GeoTiff with Jpeg compression and no alpha band, whose window starts on the tile grid
  // (MosaicRequest::wholeTiles): each whole tile that the service sent as a baseline JPEG of
  // 256 x 256 pixels in YCbCr with 2 x 2 subsampled chroma (as the service's aerial tiles are)
  // becomes a block of the file as it came, with its own tables: no decode, no re-encode, and
  // the file's pixels are exactly the service's. The file's own JPEG tables (JPEGTABLES) and
  // its YCbCr 2 x 2 subsampling are those of the blocks GDAL encodes; a stored tile's tables
  // stand in its own stream, which every libjpeg-based reader takes over the file's. Any other
  // tile (another subsampling or size, progressive, RGB, not JPEG) and the cut tiles at the
  // window's edges are decoded and encoded at jpegQuality. Ignored for other outputs.
  bool keepTileJpeg = false;
  // Write an alpha band. WriteMosaic sets it from MosaicOptions::allowMissing; WriteMosaicImage
  // adds one when tiles are missing.
  bool alpha = false;
  // Called on the calling thread, at each percent, during the phases that follow the tiles:
  // "overviews" (a COG's: the overview blocks not yet built when the last tile came), then
  // "cog" (the COG's header, and its blocks copied from its staging file where they could not
  // be written in place) or "png" (GDAL's copy into a PNG), with the
  // share of the phase done, 0 to 1. May be empty.
  std::function<void(std::string_view phase, double done)> phaseProgress;
  // When set and it becomes true, writing stops and the writer throws MosaicError (Cancelled).
  const std::atomic<bool>* cancel = nullptr;
};

// The format `options.format` names, or for Auto the one of `path`'s extension (any case).
// Throws MosaicError (BadRequest) for an extension that names another format (a PNG named
// .tif, a GeoTIFF named .png), for Auto with an extension that names none, for a compression
// the format does not take (only Deflate for a PNG), and for a level or quality outside the
// compression's range.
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

  // Takes a piece of the image (pieces never overlap). A MosaicSink may call this. A piece of
  // encoded bytes must be one that TakesTileBytes accepted, covering one whole block.
  void Put(const MosaicPiece& piece);
  // Whether the file stores a tile's downloaded bytes as a block (keepTileJpeg); safe to call
  // from any thread. Suits MosaicOptions::takeEncoded while the writer lives.
  bool TakesTileBytes(const unsigned char* bytes, std::size_t size) const;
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
