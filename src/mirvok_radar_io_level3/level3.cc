/*
 * Turns raw message bytes into a decoded text, status message or product. decode_message strips
 * the framing and picks the branch; for products, decode_framed_product reads the description,
 * unpacks a bzip2 body if there is one, and follows the description's offsets to the blocks. One
 * budget is shared by the block readers of a product, so their charges add up. Some product codes
 * keep text where the symbology block would be, and those return early. The first failure ends the
 * decode, so no partly filled product is returned.
 */
#include "mirvok_radar_io_level3/level3.h"

#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/decompress.h"

namespace mirvok_radar_io_level3 {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

namespace {

int16_t i16(Bytes b, size_t at) { return load_be<int16_t>(b, at).value_or(0); }
uint16_t u16(Bytes b, size_t at) { return load_be<uint16_t>(b, at).value_or(0); }

// The position is tested before the subtraction, so one beyond the end gives false instead of
// wrapping.
bool bytes_equal(Bytes data, size_t at, std::string_view s) {
  return at <= data.size() && data.size() - at >= s.size() && std::memcmp(data.data() + at, s.data(), s.size()) == 0;
}

// Makes an owned copy, needed because the source may be a local buffer that is gone once decoding
// returns.
std::vector<uint8_t> copy_bytes(Bytes b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size()};
}

bool is_bzip2_body(Bytes p) {
  // 130 is the 120 header bytes, the four of "BZh" and its level, and the six-byte marker compared
  // below.
  if (p.size() < 130 || !bytes_equal(p, 120, "BZh")) return false;
  const auto level = static_cast<uint8_t>(p[123]);
  if (level < '1' || level > '9') return false;
  static constexpr uint8_t BLOCK[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static constexpr uint8_t END[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  // A stream opens with a block marker or, when it holds no data, directly with the end marker.
  return std::memcmp(p.data() + 124, BLOCK, 6) == 0 || std::memcmp(p.data() + 124, END, 6) == 0;
}

// These codes only may hold stand-alone text; forms_symbology decides for the message at hand.
bool is_standalone_code(int16_t code) {
  return code == 62 || code == 73 || code == 75 || code == 77 || code == 82 || (code >= 100 && code <= 111);
}

bool forms_symbology(Bytes data, size_t s) {
  // Sixteen bytes are the 10-byte block header and the first layer's 6-byte header.
  if (s > data.size() || data.size() - s < 16) return false;
  const uint32_t length = load_be<uint32_t>(data, s + 4).value_or(0);
  const uint16_t layers = u16(data, s + 8);
  // Stand-alone text also starts with -1, so the divider alone proves nothing. The block ID, a
  // length that fits, 1 to 18 layers and the first layer's own divider must agree too.
  return i16(data, s) == -1 && i16(data, s + 2) == 1 && length >= 10 && length <= data.size() - s && layers >= 1 &&
         layers <= 18 && i16(data, s + 10) == -1;
}

// Checks `n` bytes at `at` lie inside `data`, then that the i16 there is `expected`.
Result<int16_t, Level3Error> expect(Bytes data, std::string_view what, size_t at, int16_t expected) {
  // Too few bytes is a Truncated error and a wrong value a Divider error, so the caller can tell a
  // cut message from a misplaced offset.
  if (at > data.size() || data.size() - at < 2) return fail(truncated_in(what, at, 2, data.size()));
  const int16_t v = i16(data, at);
  if (v != expected) return fail(Level3Error::divider(what, at, expected, v));
  return v;
}
// Must pass before a subspan of the same range is taken, since an out-of-range subspan is
// undefined.
mirvok_radar_base::Status<Level3Error> need(Bytes data, std::string_view what, size_t at, size_t n) {
  if (at > data.size() || data.size() - at < n) return fail(truncated_in(what, at, n, data.size()));
  return {};
}

// Walks the layers by their own lengths; the block's length field is not consulted. With s = 120
// the first layer header is at 130 and its packets at 136, and a length of 100 puts the next
// header at 236.
Result<blocks::Symbology, Level3Error> symbology(Bytes data, size_t s, budget::Budget& budget) {
  MIRVOK_TRY(expect(data, "symbology block divider", s, -1));
  MIRVOK_TRY(expect(data, "symbology block ID", s + 2, 1));
  MIRVOK_TRY(need(data, "symbology block header", s + 8, 2));
  const size_t layers = u16(data, s + 8);
  blocks::Symbology sym;
  size_t p = s + 10;
  for (size_t k = 0; k < layers; ++k) {
    MIRVOK_TRY(expect(data, "symbology layer divider", p, -1));
    MIRVOK_TRY(need(data, "symbology layer header", p + 2, 4));
    const size_t length = load_be<uint32_t>(data, p + 2).value_or(0);
    MIRVOK_TRY(need(data, "symbology layer", p + 6, length));
    // The packets' absolute position goes along with the view, so error offsets still count from
    // the start of the product data.
    MIRVOK_TRY_ASSIGN(auto packets, packets::decode_packets(data.subspan(p + 6, length), p + 6, budget));
    MIRVOK_TRY(budget.push(sym.layers, std::move(packets), "symbology layers"));
    p += 6 + length;
  }
  return sym;
}

// Pages have no divider, just a number and a length in four bytes. With g = 200 the first page
// header is at 210 and its packets at 214; a length of 50 puts the next page at 264.
Result<blocks::GraphicAlphanumeric, Level3Error> graphic(Bytes data, size_t g, budget::Budget& budget) {
  MIRVOK_TRY(expect(data, "graphic block divider", g, -1));
  MIRVOK_TRY(expect(data, "graphic block ID", g + 2, 2));
  MIRVOK_TRY(need(data, "graphic block header", g + 8, 2));
  const size_t pages = u16(data, g + 8);
  blocks::GraphicAlphanumeric out;
  size_t q = g + 10;
  for (size_t k = 0; k < pages; ++k) {
    MIRVOK_TRY(need(data, "graphic page header", q, 2));
    MIRVOK_TRY(need(data, "graphic page header", q + 2, 2));
    const size_t length = u16(data, q + 2);
    MIRVOK_TRY(need(data, "graphic page", q + 4, length));
    blocks::GraphicPage page;
    page.number = u16(data, q);
    MIRVOK_TRY_ASSIGN(page.packets, packets::decode_packets(data.subspan(q + 4, length), q + 4, budget));
    MIRVOK_TRY(budget.push(out.pages, std::move(page), "graphic pages"));
    q += 4 + length;
  }
  return out;
}

Result<blocks::TabularAlphanumeric, Level3Error> tabular(Bytes data, size_t t, budget::Budget& budget) {
  MIRVOK_TRY(expect(data, "tabular block divider", t, -1));
  MIRVOK_TRY(expect(data, "tabular block ID", t + 2, 3));
  MIRVOK_TRY(need(data, "tabular block header", t + 4, 4));
  // The block carries its own 120-byte copy of the headers after its first 8 bytes, so the text
  // starts at t + 128.
  MIRVOK_TRY(need(data, "tabular block headers", t + 8, 120));
  blocks::TabularAlphanumeric tab;
  const Bytes headers = data.subspan(t + 8, 120);
  tab.message_header = header::MessageHeader::read(headers);
  // Byte 26 is byte 18 of the inner headers, where a description's divider sits. Without it only
  // the message header is read.
  if (i16(data, t + 26) == -1) {
    MIRVOK_TRY_ASSIGN(tab.description, header::ProductDescription::parse(headers));
  }
  const size_t length = load_be<uint32_t>(data, t + 4).value_or(0);
  size_t end = length > data.size() - t ? data.size() : t + length;
  // A length past the data is cut to the data, and one too short for the headers is raised to
  // leave empty text: t = 1000 with length 50 ends at 1128. The check of the 120 header bytes
  // guarantees the clamp's lower bound does not exceed its upper one.
  end = std::clamp(end, t + 128, data.size());
  if (tab.message_header->code == 74 && end - (t + 128) >= 10 && bytes_equal(data, t + 128, "1234 ROBUU")) {
    const Bytes text = data.subspan(t + 128, end - (t + 128));
    MIRVOK_TRY_ASSIGN(auto copy, budget.bytes(text, "radar coded message"));
    tab.bytes = copy_bytes(copy);
    MIRVOK_TRY_ASSIGN(auto page, blocks::radar_coded_message_page(text, budget));
    tab.pages.push_back(std::move(page));
    tab.layout = blocks::TabularLayout::RadarCodedMessage;
    return tab;
  }
  // Charged before the copy, so a refused size costs no allocation.
  MIRVOK_TRY(budget.charge(end - (t + 128), "tabular data"));
  tab.bytes = copy_bytes(data.subspan(t + 128, end - (t + 128)));
  // The pages are read from the whole data with absolute bounds, not from a cut-out view.
  MIRVOK_TRY_ASSIGN(tab.pages, blocks::read_pages(data, end, t + 128, budget));
  tab.layout = blocks::TabularLayout::Block;
  return tab;
}

}  // namespace

// Expects mh to have been read from this same payload. The divider is tested before the
// description is parsed, so a message without one is reported as such and not as bad field values.
Result<Level3Product, Level3Error> decode_framed_product(const header::Framed& framed, const header::MessageHeader& mh) {
  const Bytes payload = framed.payload;
  if (mh.code == 2) return fail(Level3Error::no_description(2));
  if (payload.size() < 20) return fail(truncated_in("product description block divider", 18, 2, payload.size()));
  if (i16(payload, 18) != -1) return fail(Level3Error::no_description(mh.code));
  Level3Product product;
  product.text_header = framed.text_header;
  product.message_header = mh;
  // Counts the payload as received, before any bzip2 unpacking.
  product.message_bytes = payload.size();
  product.unterminated = framed.unterminated;
  MIRVOK_TRY_ASSIGN(product.description, header::ProductDescription::parse(payload));
  header::ProductDescription& d = product.description;

  Bytes data = payload;
  std::vector<uint8_t> rebuilt;
  if (is_bzip2_body(payload)) {
    // The rebuilt data starts with the 120 header bytes, so block offsets apply unchanged.
    rebuilt.assign(reinterpret_cast<const uint8_t*>(payload.data()), reinterpret_cast<const uint8_t*>(payload.data()) + 120);
    if (auto unpacked = decompress::bunzip2_into(payload.subspan(120), rebuilt); !unpacked) {
      // The decompressor does not say where inside its stream it failed: name where the stream is.
      Level3Error e = std::move(unpacked).error();
      if (e.kind == Level3Error::Kind::Bzip2) e.text += " in the compressed product data from byte 120";
      return fail(std::move(e));
    }
    d.compressed = true;
    // From here on offsets refer to the rebuilt bytes. The view points into the vector, which must
    // not be resized while blocks are decoded.
    data = std::as_bytes(std::span<const uint8_t>(rebuilt));
  }
  budget::Budget budget;
  const size_t len = data.size();
  // Offsets count halfwords, so 60 means byte 120. Widening before doubling keeps large values
  // from wrapping at 32 bits.
  const size_t s = 2 * size_t{d.symbology_offset};
  const size_t g = 2 * size_t{d.graphic_offset};
  const size_t t = 2 * size_t{d.tabular_offset};

  if (d.symbology_offset != 0) {
    // Here the symbology offset leads straight to text that runs to the end of the data; the other
    // two offsets are not followed.
    if (d.product_code == 74 && s <= len && len - s >= 10 && bytes_equal(data, s, "1234 ROBUU")) {
      const Bytes text = data.subspan(s);
      if (text.size() > budget::PRODUCT_LIMIT)
        return fail(Level3Error::budget_exceeded("radar coded message", text.size(), 0, budget::PRODUCT_LIMIT));
      MIRVOK_TRY(budget.charge(text.size(), "radar coded message"));
      blocks::TabularAlphanumeric tab;
      tab.layout = blocks::TabularLayout::RadarCodedMessage;
      tab.bytes = copy_bytes(text);
      MIRVOK_TRY_ASSIGN(auto page, blocks::radar_coded_message_page(text, budget));
      tab.pages.push_back(std::move(page));
      product.blocks.tabular = std::move(tab);
      return product;
    }
    if (is_standalone_code(d.product_code) && !forms_symbology(data, s)) {
      MIRVOK_TRY(expect(data, "stand-alone tabular divider", s, -1));
      size_t end = len;
      // The graphic offset points just past the packet code in this layout, so the code is looked
      // for two bytes earlier. The range tests keep g - 2 from going below zero or past the data.
      const bool cell_trend = d.graphic_offset != 0 && g <= len && g >= 2 && (u16(data, g - 2) == 21 || u16(data, g - 2) == 22);
      // The text stops where the packets begin: g = 2000 ends it at 1998. If that point is not
      // after s, the text keeps the full length.
      if (cell_trend && g - 2 > s) end = g - 2;
      const Bytes text = data.subspan(s, end - s);
      if (text.size() > budget::PRODUCT_LIMIT)
        return fail(Level3Error::budget_exceeded("tabular data", text.size(), 0, budget::PRODUCT_LIMIT));
      MIRVOK_TRY(budget.charge(text.size(), "tabular data"));
      blocks::TabularAlphanumeric tab;
      tab.layout = blocks::TabularLayout::StandAlone;
      tab.bytes = copy_bytes(text);
      MIRVOK_TRY_ASSIGN(tab.pages, blocks::read_pages(data, end, s, budget));
      if (cell_trend) {
        blocks::GraphicPage page;
        // Starts two bytes before g so that the packet code is included, and runs to the end of
        // the data.
        MIRVOK_TRY_ASSIGN(page.packets, packets::decode_packets(data.subspan(g - 2), g - 2, budget));
        blocks::GraphicAlphanumeric gr;
        gr.layout = blocks::GraphicLayout::CellTrend;
        gr.pages.push_back(std::move(page));
        product.blocks.graphic = std::move(gr);
      }
      product.blocks.tabular = std::move(tab);
      return product;
    }
    // Also reached by the stand-alone codes when a real symbology block is found.
    MIRVOK_TRY_ASSIGN(product.blocks.symbology, symbology(data, s, budget));
  }
  if (d.graphic_offset != 0) {
    MIRVOK_TRY_ASSIGN(product.blocks.graphic, graphic(data, g, budget));
  }
  // An offset equal to the data's length means no tabular block, where decoding it would report a
  // truncated one.
  if (d.tabular_offset != 0 && t != len) {
    MIRVOK_TRY_ASSIGN(product.blocks.tabular, tabular(data, t, budget));
  }
  return product;
}

Result<Level3Message, Level3Error> decode_message(Bytes bytes) {
  MIRVOK_TRY_ASSIGN(auto framed, header::unwrap_framing(bytes));
  if (framed.plain_text) {
    // Dereferencing text_header is valid because plain text always has one. The text is taken from
    // the payload, which moving the header leaves intact.
    messages::TextMessage m{.text_header = std::move(*framed.text_header), .text = budget::latin1_text(framed.payload)};
    return Level3Message{std::move(m)};
  }
  // Also catches the empty payload that unwrap_framing gives for a message cut inside its AWIPS
  // line.
  if (framed.payload.size() < 18)
    return fail(Level3Error::truncated("message header block", 0, 18, framed.payload.size()));
  const auto mh = header::MessageHeader::read(framed.payload);
  // Code 2 must branch off here, as decode_framed_product refuses it.
  if (mh.code == 2) {
    MIRVOK_TRY_ASSIGN(auto gsm, messages::GeneralStatusMessage::parse(framed.payload, framed.text_header, mh));
    return Level3Message{std::move(gsm)};
  }
  // framed has to stay alive through this call, since its payload may point into its own inflated
  // bytes.
  MIRVOK_TRY_ASSIGN(auto product, decode_framed_product(framed, mh));
  return Level3Message{std::move(product)};
}

}  // namespace mirvok_radar_io_level3
