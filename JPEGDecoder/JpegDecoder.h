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
// The object holds four 65536-entry Huffman lookup tables (512 KiB) and is meant to live on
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
  std::int32_t planeStride = 0;      // mcuColumns * hSampling * 8, then as upsampled
  std::int32_t quantTableIndex = 0;  // Tqi, 0 to 3
  std::int32_t acTableIndex = 0;     // 2 + Ta (index into huffmanLookup)
  std::int32_t dcTableIndex = 0;     // Td (index into huffmanLookup)
  std::int32_t dcPredictor = 0;      // running DC value in quantised units
  unsigned char* plane = nullptr;    // owned by the decoder
};

class JpegDecoder {
 public:
  // Returns a pointer to the given number of bytes, or null.
  using AllocateFunction = std::function<void*(std::size_t)>;
  // Takes back a pointer that the allocate function returned.
  using ReleaseFunction = std::function<void(void*)>;

  static constexpr std::uint64_t kNoPixelLimit = ~std::uint64_t{0};

  // Decodes `length` bytes (0 to 2^31 - 1) at `data`, which must stay valid while the
  // constructor runs. A frame of more than `pixelLimit` pixels (width x height) is refused
  // with OutOfMemory right after its frame header, before anything is allocated for it.
  JpegDecoder(const unsigned char* data, std::int32_t length, AllocateFunction allocate,
              ReleaseFunction release, std::uint64_t pixelLimit = kNoPixelLimit);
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

  // The next n (0 to 16) bits of the entropy-coded data, first bit most significant, without
  // consuming them; a caller consumes k <= bitCount bits by subtracting k from bitCount.
  std::uint32_t showBits(int n);

  // Entropy decoding and the inverse transform.
  void decodeScan();
  void decodeBlock(JpegComponent& component, unsigned char* out);
  std::int32_t decodeValue(const std::uint8_t (*table)[2], std::uint8_t* symbol);
  void idctRow(std::int32_t* row);
  void idctColumn(const std::int32_t* column, unsigned char* out, std::ptrdiff_t stride);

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
  // Entry i of a table: code length (0: no code begins with the 16 bits i) and symbol.
  // Tables 0 and 1 are DC tables 0 and 1, tables 2 and 3 AC tables 0 and 1. A table no DHT
  // segment defined reads as all length 0; it is cleared only when a scan uses it.
  std::uint8_t huffmanLookup[4][65536][2];
  std::uint32_t bitBuffer = 0;
  std::int32_t bitCount = 0;
  std::int32_t coefficients[64] = {};
  std::int32_t restartInterval = 0;
  unsigned char* rgbImage = nullptr;
  std::uint8_t zigzag[64] = {};
  AllocateFunction allocate;
  ReleaseFunction release;
  std::uint64_t pixelLimit = kNoPixelLimit;
  bool huffmanDefined[4] = {};

 private:
  struct EntropyReader;
  unsigned char* allocateBytes(std::uint64_t count);
  void decodeSingleComponentScan();
  void decodeBlock(EntropyReader& reader, JpegComponent& component, unsigned char* out);
  bool processRestart(EntropyReader& reader, int& restartCountdown, int& expectedRestart);
};

}  // namespace kelvane::aerotile
