// Test helper: a small private walk of a real Level II file into its metadata messages, so the
// message decoders and the passthrough can be checked against real bytes. gzip goes through zlib,
// bzip2 (whole file or LDM records) through libbz2; only the metadata frames are kept: the fixed
// 2432-byte frames of the first LDM record, or of the whole file when it holds no LDM records.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"

namespace mirvok_radar_io_nexrad::testing {

inline std::optional<std::vector<char>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<char> bunzip(const char* data, size_t n) {
  std::vector<char> out;
  bz_stream s{};
  BZ2_bzDecompressInit(&s, 0, 0);
  s.next_in = const_cast<char*>(data);
  s.avail_in = static_cast<unsigned>(n);
  char buf[1 << 16];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = BZ2_bzDecompress(&s);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
  BZ2_bzDecompressEnd(&s);
  return out;
}

inline std::vector<char> gunzip(const std::vector<char>& in) {
  std::vector<char> out;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

inline uint32_t be32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

struct MetadataFrames {
  uint32_t julian_date = 0;
  uint32_t milliseconds = 0;
  std::vector<char> bytes;  // the metadata region: frames of 2432 bytes
  // The reference instant of the volume header in milliseconds.
  [[nodiscard]] int64_t reference_ms() const {
    return (int64_t(julian_date == 0 ? 0 : julian_date - 1)) * 86'400'000 + milliseconds;
  }
};

inline std::optional<MetadataFrames> metadata_frames(const std::string& path) {
  auto file = read_file(path);
  if (!file) return std::nullopt;
  std::vector<char> d = std::move(*file);
  if (d.size() > 3 && std::memcmp(d.data(), "BZh", 3) == 0) d = bunzip(d.data(), d.size());
  else if (d.size() > 2 && uint8_t(d[0]) == 0x1f && uint8_t(d[1]) == 0x8b) d = gunzip(d);
  if (d.size() < 24) return std::nullopt;
  MetadataFrames f;
  f.julian_date = be32(d.data() + 12);
  f.milliseconds = be32(d.data() + 16);
  if (d.size() > 31 && std::memcmp(d.data() + 28, "BZh", 3) == 0) {
    const int64_t n = int32_t(be32(d.data() + 24));
    const size_t len = size_t(n < 0 ? -n : n);
    f.bytes = bunzip(d.data() + 28, std::min(len, d.size() - 28));
  } else {
    f.bytes.assign(d.begin() + 24, d.end());
  }
  return f;
}

// Walks fixed frames and joins segments into RawMessages with their kept bytes (each frame from
// its message header to the end of the frame); Message 1 and 31 frames and empty frames skipped.
struct FrameMessage {
  messages::RawMessage message;
  std::vector<std::byte> kept;
};

inline std::vector<FrameMessage> walk_metadata(const MetadataFrames& f) {
  std::vector<FrameMessage> out;
  const std::vector<char>& d = f.bytes;
  FrameMessage pending_message;
  bool open = false;
  FrameMessage* pending = nullptr;
  std::vector<std::byte> body;
  auto flush = [&] {
    if (!open) return;
    pending->message.owned_body = std::move(body);
    pending->message.body = Bytes(pending->message.owned_body.data(), pending->message.owned_body.size());
    body.clear();
    out.push_back(std::move(*pending));
    pending_message = FrameMessage{};
    open = false;
  };
  for (size_t p = 0; p + 2432 <= d.size(); p += 2432) {
    const auto* h = reinterpret_cast<const std::byte*>(d.data() + p + 12);
    MessageHeader header = parse_message_header_bytes(mirvok_radar_base::Bytes(h, 16));
    if (header.message_type == 0 || header.message_type == 1 || header.message_type == 31) {
      flush();
      continue;
    }
    const size_t size = std::min<size_t>(size_t{header.size_halfwords} * 2, 2420);
    const bool continues = open && pending->message.header.message_type == header.message_type &&
                           header.segment_number == pending->message.header.segment_number + pending->message.segment_frames;
    if (!continues) {
      flush();
      open = true;
      pending = &pending_message;
      pending->message.header = header;
      pending->message.offset = p;
      pending->message.segment_frames = 0;
    }
    pending->message.segment_frames += 1;
    if (size > 16) body.insert(body.end(), h + 16, h + size);
    pending->kept.insert(pending->kept.end(), h, h + 2420);
    if (header.segment_number >= header.segment_count) flush();
  }
  flush();
  return out;
}

}  // namespace mirvok_radar_io_nexrad::testing
