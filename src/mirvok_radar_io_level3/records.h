// One-line text records of everything in a product that does not become a sweep (texts,
// symbols, vectors, contours, generic components, unknown packets), bounded in total size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/error.h"
#include "mirvok_radar_io_level3/packets/packet.h"

namespace mirvok_radar_io_level3::records {

inline constexpr size_t RENDER_LIMIT = 67'108'864;

// A text between double quotes with the escapes of Latin-1 texts: \\ \" \0 \t \n \r, and
// \u{hex} for other control characters, 0x7F to 0xA0 and the soft hyphen.
[[nodiscard]] std::string quote(std::string_view text);
// The units `quote` reads a text in: one byte, or a lead byte of a two-byte sequence with the
// byte after it (whatever that is); `unit(code point, bytes, escaped)` is called for each in
// order, `escaped` telling whether the quoted form writes the code point as an escape.
template <class Unit>
void quoted_units(std::string_view text, Unit&& unit) {
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    uint32_t cp = c;
    size_t width = 1;
    if (c >= 0xC0 && c < 0xE0 && k + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[k + 1]) & 0x3Fu);
      width = 2;
    }
    const bool escaped = cp == '"' || cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD;
    unit(cp, text.substr(k, width), escaped);
    k += width - 1;
  }
}
// The code in decimal up to 255, else "0x" and four upper-case hexadecimal digits.
[[nodiscard]] std::string code_text(uint16_t code);
[[nodiscard]] std::string parameters(const std::vector<packets::generic::GenericParameter>& list);
[[nodiscard]] std::string quoted(const std::vector<std::string>& list);
[[nodiscard]] std::string volume_list(const packets::symbols::VolumeList& list);
template <class T>
[[nodiscard]] std::string join(const std::vector<T>& values);

struct Records {
  std::vector<std::string> lines{};
  size_t rendered_bytes = 0;
  size_t next_sweep = 0;
  uint16_t product_code = 0;

  mirvok_radar_base::Status<Level3Error> packet(std::string_view label, const packets::Packet& packet, bool unconverted);
  mirvok_radar_base::Status<Level3Error> component(std::string_view label, std::string_view code_text,
                                                   const packets::generic::GenericComponent& component, bool unconverted);
  mirvok_radar_base::Status<Level3Error> push(std::string record);

 private:
  mirvok_radar_base::Status<Level3Error> symbol(std::string_view label, std::string record,
                                                const packets::symbols::SymbolPacket& packet);
};

}  // namespace mirvok_radar_io_level3::records
