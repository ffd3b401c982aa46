// Object header parsing.
#include "mirvok_radar_hdf5/header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "mirvok_radar_hdf5/checksum.h"

namespace mirvok_radar_hdf5::header {

using error::invalid_at;
using error::limit;

// Parses version 1 and version 2 object headers into a list of messages whose bodies are views
// into the file bytes. parse() picks the parser by signature. Each parser works through a list of
// blocks that grows whenever a continuation message names another one, and refuses a start it has
// already visited, so the loop ends. Block starts are absolute positions in the file bytes,
// already converted from file addresses. Message counts, block counts and byte totals are capped
// along the way.
Result<Block> continuation(const space::Space& space, Bytes body, uint64_t offset) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint64_t addr, c.addr(space.offset_size));
  H5_TRY_ASSIGN(uint64_t len, c.uint(space.length_size));
  if (len > error::MAX_MESSAGE_BYTES)
    return std::unexpected(limit(fmt::format("HDF5 continuation block is {} bytes (limit {})", len, error::MAX_MESSAGE_BYTES)));
  H5_TRY_ASSIGN(uint64_t start, space.abs(addr));
  return Block{start, len};
}

namespace {

// The 16-byte prefix holds the version at 0, the message count at 2 and the first block's size at
// 8; messages start right after it. Both the file address and its absolute position h are needed,
// one for slicing and one for offsets.
Result<ObjectHeader> parse_v1(const space::Space& space, uint64_t address, uint64_t h) {
  H5_TRY_ASSIGN(Bytes pre, space.slice(address, 16));
  uint8_t version = static_cast<uint8_t>(pre[0]);
  if (version != 1) return std::unexpected(invalid_at(h, fmt::format("object header version {} is unsupported", version)));
  uint16_t declared = static_cast<uint16_t>(bytes::load_uint(pre.data() + 2, 2));
  uint32_t first_size = static_cast<uint32_t>(bytes::load_uint(pre.data() + 8, 4));
  if (declared > error::MAX_HEADER_MESSAGES)
    return std::unexpected(limit(fmt::format("HDF5 object header declares {} messages (limit {})", declared, error::MAX_HEADER_MESSAGES)));
  if (first_size > error::MAX_MESSAGE_BYTES)
    return std::unexpected(limit(fmt::format("HDF5 object-header message block is {} bytes (limit {})", first_size, error::MAX_MESSAGE_BYTES)));
  ObjectHeader out;
  out.version = 1;
  if (declared == 0) return out;
  std::vector<Block> blocks{{h + 16, first_size}};
  std::vector<uint64_t> visited{h + 16};
  out.messages.reserve(declared);
  size_t read = 0;
  uint64_t total = 0;
  // Parsing stops at the declared count even if blocks or bytes are left over. Continuation blocks
  // join the end of the list, so the current block is finished first.
  for (size_t bi = 0; bi < blocks.size() && read < declared; ++bi) {
    Block b = blocks[bi];
    uint64_t end;
    if (__builtin_add_overflow(b.start, b.length, &end))
      return std::unexpected(invalid_at(b.start, "HDF5 object-header block overflow"));
    if (end > space.bytes.size()) return std::unexpected(error::truncated(b.start, b.length, space.bytes.size()));
    out.block_bytes += b.length;
    // Too short for one 8-byte message header; its length still counts in block_bytes.
    if (b.length < 8) continue;
    bytes::Cursor c(space.bytes.subspan(b.start, b.length), b.start);
    while (c.remaining() >= 8 && read < declared) {
      H5_TRY_ASSIGN(uint16_t type, c.u16());
      H5_TRY_ASSIGN(uint16_t size, c.u16());
      H5_TRY_ASSIGN(uint8_t flags, c.u8());
      H5_TRY(c.skip(3));
      uint64_t body_off = c.offset();
      H5_TRY_ASSIGN(Bytes body, c.take(size));
      // Continuation and nil messages count towards the declared number too, although neither
      // reaches the output.
      ++read;
      if (type == MSG_CONTINUATION) {
        H5_TRY_ASSIGN(Block nb, continuation(space, body, body_off));
        if (blocks.size() >= error::MAX_HEADER_BLOCKS)
          return std::unexpected(limit(fmt::format("HDF5 object header has more than {} continuation blocks (limit)", error::MAX_HEADER_BLOCKS)));
        if (std::find(visited.begin(), visited.end(), nb.start) != visited.end())
          return std::unexpected(invalid_at(body_off, "cycle in HDF5 object-header continuations"));
        visited.push_back(nb.start);
        blocks.push_back(nb);
        continue;
      }
      // Nil bodies are included in the byte total before they are dropped; continuation bodies are
      // not.
      if (__builtin_add_overflow(total, uint64_t{size}, &total))
        return std::unexpected(invalid_at(body_off, "HDF5 object-header message size overflow"));
      if (total > error::MAX_MESSAGE_BYTES)
        return std::unexpected(limit(fmt::format("HDF5 object header holds more than {} bytes of messages (limit)", error::MAX_MESSAGE_BYTES)));
      if (type == MSG_NIL) continue;
      out.messages.push_back(HeaderMessage{body, body_off, type, std::nullopt, flags});
    }
  }
  return out;
}

// start and length cover the messages alone, while checksum_start is where the block's signature
// lies, since the checksum covers that as well.
struct Block2 {
  uint64_t start, length, checksum_start;
};

Result<ObjectHeader> parse_v2(const space::Space& space, uint64_t h) {
  // Clamped because a subspan that starts past the end is undefined; the cursor is then empty and
  // the first skip reports the error.
  bytes::Cursor c(space.bytes.subspan(std::min<uint64_t>(h, space.bytes.size())), h);
  H5_TRY(c.skip(4));
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version != 2)
    return std::unexpected(invalid_at(h, fmt::format("OHDR object header version {} unsupported (need 2)", version)));
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  // Flag 0x20 adds four 4-byte times and 0x10 two 2-byte attribute limits. They are skipped, but
  // the size field can only be found by stepping over them.
  if (flags & 0x20) H5_TRY(c.skip(16));
  if (flags & 0x10) H5_TRY(c.skip(4));
  // The low two flag bits choose the width of the size field: 0 to 3 give 1, 2, 4 or 8 bytes.
  H5_TRY_ASSIGN(uint64_t size0, c.uint(size_t{1} << (flags & 3)));
  if (size0 > error::MAX_MESSAGE_BYTES)
    return std::unexpected(limit(fmt::format("HDF5 v2 header message block is {} bytes (limit {})", size0, error::MAX_MESSAGE_BYTES)));
  bool track = (flags & 4) != 0;
  // With creation order tracked, each message header has two more bytes. The size also decides
  // when the rest of a block is too short for a message and is ignored as a gap.
  size_t mh = track ? 6 : 4;
  std::vector<Block2> blocks{{h + c.pos(), size0, h}};
  std::vector<uint64_t> visited{h};
  ObjectHeader out;
  out.version = 2;
  uint64_t total = 0;
  for (size_t bi = 0; bi < blocks.size(); ++bi) {
    Block2 b = blocks[bi];
    uint64_t end;
    if (__builtin_add_overflow(b.start, b.length, &end))
      return std::unexpected(invalid_at(b.start, "HDF5 v2 message block overflow"));
    if (end > space.bytes.size()) return std::unexpected(error::truncated(b.checksum_start, end - b.checksum_start, 0));
    // The length leaves out the checksum, so four more bytes must follow the messages. It is
    // checked before a message of the block is read.
    if (space.bytes.size() - end < 4) return std::unexpected(error::truncated(end, 4, space.bytes.size() - end));
    out.block_bytes += end - b.checksum_start;
    uint32_t stored = static_cast<uint32_t>(bytes::load_uint(space.bytes.data() + end, 4));
    H5_TRY(space::check_checksum(space.verify_checksums, stored, b.checksum_start,
                                 space.bytes.subspan(b.checksum_start, end - b.checksum_start), "HDF5 v2 object header"));
    bytes::Cursor mc(space.bytes.subspan(b.start, b.length), b.start);
    while (mc.remaining() >= mh) {
      H5_TRY_ASSIGN(uint8_t type, mc.u8());
      H5_TRY_ASSIGN(uint16_t size, mc.u16());
      H5_TRY_ASSIGN(uint8_t mflags, mc.u8());
      std::optional<uint16_t> order;
      if (track) {
        H5_TRY_ASSIGN(uint16_t o, mc.u16());
        order = o;
      }
      uint64_t body_off = mc.offset();
      H5_TRY_ASSIGN(Bytes body, mc.take(size));
      if (type == MSG_CONTINUATION) {
        H5_TRY_ASSIGN(Block nb, continuation(space, body, body_off));
        // Eight bytes are the OCHK signature plus the checksum; a smaller length would wrap in the
        // subtraction below.
        if (nb.length < 8) return std::unexpected(invalid_at(body_off, "HDF5 v2 continuation block too short"));
        if (blocks.size() >= error::MAX_HEADER_BLOCKS)
          return std::unexpected(limit(fmt::format("HDF5 v2 header has more than {} continuation blocks (limit)", error::MAX_HEADER_BLOCKS)));
        if (nb.start > space.bytes.size() || space.bytes.size() - nb.start < 4 ||
            std::memcmp(space.bytes.data() + nb.start, "OCHK", 4) != 0)
          return std::unexpected(invalid_at(body_off, "expected OCHK signature"));
        if (std::find(visited.begin(), visited.end(), nb.start) != visited.end())
          return std::unexpected(invalid_at(body_off, "cycle in HDF5 v2 header continuations"));
        visited.push_back(nb.start);
        // A continuation at 1000 with length 100 has its messages from 1004 for 92 bytes, and its
        // checksum at 1096.
        blocks.push_back(Block2{nb.start + 4, nb.length - 8, nb.start});
        continue;
      }
      // This version declares no message count, so the cap applies to the messages kept so far.
      if (out.messages.size() >= error::MAX_HEADER_MESSAGES)
        return std::unexpected(limit(fmt::format("HDF5 v2 object header has more than {} messages (limit)", error::MAX_HEADER_MESSAGES)));
      if (__builtin_add_overflow(total, uint64_t{size}, &total))
        return std::unexpected(invalid_at(body_off, "HDF5 v2 message byte count overflow"));
      if (total > error::MAX_MESSAGE_BYTES)
        return std::unexpected(limit(fmt::format("HDF5 v2 object header holds more than {} bytes of messages (limit)", error::MAX_MESSAGE_BYTES)));
      if (type == MSG_NIL) continue;
      out.messages.push_back(HeaderMessage{body, body_off, type, order, mflags});
    }
  }
  return out;
}

}  // namespace

// Version 1 headers have no signature, so whatever does not start with OHDR goes to parse_v1,
// which checks the version byte. A failed signature read is not reported here; the slice in
// parse_v1 reports it.
Result<ObjectHeader> parse(const space::Space& space, uint64_t address) {
  auto sig = space.slice(address, 4);
  H5_TRY_ASSIGN(uint64_t h, space.abs(address));
  if (sig && std::memcmp(sig->data(), "OHDR", 4) == 0) return parse_v2(space, h);
  return parse_v1(space, address, h);
}

// Finds the object header address in a shared message. Version 1 has six bytes and a length-sized
// field before it, so with 8-byte lengths it starts at 16; version 2, and version 3 with type 2,
// have it at 2.
Result<uint64_t> shared_address(Bytes body, uint64_t offset, uint8_t offset_size, uint8_t length_size) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  H5_TRY_ASSIGN(uint8_t type, c.u8());
  if (version == 1) {
    if (body.size() < 8) return std::unexpected(error::truncated(offset + 2, 6, body.size() - 2));
    H5_TRY(c.skip(6));
    if (body.size() - 8 < length_size) return std::unexpected(error::truncated(offset + 8, length_size, body.size() - 8));
    H5_TRY(c.skip(length_size));
  } else if (version == 2) {
  } else if (version == 3 && type == 1) {
    // Type 1 refers to a message kept in the shared message heap, so there is no object header
    // address to return.
    return std::unexpected(error::unsupported("shared object header messages (SOHM)"));
  } else if (version == 3 && type == 2) {
  } else {
    return std::unexpected(invalid_at(offset, fmt::format("shared message version {} type {}", version, type)));
  }
  return c.addr(offset_size);
}

}  // namespace mirvok_radar_hdf5::header
