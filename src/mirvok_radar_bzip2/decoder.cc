/*
 * Decodes one bzip2 stream: it checks the four header bytes, then loops over 48-bit magics,
 * handing each block to decode_block until the end marker brings the stream CRC. One bit reader
 * carries the position from block to block, and each returned block CRC is folded into a combined
 * one. A failure after the header check cuts the output back to its starting length.
 */
#include "mirvok_radar_bzip2/decoder.h"

#include <bit>

#include "mirvok_radar_bzip2/bits.h"
#include "mirvok_radar_bzip2/block.h"

namespace mirvok_radar_bzip2 {

using mirvok_radar_base::fail;

std::string_view message(Error error) {
  switch (error) {
    case Error::BadStreamHeader: return "bzip2: bad stream header";
    case Error::BadBlockMagic: return "bzip2: bad block magic";
    case Error::BadBlockHeader: return "bzip2: bad block header";
    case Error::BadHuffmanTables: return "bzip2: bad huffman tables";
    case Error::CorruptBlockData: return "bzip2: corrupt block data";
    case Error::UnexpectedEnd: return "bzip2: unexpected end of input";
    case Error::BlockCrcMismatch: return "bzip2: block crc mismatch";
    case Error::StreamCrcMismatch: return "bzip2: stream crc mismatch";
    case Error::OutputLimitExceeded: return "bzip2: output limit exceeded";
  }
  return "bzip2: unknown error";
}

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;

}  // namespace

// Defined here, where Workspace is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

mirvok_radar_base::Result<std::uint64_t, Error> Decoder::decode_stream_into(
    std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) noexcept {
  if (input.size() < 4 || input[0] != 'B' || input[1] != 'Z' || input[2] != 'h' || input[3] < '1' ||
      input[3] > '9') {
    return fail(Error::BadStreamHeader);
  }
  // Made only after the header passes, and kept for later calls.
  if (!workspace_) workspace_ = std::make_unique<block::Workspace>();
  block::BlockContext ctx;
  ctx.level = static_cast<unsigned>(input[3] - '0');
  ctx.input_size = input.size();
  ctx.output_start = out.size();
  ctx.output_limit = output_limit;
  ctx.verify = verify_checks;

  bits::Bits bits(input.data(), input.size(), 4);
  std::uint32_t combined = 0;
  for (;;) {
    bits.ensure(48);
    const std::uint64_t hi = bits.read(24);
    const std::uint64_t magic = (hi << 24) | bits.read(24);
    if (magic == kBlockMagic) {
      auto crc = block::decode_block(*workspace_, bits, ctx, out);
      if (!crc) {
        out.resize(ctx.output_start);
        return fail(crc.error());
      }
      // The rotation makes the sum depend on block order: CRCs a then b give rotl(a, 1) ^ b.
      combined = std::rotl(combined, 1) ^ *crc;
    } else if (magic == kEndMagic) {
      const std::uint32_t stored = bits.read(32);
      Error error{};
      // Overrun is tested first, since a stored CRC read past the end would otherwise be reported
      // as a mismatch.
      if (bits.overrun()) {
        error = Error::UnexpectedEnd;
      } else if (verify_checks && stored != combined) {
        error = Error::StreamCrcMismatch;
      } else {
        return bits.consumed();
      }
      out.resize(ctx.output_start);
      return fail(error);
    } else {
      out.resize(ctx.output_start);
      return fail(bits.overrun() ? Error::UnexpectedEnd : Error::BadBlockMagic);
    }
  }
}

}  // namespace mirvok_radar_bzip2
