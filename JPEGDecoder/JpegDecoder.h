// The library's own baseline JPEG decoder (internal; not exported).
//
// JpegDecoder decodes a complete baseline sequential JPEG stream held in memory (DCT, 8-bit
// samples, Huffman coding, one scan that carries every component, one or three components)
// into one sample plane per component and, for three components, an interleaved RGB image.
// The whole decode runs inside the constructor; afterwards the object only holds the results
// until it is destroyed, and the destructor releases every buffer it allocated.
//
// All memory comes from the `allocate` and `release` functions handed to the constructor; the
// decoder keeps no static or global state, so separate decoders may run on separate threads.
// The object takes about 17 KiB, most of it the four Huffman tables, and is meant to live on
// the stack of the caller.
//
// The integer arithmetic is fixed: every input on which the 32-bit fixed-point arithmetic of
// the transform, the filter and the colour conversion stays in range gives exactly determined
// bytes. Hostile inputs that push coefficients or DC predictors past 32 bits wrap modulo 2^32,
// which gives some image but never undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvane::aerotile {

// Outcome of a decode, held in JpegDecoder::result.
enum class JpegResult : std::int32_t {
  Ok = 0,           // no failure so far; after construction: the image is complete
  NotAJpeg = 1,     // shorter than 2 bytes, or no SOI marker (0xFF 0xD8) at the start
  Unsupported = 2,  // well-formed, but outside the baseline subset this decoder takes
  OutOfMemory = 3,  // `allocate` returned null, a byte count was too large for it, or the
                    // frame has more pixels than the decoder's pixel limit
  SyntaxError = 5,  // malformed, inconsistent or truncated data
  Finished = 6,     // transient: the scan is decoded; never seen after construction
};

// "Ok", "NotAJpeg", "Unsupported", "OutOfMemory", "SyntaxError", "Finished"; "Unknown" for
// values outside the enumeration.
const char* ToString(JpegResult result);

// One frame component. Plane geometry: `planeWidth` x `planeHeight` image samples, rows
// `planeStride` bytes apart. After the frame header the plane holds whole MCUs
// (`planeStride` x mcuRows x vSampling x 8 bytes); after a successful decode it is upsampled to
// at least the image size, and a one-component plane is compact (stride = width).
struct JpegComponent {
  std::int32_t componentId = 0;      // Ci of the frame header
  std::int32_t hSampling = 0;        // Hi: 1, 2, 4 or 8
  std::int32_t vSampling = 0;        // Vi: 1, 2, 4 or 8
  std::int32_t planeWidth = 0;       // ceil(imageWidth * hSampling / Hmax), then as upsampled
  std::int32_t planeHeight = 0;      // ceil(imageHeight * vSampling / Vmax), then as upsampled
  std::int32_t planeStride = 0;      // mcuColumns * hSampling * 8 (64 more in a strip pipeline
                                     // when that is a multiple of 1024), then as upsampled
  std::int32_t quantTableIndex = 0;  // Tqi, 0 to 3
  std::int32_t acTableIndex = 0;     // 2 + Ta (index into huffmanLookup)
  std::int32_t dcTableIndex = 0;     // Td (index into huffmanLookup)
  std::int32_t dcPredictor = 0;      // running DC value in quantised units
  unsigned char* plane = nullptr;    // owned by the decoder
};

// One Huffman table as a DHT segment defined it, and the structures that decode with it. For
// every window of 16 bits it gives the length and symbol of the code that is a prefix of the
// window (length 0 where no code is), the same as a 65536-entry lookup filled with the codes in
// canonical order. A definition only records its counts and where its symbols are (so a stream
// of many DHT segments costs what its bytes cost); build() makes the decoding structures, in a
// few microseconds, when a scan is about to use the table:
// - `fast`, indexed by the first kFastBits bits of the window: for codes of up to kFastBits
//   bits, the length and symbol; where the size category of the symbol lets the additional
//   bits fit into the same kFastBits, also the decoded value, so that one lookup consumes code
//   and value at once;
// - `limit` and `offset` for the longer codes: the codes of length L occupy the windows from
//   limit[L - 1] up to (not including) limit[L].
// Only what build() writes is read, so a table that is never built (and the pages it would
// take) is never touched.
struct JpegHuffmanTable {
  static constexpr int kFastBits = 10;
  // Fast entry: bits 0-4 the bits to consume (0: look further with lookup()); bit 5 set when
  // the additional bits still have to be read; bits 8-15 the symbol; bits 16-31 the value.
  static constexpr std::uint32_t kLengthMask = 31;
  static constexpr std::uint32_t kNeedsValue = 32;

  std::uint32_t fast[1 << kFastBits];  // made by build()
  std::uint32_t limit[17];             // made by build()
  std::int32_t offset[17];             // made by build()
  std::uint8_t counts[16] = {};
  // The symbols in code order, sum(counts) of them: the defining segment's own bytes in the
  // decoder's input, which must therefore outlive every use of the table.
  const std::uint8_t* symbols = nullptr;

  constexpr void build();
  // Length (0: no code begins with these bits) and symbol of the code that begins the 16-bit
  // window.
  void lookup(std::uint32_t window, int& length, int& symbol) const;
  // The same for a window whose fast entry has length 0: its code, if any, is longer than
  // kFastBits bits, so the search starts there.
  void lookupLong(std::uint32_t window, int& length, int& symbol) const;
};

constexpr void JpegHuffmanTable::build() {
  std::uint32_t position = 0;
  std::int32_t index = 0;
  limit[0] = 0;
  offset[0] = 0;
  for (int length = 1; length <= 16; ++length) {
    const std::int32_t n = counts[length - 1];
    offset[length] = index - static_cast<std::int32_t>(position >> (16 - length));
    position += static_cast<std::uint32_t>(n) << (16 - length);
    index += n;
    limit[length] = position;
  }
  constexpr int kFast = kFastBits;
  std::int32_t first = 0;
  for (int length = 1; length <= kFast; ++length) {
    const std::int32_t n = counts[length - 1];
    const std::int32_t spread = 1 << (kFast - length);
    for (std::int32_t i = 0; i < n; ++i) {
      const std::uint32_t symbol = symbols[offset[length] + (first >> (kFast - length))];
      const int size = static_cast<int>(symbol & 0x0F);
      for (std::int32_t j = first; j < first + spread; ++j) {
        std::uint32_t entry = static_cast<std::uint32_t>(length) | symbol << 8;
        if (size != 0 && length + size <= kFast) {
          const std::int32_t bits = (j >> (kFast - length - size)) & ((1 << size) - 1);
          const std::int32_t value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
          entry = static_cast<std::uint32_t>(length + size) | symbol << 8 |
                  static_cast<std::uint32_t>(value) << 16;
        } else if (size != 0) {
          entry |= kNeedsValue;
        }
        fast[j] = entry;
      }
      first += spread;
    }
  }
  for (std::int32_t j = first; j < (1 << kFast); ++j) {
    fast[j] = 0;
  }
}

class JpegDecoder {
 public:
  // Returns a pointer to the given number of bytes, or null.
  using AllocateFunction = std::function<void*(std::size_t)>;
  // Takes back a pointer that the allocate function returned.
  using ReleaseFunction = std::function<void(void*)>;

  static constexpr std::uint64_t kNoPixelLimit = ~std::uint64_t{0};

  // What the decode produces.
  enum class Output {
    // rgbImage for three components, the compact grey plane for one (the decode in full).
    Image,
    // Only what writeLayers() needs: the frame header refuses, with Unsupported, anything but
    // a three-component frame of at least one pixel, before any allocation; no rgbImage is
    // made, and after the scan the planes stay at their sampling resolution.
    Layers,
  };

  // Where a decode for Output::Layers with a target function writes the colour image: three
  // planes of imageHeight rows of imageWidth samples (red, green, blue), or, when `rgb` is
  // set, imageHeight rows of imageWidth x 3 interleaved bytes. Rows without gaps.
  struct Target {
    unsigned char* red = nullptr;
    unsigned char* green = nullptr;
    unsigned char* blue = nullptr;
    unsigned char* rgb = nullptr;
    // True: rows are written as the scan delivers their MCU rows (a strip pipeline: the planes
    // only hold three MCU rows, whatever the image's height), so a scan that fails part-way
    // leaves the rows before the damage written. False: nothing is written unless the whole
    // scan decoded, at the cost of planes of the whole image. Subsamplings that need more
    // than one doubling pass in a direction always take whole planes.
    bool whileDecoding = false;
  };
  // Called once the frame header of a three-component frame has been read and checked (the
  // image's size and sampling are known), before anything is allocated for the frame. It
  // fills in the target and returns true, or returns false to refuse the frame (OutOfMemory).
  using TargetFunction = std::function<bool(const JpegDecoder&, Target&)>;

  // Decodes `length` bytes (0 to 2^31 - 1) at `data`, which must stay valid while the
  // constructor runs. A frame of more than `pixelLimit` pixels (width x height) is refused
  // with OutOfMemory right after its frame header, before anything is allocated for it. With
  // Output::Layers and a target function, a result of Ok means the image is in the target.
  JpegDecoder(const unsigned char* data, std::int32_t length, AllocateFunction allocate,
              ReleaseFunction release, std::uint64_t pixelLimit = kNoPixelLimit,
              Output output = Output::Image, TargetFunction targetFunction = {});
  // Releases every component plane (in record order), then rgbImage.
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // The marker loop; records the outcome in `result` and returns it. Run by the constructor.
  JpegResult decode(const unsigned char* data, std::int32_t length);

  // Byte stream over marker segments.
  void skipBytes(std::int32_t n);
  void readSegmentLength();
  void skipSegment();

  // Segment parsers, each called right after its marker; they report only through `result`.
  void readFrameHeader();
  void readHuffmanTables();
  void readQuantTables();
  void readRestartInterval();
  void readScan();

  // Entropy decoding and the inverse transform.
  void decodeScan();

  // After a decode for Output::Layers that ended with Ok: upsamples and converts the image
  // into three layers of imageWidth x imageHeight samples, row by row through small buffers,
  // giving exactly the bytes of rgbImage. False, with `result` OutOfMemory and the layers
  // untouched, when a buffer cannot be had.
  bool writeLayers(unsigned char* red, unsigned char* green, unsigned char* blue);

  // Upsampling and colour conversion.
  void finish();
  void upsampleHorizontal(JpegComponent& component);
  void upsampleVertical(JpegComponent& component);
  void convertToRgb();
  void compactPlane();

  JpegResult result = JpegResult::Ok;
  const unsigned char* cursor = nullptr;
  std::int32_t remaining = 0;
  std::int32_t segmentLength = 0;
  std::int32_t imageWidth = 0;
  std::int32_t imageHeight = 0;
  std::int32_t mcuColumns = 0;
  std::int32_t mcuRows = 0;
  std::int32_t mcuWidth = 0;
  std::int32_t mcuHeight = 0;
  std::int32_t componentCount = 0;
  JpegComponent components[3] = {};
  std::uint8_t quantTables[4][64] = {};
  // Tables 0 and 1 are DC tables 0 and 1, tables 2 and 3 AC tables 0 and 1. A table no DHT
  // segment defined has no code at all.
  JpegHuffmanTable huffmanTables[4];
  // For each table, the prebuilt copy when its definition is one of the four tables that most
  // encoders use (the typical tables of the JPEG standard), else null: the scan then decodes
  // with that copy and builds nothing.
  const JpegHuffmanTable* prebuiltTables[4] = {};
  std::uint32_t bitBuffer = 0;
  std::int32_t bitCount = 0;
  std::int32_t restartInterval = 0;
  unsigned char* rgbImage = nullptr;
  AllocateFunction allocate;
  ReleaseFunction release;
  std::uint64_t pixelLimit = kNoPixelLimit;
  Output output = Output::Image;
  // The marker of a frame header this decoder does not take (0xC1 to 0xCF but 0xC4, 0xC8 and
  // 0xCC), or 0.
  std::int32_t unsupportedFrameMarker = 0;

 private:
  // One component's way from its plane to image rows: at most one horizontal and one
  // vertical doubling pass, row by row.
  struct RowStage {
    const unsigned char* plane;
    std::ptrdiff_t stride;
    int width;       // plane samples per row
    int height;      // plane rows of the image
    int ringRows;    // rows the plane holds (plane row r at r modulo this), 0: all of them
    int rowsPerMcu;  // plane rows one MCU row delivers
    bool horizontal;
    bool vertical;
    int rowWidth;  // samples per row after the horizontal pass
    unsigned char* ring[4];
    int ringRow[4];
    unsigned char* out;
  };

  unsigned char* allocateBytes(std::uint64_t count);
  void upsample();
  // True when every component needs at most one doubling pass in each direction.
  bool singlePasses() const;
  // Row output into target_: startRows() allocates the row buffers (false and OutOfMemory if
  // it cannot), writeRows() writes every image row whose plane rows the first
  // `decodedMcuRows` MCU rows hold (kAllRows: the planes are complete), endRows() releases
  // the buffers.
  static constexpr std::int32_t kAllRows = -1;
  bool startRows();
  // The whole image from complete planes into target_; false when a buffer cannot be had.
  bool writeTarget();
  void writeRows(std::int32_t decodedMcuRows);
  void endRows();

  TargetFunction targetFunction_;
  Target target_;
  bool strips_ = false;            // the planes are rings of three MCU rows
  std::int32_t planeMcuRows_ = 0;  // MCU rows the planes hold
  RowStage stages_[3] = {};
  unsigned char* rowBuffer_ = nullptr;
  std::int32_t nextRow_ = 0;
};

}  // namespace kelvane::aerotile
