// Fuzz target: the whole-buffer inflater against zlib. Byte 0 picks raw deflate, zlib or gzip,
// byte 1 the output room; a stream the inflater accepts must give zlib's bytes, unless zlib
// refuses it only for a count that zlib alone limits (more than 286 length or 30 distance
// codes declared) or for a gzip header CRC, which the callers leave to zlib.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirvok_radar_base::inflate;
  if (size < 2) return 0;
  const auto format = static_cast<Format>(data[0] % 3);
  const size_t room = (size_t{data[1]} + 1) * 256;
  const mirvok_radar_base::Bytes in(reinterpret_cast<const std::byte*>(data + 2), size - 2);
  std::vector<std::byte> out(room);
  const Inflated r = inflate_whole(format, in, out);
  if (r.outcome != Outcome::Ok) return 0;
  if (r.produced > room || r.consumed > in.size()) std::abort();
  z_stream z{};
  const int bits = format == Format::Raw ? -15 : format == Format::Zlib ? 15 : 31;
  if (inflateInit2(&z, bits) != Z_OK) return 0;
  std::vector<unsigned char> theirs(room + 1);
  z.next_in = const_cast<Bytef*>(data + 2);
  z.avail_in = static_cast<uInt>(size - 2);
  z.next_out = theirs.data();
  z.avail_out = static_cast<uInt>(theirs.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::string_view why = z.msg != nullptr ? z.msg : "";
  const bool same = rc == Z_STREAM_END && z.total_out == r.produced && z.total_in == r.consumed &&
                    std::memcmp(theirs.data(), out.data(), r.produced) == 0;
  inflateEnd(&z);
  if (same) return 0;
  if (rc == Z_DATA_ERROR && why == "too many length or distance symbols") return 0;
  if (format == Format::Gzip && gzip_header_has_crc(in)) return 0;
  std::abort();
}
