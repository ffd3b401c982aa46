// The one error type of the Level III reader: a kind per way decoding can fail, each with a
// fixed message template. Byte offsets count from the start of the product data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvok_radar_io_level3 {

struct Level3Error {
  enum class Kind : uint8_t {
    Truncated,
    NotBinary,
    NoDescription,
    Message,
    ProductCode,
    Divider,
    PacketOverrun,
    Packet,
    UnsupportedPacket,
    Zlib,
    Bzip2,
    OutputLimit,
    BudgetExceeded,
    NoDataArray,
    UnknownValue,
    BadTime,
  };

  Kind kind = Kind::Truncated;
  std::string_view what{};  // fixed texts: Truncated, Divider, OutputLimit, BudgetExceeded, UnknownValue, BadTime
  std::string text{};       // NotBinary, Message, Packet, Zlib, Bzip2
  int32_t code = 0;       // message, product or packet code; Divider and ProductCode: expected
  int32_t found = 0;      // Divider: the value found
  size_t at = 0;          // Truncated, Divider, PacketOverrun
  size_t needed = 0;      // Truncated, BudgetExceeded
  size_t available = 0;   // Truncated; PacketOverrun: bytes left; BudgetExceeded: used
  size_t limit = 0;       // OutputLimit, BudgetExceeded; Zlib: the frame; BadTime: seconds
  uint32_t date = 0;      // BadTime

  static Level3Error truncated(std::string_view what, size_t at, size_t needed, size_t available);
  static Level3Error not_binary(std::string text);
  static Level3Error no_description(int16_t code);
  static Level3Error message_error(int16_t code, std::string text);
  static Level3Error product_code(int16_t code, int16_t expected);
  static Level3Error divider(std::string_view what, size_t at, int16_t expected, int16_t found);
  static Level3Error packet_overrun(uint16_t code, size_t at, size_t left);
  static Level3Error packet(uint16_t code, std::string text);
  static Level3Error unsupported_packet(uint16_t code);
  static Level3Error zlib(uint32_t frame, std::string text);
  static Level3Error bzip2(std::string text);
  static Level3Error output_limit(std::string_view what, size_t limit);
  static Level3Error budget_exceeded(std::string_view what, size_t needed, size_t used, size_t limit);
  static Level3Error no_data_array(int16_t product);
  static Level3Error unknown_value(int16_t product, std::string_view what);
  static Level3Error bad_time(std::string_view what, uint16_t date, uint32_t seconds);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const Level3Error&, const Level3Error&) = default;
};

// A Truncated error for a region [0, region_end): the available count is what lies from `at` on.
[[nodiscard]] inline Level3Error truncated_in(std::string_view what, size_t at, size_t needed, size_t region_end) {
  return Level3Error::truncated(what, at, needed, at < region_end ? region_end - at : 0);
}

}  // namespace mirvok_radar_io_level3
