#include "mirvok_radar_io_nexrad/gzip.h"

#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad::gzip {

mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_members_limited(
    mirvok_radar_base::Bytes bytes, std::string_view what) {
  GzipRecordBytes source(bytes, what);
  auto r = source.decode_all();
  if (!r) return std::unexpected(r.error().text);
  return source.take_window();
}

MultiGzReader::MultiGzReader(mirvok_radar_base::Bytes bytes) : input_(bytes) { start(); }

MultiGzReader::~MultiGzReader() {
  if (live_) inflateEnd(&z_);
}

bool MultiGzReader::start() {
  if (live_) inflateEnd(&z_);
  z_ = z_stream{};
  live_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  member_end_ = false;
  return live_;
}

mirvok_radar_base::Result<size_t, std::string> MultiGzReader::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  for (;;) {
    if (!live_) return size_t{0};
    if (member_end_) {
      // The next member starts here, or a lone 1F byte that fails as a cut member.
      const bool next = (input_.size() >= 2 && input_[0] == std::byte{0x1f} && input_[1] == std::byte{0x8b}) ||
                        (input_.size() == 1 && input_[0] == std::byte{0x1f});
      if (!next || !start()) {
        if (live_) inflateEnd(&z_);
        live_ = false;
        return size_t{0};
      }
    }
    const size_t in_len = std::min<size_t>(input_.size(), size_t{1} << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input_.data()));
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = buffer.data();
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), size_t{1} << 30));
    const uInt out_before = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    input_ = input_.subspan(in_len - z_.avail_in);
    const size_t produced = out_before - z_.avail_out;
    if (rc == Z_STREAM_END) member_end_ = true;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      if (rc == Z_BUF_ERROR) return std::unexpected(std::string("unexpected end of file"));
      return std::unexpected(std::string(z_.msg != nullptr ? z_.msg : zError(rc)));
    }
    if (produced > 0) return produced;
    if (!member_end_ && input_.empty()) return std::unexpected(std::string("unexpected end of file"));
  }
}

}  // namespace mirvok_radar_io_nexrad::gzip
