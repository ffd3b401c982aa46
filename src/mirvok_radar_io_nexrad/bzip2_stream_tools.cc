// Bit-level helpers of the whole-file bzip2 source: reading bits, finding block magics and
// rewrapping one block as a standalone stream.
#include "mirvok_radar_io_nexrad/bzip2_stream.h"

namespace mirvok_radar_io_nexrad {

std::optional<uint64_t> read_bits(Bytes bytes, uint64_t bit, unsigned bits) {
  // The limit of 57 keeps shift (at most 7) plus bits within the 64 bits of v. Zero is refused
  // because the final shift by 64 - bits would then be undefined.
  if (bits == 0 || bits > 57) return std::nullopt;
  const uint64_t total = uint64_t{bytes.size()} * 8;
  // Testing bit > total first keeps the unsigned subtraction from wrapping.
  if (bit > total || total - bit < bits) return std::nullopt;
  uint64_t first = bit / 8;
  unsigned shift = static_cast<unsigned>(bit % 8);
  unsigned need_bytes = (shift + bits + 7) / 8;  // at most 8
  uint64_t v = 0;
  // All eight rounds shift, so the first byte ends up at the top of v even when fewer bytes are
  // read. Bit 13 with 5 bits gives first 1, shift 5 and need_bytes 2, and nothing past those two
  // bytes is touched.
  for (unsigned i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < need_bytes) v |= static_cast<uint8_t>(bytes[first + i]);
  }
  // v holds 8 bytes starting at `first`, MSB first; take `bits` bits after `shift`.
  return (v << shift) >> (64 - bits);
}

MagicFinder::MagicFinder() {
  const uint64_t magics[2] = {BLOCK_MAGIC, END_MAGIC};
  auto byte_of = [&](int m, unsigned from) {  // 8 magic bits from bit `from` (0 = MSB)
    return static_cast<unsigned>((magics[m] >> (48 - 8 - from)) & 0xff);
  };
  for (int m = 0; m < 2; ++m) {
    for (unsigned i = 1; i <= 4; ++i) {
      for (unsigned k = 0; k < 8; ++k) {
        // The candidate number packs magic m, the distance i in bytes from the magic's first byte
        // to the window, and the bit offset k in that first byte. next_magic unpacks it the same
        // way.
        unsigned bit = 32 * m + 8 * (i - 1) + k;
        // A magic starting at bit 8 * (p - i) + k has its bit 8 * i - k at the start of byte p.
        // The largest value, 32, still leaves 16 magic bits for the two table bytes.
        unsigned at = 8 * i - k;
        a_[byte_of(m, at)] |= uint64_t{1} << bit;
        b_[byte_of(m, at + 8)] |= uint64_t{1} << bit;
      }
    }
  }
}

std::optional<MagicHit> MagicFinder::next_magic(Bytes input, uint64_t from_bit) const {
  const uint64_t n = input.size();
  // The window at p covers the 32 starts from bit 8 * (p - 4) on. For from_bit 40, p is 8 and
  // covers 32 to 63, and the check below drops 32 to 39.
  uint64_t p = (from_bit / 8 / 4 + 1) * 4;
  for (; p + 1 < n; p += 4) {
    uint64_t cand = a_[static_cast<uint8_t>(input[p])] & b_[static_cast<uint8_t>(input[p + 1])];
    if (cand == 0) continue;
    std::optional<MagicHit> best;
    while (cand != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctzll(cand));
      cand &= cand - 1;
      unsigned m = bit / 32, i = (bit % 32) / 8 + 1, k = bit % 8;
      if (p < i) continue;
      uint64_t start = 8 * (p - i) + k;
      if (start < from_bit) continue;
      auto v = read_bits(input, start, 48);
      if (!v || *v != (m == 0 ? BLOCK_MAGIC : END_MAGIC)) continue;
      // Candidates don't come in stream order, since a larger i means an earlier start, so the
      // lowest start is kept. Later windows cover only later starts.
      if (!best || start < best->bit) best = MagicHit{start, m == 1};
    }
    if (best) return best;
  }
  return std::nullopt;
}

namespace {

class BitWriter {
 public:
  explicit BitWriter(ByteBuffer& out) : out_(out) {}
  void put(uint64_t value, unsigned bits) {  // bits <= 57
    for (unsigned i = bits; i-- > 0;) put_bit((value >> i) & 1);
  }
  void put_bit(uint64_t b) {
    acc_ = (acc_ << 1) | static_cast<unsigned>(b);
    if (++count_ == 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  [[nodiscard]] unsigned pending() const { return count_; }
  void flush() {
    if (count_ > 0) {
      out_.push_back(static_cast<uint8_t>(acc_ << (8 - count_)));
      acc_ = 0;
      count_ = 0;
    }
  }

 private:
  ByteBuffer& out_;
  unsigned acc_ = 0;
  unsigned count_ = 0;
};

}  // namespace

ByteBuffer one_block_stream(Bytes input, std::byte digit, uint64_t start_bit, uint64_t end_bit,
                            uint32_t block_crc) {
  ByteBuffer out;
  const uint64_t total = uint64_t{input.size()} * 8;
  // Clamping turns a range outside the input into a shorter or empty block.
  if (end_bit > total) end_bit = total;
  if (start_bit > end_bit) start_bit = end_bit;
  out.reserve((end_bit - start_bit) / 8 + 16);
  out.push_back('B');
  out.push_back('Z');
  out.push_back('h');
  out.push_back(static_cast<uint8_t>(digit));
  // Copy whole bytes shifted into alignment, then the remaining bits one by one.
  const unsigned shift = static_cast<unsigned>(start_bit % 8);
  uint64_t bit = start_bit;
  if (shift == 0) {
    uint64_t whole = (end_bit - bit) / 8;
    const auto* src = reinterpret_cast<const uint8_t*>(input.data()) + bit / 8;
    out.insert(out.end(), src, src + whole);
    bit += whole * 8;
  } else {
    uint64_t byte = bit / 8;
    while (end_bit - bit >= 8 && byte + 1 < input.size()) {
      unsigned hi = static_cast<uint8_t>(input[byte]);
      unsigned lo = static_cast<uint8_t>(input[byte + 1]);
      // With shift 3, the low 5 bits of one byte join the high 3 of the next.
      out.push_back(static_cast<uint8_t>((hi << shift) | (lo >> (8 - shift))));
      ++byte;
      bit += 8;
    }
  }
  // Only whole bytes were appended so far, so the writer can start with an empty accumulator.
  BitWriter w(out);
  while (bit < end_bit) {
    w.put_bit((static_cast<uint8_t>(input[bit / 8]) >> (7 - bit % 8)) & 1);
    ++bit;
  }
  w.put(END_MAGIC, 48);
  // A stream's CRC folds its block CRCs into a zero start, so with one block it equals that
  // block's CRC.
  w.put(block_crc, 32);
  w.flush();
  return out;
}

bool bzip2_header_at(Bytes bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  auto c = [&](size_t i) { return static_cast<char>(bytes[offset + i]); };
  return c(0) == 'B' && c(1) == 'Z' && c(2) == 'h' && c(3) >= '1' && c(3) <= '9';
}

}  // namespace mirvok_radar_io_nexrad
