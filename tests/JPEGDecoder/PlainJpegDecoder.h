// The plain decoder: the baseline decoder written the straightforward way, one operation per
// step of its description (a 65536-entry lookup per Huffman table, showBits(16) per code, the
// scalar transform, whole-plane filter passes, an interleaved RGB image). It is slow and kept
// only as the oracle that the tests and the differential fuzz target compare the library's
// decoder with, byte for byte. It shares no code with the library's decoder.
//
// Where its description leaves a choice open it makes the library's choices: a second frame
// header is a syntax error, a one-component frame is decoded block by block in raster order
// whatever its sampling factors, a frame of more than `pixelLimit` pixels is refused with
// OutOfMemory right after its frame header, and every byte count is computed in 64 bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace jpegoracle {

// The comparison code casts these to int and matches them with the library's result, so the
// numbers must stay equal on both sides. Finished only travels inside the decoder: decodeScan sets
// it to end the segment loop, and decode turns it into Ok.
enum class Result : std::int32_t {
  Ok = 0,
  NotAJpeg = 1,
  Unsupported = 2,
  OutOfMemory = 3,
  SyntaxError = 5,
  Finished = 6
};

// The DC index is 0 or 1 and the AC index 2 or 3, since all four Huffman tables share one
// numbering. Until finish runs, planeStride counts whole MCUs and can exceed planeWidth; each
// doubling pass leaves a compact plane.
struct Component {
  int componentId = 0, hSampling = 0, vSampling = 0;
  int planeWidth = 0, planeHeight = 0, planeStride = 0;
  int quantTableIndex = 0, acTableIndex = 0, dcTableIndex = 0;
  std::int32_t dcPredictor = 0;
  std::vector<std::uint8_t> plane;
};

// Construction does the whole decode: the segments are read in file order, the scan fills the
// component planes, and finish brings them to image size and converts colour. Errors are not
// thrown but stored in result, which every step checks before it goes on, so a new step has to do
// the same.
class PlainJpegDecoder {
 public:
  PlainJpegDecoder(const std::uint8_t* data, std::int32_t length,
                   std::uint64_t pixelLimit = ~std::uint64_t{0})
      : pixelLimit_(pixelLimit), huffmanLookup(4 * 65536 * 2, 0) {
    // Walks the 15 anti-diagonals of the block, even ones upwards and odd ones downwards. Diagonal
    // 1 gives 1 and 8, diagonal 2 gives 16, 9 and 2. decodeBlock needs the finished table, so this
    // comes before decode.
    int k = 0;
    for (int d = 0; d < 15; ++d) {
      const int first = std::max(0, d - 7), last = std::min(d, 7);
      if (d % 2 == 0) {
        for (int row = last; row >= first; --row) zigzag[k++] = row * 8 + d - row;
      } else {
        for (int row = first; row <= last; ++row) zigzag[k++] = row * 8 + d - row;
      }
    }
    decode(data, length);
  }

  Result result = Result::Ok;
  const std::uint8_t* cursor = nullptr;
  std::int32_t remaining = 0;
  // Bytes left of the current segment, its length field already taken off. skipBytes also lowers
  // it between segments, which does no harm because readSegmentLength sets it anew.
  std::int32_t segmentLength = 0;
  int imageWidth = 0, imageHeight = 0;
  int mcuColumns = 0, mcuRows = 0, mcuWidth = 0, mcuHeight = 0;
  int componentCount = 0;
  Component components[3];
  std::uint8_t quantTables[4][64] = {};
  // The low bitCount bits are the ones not yet consumed, oldest on top. Requests are for at most
  // 16 bits, so a refill starts with at most 15 and adds at most two bytes: 31 bits, which fit.
  std::uint32_t bitBuffer = 0;
  std::int32_t bitCount = 0;
  std::int32_t coefficients[64] = {};
  int restartInterval = 0;
  // Allocated for three-component frames only and filled by finish; a one-component decode leaves
  // it empty and has its image in component 0's plane.
  std::vector<std::uint8_t> rgbImage;
  int zigzag[64] = {};

  // Entry i of table t: code length, then symbol.
  std::uint8_t* lookup(int table, std::uint32_t i) {
    return &huffmanLookup[(static_cast<std::size_t>(table) * 65536 + i) * 2];
  }

  // The next n bits of the entropy-coded data, not consumed.
  std::uint32_t showBits(int n) {
    if (n == 0) return 0;
    while (bitCount < n) {
      // Past the end of the data the buffer is padded with one bits and no error is set, because
      // decodeValue peeks 16 bits even where the last code is shorter.
      if (remaining <= 0) {
        bitBuffer = (bitBuffer << 8) | 0xFFu;
        bitCount += 8;
        continue;
      }
      const std::uint32_t b = *cursor++;
      --remaining;
      bitBuffer = (bitBuffer << 8) | b;
      bitCount += 8;
      if (b != 0xFF) continue;
      if (remaining <= 0) {
        result = Result::SyntaxError;
        continue;
      }
      const std::uint32_t next = *cursor++;
      --remaining;
      // A zero after 0xFF is stuffing: the 0xFF already in the buffer is data and the zero is
      // dropped.
      if (next == 0x00) continue;
      // At the end marker the rest of the input is ignored, and further requests get the one-bit
      // padding.
      if (next == 0xD9) {
        remaining = 0;
      } else if (next >= 0xD0 && next <= 0xD7) {
        // A restart marker stays in the buffer as two ordinary bytes, since a 16-bit peek may load
        // it well before the MCU in front of it is finished. restart() then reads it from there.
        bitBuffer = (bitBuffer << 8) | next;
        bitCount += 8;
      } else {
        result = Result::SyntaxError;
      }
    }
    // With 12 bits held and n = 4 this shifts by 8 and returns the four oldest bits.
    return (bitBuffer >> (bitCount - n)) & ((1u << n) - 1u);
  }

  // One Huffman code of table `table` and its additional bits, as a signed value.
  std::int32_t decodeValue(int table, std::uint8_t* symbol) {
    // The 16 bits looked at cover the longest code. Only the code's real length is consumed below,
    // so bitCount can't go negative.
    const std::uint8_t* entry = lookup(table, showBits(16));
    const int length = entry[0];
    // Length 0 marks a bit pattern that no code starts with. *symbol is left untouched here, so
    // callers must look at result before they use it.
    if (length == 0) {
      result = Result::SyntaxError;
      return 0;
    }
    bitCount -= length;
    if (symbol != nullptr) *symbol = entry[1];
    const int n = entry[1] & 0x0F;
    if (n == 0) return 0;
    const std::int32_t b = static_cast<std::int32_t>(showBits(n));
    bitCount -= n;
    // The lower half of the n-bit range stands for negative values. For n = 3, b = 5 stays 5,
    // while b = 2 becomes 2 - 8 + 1 = -5.
    return b < (1 << (n - 1)) ? b - (1 << n) + 1 : b;
  }

  // The grey image of a one-component decode: component 0's compact plane.
  const std::uint8_t* grey() const { return components[0].plane.data(); }

 private:
  std::uint64_t pixelLimit_;
  // Four tables of 65536 two-byte entries, zeroed at the start, so that a table has no valid code
  // until one is read.
  std::vector<std::uint8_t> huffmanLookup;
  bool huffmanDefined[4] = {};

  // Sums and products of coefficients are taken as unsigned, because damaged input can overflow
  // them and signed overflow is undefined. Sar goes back to signed for the shift, so that the sign
  // is kept.
  static std::uint32_t U(std::int32_t v) { return static_cast<std::uint32_t>(v); }
  static std::int32_t Sar(std::uint32_t v, int n) { return static_cast<std::int32_t>(v) >> n; }
  static std::uint8_t Clamp(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }

  void decode(const std::uint8_t* data, std::int32_t length) {
    cursor = data;
    remaining = length;
    if (remaining < 2 || cursor[0] != 0xFF || cursor[1] != 0xD8) {
      result = Result::NotAJpeg;
      return;
    }
    skipBytes(2);
    // Ends at the first result other than Ok. That is Finished after a scan, so whatever follows
    // the first complete scan is not read.
    while (result == Result::Ok) {
      if (remaining < 2 || cursor[0] != 0xFF) {
        result = Result::SyntaxError;
        break;
      }
      const int code = cursor[1];
      skipBytes(2);
      switch (code) {
        case 0xC0:
          readFrameHeader();
          break;
        case 0xC4:
          readHuffmanTables();
          break;
        case 0xDB:
          readQuantTables();
          break;
        case 0xDD:
          readRestartInterval();
          break;
        case 0xDA:
          readScan();
          break;
        default:
          // Application and comment segments are skipped by their length. Any other marker,
          // including an end marker before a scan, is Unsupported.
          if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            readSegmentLength();
            if (result == Result::Ok) skipBytes(segmentLength);
          } else {
            result = Result::Unsupported;
          }
      }
    }
    if (result == Result::Finished) {
      // Ok is set before finish, not after, so that an OutOfMemory from its allocations remains
      // the final result.
      result = Result::Ok;
      finish();
    }
  }

  void skipBytes(std::int32_t n) {
    // The cursor stops at the end of the data, while remaining may go negative, and that is what
    // reports the overrun.
    cursor += std::max(0, std::min(n, remaining));
    remaining -= n;
    segmentLength -= n;
    if (remaining < 0) result = Result::SyntaxError;
  }

  void readSegmentLength() {
    if (remaining < 2) {
      result = Result::SyntaxError;
      return;
    }
    // The stored length counts its own two bytes: 67 leaves 65 for the segment's content. Since it
    // is checked against remaining, the segment readers need to check only segmentLength before
    // they read through cursor.
    const std::int32_t length = (cursor[0] << 8) | cursor[1];
    if (length > remaining || length < 2) {
      result = Result::SyntaxError;
      return;
    }
    segmentLength = length;
    skipBytes(2);
  }

  bool allocate(std::vector<std::uint8_t>& buffer, std::uint64_t count) {
    if (count > (std::uint64_t{1} << 40)) {
      result = Result::OutOfMemory;
      return false;
    }
    buffer.assign(static_cast<std::size_t>(count), 0);
    return true;
  }

  void readFrameHeader() {
    // componentCount doubles as the mark that a frame header was already read.
    if (componentCount != 0) {
      result = Result::SyntaxError;
      return;
    }
    readSegmentLength();
    if (result != Result::Ok) return;
    // Six fixed bytes and three for at least one component.
    if (segmentLength < 9) {
      result = Result::SyntaxError;
      return;
    }
    if (cursor[0] != 8) {
      result = Result::Unsupported;
      return;
    }
    imageHeight = (cursor[1] << 8) | cursor[2];
    imageWidth = (cursor[3] << 8) | cursor[4];
    componentCount = cursor[5];
    skipBytes(6);
    if (componentCount != 1 && componentCount != 3) {
      result = Result::Unsupported;
      return;
    }
    if (segmentLength < 3 * componentCount) {
      result = Result::SyntaxError;
      return;
    }
    // finish can only double a plane, so the ratio between the largest factor and a component's
    // own must be a power of two.
    auto powerOfTwo = [](int f) { return f == 1 || f == 2 || f == 4 || f == 8; };
    int hMax = 1, vMax = 1;
    for (int c = 0; c < componentCount; ++c) {
      Component& component = components[c];
      component.componentId = cursor[0];
      component.hSampling = cursor[1] >> 4;
      component.vSampling = cursor[1] & 0x0F;
      for (const int f : {component.hSampling, component.vSampling}) {
        if (f == 0) {
          result = Result::SyntaxError;
          return;
        }
        if (!powerOfTwo(f)) {
          result = Result::Unsupported;
          return;
        }
      }
      component.quantTableIndex = cursor[2];
      if (component.quantTableIndex > 3) {
        result = Result::SyntaxError;
        return;
      }
      skipBytes(3);
      hMax = std::max(hMax, component.hSampling);
      vMax = std::max(vMax, component.vSampling);
    }
    // Checked before any plane is allocated, with the product taken in 64 bits.
    if (static_cast<std::uint64_t>(imageWidth) * static_cast<std::uint64_t>(imageHeight) >
        pixelLimit_) {
      result = Result::OutOfMemory;
      return;
    }
    mcuWidth = 8 * hMax;
    mcuHeight = 8 * vMax;
    // Partial MCUs at the right and bottom count as whole ones. For 100 pixels at factors 2 and 1,
    // an MCU is 16 wide and there are 7 columns; the chroma plane is then 50 samples wide with a
    // stride of 56.
    mcuColumns = (imageWidth + mcuWidth - 1) / mcuWidth;
    mcuRows = (imageHeight + mcuHeight - 1) / mcuHeight;
    for (int c = 0; c < componentCount; ++c) {
      Component& component = components[c];
      component.planeWidth = (imageWidth * component.hSampling + hMax - 1) / hMax;
      component.planeHeight = (imageHeight * component.vSampling + vMax - 1) / vMax;
      component.planeStride = mcuColumns * component.hSampling * 8;
      // filterLine needs three samples, so a plane that must be doubled in a direction is refused
      // when it has fewer there. One already at full resolution may be smaller.
      if ((component.planeWidth < 3 && component.hSampling != hMax) ||
          (component.planeHeight < 3 && component.vSampling != vMax)) {
        result = Result::Unsupported;
        return;
      }
      const std::uint64_t rows = static_cast<std::uint64_t>(mcuRows) * component.vSampling * 8;
      if (!allocate(component.plane, static_cast<std::uint64_t>(component.planeStride) * rows)) {
        return;
      }
    }
    if (componentCount == 3 &&
        !allocate(rgbImage, static_cast<std::uint64_t>(imageWidth) * imageHeight * 3)) {
      return;
    }
    // Passes over extra bytes after the last component, so that the next marker is looked for at
    // the segment's end.
    skipBytes(segmentLength);
  }

  void readHuffmanTables() {
    readSegmentLength();
    if (result != Result::Ok) return;
    while (segmentLength >= 17) {
      const int b = cursor[0];
      // Allows only the class bit 0x10 and the two low index bits; index 2 or 3 is then refused as
      // Unsupported.
      if ((b & 0xEC) != 0) {
        result = Result::SyntaxError;
        return;
      }
      if ((b & 0x02) != 0) {
        result = Result::Unsupported;
        return;
      }
      // Maps DC tables 0 and 1 to 0 and 1, and AC tables 0x10 and 0x11 to 2 and 3, the numbering
      // readScan uses.
      const int index = ((b >> 3) | b) & 3;
      const std::uint8_t* counts = cursor + 1;
      skipBytes(17);
      std::int32_t position = 0, freeCount = 65536;
      for (int length = 1; length <= 16; ++length) {
        // A code of this length owns every 16-bit pattern that starts with it: at length 2, 1 <<
        // 14 = 16384 entries. Codes are handed out in increasing order, so each takes the next run
        // of entries.
        const std::int32_t spread = 1 << (16 - length);
        const std::int32_t n = counts[length - 1];
        if (n == 0) continue;
        if (n > segmentLength) {
          result = Result::SyntaxError;
          return;
        }
        freeCount -= n * spread;
        // More codes than the 16-bit space can hold, such as five of length 2. Stopping here also
        // keeps the writes below inside this table.
        if (freeCount < 0) {
          result = Result::SyntaxError;
          return;
        }
        for (std::int32_t i = 0; i < n; ++i) {
          for (std::int32_t j = 0; j < spread; ++j) {
            std::uint8_t* entry = lookup(index, static_cast<std::uint32_t>(position + j));
            entry[0] = static_cast<std::uint8_t>(length);
            entry[1] = cursor[i];
          }
          position += spread;
        }
        skipBytes(n);
      }
      // A table may be defined again, so entries the new codes don't reach must lose their old
      // lengths.
      for (std::int32_t i = position; i < 65536; ++i) {
        lookup(index, static_cast<std::uint32_t>(i))[0] = 0;
      }
      huffmanDefined[index] = true;
    }
    if (segmentLength != 0) result = Result::SyntaxError;
  }

  void readQuantTables() {
    readSegmentLength();
    if (result != Result::Ok) return;
    while (segmentLength >= 65) {
      const int b = cursor[0];
      // Refuses anything but 8-bit entries and an index of 0 to 3, which makes b usable as the
      // index directly.
      if ((b & 0xFC) != 0) {
        result = Result::SyntaxError;
        return;
      }
      // Kept in zigzag order as stored; decodeBlock indexes it with the zigzag position, not the
      // place in the block.
      std::memcpy(quantTables[b], cursor + 1, 64);
      skipBytes(65);
    }
    if (segmentLength != 0) result = Result::SyntaxError;
  }

  void readRestartInterval() {
    readSegmentLength();
    if (result != Result::Ok) return;
    if (segmentLength < 2) {
      result = Result::SyntaxError;
      return;
    }
    // Zero means no restart markers, and decodeScan then never calls restart.
    restartInterval = (cursor[0] << 8) | cursor[1];
    skipBytes(segmentLength);
  }

  void readScan() {
    readSegmentLength();
    if (result != Result::Ok) return;
    // One count byte, two bytes per component and three closing bytes.
    if (segmentLength < 2 * componentCount + 4) {
      result = Result::SyntaxError;
      return;
    }
    if (cursor[0] != componentCount) {
      result = Result::Unsupported;
      return;
    }
    skipBytes(1);
    for (int c = 0; c < componentCount; ++c) {
      // Components must come in the frame's order, and the table byte may select only DC table 0
      // or 1 and AC table 0 or 1.
      if (cursor[0] != components[c].componentId || (cursor[1] & 0xEE) != 0) {
        result = Result::SyntaxError;
        return;
      }
      components[c].dcTableIndex = cursor[1] >> 4;
      components[c].acTableIndex = (cursor[1] & 1) + 2;
      skipBytes(2);
    }
    // Only a full sequential scan is taken: coefficients 0 to 63 with no successive approximation.
    if (cursor[0] != 0 || cursor[1] != 63 || cursor[2] != 0) {
      result = Result::Unsupported;
      return;
    }
    skipBytes(segmentLength);
    decodeScan();
  }

  // Called after each MCU but the last. It does nothing until the interval is used up, then
  // expects the marker with the next number, counting 0 to 7 and round again. False means that the
  // scan must stop.
  bool restart(int& countdown, int& expected) {
    countdown -= 1;
    if (countdown != 0) return true;
    // Drops the unused bits of a partly read byte. Bytes enter the buffer whole, so rounding down,
    // say from 19 to 16, lands on a byte boundary.
    bitCount &= ~7;
    const std::uint32_t m = showBits(16);
    bitCount -= 16;
    if ((m & 0xFFF8u) != 0xFFD0u || static_cast<int>(m & 7u) != expected) {
      result = Result::SyntaxError;
      return false;
    }
    expected = (expected + 1) & 7;
    countdown = restartInterval;
    // The first DC value after a marker is coded against zero, not against the previous block.
    for (Component& component : components) component.dcPredictor = 0;
    return result == Result::Ok;
  }

  void decodeScan() {
    for (int c = 0; c < componentCount; ++c) {
      for (const int index : {components[c].dcTableIndex, components[c].acTableIndex}) {
        // A table that was never defined gets no codes, so the first code read with it ends in
        // SyntaxError.
        if (!huffmanDefined[index]) {
          for (std::uint32_t i = 0; i < 65536; ++i) lookup(index, i)[0] = 0;
          huffmanDefined[index] = true;
        }
      }
    }
    int countdown = restartInterval, expected = 0;
    if (componentCount == 1) {
      // Raster order of blocks, one block per MCU.
      Component& component = components[0];
      // Counted from the image size, not in MCUs: a 20-pixel row at factor 2 has 3 blocks, though
      // the stride has room for 4.
      const int columns = (imageWidth + 7) / 8, rows = (imageHeight + 7) / 8;
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
          decodeBlock(component, component.plane.data() +
                                     (static_cast<std::size_t>(y) * 8 * component.planeStride) +
                                     static_cast<std::size_t>(x) * 8);
          if (result != Result::Ok) return;
          // No marker is expected after the last block, where the scan simply ends.
          const bool last = y == rows - 1 && x == columns - 1;
          if (restartInterval != 0 && !last && !restart(countdown, expected)) return;
        }
      }
      result = Result::Finished;
      return;
    }
    for (int y = 0; y < mcuRows; ++y) {
      for (int x = 0; x < mcuColumns; ++x) {
        for (int c = 0; c < componentCount; ++c) {
          Component& component = components[c];
          // An MCU holds vSampling rows of hSampling blocks of each component in turn; with
          // factors 2x2, 1x1 and 1x1 that is four blocks, then one, then one.
          for (int by = 0; by < component.vSampling; ++by) {
            for (int bx = 0; bx < component.hSampling; ++bx) {
              const std::size_t row = (static_cast<std::size_t>(y) * component.vSampling + by) * 8;
              const std::size_t column =
                  (static_cast<std::size_t>(x) * component.hSampling + bx) * 8;
              decodeBlock(component, component.plane.data() + row * component.planeStride + column);
              if (result != Result::Ok) return;
            }
          }
        }
        const bool last = y == mcuRows - 1 && x == mcuColumns - 1;
        if (restartInterval != 0 && !last && !restart(countdown, expected)) return;
      }
    }
    result = Result::Finished;
  }

  void decodeBlock(Component& component, std::uint8_t* out) {
    std::memset(coefficients, 0, sizeof(coefficients));
    const std::uint8_t* quant = quantTables[component.quantTableIndex];
    const std::int32_t difference = decodeValue(component.dcTableIndex, nullptr);
    if (result != Result::Ok) return;
    // The stream holds only the difference from the component's previous block, so blocks must be
    // decoded strictly in order.
    component.dcPredictor = static_cast<std::int32_t>(U(component.dcPredictor) + U(difference));
    coefficients[0] = static_cast<std::int32_t>(U(component.dcPredictor) * quant[0]);
    int k = 0;
    while (k < 63) {
      std::uint8_t symbol = 0;
      const std::int32_t v = decodeValue(component.acTableIndex, &symbol);
      // Must come before the symbol is looked at: after an invalid code the symbol is still 0 and
      // would pass for the end of the block.
      if (result != Result::Ok) return;
      if (symbol == 0x00) break;
      // Without additional bits only 0x00 (end of block) and 0xF0 (16 zeros) are valid.
      if ((symbol & 0x0F) == 0 && symbol != 0xF0) {
        result = Result::SyntaxError;
        return;
      }
      // The high four bits count the zeros skipped: 0x32 moves k on by 4 and has a 2-bit value.
      // For 0xF0, k moves by 16 and the coefficient written is 0.
      k += (symbol >> 4) + 1;
      if (k > 63) {
        result = Result::SyntaxError;
        return;
      }
      coefficients[zigzag[k]] = static_cast<std::int32_t>(U(v) * quant[k]);
    }
    // Rows first, then columns. The row pass leaves its results 8 times too large for precision
    // and the column pass takes that out: a lone DC of 80 becomes 640 along row 0, then (640 + 32)
    // >> 6 = 10, and 138 after the offset of 128.
    for (int r = 0; r < 8; ++r) idctRow(coefficients + 8 * r);
    for (int c = 0; c < 8; ++c) idctColumn(coefficients + c, out + c, component.planeStride);
  }

  static void idctRow(std::int32_t* row) {
    const std::uint32_t c0 = U(row[0]), c1 = U(row[1]), c2 = U(row[2]), c3 = U(row[3]);
    const std::uint32_t c4 = U(row[4]), c5 = U(row[5]), c6 = U(row[6]), c7 = U(row[7]);
    // With only the first coefficient set, the full calculation comes to c0 << 3 as well. c4 is
    // tested after its shift, as that is the value the calculation would use.
    if (((c4 << 11) | c1 | c2 | c3 | c5 | c6 | c7) == 0) {
      for (int i = 0; i < 8; ++i) row[i] = static_cast<std::int32_t>(c0 << 3);
      return;
    }
    std::uint32_t x0 = (c0 << 11) + 128u, x1 = c4 << 11, x2 = c6, x3 = c2, x4 = c1, x5 = c7,
                  x6 = c5, x7 = c3, x8;
    // Each such group gets two rotated outputs from three multiplications: here x4 becomes 2841 *
    // x4 + 565 * x5 and x5 becomes 565 * x4 - 2841 * x5, in terms of the old values. The order of
    // the assignments matters, because variables are reused.
    x8 = 565u * (x4 + x5);
    x4 = x8 + 2276u * x4;
    x5 = x8 - 3406u * x5;
    x8 = 2408u * (x6 + x7);
    x6 = x8 - 799u * x6;
    x7 = x8 - 4017u * x7;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = 1108u * (x3 + x2);
    x2 = x1 - 3784u * x2;
    x3 = x1 + 1568u * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = U(Sar(181u * (x4 + x5) + 128u, 8));
    x4 = U(Sar(181u * (x4 - x5) + 128u, 8));
    row[0] = Sar(x7 + x1, 8);
    row[1] = Sar(x3 + x2, 8);
    row[2] = Sar(x0 + x4, 8);
    row[3] = Sar(x8 + x6, 8);
    row[4] = Sar(x8 - x6, 8);
    row[5] = Sar(x0 - x4, 8);
    row[6] = Sar(x3 - x2, 8);
    row[7] = Sar(x7 - x1, 8);
  }

  static void idctColumn(const std::int32_t* column, std::uint8_t* out, std::ptrdiff_t stride) {
    const std::uint32_t c0 = U(column[0]), c1 = U(column[8]), c2 = U(column[16]),
                        c3 = U(column[24]), c4 = U(column[32]), c5 = U(column[40]),
                        c6 = U(column[48]), c7 = U(column[56]);
    // The same shortcut for a column; (c0 + 32) >> 6 equals the full path's ((c0 + 32) << 8) >>
    // 14.
    if (((c4 << 8) | c1 | c2 | c3 | c5 | c6 | c7) == 0) {
      const std::uint8_t v = Clamp(Sar(c0 + 32u, 6) + 128);
      for (int i = 0; i < 8; ++i) out[i * stride] = v;
      return;
    }
    // The 32 added here becomes 8192 after the shift, half of the final divisor 1 << 14, so the
    // last step rounds to nearest.
    std::uint32_t x0 = (c0 + 32u) << 8, x1 = c4 << 8, x2 = c6, x3 = c2, x4 = c1, x5 = c7, x6 = c5,
                  x7 = c3, x8;
    // The products are brought down by 3 bits, with 4 added for rounding. Moving or merging these
    // roundings would change output bytes, which are compared exactly.
    x8 = 565u * (x4 + x5) + 4u;
    x4 = U(Sar(x8 + 2276u * x4, 3));
    x5 = U(Sar(x8 - 3406u * x5, 3));
    x8 = 2408u * (x6 + x7) + 4u;
    x6 = U(Sar(x8 - 799u * x6, 3));
    x7 = U(Sar(x8 - 4017u * x7, 3));
    x8 = x0 + x1;
    x0 -= x1;
    x1 = 1108u * (x3 + x2) + 4u;
    x2 = U(Sar(x1 - 3784u * x2, 3));
    x3 = U(Sar(x1 + 1568u * x3, 3));
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = U(Sar(181u * (x4 + x5) + 128u, 8));
    x4 = U(Sar(181u * (x4 - x5) + 128u, 8));
    const std::uint32_t results[8] = {x7 + x1, x3 + x2, x0 + x4, x8 + x6,
                                      x8 - x6, x0 - x4, x3 - x2, x7 - x1};
    // Adds 128 to bring the signed samples to 0..255, then clamps, since quantised coefficients
    // can overshoot.
    for (int i = 0; i < 8; ++i) out[i * stride] = Clamp(Sar(results[i], 14) + 128);
  }

  // The doubling filter on n >= 3 samples s[0], s[step], ... into o[0], o[ostep], ...
  static void filterLine(const std::uint8_t* s, std::ptrdiff_t step, int n, std::uint8_t* o,
                         std::ptrdiff_t ostep) {
    auto S = [&](int i) { return static_cast<int>(s[i * step]); };
    // Every set of weights sums to 128, so a flat line keeps its value. The negative weights can
    // overshoot at edges: 255 next to 0 gives (139 * 255 + 64) >> 7 = 277, hence the clamp.
    auto put = [&](int j, int sum) { o[j * ostep] = Clamp((sum + 64) >> 7); };
    put(0, 139 * S(0) - 11 * S(1));
    put(1, 104 * S(0) + 27 * S(1) - 3 * S(2));
    put(2, 28 * S(0) + 109 * S(1) - 9 * S(2));
    // Gives outputs 3 to 2n - 4, two per group of four samples. The three outputs at each end have
    // their own weights, mirrored, and for n = 3 they are the whole line.
    for (int k = 0; k + 3 < n; ++k) {
      put(2 * k + 3, -9 * S(k) + 111 * S(k + 1) + 29 * S(k + 2) - 3 * S(k + 3));
      put(2 * k + 4, -3 * S(k) + 29 * S(k + 1) + 111 * S(k + 2) - 9 * S(k + 3));
    }
    put(2 * n - 3, 28 * S(n - 1) + 109 * S(n - 2) - 9 * S(n - 3));
    put(2 * n - 2, 104 * S(n - 1) + 27 * S(n - 2) - 3 * S(n - 3));
    put(2 * n - 1, 139 * S(n - 1) - 11 * S(n - 2));
  }

  void finish() {
    for (int c = 0; c < componentCount; ++c) {
      Component& p = components[c];
      // Doubles width, then height, until the plane covers the image. Each pass rounds and clamps,
      // so swapping the two could change bytes. An odd size overshoots, as 101 pixels give 51 and
      // then 102 chroma samples; the colour loop ignores the surplus.
      while (p.planeWidth < imageWidth || p.planeHeight < imageHeight) {
        if (p.planeWidth < imageWidth) {
          std::vector<std::uint8_t> target;
          if (!allocate(target, 2 * static_cast<std::uint64_t>(p.planeWidth) * p.planeHeight)) {
            return;
          }
          for (int r = 0; r < p.planeHeight; ++r) {
            filterLine(p.plane.data() + static_cast<std::size_t>(r) * p.planeStride, 1,
                       p.planeWidth, target.data() + static_cast<std::size_t>(r) * 2 * p.planeWidth,
                       1);
          }
          p.plane.swap(target);
          p.planeWidth *= 2;
          p.planeStride = p.planeWidth;
        }
        if (p.planeHeight < imageHeight) {
          std::vector<std::uint8_t> target;
          if (!allocate(target, 2 * static_cast<std::uint64_t>(p.planeWidth) * p.planeHeight)) {
            return;
          }
          for (int x = 0; x < p.planeWidth; ++x) {
            // Filters down each column. The source stride may still include MCU padding if the
            // width was not doubled, while the target is written compactly.
            filterLine(p.plane.data() + x, p.planeStride, p.planeHeight, target.data() + x,
                       p.planeWidth);
          }
          p.plane.swap(target);
          p.planeHeight *= 2;
          p.planeStride = p.planeWidth;
        }
      }
    }
    if (componentCount == 3) {
      for (int y = 0; y < imageHeight; ++y) {
        for (int x = 0; x < imageWidth; ++x) {
          const int luma =
              256 *
              components[0].plane[static_cast<std::size_t>(y) * components[0].planeStride + x];
          const int cb =
              components[1].plane[static_cast<std::size_t>(y) * components[1].planeStride + x] -
              128;
          const int cr =
              components[2].plane[static_cast<std::size_t>(y) * components[2].planeStride + x] -
              128;
          std::uint8_t* rgb = &rgbImage[(static_cast<std::size_t>(y) * imageWidth + x) * 3];
          // Fixed-point colour conversion in 1/256 steps, with 128 added for rounding. Luma 100,
          // cb 0 and cr 50 give red (25600 + 17950 + 128) >> 8 = 170.
          rgb[0] = Clamp((luma + 359 * cr + 128) >> 8);
          rgb[1] = Clamp((luma - 88 * cb - 183 * cr + 128) >> 8);
          rgb[2] = Clamp((luma + 454 * cb + 128) >> 8);
        }
      }
    } else {
      Component& p = components[0];
      // A frame of width 0 has an empty plane (and no row to move).
      for (int r = 1; p.planeWidth > 0 && r < p.planeHeight; ++r) {
        // Closes up the rows by removing the MCU padding. Going from the top down, a row never
        // lands on one still to be moved, but it may overlap its own old place, so memmove is
        // needed.
        std::memmove(p.plane.data() + static_cast<std::size_t>(r) * p.planeWidth,
                     p.plane.data() + static_cast<std::size_t>(r) * p.planeStride,
                     static_cast<std::size_t>(p.planeWidth));
      }
      p.planeStride = p.planeWidth;
    }
  }
};

}  // namespace jpegoracle
