#include "mirvok_radar_bzip2/enc/encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "mirvok_radar_bzip2/crc.h"
#include "mirvok_radar_bzip2/enc/bit_writer.h"
#include "mirvok_radar_bzip2/enc/bwt.h"
#include "mirvok_radar_bzip2/enc/huffman.h"
#include "mirvok_radar_bzip2/enc/mtf.h"
#include "mirvok_radar_bzip2/enc/rle1.h"
#include "mirvok_radar_bzip2/enc/sais.h"

namespace mirvok_radar_bzip2::enc {

namespace {

// An upper bound of the coded size of a block of n RLE1 bytes: at most n + 1 symbols of at most
// 17 bits, plus the header, symbol map, selectors and tables.
std::size_t block_bound(std::size_t n) { return (n + 1) * 17 / 8 + 65536; }

}  // namespace

// The arrays are left uninitialised: every stage writes what it later reads, so a workspace
// costs only the pages its blocks touch (a small record touches a small part of it).
struct Workspace {
  explicit Workspace(unsigned level)
      : max_rle(level * 100000u - 19u),
        doubled(std::make_unique_for_overwrite<std::uint8_t[]>(level * 200000u + 17u)),
        suffixes(std::make_unique_for_overwrite<std::int32_t[]>(level * 100000u + 1u)),
        last_column(std::make_unique_for_overwrite<std::uint8_t[]>(level * 100000u + 16u)),
        mtf_symbols(std::make_unique_for_overwrite<std::uint16_t[]>(level * 100000u + 1u)),
        sort(level * 100000u),
        bits(std::make_unique_for_overwrite<std::uint8_t[]>(block_bound(level * 100000u) + 64)) {}
  std::size_t max_rle;  // B: a block ends once it holds this many RLE1 bytes
  std::unique_ptr<std::uint8_t[]> doubled;
  std::unique_ptr<std::int32_t[]> suffixes;
  std::unique_ptr<std::uint8_t[]> last_column;
  std::unique_ptr<std::uint16_t[]> mtf_symbols;
  sais::Scratch sort;
  huffman::State huffman;
  std::array<bool, 256> used{};
  std::array<std::uint32_t, 258> freq{};
  std::unique_ptr<std::uint8_t[]> bits;  // the coded bits of one block before they join the stream
};

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;

}  // namespace

Encoder::Encoder(std::uint8_t level) : level_(std::clamp<std::uint8_t>(level, 1, 9)) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::vector<std::uint8_t> Encoder::encode(std::span<const std::uint8_t> input) noexcept {
  std::vector<std::uint8_t> out;
  encode_into(input, out);
  return out;
}

void Encoder::encode_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) noexcept {
  if (!workspace_) workspace_ = std::make_unique<Workspace>(level_);
  Workspace& ws = *workspace_;

  out.reserve(out.size() + input.size() / 4 + 64);
  BitWriter w(ws.bits.get());
  w.put('B', 8);
  w.put('Z', 8);
  w.put('h', 8);
  w.put(static_cast<std::uint32_t>('0' + level_), 8);

  std::uint32_t combined = 0;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::uint8_t* block = ws.doubled.get() + 1;
    const rle1::Filled f = rle1::fill_block(input, pos, ws.max_rle, block, ws.used);
    const std::uint32_t block_crc =
        ~crc::update(crc::kInit, input.data() + pos, f.next_input - pos);
    pos = f.next_input;
    const std::size_t n = f.length;
    std::memcpy(block + n, block, n);

    const std::size_t s = bwt::rotation_start(block, n);
    const std::uint8_t* t = block + s;
    const std::int32_t a = static_cast<std::int32_t>((n - s) % n);
    const std::uint32_t orig_ptr = sais::bwt(t, static_cast<std::int32_t>(n), a, ws.suffixes.get(),
                                             ws.last_column.get(), ws.sort);

    w.put48(kBlockMagic);
    w.put(block_crc, 32);
    w.put(0, 1);
    w.put(orig_ptr, 24);
    const mtf::Coded coded = mtf::encode(ws.last_column.get(), static_cast<std::uint32_t>(n), ws.used,
                                         ws.mtf_symbols.get(), ws.freq);
    huffman::send(ws.huffman, ws.mtf_symbols.get(), coded.symbols, ws.freq, ws.used, coded.used_count, w);
    w.drain(out);
    combined = std::rotl(combined, 1) ^ block_crc;
  }
  w.put48(kEndMagic);
  w.put(combined, 32);
  const std::size_t tail = w.finish();
  out.insert(out.end(), ws.bits.get(), ws.bits.get() + tail);
}

}  // namespace mirvok_radar_bzip2::enc
