// Mosaic files through GDAL. A GeoTIFF is written block by block: a 256 x 256 block goes to the
// file as soon as all its pixels have arrived, straight through GTiff's block writer (GDAL's
// block cache is not used), so memory does not grow with the image. A DEFLATE, ZSTD or
// uncompressed COG is the writer's own: its blocks and those of its overviews, built while the
// tiles arrive, are written into the file in their places, or staged beside it where its file
// system cannot shift ranges, and the header is laid out in front at the end
// (mosaic/CogFile.h). A PNG
// or a JPEG COG, which GDAL can only copy from a whole dataset, is first streamed into a
// GeoTIFF beside the target and copied from it at the end.
#include <aerotile/MosaicWriter.h>
#include <aerotile/OutputFile.h>
#include <aerotile/TileClient.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <libdeflate.h>
#include <ogr_spatialref.h>
#include <tiffio.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mosaic/CogFile.h"
#include "mosaic/GdalSupport.h"
#include "mosaic/MosaicInternal.h"
#include "mosaic/TemporaryFiles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelvane::aerotile {

namespace {

// Side of a block in pixels. The constructor gives GDAL the same figure as text in BLOCKXSIZE and
// BLOCKYSIZE, so they must change together: WriteBlock hands over whole blocks of this size.
constexpr std::uint32_t kBlock = 256;
constexpr std::size_t kBlockPixels = std::size_t{kBlock} * kBlock;

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    joined += (joined.empty() ? "" : "; ") + text;
  }
  return joined;
}

// The world file of `target`: the same name with ".pgw" for ".png" (first and last letter of
// the extension, then "w").
std::string WorldFileOf(const std::string& target) {
  std::filesystem::path path(std::u8string(target.begin(), target.end()));
  path.replace_extension(".pgw");
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Created exclusively: the temporary name is known to whoever can list the folder.
// ext4 writes a file truncated to nothing back whole when it is next closed (its guard for
// files rewritten in place): a tenth of a second for a mosaic of 480 MB, on the writer's thread,
// after the last block. Any close of the file spends that guard, so one is made at once, while
// the file holds next to nothing.
void SpendCloseWriteback(const std::string& path) {
#ifndef _WIN32
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor >= 0) {
    ::close(descriptor);
  }
#else
  (void)path;
#endif
}

bool WriteWorldFile(const std::string& path, const std::array<double, 6>& t) {
  // The centre of the upper-left pixel, as world files name it.
  char text[256];
  const int length =
      std::snprintf(text, sizeof text, "%.10f\n%.10f\n%.10f\n%.10f\n%.10f\n%.10f\n", t[1], t[4],
                    t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
    return false;
  }
  const int file = files::CreateExclusive(path, false);
  if (file < 0) {
    return false;
  }
  const bool written = files::WriteAll(file, text, static_cast<std::size_t>(length));
  return files::CloseFile(file) == 0 && written;
}

std::uint32_t BigEndian16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

// Whether `bytes` are a whole baseline JPEG of 256 x 256 pixels in YCbCr with 2 x 2
// subsampled chroma: what a block of a YCbCr JPEG GeoTIFF holds. Its markers are read up to the
// scan; the entropy-coded data is taken as it came (it ends with EOI).
bool IsTiffJpegTile(const unsigned char* bytes, std::size_t size) {
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[size - 2] != 0xFF ||
      bytes[size - 1] != 0xD9) {
    return false;
  }
  bool frame = false;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (bytes[at] != 0xFF) {
      return false;
    }
    const unsigned char marker = bytes[at + 1];
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    const std::size_t length = BigEndian16(bytes + at + 2);
    if (length < 2 || at + 2 + length > size) {
      return false;
    }
    const unsigned char* body = bytes + at + 4;
    if (marker == 0xC0) {
      // Precision 8, 256 x 256, three components: Y 2 x 2, Cb and Cr 1 x 1.
      if (length != 17 || body[0] != 8 || BigEndian16(body + 1) != 256 ||
          BigEndian16(body + 3) != 256 || body[5] != 3 || body[7] != 0x22 || body[10] != 0x11 ||
          body[13] != 0x11) {
        return false;
      }
      frame = true;
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      return false;  // another frame type: extended, progressive, lossless, arithmetic
    } else if (marker == 0xEE && length >= 14 && std::equal(body, body + 5, "Adobe") &&
               body[11] != 1) {
      return false;  // components stored as RGB (or CMYK), not YCbCr
    } else if (marker == 0xDA) {
      return frame;
    }
    at += 2 + length;
  }
  return false;
}

// Compresses whole blocks on threads of its own, for blocks the writer stores itself: GDAL's
// own compression pool keeps only two to three cores busy when blocks come as fast as a
// mosaic's tiles. A block is its pixels interleaved (RGB or RGBA), the whole 256 x 256 also
// at the image's edges, as a zlib stream (TIFF's DEFLATE) or a zstd frame (TIFF's ZSTD). The
// blocks come with `channels` bytes a pixel (RGB or RGBA); those of the file's own layout are
// compressed where they are, RGBA ones for an RGB file are packed first.
class BlockCompressor {
 public:
  struct Done {
    std::uint32_t level = 0;
    std::uint32_t index = 0;
    std::vector<unsigned char> bytes;  // empty when compression failed
    // For a COG, the block's 2 x 2 mean (mosaic::HalveBlock): a quarter of the next level's.
    std::unique_ptr<unsigned char[]> quarter;
  };

  // A block to compress: `width` x `height` of its pixels lie in the image; `halve` asks for its
  // quarter of the next level.
  struct Job {
    std::uint32_t level = 0;
    std::uint32_t index = 0;
    std::unique_ptr<unsigned char[]> rgba;
    std::uint32_t width = kBlock;
    std::uint32_t height = kBlock;
    bool halve = false;
    bool framed = false;  // Done::bytes framed as a COG's block (its size, its last 4 bytes)
  };

  // With one thread, blocks are compressed on the calling thread, as they are submitted.
  BlockCompressor(MosaicCompression compression, int level, int bands, int channels,
                  unsigned int threads)
      : compression_(compression), level_(level), bands_(bands), channels_(channels) {
    if (threads <= 1) {
      inline_ = std::make_unique<Context>(*this);
      return;
    }
    for (unsigned int t = 0; t < threads; ++t) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  ~BlockCompressor() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  std::size_t Threads() const { return workers_.size(); }

  // A buffer for a block's pixels (`channels` bytes each), of those the compressor has
  // finished with, or a new
  // one; its content is undefined. Blocks of hundreds of KB, made and freed on different
  // threads for every tile, would make the allocator give their pages back and fault them in
  // again: a few percent of a mosaic's CPU.
  std::unique_ptr<unsigned char[]> TakeBlock() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!spareBlocks_.empty()) {
        std::unique_ptr<unsigned char[]> block = std::move(spareBlocks_.back());
        spareBlocks_.pop_back();
        return block;
      }
    }
    return std::make_unique<unsigned char[]>(kBlockPixels * static_cast<std::size_t>(channels_));
  }

  // Gives back the bytes of a Done once they are written, for the next block's.
  void GiveBack(std::vector<unsigned char> bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (spareBytes_.size() < SparesKept()) {
      spareBytes_.push_back(std::move(bytes));
    }
  }

  void Submit(std::uint32_t index, std::unique_ptr<unsigned char[]> rgba) {
    Job job;
    job.index = index;
    job.rgba = std::move(rgba);
    Submit(std::move(job));
  }

  void Submit(Job job) {
    if (inline_) {
      done_.push_back(Compress(job, *inline_));
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      ++inFlight_;
    }
    ready_.notify_one();
  }

  // Moves the finished blocks into `out`, first waiting until one is finished or none is in
  // flight.
  void CollectSome(std::vector<Done>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return inFlight_ == 0 || !done_.empty(); });
    while (!done_.empty()) {
      out.push_back(std::move(done_.front()));
      done_.pop_front();
    }
  }

  // Moves the finished blocks into `out`, first waiting until at most `most` are in flight.
  void Collect(std::vector<Done>& out, std::size_t most) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return inFlight_ <= most; });
    while (!done_.empty()) {
      out.push_back(std::move(done_.front()));
      done_.pop_front();
    }
  }

 private:
  // One thread's compressor, and its buffer of packed pixels (for blocks not in the file's
  // layout).
  struct Context {
    explicit Context(const BlockCompressor& owner)
        : pixels(owner.channels_ == owner.bands_
                     ? 0
                     : kBlockPixels * static_cast<std::size_t>(owner.bands_)) {
      if (owner.compression_ == MosaicCompression::Deflate) {
        deflate = libdeflate_alloc_compressor(owner.level_);
      } else if (owner.compression_ == MosaicCompression::Zstd) {
        zstd = ZSTD_createCCtx();
      }
    }
    ~Context() {
      libdeflate_free_compressor(deflate);
      ZSTD_freeCCtx(zstd);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    std::vector<unsigned char> pixels;
    libdeflate_compressor* deflate = nullptr;
    ZSTD_CCtx* zstd = nullptr;
  };

  // As many as can be in flight at once, and the blocks being filled meanwhile.
  std::size_t SparesKept() const { return std::max<std::size_t>(workers_.size(), 1) * 4; }

  Done Compress(Job& job, Context& context) {
    Done done;
    done.level = job.level;
    done.index = job.index;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!spareBytes_.empty()) {
        done.bytes = std::move(spareBytes_.back());
        spareBytes_.pop_back();
      }
    }
    if (job.halve) {
      done.quarter = std::make_unique_for_overwrite<unsigned char[]>(kBlockPixels);
      mosaic::HalveBlock(job.rgba.get(), job.width, job.height, bands_ == 4, done.quarter.get());
    }
    const std::size_t size = kBlockPixels * static_cast<std::size_t>(bands_);
    const unsigned char* pixels = job.rgba.get();
    if (channels_ != bands_) {
      // RGBA blocks of an RGB file (those of a COG, whose overviews halve RGBA).
      const unsigned char* in = job.rgba.get();
      unsigned char* out = context.pixels.data();
      for (std::size_t i = 0; i < kBlockPixels; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      pixels = context.pixels.data();
      GiveBackBlock(job.rgba);
    }
    // A COG's block leaves room for its frame: its size before, its last 4 bytes after.
    const std::size_t front = job.framed ? 4 : 0;
    std::size_t packed = 0;
    if (context.deflate != nullptr) {
      done.bytes.resize(front + libdeflate_zlib_compress_bound(context.deflate, size));
      packed = libdeflate_zlib_compress(context.deflate, pixels, size, done.bytes.data() + front,
                                        done.bytes.size() - front);
    } else if (context.zstd != nullptr) {
      done.bytes.resize(front + ZSTD_compressBound(size));
      packed = ZSTD_compressCCtx(context.zstd, done.bytes.data() + front, done.bytes.size() - front,
                                 pixels, size, level_);
      packed = ZSTD_isError(packed) ? 0 : packed;
    } else {
      done.bytes.resize(front + size);
      std::copy(pixels, pixels + size, done.bytes.begin() + static_cast<std::ptrdiff_t>(front));
      packed = size;
    }
    if (job.rgba) {
      GiveBackBlock(job.rgba);
    }
    if (packed == 0) {
      done.bytes.clear();
    } else if (job.framed) {
      done.bytes.resize(packed + 8);
      for (std::size_t k = 0; k < 4; ++k) {
        done.bytes[k] = static_cast<unsigned char>(packed >> (8 * k));
        done.bytes[packed + 4 + k] = packed >= 4 ? done.bytes[packed + k] : 0;
      }
    } else {
      done.bytes.resize(packed);
    }
    return done;
  }

  // Keeps a block's buffer for TakeBlock, or frees it.
  void GiveBackBlock(std::unique_ptr<unsigned char[]>& block) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (spareBlocks_.size() < SparesKept()) {
        spareBlocks_.push_back(std::move(block));
      }
    }
    block.reset();
  }

  void Work() {
    Context context(*this);
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          break;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Done done = Compress(job, context);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(done));
        --inFlight_;
      }
      finished_.notify_all();
    }
  }

  const MosaicCompression compression_;
  const int level_;
  const int bands_;
  const int channels_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
  std::size_t inFlight_ = 0;
  bool stop_ = false;
  std::vector<std::unique_ptr<unsigned char[]>> spareBlocks_;
  std::vector<std::vector<unsigned char>> spareBytes_;
  std::unique_ptr<Context> inline_;
  std::vector<std::thread> workers_;
};

// A phase after the tiles, reported to MosaicWriteOptions::phaseProgress and stopped by its
// cancel flag, as GDAL's progress callback.
struct Phase {
  const MosaicWriteOptions* options = nullptr;
  const char* name = "";
  int percent = -1;
};

int CPL_STDCALL PhaseProgress(double done, const char*, void* data);

// The phase's start, reported before GDAL's first call.
void StartPhase(Phase& phase) { PhaseProgress(0.0, nullptr, &phase); }

int CPL_STDCALL PhaseProgress(double done, const char*, void* data) {
  auto* phase = static_cast<Phase*>(data);
  const MosaicWriteOptions& options = *phase->options;
  const int percent = static_cast<int>(std::clamp(done, 0.0, 1.0) * 100.0);
  if (options.phaseProgress && percent != phase->percent) {
    phase->percent = percent;
    options.phaseProgress(phase->name, percent / 100.0);
  }
  return options.cancel != nullptr && options.cancel->load() ? FALSE : TRUE;
}

// A phase's progress as a function of the share done, false once cancelled.
struct PhaseOf {
  Phase* phase;
  bool operator()(double done) const { return PhaseProgress(done, nullptr, phase) == TRUE; }
};

// EPSG:3857 as PROJ's database describes it. The first lookup in a process opens that database
// (some 5 ms); WriteMosaic starts it on a thread of its own while it creates its client, and
// every writer takes a copy of the one found. The thread is joined, not only waited for: it
// closes its own connection to the database as it ends.
class Mercator {
 public:
  static void Start() { Found(); }

  // Waits for the lookup's thread to end (it then never runs past the call that started it).
  static void Join() {
    Lookup& lookup = Found();
    const std::lock_guard<std::mutex> lock(lookup.mutex);
    if (lookup.thread.joinable()) {
      lookup.thread.join();
    }
  }

  // A copy, or null when GDAL does not know EPSG:3857.
  static std::unique_ptr<OGRSpatialReference> Copy() {
    Join();
    Lookup& lookup = Found();
    const std::lock_guard<std::mutex> lock(lookup.mutex);
    if (!lookup.found) {
      return nullptr;
    }
    return std::unique_ptr<OGRSpatialReference>(lookup.found->Clone());
  }

 private:
  struct Lookup {
    std::mutex mutex;
    std::thread thread;
    std::unique_ptr<OGRSpatialReference> found;  // set by `thread`, read once it is joined
  };

  static std::unique_ptr<OGRSpatialReference> Find() {
    auto mercator = std::make_unique<OGRSpatialReference>();
    if (mercator->importFromEPSG(3857) != OGRERR_NONE) {
      return nullptr;
    }
    return mercator;
  }

  // Kept for the process (a thread never joined must not be destroyed at its exit).
  static Lookup& Found() {
    static Lookup* const lookup = [] {
      auto* made = new Lookup;
      try {
        made->thread = std::thread([made] { made->found = Find(); });
      } catch (const std::system_error&) {
        made->found = Find();  // no thread to spare: looked up here
      }
      return made;
    }();
    return *lookup;
  }
};

}  // namespace

const MosaicFormatInfo* FindMosaicFormat(MosaicFormat format) {
  for (const MosaicFormatInfo& info : kMosaicFormats) {
    if (info.format == format) {
      return &info;
    }
  }
  return nullptr;
}

const MosaicFormatInfo* FindMosaicFormat(std::string_view name) {
  for (const MosaicFormatInfo& info : kMosaicFormats) {
    if (info.name == name) {
      return &info;
    }
  }
  return nullptr;
}

const MosaicCompressionInfo* FindMosaicCompression(MosaicCompression compression) {
  for (const MosaicCompressionInfo& info : kMosaicCompressions) {
    if (info.compression == compression) {
      return &info;
    }
  }
  return nullptr;
}

const MosaicCompressionInfo* FindMosaicCompression(std::string_view name) {
  for (const MosaicCompressionInfo& info : kMosaicCompressions) {
    if (info.name == name) {
      return &info;
    }
  }
  return nullptr;
}

MosaicFormat ResolveMosaicFormat(const std::string& path, const MosaicWriteOptions& options) {
  const std::string extension = LowerExtension(path);
  // The format that the extension names, if any.
  const MosaicFormatInfo* named = nullptr;
  for (const MosaicFormatInfo& info : kMosaicFormats) {
    if (!extension.empty() &&
        (info.extensions[0] == extension || info.extensions[1] == extension)) {
      named = &info;
      break;
    }
  }
  const MosaicFormatInfo* chosen = FindMosaicFormat(options.format);
  if (chosen == nullptr) {
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "unknown output format " + std::to_string(static_cast<int>(options.format)));
  }
  if (chosen->format == MosaicFormat::Auto) {
    if (named == nullptr) {
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "the output '" + path + "' must end in .tif, .tiff or .png");
    }
    chosen = named;
  } else if (named != nullptr && named->extensions[0] != chosen->extensions[0]) {
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "the output '" + path + "' is named as " + std::string(named->name) +
                          " but the format is " + std::string(chosen->name) + "; name it " +
                          std::string(chosen->extensions[0]) + " or choose --format " +
                          std::string(named->name));
  }
  const MosaicCompressionInfo* compression = FindMosaicCompression(options.compression);
  if (compression == nullptr) {
    throw MosaicError(
        MosaicErrorKind::BadRequest,
        "unknown compression " + std::to_string(static_cast<int>(options.compression)));
  }
  if (!chosen->compressed && options.compression != MosaicCompression::Deflate) {
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "a " + std::string(chosen->name) + " is always deflated; it cannot take " +
                          std::string(compression->name) + " compression");
  }
  const bool jpeg = options.compression == MosaicCompression::Jpeg;
  const int level = jpeg ? options.jpegQuality : options.level;
  const int maxLevel = chosen->compressed ? compression->maxLevel : 9;
  if ((level != 0 || jpeg) && (level < compression->minLevel || level > maxLevel)) {
    throw MosaicError(
        MosaicErrorKind::BadRequest,
        std::string(jpeg ? "the JPEG quality " : "the level ") + std::to_string(level) +
            " is outside " + std::to_string(compression->minLevel) + " to " +
            std::to_string(maxLevel) + " for " +
            (chosen->compressed ? std::string(compression->name) : std::string(chosen->name)));
  }
  return chosen->format;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct MosaicWriter::State {
  struct Block {
    std::unique_ptr<unsigned char[]> rgba;
    std::size_t filled = 0;  // pixels; for an overview's block, the blocks under it
  };

  MosaicLayout layout;
  MosaicWriteOptions options;
  MosaicFormat format = MosaicFormat::GeoTiff;
  int bands = 3;
  // Bytes a pixel of the blocks being filled: the file's bands, but 4 for a COG the writer lays
  // out (its overviews are halved from RGBA).
  int channels = 3;
  std::string target;
  // The output; for a COG or PNG with the GeoTIFF written block by block before the copy as
  // a scratch file of it, at `stagingPath`.
  std::unique_ptr<OutputFile> output;
  std::string stagingPath;
  DatasetPtr dataset;
  std::uint32_t blocksX = 0;
  std::uint32_t blocksY = 0;
  std::unordered_map<std::uint64_t, Block> pending;
  std::unique_ptr<unsigned char[]> plane;
  // The file's libtiff handle, for blocks stored as the service sent them (keepTileJpeg).
  TIFF* tiff = nullptr;
  // Fixed when the writer is made, read by the download threads.
  bool storesTiles = false;
  // The writer's own compression of whole blocks (DEFLATE, ZSTD), stored through `tiff`.
  std::unique_ptr<BlockCompressor> compressor;
  std::vector<BlockCompressor::Done> compressed;
  // A COG that the writer lays out itself (DEFLATE, ZSTD, none): each block of the image is
  // halved into its quarter of the first overview's block as it is compressed, and so on down
  // the levels, while the tiles still arrive. Every compressed block goes straight into the file
  // in its place (mosaic::CogInPlace) or, where the file system cannot shift ranges, is appended
  // to `staging`; Commit then writes the header (and copies the staged blocks), overviews
  // first (mosaic::WriteCog).
  bool ownCog = false;
  std::vector<mosaic::CogLevel> cogLevels;
  std::vector<std::unordered_map<std::uint32_t, Block>> cogPending;  // per level; 0 unused
  // A level's compressed blocks on their way into the file, framed as they go into the COG.
  // They are held until a level holds kHeldBlocks or kHeldBytes, then the one held longest and
  // those next to it in the COG's order are staged together: the tiles come row by row within
  // bands of columns, a little out of order, so that the runs are long (whole rows of a band),
  // and few are written in place (CogInPlace) or copied at the end.
  struct CogStream {
    std::map<std::uint32_t, std::vector<unsigned char>> held;
    std::size_t heldBytes = 0;
    std::deque<std::uint32_t> arrived;  // the held blocks (and some staged) as they came
  };
  std::vector<CogStream> cogStreams;
  // The COG's file, open from the start; with `cogInPlace` the blocks go straight into it,
  // otherwise into `staging`.
  std::unique_ptr<std::FILE, FileCloser> cogFile;
  std::unique_ptr<mosaic::CogInPlace> cogInPlace;
  std::unique_ptr<std::FILE, FileCloser> staging;
  std::uint64_t stagedBytes = 0;
  std::size_t cogBlocksLeft = 0;
  std::size_t overviewBlocksLeft = 0;
  bool finished = false;

  [[noreturn]] void Fail(const std::string& reason) {
    finished = true;
    compressor.reset();
    staging.reset();
    cogInPlace.reset();
    cogFile.reset();
    tiff = nullptr;
    dataset.reset();
    output.reset();
    throw MosaicError(MosaicErrorKind::WriteFailed, "cannot write '" + target + "': " + reason);
  }

  // Pixels of the block that lie inside the image, fewer at the right and bottom edges. At width
  // 600, block column 2 is 600 - 512 = 88 wide, so a full-height block there is complete at 88 *
  // 256 = 22528 pixels. The indexes must be below blocksX and blocksY, or the unsigned subtraction
  // wraps.
  std::size_t BlockArea(std::uint32_t bx, std::uint32_t by) const {
    const std::size_t width = std::min(kBlock, layout.window.width - bx * kBlock);
    const std::size_t height = std::min(kBlock, layout.window.height - by * kBlock);
    return width * height;
  }

  void WriteRawBlock(std::uint32_t bx, std::uint32_t by, const unsigned char* bytes,
                     std::size_t size) {
    GdalErrors errors;
    const tmsize_t written =
        TIFFWriteRawTile(tiff, TIFFComputeTile(tiff, bx * kBlock, by * kBlock, 0, 0),
                         const_cast<unsigned char*>(bytes), static_cast<tmsize_t>(size));
    if (written != static_cast<tmsize_t>(size) || errors.Failed()) {
      Fail(errors.Reason("a tile could not be stored"));
    }
  }

  // Stores what the compressor finished, first letting at most `most` blocks stay in flight.
  void StoreCompressed(std::size_t most) {
    compressor->Collect(compressed, most);
    for (BlockCompressor::Done& done : compressed) {
      if (done.bytes.empty()) {
        Fail("a block could not be compressed");
      }
      if (ownCog) {
        StageBlock(done);
        continue;
      }
      GdalErrors errors;
      if (TIFFWriteRawTile(tiff, done.index, done.bytes.data(),
                           static_cast<tmsize_t>(done.bytes.size())) !=
              static_cast<tmsize_t>(done.bytes.size()) ||
          errors.Failed()) {
        Fail(errors.Reason("a block could not be written"));
      }
      compressor->GiveBack(std::move(done.bytes));
    }
    compressed.clear();
  }

  static std::uint32_t BlocksAcross(const mosaic::CogLevel& level) {
    return (level.width + kBlock - 1) / kBlock;
  }

  // Submits a block of the COG's level `level` for compression (and halving).
  void SubmitCogBlock(std::uint32_t level, std::uint32_t index,
                      std::unique_ptr<unsigned char[]> rgba) {
    const mosaic::CogLevel& at = cogLevels[level];
    const std::uint32_t across = BlocksAcross(at);
    BlockCompressor::Job job;
    job.level = level;
    job.index = index;
    job.rgba = std::move(rgba);
    job.width = std::min(kBlock, at.width - index % across * kBlock);
    job.height = std::min(kBlock, at.height - index / across * kBlock);
    job.halve = level + 1 < cogLevels.size();
    job.framed = true;
    compressor->Submit(std::move(job));
  }

  static constexpr std::size_t kHeldBlocks = 32;
  static constexpr std::size_t kHeldBytes = std::size_t{8} << 20;

  // Stages a run of a level's held blocks: the one held longest, with those held before and
  // after it in the COG (all of them when `all`).
  void StageRun(std::uint32_t levelIndex, bool all = false) {
    CogStream& stream = cogStreams[levelIndex];
    mosaic::CogLevel& level = cogLevels[levelIndex];
    auto block = stream.held.begin();
    if (!all) {
      while (stream.held.count(stream.arrived.front()) == 0) {
        stream.arrived.pop_front();
      }
      block = stream.held.find(stream.arrived.front());
      while (block != stream.held.begin() && std::prev(block)->first + 1 == block->first) {
        --block;
      }
    }
    const std::uint32_t first = block->first;
    std::uint32_t index = first;
    auto end = block;
    for (; end != stream.held.end() && end->first == index; ++end, ++index) {
    }
    if (cogInPlace) {
      std::vector<std::pair<const unsigned char*, std::size_t>> pieces;
      for (auto next = block; next != end; ++next) {
        pieces.emplace_back(next->second.data(), next->second.size());
      }
      try {
        cogInPlace->Put(levelIndex, first, pieces);
      } catch (const std::system_error& e) {
        Fail(e.what());
      }
    } else {
      for (auto next = block; next != end; ++next) {
        const std::vector<unsigned char>& bytes = next->second;
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), staging.get()) != bytes.size()) {
          Fail(std::string("its staging file cannot be written: ") +
               std::strerror(errno != 0 ? errno : EIO));
        }
        level.stagedAt[next->first] = stagedBytes;
        stagedBytes += bytes.size();
      }
    }
    for (auto next = block; next != end; ++next) {
      stream.heldBytes -= next->second.size();
      if (compressor) {
        compressor->GiveBack(std::move(next->second));
      }
    }
    stream.held.erase(block, end);
  }

  // Stages a compressed block of the COG (StageReady), and puts its quarter into the next
  // level's block, which is submitted once the blocks under it are all there.
  void StageBlock(BlockCompressor::Done& done) {
    mosaic::CogLevel& level = cogLevels[done.level];
    level.sizes[done.index] = done.bytes.size() - 8;
    std::vector<unsigned char> framed = std::move(done.bytes);
    CogStream& stream = cogStreams[done.level];
    stream.heldBytes += framed.size();
    stream.held.emplace(done.index, std::move(framed));
    stream.arrived.push_back(done.index);
    while (stream.held.size() > kHeldBlocks || stream.heldBytes > kHeldBytes) {
      StageRun(done.level);
    }
    --cogBlocksLeft;
    overviewBlocksLeft -= done.level > 0 ? 1 : 0;
    if (!done.quarter) {
      return;
    }
    const std::uint32_t across = BlocksAcross(level);
    const std::uint32_t bx = done.index % across;
    const std::uint32_t by = done.index / across;
    const std::uint32_t up = done.level + 1;
    const mosaic::CogLevel& next = cogLevels[up];
    const std::uint32_t parent = by / 2 * BlocksAcross(next) + bx / 2;
    const std::uint32_t down = (level.height + kBlock - 1) / kBlock;
    const std::size_t under =
        std::size_t{std::min(2u, across - bx / 2 * 2)} * std::min(2u, down - by / 2 * 2);
    Block& block = cogPending[up][parent];
    if (!block.rgba) {
      // Four quarters cover it; at the image's edges, what none covers is 0.
      block.rgba = under == 4 ? std::make_unique_for_overwrite<unsigned char[]>(kBlockPixels * 4)
                              : std::make_unique<unsigned char[]>(kBlockPixels * 4);
    }
    constexpr std::uint32_t kHalf = kBlock / 2;
    for (std::uint32_t y = 0; y < kHalf; ++y) {
      const unsigned char* in = done.quarter.get() + std::size_t{y} * kHalf * 4;
      std::copy(in, in + kHalf * 4,
                block.rgba.get() + (std::size_t{by % 2 * kHalf + y} * kBlock + bx % 2 * kHalf) * 4);
    }
    if (++block.filled == under) {
      std::unique_ptr<unsigned char[]> rgba = std::move(block.rgba);
      cogPending[up].erase(parent);
      SubmitCogBlock(up, parent, std::move(rgba));
    }
  }

  [[noreturn]] void ThrowCancelled() {
    finished = true;
    compressor.reset();
    staging.reset();
    cogInPlace.reset();
    cogFile.reset();
    output.reset();
    throw MosaicError(MosaicErrorKind::Cancelled, "the mosaic was cancelled");
  }

  bool CancelRaised() const { return options.cancel != nullptr && options.cancel->load(); }

  // The rest of the overviews, then the file: the phases "overviews" and "cog".
  void CommitCog() {
    {
      Phase phase{&options, "overviews"};
      StartPhase(phase);
      const std::size_t left = overviewBlocksLeft;
      while (cogBlocksLeft > 0) {
        const std::size_t before = cogBlocksLeft;
        compressor->CollectSome(compressed);
        for (BlockCompressor::Done& done : compressed) {
          if (done.bytes.empty()) {
            Fail("a block could not be compressed");
          }
          StageBlock(done);
        }
        compressed.clear();
        if (cogBlocksLeft == before) {
          Fail("its overviews could not be completed");  // blocks missing: never expected
        }
        if (left > 0) {
          PhaseProgress(1.0 - static_cast<double>(overviewBlocksLeft) / static_cast<double>(left),
                        nullptr, &phase);
        }
        if (CancelRaised()) {
          ThrowCancelled();
        }
      }
      PhaseProgress(1.0, nullptr, &phase);
    }
    compressor.reset();
    for (std::uint32_t level = 0; level < cogStreams.size(); ++level) {
      while (!cogStreams[level].held.empty()) {
        StageRun(level, true);
      }
    }
    errno = 0;
    if (staging && std::fflush(staging.get()) != 0) {
      Fail(std::string("its staging file cannot be written: ") +
           std::strerror(errno != 0 ? errno : EIO));
    }
    mosaic::CogDescription description;
    description.bands = bands;
    description.compression = options.compression == MosaicCompression::Deflate ? 8
                              : options.compression == MosaicCompression::Zstd  ? 50000
                                                                                : 1;
    description.geoTransform = layout.geoTransform;
    description.copyright = layout.copyright;
    description.attribution = Joined(layout.attributions);
    Phase phase{&options, "cog"};
    StartPhase(phase);
    std::unique_ptr<std::FILE, FileCloser> out = std::move(cogFile);
    bool written = false;
    try {
      if (cogInPlace) {
        cogInPlace->Place(cogLevels);
      }
      written = mosaic::WriteCog(out.get(), staging.get(), description, cogLevels, cogInPlace.get(),
                                 PhaseOf{&phase});
    } catch (const std::system_error& e) {
      Fail(e.what());
    }
    if (!written) {
      out.reset();
      ThrowCancelled();
    }
    errno = 0;
    cogInPlace.reset();
    if (std::fclose(out.release()) != 0) {
      Fail(std::string("it cannot be completed: ") + std::strerror(errno != 0 ? errno : EIO));
    }
    staging.reset();
  }

  // Writes a finished block, taking its pixels.
  void FinishBlock(std::uint32_t bx, std::uint32_t by, std::unique_ptr<unsigned char[]>& rgba) {
    if (ownCog) {
      SubmitCogBlock(0, by * blocksX + bx, std::move(rgba));
      StoreCompressed(compressor->Threads() * 2);
      return;
    }
    if (!compressor) {
      WriteBlock(bx, by, rgba.get());
      return;
    }
    compressor->Submit(by * blocksX + bx, std::move(rgba));
    StoreCompressed(compressor->Threads() * 2);
  }

  void WriteBlock(std::uint32_t bx, std::uint32_t by, const unsigned char* rgba) {
    GdalErrors errors;
    for (int band = 0; band < bands; ++band) {
      unsigned char* out = plane.get();
      for (std::size_t i = 0; i < kBlockPixels; ++i) {
        out[i] = rgba[static_cast<std::size_t>(channels) * i + static_cast<std::size_t>(band)];
      }
      if (dataset->GetRasterBand(band + 1)->WriteBlock(static_cast<int>(bx), static_cast<int>(by),
                                                       out) != CE_None ||
          errors.Failed()) {
        Fail(errors.Reason("a block could not be written"));
      }
    }
  }
};

MosaicWriter::MosaicWriter(const std::string& path, const MosaicLayout& layout,
                           const MosaicWriteOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.layout = layout;
  s.options = options;
  s.format = ResolveMosaicFormat(path, options);
  s.bands = options.alpha ? 4 : 3;
  s.channels = s.bands;
  s.target = path;
  if (layout.window.width == 0 || layout.window.height == 0 ||
      layout.window.width > static_cast<std::uint32_t>(INT32_MAX) ||
      layout.window.height > static_cast<std::uint32_t>(INT32_MAX)) {
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "cannot write an image of " + std::to_string(layout.window.width) + " x " +
                          std::to_string(layout.window.height) + " pixels");
  }
  s.blocksX = (layout.window.width + kBlock - 1) / kBlock;
  s.blocksY = (layout.window.height + kBlock - 1) / kBlock;
  s.plane = std::make_unique<unsigned char[]>(kBlockPixels);

  // Taken before GDAL's own set-up, which reaches PROJ's database too: the lookup's thread has
  // then ended before this one starts there.
  const std::unique_ptr<OGRSpatialReference> mercator = Mercator::Copy();
  GDALAllRegister();
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (gtiff == nullptr) {
    s.Fail("GDAL lacks its GTiff driver");
  }
  try {
    s.output = std::make_unique<OutputFile>(path);
  } catch (const std::runtime_error& e) {
    s.finished = true;
    throw MosaicError(MosaicErrorKind::WriteFailed, e.what());
  }
  std::string written = s.output->Path();
  const bool direct = s.format == MosaicFormat::GeoTiff;
  const unsigned int threadCount =
      std::clamp(options.compressionThreads, 1u, kMaxCompressionThreads);
  if (s.format == MosaicFormat::Cog && options.compression != MosaicCompression::Jpeg) {
    s.ownCog = true;
    s.channels = 4;
    s.cogFile.reset(std::fopen(s.output->Path().c_str(), "w+b"));
    if (!s.cogFile) {
      s.Fail(std::string("it cannot be created: ") + std::strerror(errno != 0 ? errno : EIO));
    }
    s.cogLevels = mosaic::CogLevels(layout.window.width, layout.window.height);
#ifdef __linux__
    s.cogInPlace = mosaic::CogInPlace::Open(fileno(s.cogFile.get()), s.cogLevels);
#endif
    if (!s.cogInPlace) {
      s.stagingPath = s.output->AddScratch(".staging");
      s.staging.reset(std::fopen(s.stagingPath.c_str(), "w+b"));
      if (!s.staging) {
        s.Fail(std::string("its staging file cannot be created: ") +
               std::strerror(errno != 0 ? errno : EIO));
      }
      SpendCloseWriteback(s.stagingPath);
    }
    // Both were truncated: by the opening, and by CogInPlace's trial.
    SpendCloseWriteback(s.output->Path());
    s.cogPending.resize(s.cogLevels.size());
    s.cogStreams.resize(s.cogLevels.size());
    for (std::size_t i = 0; i < s.cogLevels.size(); ++i) {
      s.cogBlocksLeft += s.cogLevels[i].sizes.size();
      s.overviewBlocksLeft += i > 0 ? s.cogLevels[i].sizes.size() : 0;
    }
    const MosaicCompressionInfo& own = *FindMosaicCompression(options.compression);
    s.compressor = std::make_unique<BlockCompressor>(
        options.compression, options.level != 0 ? options.level : own.defaultLevel, s.bands,
        s.channels, threadCount);
    return;
  }
  if (!direct) {
    // Scratch files beside the output's own temporary file (so also in the temporary folder
    // for a device or FIFO): never committed, removed with it, also by RemovePendingOutputs,
    // and named after it, so a later run removes them too when this process is killed. The
    // COG driver puts its overview scratch files beside the file it writes.
    s.stagingPath = s.output->AddScratch(".staging.tif");
    written = s.stagingPath;
    for (const char* scratch : {".ovr.tmp", ".msk.ovr.tmp"}) {
      s.output->AddScratch(scratch);
    }
  }
  // What GDAL may put beside the image (statistics, metadata a format cannot hold).
  s.output->AddCompanion(path + ".aux.xml", s.output->Path() + ".aux.xml");

  CPLStringList create;
  create.SetNameValue("TILED", "YES");
  create.SetNameValue("BLOCKXSIZE", "256");
  create.SetNameValue("BLOCKYSIZE", "256");
  create.SetNameValue("INTERLEAVE", "PIXEL");
  create.SetNameValue("BIGTIFF", "IF_SAFER");
  if (s.bands == 4) {
    create.SetNameValue("ALPHA", "YES");
  }
  const MosaicCompression compression = direct ? options.compression : MosaicCompression::Deflate;
  const MosaicCompressionInfo& info = *FindMosaicCompression(compression);
  create.SetNameValue("COMPRESS", std::string(info.gdalName).c_str());
  if (compression == MosaicCompression::Jpeg) {
    create.SetNameValue("JPEG_QUALITY", std::to_string(options.jpegQuality).c_str());
    create.SetNameValue("PHOTOMETRIC", s.bands == 3 ? "YCBCR" : "RGB");
  } else {
    create.SetNameValue("PHOTOMETRIC", "RGB");
    // A staging copy is read back once: speed before size.
    const int level = !direct ? 1 : options.level != 0 ? options.level : info.defaultLevel;
    if (compression == MosaicCompression::Deflate) {
      create.SetNameValue("ZLEVEL", std::to_string(level).c_str());
    } else if (compression == MosaicCompression::Zstd) {
      create.SetNameValue("ZSTD_LEVEL", std::to_string(level).c_str());
    }
  }

  // DEFLATE and ZSTD blocks are compressed by the writer's own threads and stored through
  // GDAL's libtiff handle, when that is the libtiff this library calls; JPEG by GDAL's.
  const char* gdalTiff = gtiff->GetMetadataItem("LIBTIFF");
  const bool sameTiff = gdalTiff != nullptr && std::string(gdalTiff) == TIFFGetVersion();
  const bool ownCompression = sameTiff && (compression == MosaicCompression::Deflate ||
                                           compression == MosaicCompression::Zstd);
  const std::string threads = std::to_string(threadCount);
  if (!ownCompression && compression != MosaicCompression::None && threadCount > 1) {
    create.SetNameValue("NUM_THREADS", threads.c_str());
  }

  GdalErrors errors;
  s.dataset.reset(gtiff->Create(written.c_str(), static_cast<int>(layout.window.width),
                                static_cast<int>(layout.window.height), s.bands, GDT_Byte,
                                create.List()));
  if (!s.dataset) {
    s.Fail(errors.Reason("GDAL cannot create it"));
  }
  // GDAL opened the (empty) temporary file with truncation.
  SpendCloseWriteback(written);
  const GDALColorInterp meanings[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
  for (int band = 0; band < s.bands; ++band) {
    s.dataset->GetRasterBand(band + 1)->SetColorInterpretation(meanings[band]);
  }
  std::array<double, 6> transform = layout.geoTransform;
  s.dataset->SetGeoTransform(transform.data());
  if (!mercator) {
    s.Fail("GDAL does not know EPSG:3857 (is its proj.db installed?)");
  }
  s.dataset->SetSpatialRef(mercator.get());
  const bool png = s.format == MosaicFormat::Png;
  if (!layout.copyright.empty()) {
    s.dataset->SetMetadataItem(png ? "Copyright" : "TIFFTAG_COPYRIGHT", layout.copyright.c_str());
  }
  if (!layout.attributions.empty()) {
    s.dataset->SetMetadataItem("ATTRIBUTION", Joined(layout.attributions).c_str());
  }
  if (errors.Failed()) {
    s.Fail(errors.Reason("GDAL cannot describe it"));
  }
  const bool aligned = layout.window.left % kBlock == 0 && layout.window.top % kBlock == 0;
  const bool storesTiles = options.keepTileJpeg && direct &&
                           compression == MosaicCompression::Jpeg && s.bands == 3 && aligned;
  // GDAL's libtiff must be the one this library calls: the handle is GDAL's own.
  if (sameTiff && (storesTiles || ownCompression)) {
    // The header and directory first, as GDAL writes them before its first block.
    s.dataset->FlushCache();
    s.tiff = static_cast<TIFF*>(s.dataset->GetInternalHandle("TIFF_HANDLE"));
    if (errors.Failed()) {
      s.Fail(errors.Reason("GDAL cannot describe it"));
    }
    if (s.tiff != nullptr && storesTiles) {
      s.storesTiles = true;
    } else if (s.tiff != nullptr) {
      const MosaicCompressionInfo& own = *FindMosaicCompression(compression);
      const int level = !direct ? 1 : options.level != 0 ? options.level : own.defaultLevel;
      s.compressor =
          std::make_unique<BlockCompressor>(compression, level, s.bands, s.channels, threadCount);
    }
  }
}

bool MosaicWriter::TakesTileBytes(const unsigned char* bytes, std::size_t size) const {
  return state_->storesTiles && IsTiffJpegTile(bytes, size);
}

// Without a successful Commit, destroying State closes the dataset and then drops the temporary
// files, so the target is not touched.
MosaicWriter::~MosaicWriter() = default;

void MosaicWriter::Put(const MosaicPiece& piece) {
  State& s = *state_;
  if (s.finished) {
    throw std::logic_error("kelvane::aerotile::MosaicWriter::Put: the writer is finished");
  }
  const PixelWindow& window = s.layout.window;
  if (piece.width == 0 || piece.height == 0 || piece.left >= window.width ||
      piece.top >= window.height || piece.width > window.width - piece.left ||
      piece.height > window.height - piece.top) {
    throw std::invalid_argument("kelvane::aerotile::MosaicWriter::Put: a piece outside the image");
  }
  if (piece.encoded != nullptr) {
    if (s.tiff == nullptr || piece.left % kBlock != 0 || piece.top % kBlock != 0 ||
        piece.width != kBlock || piece.height != kBlock) {
      throw std::invalid_argument(
          "kelvane::aerotile::MosaicWriter::Put: encoded bytes that are not a block of the file");
    }
    s.WriteRawBlock(piece.left / kBlock, piece.top / kBlock, piece.encoded, piece.encodedSize);
    return;
  }
  const std::uint32_t right = piece.left + piece.width;
  const std::uint32_t bottom = piece.top + piece.height;
  for (std::uint32_t by = piece.top / kBlock; by <= (bottom - 1) / kBlock; ++by) {
    for (std::uint32_t bx = piece.left / kBlock; bx <= (right - 1) / kBlock; ++bx) {
      const std::uint32_t x0 = std::max(piece.left, bx * kBlock);
      const std::uint32_t x1 = std::min(right, bx * kBlock + kBlock);
      const std::uint32_t y0 = std::max(piece.top, by * kBlock);
      const std::uint32_t y1 = std::min(bottom, by * kBlock + kBlock);
      const std::uint64_t key = std::uint64_t{by} * s.blocksX + bx;
      State::Block& block = s.pending[key];
      const auto channels = static_cast<std::size_t>(s.channels);
      if (!block.rgba) {
        if (s.compressor) {
          block.rgba = s.compressor->TakeBlock();
          // The pixels past the image's edge are compressed too: zero, as in a new block.
          if (s.BlockArea(bx, by) < kBlockPixels) {
            std::fill(block.rgba.get(), block.rgba.get() + kBlockPixels * channels,
                      static_cast<unsigned char>(0));
          }
        } else {
          block.rgba = std::make_unique<unsigned char[]>(kBlockPixels * channels);
        }
      }
      const std::size_t width = x1 - x0;
      for (std::uint32_t y = y0; y < y1; ++y) {
        unsigned char* out =
            block.rgba.get() +
            (std::size_t{y - by * kBlock} * kBlock + (x0 - bx * kBlock)) * channels;
        const std::size_t row = std::size_t{y - piece.top} * piece.stride;
        if (piece.rgb != nullptr) {
          const unsigned char* in = piece.rgb + row + std::size_t{x0 - piece.left} * 3;
          if (channels == 3) {
            std::copy(in, in + width * 3, out);
          } else {
            for (std::size_t i = 0; i < width; ++i, in += 3, out += 4) {
              out[0] = in[0];
              out[1] = in[1];
              out[2] = in[2];
              out[3] = 255;
            }
          }
        } else if (piece.rgba != nullptr) {
          const unsigned char* in = piece.rgba + row + std::size_t{x0 - piece.left} * 4;
          if (channels == 4) {
            std::copy(in, in + width * 4, out);
          } else {
            for (std::size_t i = 0; i < width; ++i, in += 4, out += 3) {
              out[0] = in[0];
              out[1] = in[1];
              out[2] = in[2];
            }
          }
        } else {
          std::fill(out, out + width * channels, static_cast<unsigned char>(0));
        }
      }
      block.filled += std::size_t{x1 - x0} * (y1 - y0);
      if (block.filled >= s.BlockArea(bx, by)) {
        s.FinishBlock(bx, by, block.rgba);
        s.pending.erase(key);
      }
    }
  }
}

std::vector<std::string> MosaicWriter::Commit() {
  State& s = *state_;
  if (s.finished) {
    throw std::logic_error("kelvane::aerotile::MosaicWriter::Commit: the writer is finished");
  }
  if (s.options.cancel != nullptr && s.options.cancel->load()) {
    s.Fail("cancelled");
  }
  // Blocks never completed (a caller that did not put every pixel): written as they are.
  for (std::uint32_t by = 0; by < s.blocksY && !s.pending.empty(); ++by) {
    for (std::uint32_t bx = 0; bx < s.blocksX; ++bx) {
      const auto found = s.pending.find(std::uint64_t{by} * s.blocksX + bx);
      if (found != s.pending.end()) {
        s.FinishBlock(bx, by, found->second.rgba);
        s.pending.erase(found);
      }
    }
  }
  if (s.ownCog) {
    s.CommitCog();
  } else if (s.compressor) {
    s.StoreCompressed(0);
    s.compressor.reset();
  }
  if (!s.ownCog) {
    GdalErrors errors;
    // A failed write of the last blocks (a full disk) shows only as an error of the close.
    s.tiff = nullptr;
    s.dataset.reset();
    if (errors.Failed()) {
      s.Fail(errors.Reason("the file could not be completed"));
    }
  }
  std::vector<std::string> files{s.target};
  if (s.format != MosaicFormat::GeoTiff && !s.ownCog) {
    // GDAL's block cache for the overviews and the copy, which read each block several times:
    // TileClient sets it to 0 for the process (tiles are decoded once). 22 s instead of 4 s for
    // the overviews of 16384 x 16384 pixels without it. Given back after the copy.
    struct CacheScope {
      GIntBig before = GDALGetCacheMax64();
      CacheScope() { GDALSetCacheMax64(std::max<GIntBig>(before, GIntBig{128} << 20)); }
      ~CacheScope() { GDALSetCacheMax64(before); }
      CacheScope(const CacheScope&) = delete;
      CacheScope& operator=(const CacheScope&) = delete;
    } cache;
    const bool png = s.format == MosaicFormat::Png;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(png ? "PNG" : "COG");
    if (driver == nullptr) {
      s.Fail(std::string("GDAL lacks its ") + (png ? "PNG" : "COG") + " driver");
    }
    // A device or FIFO gets the image alone: there is no folder beside it for companions.
    if (png && !s.output->WritesThrough()) {
      const std::string world = s.output->AddCompanion(WorldFileOf(s.target));
      if (!WriteWorldFile(world, s.layout.geoTransform)) {
        s.Fail("its world file cannot be written");
      }
      files.push_back(WorldFileOf(s.target));
      files.push_back(s.target + ".aux.xml");
    }
    if (!png) {
      // The overviews, built into the staging file first: the COG driver then copies them
      // (OVERVIEWS=FORCE_USE_EXISTING) instead of computing them on its own job queue, which
      // GDAL 3.6 was seen to deadlock under load with NUM_THREADS (its workers all waiting on
      // one mutex). Built on this thread, each pixel the AVERAGE of the four under it (the COG
      // driver's own CUBIC took 22 s for 16384 x 16384 pixels, AVERAGE 4 s).
      GdalErrors errors;
      DatasetPtr staged(GDALDataset::Open(s.stagingPath.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
      if (!staged) {
        s.Fail(errors.Reason("its staging copy cannot be read"));
      }
      std::vector<int> factors;
      for (std::uint64_t factor = 2;
           (std::max(s.layout.window.width, s.layout.window.height) + factor / 2 - 1) /
               (factor / 2) >
           kBlock;
           factor *= 2) {
        factors.push_back(static_cast<int>(factor));
      }
      if (!factors.empty()) {
        Phase phase{&s.options, "overviews"};
        StartPhase(phase);
        CPLSetThreadLocalConfigOption("ZLEVEL_OVERVIEW", "1");
        const CPLErr built =
            staged->BuildOverviews("AVERAGE", static_cast<int>(factors.size()), factors.data(), 0,
                                   nullptr, &PhaseProgress, &phase, nullptr);
        CPLSetThreadLocalConfigOption("ZLEVEL_OVERVIEW", nullptr);
        if (built != CE_None || errors.Failed()) {
          if (s.options.cancel != nullptr && s.options.cancel->load()) {
            staged.reset();
            s.finished = true;
            s.output.reset();
            throw MosaicError(MosaicErrorKind::Cancelled, "the mosaic was cancelled");
          }
          s.Fail(errors.Reason("its overviews could not be built"));
        }
      }
      staged.reset();
      if (errors.Failed()) {
        s.Fail(errors.Reason("its overviews could not be built"));
      }
    }
    CPLStringList copy;
    if (png) {
      copy.SetNameValue("WRITE_METADATA_AS_TEXT", "YES");
    } else {
      copy.SetNameValue("BLOCKSIZE", "256");
      copy.SetNameValue("OVERVIEWS", "FORCE_USE_EXISTING");
      const std::string threads =
          std::to_string(std::clamp(s.options.compressionThreads, 1u, kMaxCompressionThreads));
      if (s.options.compressionThreads > 1 && s.options.compression != MosaicCompression::None) {
        copy.SetNameValue("NUM_THREADS", threads.c_str());
      }
      copy.SetNameValue("BIGTIFF", "IF_SAFER");
      const MosaicCompressionInfo& info = *FindMosaicCompression(s.options.compression);
      copy.SetNameValue("COMPRESS", std::string(info.gdalName).c_str());
      if (s.options.compression == MosaicCompression::Jpeg) {
        copy.SetNameValue("QUALITY", std::to_string(s.options.jpegQuality).c_str());
      } else if (s.options.compression != MosaicCompression::None) {
        copy.SetNameValue(
            "LEVEL",
            std::to_string(s.options.level != 0 ? s.options.level : info.defaultLevel).c_str());
      }
    }
    if (png) {
      copy.SetNameValue("ZLEVEL",
                        std::to_string(s.options.level != 0 ? s.options.level : 6).c_str());
    }
    GdalErrors errors;
    DatasetPtr source(GDALDataset::Open(s.stagingPath.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!source) {
      s.Fail(errors.Reason("its staging copy cannot be read"));
    }
    Phase phase{&s.options, png ? "png" : "cog"};
    StartPhase(phase);
    DatasetPtr copied(driver->CreateCopy(s.output->Path().c_str(), source.get(), FALSE, copy.List(),
                                         &PhaseProgress, &phase));
    if (copied) {
      copied.reset();
    }
    source.reset();
    if (s.options.cancel != nullptr && s.options.cancel->load()) {
      s.finished = true;
      s.output.reset();
      throw MosaicError(MosaicErrorKind::Cancelled, "the mosaic was cancelled");
    }
    if (errors.Failed() || !std::filesystem::exists(std::filesystem::path(
                               std::u8string(s.output->Path().begin(), s.output->Path().end())))) {
      s.Fail(errors.Reason("GDAL could not copy it"));
    }
  }
  try {
    s.output->Commit();
  } catch (const std::runtime_error& e) {
    s.finished = true;
    s.output.reset();
    throw MosaicError(MosaicErrorKind::WriteFailed, e.what());
  }
  s.finished = true;
  return files;
}

MosaicWritten WriteMosaic(const MosaicRequest& request, const MosaicOptions& options,
                          const std::string& path, const MosaicWriteOptions& writeOptions) {
  ResolveMosaicFormat(path, writeOptions);
  // Found while the client fetches its metadata; a mosaic refused meanwhile waits for it.
  Mercator::Start();
  struct Joined {
    ~Joined() { Mercator::Join(); }
  } joined;
  MosaicOptions withClient = options;
  // Without an alpha band the writer stores the decoder's RGB as it is.
  withClient.rgbPieces = !options.allowMissing;
  if (!withClient.client) {
    withClient.client = mosaic::CreateClient(options);
  }
  MosaicWritten written;
  written.layout = PlanMosaic(request, withClient);
  MosaicWriteOptions write = writeOptions;
  write.alpha = options.allowMissing;
  if (write.cancel == nullptr) {
    write.cancel = options.cancel;
  }
  MosaicWriter writer(path, written.layout, write);
  withClient.takeEncoded = [&writer](const unsigned char* bytes, std::size_t size) {
    return writer.TakesTileBytes(bytes, size);
  };
  written.counts = FetchMosaic(written.layout, withClient,
                               [&writer](const MosaicPiece& piece) { writer.Put(piece); });
  written.files = writer.Commit();
  return written;
}

std::vector<std::string> WriteMosaicImage(const MosaicResult& mosaic, const std::string& path,
                                          const MosaicWriteOptions& options) {
  const PixelWindow& window = mosaic.layout.window;
  if (mosaic.pixels.size() != std::size_t{window.width} * window.height * 4) {
    throw std::invalid_argument(
        "kelvane::aerotile::WriteMosaicImage: the pixels do not fill the window");
  }
  MosaicWriteOptions write = options;
  // Here the counts are known, so alpha is added only when tiles are really missing or the caller
  // wants it.
  write.alpha = write.alpha || mosaic.counts.missingTiles > 0;
  MosaicWriter writer(path, mosaic.layout, write);
  MosaicPiece whole;
  whole.width = window.width;
  whole.height = window.height;
  whole.rgba = mosaic.pixels.data();
  whole.stride = std::size_t{window.width} * 4;
  // One piece fills the image, so each block is completed and written before the next is begun.
  writer.Put(whole);
  return writer.Commit();
}

}  // namespace kelvane::aerotile
