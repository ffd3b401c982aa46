/*
 * Builds the reader's errors and words them. Each factory starts from `make`, which sets the kind,
 * and fills in only the fields that kind needs; `message` later picks the sentence by kind and
 * reads the same fields back. A few general fields are shared between kinds and hold different
 * things in each, so a factory and its case in `message` have to be changed together.
 */
#include "mirvok_radar_io_level3/error.h"

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"

namespace mirvok_radar_io_level3 {

using K = Level3Error::Kind;

namespace {
// Fields that a factory doesn't set keep their defaults, so `kind` decides which of them mean
// anything.
Level3Error make(K kind) {
  Level3Error e;
  e.kind = kind;
  return e;
}
}  // namespace

Level3Error Level3Error::truncated(std::string_view what, size_t at, size_t needed, size_t available) {
  Level3Error e = make(K::Truncated);
  e.what = what;
  e.at = at;
  e.needed = needed;
  e.available = available;
  return e;
}
Level3Error Level3Error::not_binary(std::string text) {
  Level3Error e = make(K::NotBinary);
  e.text = std::move(text);
  return e;
}
Level3Error Level3Error::no_description(int16_t code) {
  Level3Error e = make(K::NoDescription);
  e.code = code;
  return e;
}
Level3Error Level3Error::message_error(int16_t code, std::string text) {
  Level3Error e = make(K::Message);
  e.code = code;
  e.text = std::move(text);
  return e;
}
Level3Error Level3Error::product_code(int16_t code, int16_t expected) {
  Level3Error e = make(K::ProductCode);
  e.code = code;
  // `found` holds the expected code here and `code` the one that was met: (94, 99) reads "product
  // code 94, expected 99".
  e.found = expected;
  return e;
}
Level3Error Level3Error::divider(std::string_view what, size_t at, int16_t expected, int16_t found) {
  Level3Error e = make(K::Divider);
  e.what = what;
  e.at = at;
  // The other way round from `product_code`: `code` is the expected value and `found` the one
  // read.
  e.code = expected;
  e.found = found;
  return e;
}
Level3Error Level3Error::packet_overrun(uint16_t code, size_t at, size_t left) {
  Level3Error e = make(K::PacketOverrun);
  e.code = code;
  e.at = at;
  // `available` carries the bytes left in the layer or page.
  e.available = left;
  return e;
}
Level3Error Level3Error::packet(uint16_t code, std::string text) {
  Level3Error e = make(K::Packet);
  e.code = code;
  e.text = std::move(text);
  return e;
}
Level3Error Level3Error::unsupported_packet(uint16_t code) {
  Level3Error e = make(K::UnsupportedPacket);
  // Packet codes use the full uint16_t range, so `code` has to hold 44831 unchanged for the
  // message to show 0xAF1F.
  e.code = code;
  return e;
}
Level3Error Level3Error::zlib(uint32_t frame, std::string text) {
  Level3Error e = make(K::Zlib);
  // `limit` carries the frame number for this kind, not a size.
  e.limit = frame;
  e.text = std::move(text);
  return e;
}
Level3Error Level3Error::bzip2(std::string text) {
  Level3Error e = make(K::Bzip2);
  e.text = std::move(text);
  return e;
}
Level3Error Level3Error::output_limit(std::string_view what, size_t limit) {
  Level3Error e = make(K::OutputLimit);
  e.what = what;
  e.limit = limit;
  return e;
}
Level3Error Level3Error::budget_exceeded(std::string_view what, size_t needed, size_t used, size_t limit) {
  Level3Error e = make(K::BudgetExceeded);
  e.what = what;
  e.needed = needed;
  // `available` carries the bytes already used, not those still free.
  e.available = used;
  e.limit = limit;
  return e;
}
Level3Error Level3Error::no_data_array(int16_t product) {
  Level3Error e = make(K::NoDataArray);
  e.code = product;
  return e;
}
Level3Error Level3Error::unknown_value(int16_t product, std::string_view what) {
  Level3Error e = make(K::UnknownValue);
  e.code = product;
  e.what = what;
  return e;
}
Level3Error Level3Error::bad_time(std::string_view what, uint16_t date, uint32_t seconds) {
  Level3Error e = make(K::BadTime);
  e.what = what;
  e.date = date;
  // `limit` carries the seconds of the time that couldn't be represented.
  e.limit = seconds;
  return e;
}

std::string Level3Error::message() const {
  // There is no default case, so compilers can warn when a new kind has no sentence. A value
  // outside the list falls through to the empty string.
  switch (kind) {
    case K::Truncated: return fmt::format("truncated {}: needs {} bytes at byte {}, {} available", what, needed, at, available);
    // Quoting escapes line breaks and quotes in the received text, so the message stays on one
    // line.
    case K::NotBinary: return fmt::format("plain-text message {} carries no binary product", mirvok_radar_base::quoted(text));
    case K::NoDescription: return fmt::format("message code {} carries no Product Description Block", code);
    case K::Message: return fmt::format("message code {}: {}", code, text);
    case K::ProductCode: return fmt::format("product code {}, expected {}", code, found);
    case K::Divider: return fmt::format("{} at byte {}: expected {}, found {}", what, at, code, found);
    case K::PacketOverrun:
      return fmt::format("packet {} at byte {} runs past the end of its layer or page ({} bytes left)", code, at, available);
    case K::Packet: return fmt::format("packet {}: {}", code, text);
    case K::UnsupportedPacket: return fmt::format("packet code {} (0x{:04X}) is not supported", code, code);
    case K::Zlib: return fmt::format("zlib frame {}: {}", limit, text);
    // The decoder's text stands alone, without a prefix.
    case K::Bzip2: return text;
    case K::OutputLimit: return fmt::format("{} output exceeds the {}-byte limit", what, limit);
    case K::BudgetExceeded:
      return fmt::format("{} needs {} more decoded bytes with {} of the {}-byte limit used", what, needed, available, limit);
    case K::NoDataArray: return fmt::format("product {} has no radial, raster or generic data array", code);
    case K::UnknownValue: return fmt::format("product {}: {} is not known", code, what);
    case K::BadTime: return fmt::format("{}: date {} and {} s are not a representable time", what, date, limit);
  }
  return {};
}

}  // namespace mirvok_radar_io_level3
