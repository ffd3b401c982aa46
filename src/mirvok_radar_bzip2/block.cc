/*
 * Decodes one bzip2 block from the bit reader and appends its bytes to the output. decode_block
 * runs the stages in a fixed order: header and Huffman tables, symbols, inversion of the
 * Burrows-Wheeler transform, optional derandomising, then expansion of the RLE1 runs together with
 * the CRC. The stages hand data on through the Workspace, whose block array holds the transformed
 * bytes until chase overwrites it with the untransformed ones. build_tt must therefore have read
 * all of it before chase starts.
 */
#include "mirvok_radar_bzip2/block.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "mirvok_radar_bzip2/crc.h"
#include "mirvok_radar_bzip2/rand.h"

namespace mirvok_radar_bzip2::block {

using mirvok_radar_base::fail;

namespace {

// An RLE1 run takes five block bytes, four equal ones and a count, so the largest bzip2 block of
// 900000 bytes holds at most 180000.
constexpr std::size_t kRleRunCapacity = 262144;
// Only runs of 16 bytes or more are recorded, at most 56250 in 900000 bytes.
constexpr std::size_t kMtfRunCapacity = 131072;
// Room after the block for the 16-byte stores of short runs and the 16-byte reads of short
// literal copies.
constexpr std::size_t kBlockSlack = 64;
// Works as a bound on the index only while kBlockCapacity is a power of two.
constexpr std::uint32_t kPosMask = static_cast<std::uint32_t>(kBlockCapacity - 1);

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// One bit per byte of `x` (bit k for byte k in memory order) set where that byte is zero.
inline std::uint32_t zero_byte_mask(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  // Adding 0x7F to the low seven bits sets bit 7 unless they are all zero, and `| x` covers bytes
  // with bit 7 already set. The largest sum is 0xFE, so nothing carries into the next byte.
  const std::uint64_t t = ~(((x & low7) + low7) | x) & 0x8080808080808080ull;
  // The multiplication gathers the flags in the top byte: the flag of byte k sits at bit 8k and is
  // moved by 56 - 7k to bit 56 + k.
  return static_cast<std::uint32_t>(((t >> 7) * 0x0102040810204080ull) >> 56);
}

struct Header {
  std::uint32_t stored_crc = 0;
  bool randomised = false;
  // The tt row at which chase starts.
  std::uint32_t orig_ptr = 0;
  std::uint32_t used_count = 0;
  // The byte values that occur in the block, ascending; the first used_count entries are the
  // starting move-to-front list.
  std::array<std::uint8_t, 256> used{};
  std::uint32_t selector_count = 0;
};

mirvok_radar_base::Status<Error> read_header(Workspace& ws, bits::Bits& bits, unsigned level,
                                             Header& h) {
  h.stored_crc = bits.read(32);
  h.randomised = bits.bit() != 0;
  h.orig_ptr = bits.read(24);
  // A loose bound from the level alone; decode_block tests against the real block length once it
  // is known.
  if (h.orig_ptr > level * 100000u + 10u) return fail(Error::BadBlockHeader);

  const std::uint32_t groups = bits.read(16);
  h.used_count = 0;
  for (unsigned i = 0; i < 16; ++i) {
    // Each set bit announces a further 16-bit map for 16 byte values. Group 6 with bit j = 1
    // stands for 16 * 6 + 1 = 97.
    if (groups & (0x8000u >> i)) {
      const std::uint32_t w = bits.read(16);
      for (unsigned j = 0; j < 16; ++j) {
        if (w & (0x8000u >> j)) h.used[h.used_count++] = static_cast<std::uint8_t>(16 * i + j);
      }
    }
  }
  if (h.used_count == 0) return fail(Error::BadBlockHeader);

  const std::uint32_t table_count = bits.read(3);
  if (table_count < 2 || table_count > 6) return fail(Error::BadBlockHeader);
  const std::uint32_t selectors = bits.read(15);
  if (selectors == 0) return fail(Error::BadBlockHeader);

  std::array<std::uint8_t, 6> order = {0, 1, 2, 3, 4, 5};
  for (std::uint32_t s = 0; s < selectors; ++s) {
    std::uint32_t count = 0;
    for (;;) {
      bits.ensure(1);
      if (bits.read(1) == 0) break;
      // The selector is a move-to-front position in unary, so 110 means position 2. Failing at
      // table_count keeps the choice among the tables that are sent.
      if (++count >= table_count) return fail(Error::BadBlockHeader);
    }
    const std::uint8_t t = order[count];
    for (std::uint32_t k = count; k > 0; --k) order[k] = order[k - 1];
    order[0] = t;
    // Surplus selectors are still read, to keep the bit position right, but not stored.
    if (s < kMaxSelectors) ws.selectors[s] = t;
  }
  h.selector_count = std::min<std::uint32_t>(selectors, kMaxSelectors);

  // Two run symbols, one symbol for each list position but the front, and the end marker: 2 +
  // (used_count - 1) + 1.
  const std::uint32_t alphabet = h.used_count + 2;
  std::array<std::uint8_t, 258> lengths{};
  for (std::uint32_t t = 0; t < table_count; ++t) {
    std::int32_t cur = static_cast<std::int32_t>(bits.read(5));
    for (std::uint32_t s = 0; s < alphabet; ++s) {
      // Lengths are coded as steps from the previous symbol's: 0 accepts the current one, 10 adds
      // one, 11 takes one off. From 5, the bits 10 10 0 give 7. The range is tested before each
      // stop bit, so an accepted length is within 1 to 20.
      for (;;) {
        if (cur < 1 || cur > 20) return fail(Error::BadHuffmanTables);
        bits.ensure(2);
        if (bits.read(1) == 0) break;
        cur += bits.read(1) ? -1 : 1;
      }
      lengths[s] = static_cast<std::uint8_t>(cur);
    }
    ws.tables[t].build(lengths.data(), alphabet);
  }
  return {};
}

// Decodes the block's symbols into ws.block; returns the block length.
mirvok_radar_base::Result<std::uint32_t, Error> decode_symbols(Workspace& ws, bits::Bits& bits,
                                                               unsigned level, const Header& h) {
  alignas(16) std::uint8_t mtf_area[16 + 256] = {};
  std::uint8_t* list = mtf_area + 16;
  std::memcpy(list, h.used.data(), h.used_count);
  ws.byte_counts.fill(0);
  ws.mtf_run_count = 0;
  std::uint32_t* counts = ws.byte_counts.data();
  std::uint8_t* blk = ws.block.get();
  std::uint64_t* mtf_runs = ws.mtf_runs.get();
  const std::uint32_t max_len = level * 100000u;

  std::uint32_t n = 0;
  bool in_run = false;
  std::uint32_t digit = 0;
  std::uint32_t run_start = 0;
  bool run_recorded = false;

  for (std::uint32_t g = 0;; ++g) {
    if (g >= h.selector_count) return fail(Error::CorruptBlockData);
    // Each selector picks the table for the next 50 symbols.
    const huff::Huff& table = ws.tables[ws.selectors[g]];
    for (int k = 0; k < 50; ++k) {
      // Codes are at most 20 bits long, so one refill is enough for a whole symbol.
      if (bits.available() < 20) bits.refill();
      std::uint16_t e = table.fast[bits.peek(huff::kFastBits)];
      // A zero in the fast table sends the code to the slower lookup; a zero there too means that
      // no code matches.
      if (e == 0) {
        e = table.slow_entry(bits.window());
        if (e == 0) return fail(Error::CorruptBlockData);
      }
      // An entry packs the code length in bits 0 to 4, the symbol kind in bits 5 and 6 and the
      // list position from bit 8 up. Position 0 marks a run symbol or the end marker.
      bits.consume(e & 31u);
      const std::uint32_t m = e >> 8;
      if (m != 0) {
        in_run = false;
        const std::uint8_t b = list[m];
        if (m < 16) {
          for (std::uint32_t i = m; i > 0; --i) list[i] = list[i - 1];
        } else {
          // 16-byte moves from the top down; the lowest one may read and write the guard
          // area before the list, and list[0] is set below.
          for (std::int32_t top = static_cast<std::int32_t>(m); top > 0; top -= 16) {
            std::uint8_t chunk[16];
            std::memcpy(chunk, list + top - 16, 16);
            std::memcpy(list + top - 15, chunk, 16);
          }
        }
        list[0] = b;
        // For literals the length is tested only after each group of 50, so the mask bounds the
        // store until then.
        blk[n & kPosMask] = b;
        ++n;
        ++counts[b];
        continue;
      }
      const std::uint32_t kind = (e >> 5) & 3u;
      if (kind == huff::kEob) {
        if (n > max_len) return fail(Error::CorruptBlockData);
        return n;
      }
      if (!in_run) {
        in_run = true;
        digit = 0;
        run_start = n;
        run_recorded = false;
      }
      if (digit > 20) return fail(Error::CorruptBlockData);
      // Run lengths are written in digits of weight 1, 2, 4 and so on, least first, each taken
      // once or twice: kind 1 followed by kind 2 gives 1 + 4 = 5. The cap on `digit` keeps the
      // shift within 32 bits.
      const std::uint32_t add = kind << digit;
      ++digit;
      // `n > max_len` has to come first, or max_len - n would wrap.
      if (n > max_len || add > max_len - n) return fail(Error::CorruptBlockData);
      const std::uint8_t b = list[0];
      std::uint8_t* dst = blk + n;
      // Always stores 16 bytes; n moves by `add` alone, so later symbols overwrite the surplus.
      if (add <= 16) {
        const std::uint64_t w = std::uint64_t{b} * 0x0101010101010101ull;
        std::memcpy(dst, &w, 8);
        std::memcpy(dst + 8, &w, 8);
      } else {
        std::memset(dst, b, add);
      }
      counts[b] += add;
      n += add;
      if (n - run_start >= 16) {
        if (!run_recorded) {
          run_recorded = true;
          ++ws.mtf_run_count;
        }
        // Start in the upper half, end (exclusive) in the lower. Further digits of the same run
        // rewrite its entry, so a run has one record however many symbols it took.
        mtf_runs[ws.mtf_run_count - 1] = (std::uint64_t{run_start} << 32) | n;
      }
    }
    if (n > max_len) return fail(Error::CorruptBlockData);
  }
}

// A counting sort: c[b] starts at the number of smaller bytes and moves up as entries are placed.
// Each entry holds a position in the block above bit 12 and the byte there in the low 8 bits. For
// the block "ba", tt[0] becomes (1, 'a') and tt[1] becomes (0, 'b'); chase from row 0 then reads
// "ab".
void build_tt(Workspace& ws, std::uint32_t n) {
  std::array<std::uint32_t, 256> c;
  std::uint32_t acc = 0;
  for (int b = 0; b < 256; ++b) {
    c[b] = acc;
    acc += ws.byte_counts[b];
  }
  const std::uint8_t* blk = ws.block.get();
  std::uint32_t* tt = ws.tt.get();
  std::uint32_t i = 0;
  auto singles = [&](std::uint32_t end) {
    for (; i < end; ++i) {
      const std::uint8_t b = blk[i];
      tt[c[b]++] = (i << 12) | b;
    }
  };
  for (std::uint32_t r = 0; r < ws.mtf_run_count; ++r) {
    const std::uint32_t s = static_cast<std::uint32_t>(ws.mtf_runs[r] >> 32);
    const std::uint32_t e = static_cast<std::uint32_t>(ws.mtf_runs[r]);
    singles(s);
    const std::uint8_t b = blk[s];
    std::uint32_t* dst = tt + c[b];
    // The bytes of a recorded run take consecutive entries, so they are filled in one sweep. The
    // records are in ascending order, and `singles` covers the gaps between them.
    for (std::uint32_t k = s; k < e; ++k) *dst++ = (k << 12) | b;
    c[b] += e - s;
    i = e;
  }
  singles(n);
}

// Each entry gives one byte and the row of the next. orig_ptr must be below n; the stored
// positions all are, so the walk stays in the filled part of tt. Writing over the block is
// possible because tt carries the bytes itself.
void chase(Workspace& ws, std::uint32_t n, std::uint32_t orig_ptr) {
  const std::uint32_t* tt = ws.tt.get();
  std::uint8_t* out = ws.block.get();
  std::uint32_t row = orig_ptr;
  std::uint32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint32_t e;
    e = tt[row]; out[k] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 1] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 2] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 3] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 4] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 5] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 6] = static_cast<std::uint8_t>(e); row = e >> 12;
    e = tt[row]; out[k + 7] = static_cast<std::uint8_t>(e); row = e >> 12;
  }
  for (; k < n; ++k) {
    const std::uint32_t e = tt[row];
    out[k] = static_cast<std::uint8_t>(e);
    row = e >> 12;
  }
}

void derandomise(std::uint8_t* blk, std::uint32_t n) {
  std::uint32_t r = 0;
  std::uint32_t t = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (r == 0) {
      r = rand::RNUMS[t];
      t = (t + 1) & 511u;
    }
    --r;
    // A table value of 5 spans five bytes and flips the lowest bit of the fourth; the next value
    // is loaded after the fifth.
    if (r == 1) blk[k] ^= 1;
  }
}

// Finds the 4-byte runs of the RLE1 coding; returns the expanded size, or nothing when the
// block ends inside a run's count.
mirvok_radar_base::Result<std::uint64_t, Error> find_runs(Workspace& ws, std::uint32_t n,
                                                          std::uint32_t& run_count) {
  const std::uint8_t* blk = ws.block.get();
  std::uint32_t* runs = ws.rle_runs.get();
  std::uint32_t count = 0;
  std::uint64_t extra = 0;
  std::uint32_t p = 0;
  // The comparisons read up to p + 16 and a count byte can lie at p + 17, hence 18 bytes.
  while (p + 18 <= n) {
    const std::uint32_t lo = zero_byte_mask(load64(blk + p) ^ load64(blk + p + 1));
    const std::uint32_t hi = zero_byte_mask(load64(blk + p + 8) ^ load64(blk + p + 9));
    const std::uint32_t eq = lo | (hi << 8);
    // Bit k of `eq` says that bytes k and k + 1 are equal, so three set bits in a row mean four
    // equal bytes. Starts 14 and 15 would need bits beyond the 16 at hand; they are left to the
    // next step, which advances by 14.
    const std::uint32_t starts = eq & (eq >> 1) & (eq >> 2) & 0x3FFFu;
    if (starts == 0) {
      p += 14;
      continue;
    }
    p += static_cast<std::uint32_t>(std::countr_zero(starts));
    // p to p + 3 equal; the count byte is at p + 4 < n.
    runs[count++] = p;
    extra += blk[p + 4];
    // Skips the count byte as well, since it is never part of a following run even when its value
    // equals the next bytes.
    p += 5;
  }
  while (p + 4 <= n) {
    const std::uint8_t b = blk[p];
    if (blk[p + 1] == b && blk[p + 2] == b && blk[p + 3] == b) {
      // Four equal bytes must be followed by a count, even a zero one.
      if (p + 4 >= n) return fail(Error::CorruptBlockData);
      runs[count++] = p;
      extra += blk[p + 4];
      p += 5;
    } else {
      ++p;
    }
  }
  run_count = count;
  // Each run loses its count byte and gains that many bytes: four equal bytes and a count of 3
  // give 5 - 1 + 3 = 7.
  return std::uint64_t{n} - count + extra;
}

// A limit near UINT64_MAX stays huge instead of wrapping to a small one.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

// The arrays start uninitialised, so nothing past the current block length may be taken for data.
Workspace::Workspace()
    : tt(std::make_unique_for_overwrite<std::uint32_t[]>(kBlockCapacity)),
      block(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockCapacity + kBlockSlack)),
      rle_runs(std::make_unique_for_overwrite<std::uint32_t[]>(kRleRunCapacity)),
      mtf_runs(std::make_unique_for_overwrite<std::uint64_t[]>(kMtfRunCapacity)) {}

mirvok_radar_base::Result<std::uint32_t, Error> decode_block(Workspace& ws, bits::Bits& bits,
                                                             const BlockContext& ctx,
                                                             std::vector<std::uint8_t>& out) {
  Header h;
  MIRVOK_TRY(read_header(ws, bits, ctx.level, h));
  MIRVOK_TRY_ASSIGN(const std::uint32_t n, decode_symbols(ws, bits, ctx.level, h));
  // The reader supplies zero bits past the end, so input cut short can still decode to symbols and
  // has to be caught here.
  if (bits.overrun()) return fail(Error::UnexpectedEnd);
  // Also refuses an empty block, as no row is below 0.
  if (h.orig_ptr >= n) return fail(Error::CorruptBlockData);

  build_tt(ws, n);
  chase(ws, n, h.orig_ptr);
  if (h.randomised) derandomise(ws.block.get(), n);

  std::uint32_t run_count = 0;
  MIRVOK_TRY_ASSIGN(const std::uint64_t expanded, find_runs(ws, n, run_count));

  const std::uint64_t have = out.size();
  // Tested before the output grows, so a block over the limit costs no output memory.
  if (saturating_add(have, expanded) > saturating_add(ctx.output_start, ctx.output_limit)) {
    return fail(Error::OutputLimitExceeded);
  }
  const std::size_t need = static_cast<std::size_t>(have + expanded);
  if (out.capacity() < need + 32) {
    std::size_t want = std::max(need + 32, out.capacity() + out.capacity() / 2);
    const std::uint64_t cap = saturating_add(saturating_add(ctx.output_start, ctx.output_limit), 32);
    // Growth by half stops at the limit plus slack, but never below what this block needs.
    if (want > cap) want = static_cast<std::size_t>(std::max<std::uint64_t>(cap, need + 32));
    out.reserve(want);
  }
  // 32 bytes of slack let short copies and fills write 16 bytes at a time; cut off below.
  out.resize(need + 32);

  const std::uint8_t* blk = ws.block.get();
  std::uint8_t* const base = out.data() + have;
  std::uint8_t* dst = base;
  std::uint8_t* crc_from = base;  // output up to here is in the CRC register
  std::uint32_t reg = crc::kInit;
  std::uint32_t src = 0;
  for (std::uint32_t r = 0; r < run_count; ++r) {
    const std::uint32_t p = ws.rle_runs[r];
    const std::uint32_t lit = p - src;
    // Copies 16 bytes whatever the length; dst moves by `lit`, so the next write covers the
    // surplus.
    if (lit <= 16) {
      std::memcpy(dst, blk + src, 16);
    } else {
      std::memcpy(dst, blk + src, lit);
    }
    dst += lit;
    const std::uint8_t b = blk[p];
    const std::uint32_t len = 4u + blk[p + 4];
    if (len <= 16) {
      const std::uint64_t w = std::uint64_t{b} * 0x0101010101010101ull;
      std::memcpy(dst, &w, 8);
      std::memcpy(dst + 8, &w, 8);
    } else {
      std::memset(dst, b, len);
    }
    // Runs of 32 and more enter the CRC through update_run. The output waiting before them must go
    // in first, since the CRC depends on byte order.
    if (ctx.verify && len >= 32) {
      reg = crc::update(reg, crc_from, static_cast<std::size_t>(dst - crc_from));
      reg = crc::update_run(reg, b, len);
      crc_from = dst + len;
    }
    dst += len;
    src = p + 5;
  }
  std::memcpy(dst, blk + src, n - src);
  dst += n - src;
  out.resize(need);
  if (ctx.verify) {
    reg = crc::update(reg, crc_from, static_cast<std::size_t>(dst - crc_from));
    // On a mismatch the decoded bytes are already in `out` and stay there.
    if (~reg != h.stored_crc) return fail(Error::BlockCrcMismatch);
  }
  // This is the value from the header; with `verify` off it has not been compared with the data.
  return h.stored_crc;
}

}  // namespace mirvok_radar_bzip2::block
