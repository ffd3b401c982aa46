/*
 * Decodes the XDR body of a generic packet into a product header and a list of components. One
 * cursor moves forward through the bytes: the header is read first, then the components, and an
 * event component calls the component reader again for its children. Fields carry no tags, so the
 * order of the reads is the format itself, and swapping two of them would shift the meaning of
 * what follows. Counts are checked against the bytes left, and the shared budget is charged before
 * large buffers are filled.
 */
#include "mirvok_radar_io_level3/packets/generic.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_io_level3/records.h"

namespace mirvok_radar_io_level3::packets::generic {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

namespace {

// Bounds the recursion, and with it the call stack. The top list has depth 0, so eight events
// inside each other pass and a ninth fails.
constexpr size_t MAX_EVENT_DEPTH = 8;
// 2^24 cells, counted after short radials are padded to the longest one.
constexpr size_t MAX_RADIAL_CELLS = 16'777'216;

// Takes an unsigned char so that bytes from 0x80 up do not turn negative in the range test.
bool xdr_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

// Trims ASCII white space and the Latin-1 NEL and no-break space (stored as UTF-8).
std::string_view trim(std::string_view s) {
  for (;;) {
    if (!s.empty() && xdr_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
               (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
      s.remove_prefix(2);
    } else {
      break;
    }
  }
  // Both bytes must match at the end too: 0xA0 is also the last byte of other characters, such as
  // 0xC3 0xA0, and cutting it alone would break the UTF-8.
  for (;;) {
    if (!s.empty() && xdr_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
               (static_cast<unsigned char>(s.back()) == 0x85 || static_cast<unsigned char>(s.back()) == 0xA0)) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale. Sizes are compared first,
// which keeps std::equal from running past the end of `b`.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A forward cursor over bytes it does not own, with the caller's budget by reference; both must
// outlive it. A failed read does not rewind, so the object is of no further use after an error.
class Xdr {
 public:
  Xdr(Bytes data, uint16_t code, budget::Budget& budget) : data_(data), code_(code), budget_(budget) {}

  // The position is where the cursor stands now, usually just after the field that was refused. It
  // counts from the start of the XDR data; add 8 for the offset in the packet.
  Level3Error invalid(std::string text) const {
    return Level3Error::packet(code_, fmt::format("XDR data byte {}: {}", pos_, text));
  }
  // Relies on `pos_` never passing the end; otherwise the unsigned subtraction would wrap and each
  // bounds check would pass.
  size_t left() const { return data_.size() - pos_; }

  // Base of the scalar reads. The check precedes the load, and the cursor stays put when fewer
  // than four bytes are left.
  Result<uint32_t, Level3Error> word(std::string_view name) {
    if (left() < 4) return fail(invalid(fmt::format("{} runs past the end of the packet", name)));
    const uint32_t v = load_be<uint32_t>(data_, pos_).value_or(0);
    pos_ += 4;
    return v;
  }
  Result<int32_t, Level3Error> i32(std::string_view name) {
    MIRVOK_TRY_ASSIGN(const uint32_t w, word(name));
    return static_cast<int32_t>(w);
  }
  Result<float, Level3Error> f32(std::string_view name) {
    MIRVOK_TRY_ASSIGN(const uint32_t w, word(name));
    // Reuses the bits as an IEEE float; a numeric conversion would give another value.
    return std::bit_cast<float>(w);
  }

  // Strings are a length word, the bytes, then padding to a multiple of four.
  Result<std::string, Level3Error> string(std::string_view name) {
    MIRVOK_TRY_ASSIGN(const uint32_t len, word(name));
    // Length 5 takes 8 bytes. Widening before the addition keeps a length near 2^32 from wrapping
    // to a small number where size_t has 64 bits.
    const size_t padded = (size_t{len} + 3) / 4 * 4;
    if (left() < padded) return fail(invalid(fmt::format("{} of {} bytes runs past the end of the packet", name, len)));
    Bytes raw = data_.subspan(pos_, len);
    while (!raw.empty() && raw.back() == std::byte{0}) raw = raw.first(raw.size() - 1);
    // Trailing NULs are gone from the text by now, but the cursor still has to move by the padded
    // length, or the next field would start inside this one.
    MIRVOK_TRY_ASSIGN(auto text, budget_.latin1(raw, "generic data string"));
    pos_ += padded;
    return text;
  }

  // Reads a count followed by an array that repeats it. A zero count has no second word, so
  // reading one would swallow the next field. `smallest` is the fewest bytes one element can take.
  Result<size_t, Level3Error> list(std::string_view name, size_t smallest) {
    MIRVOK_TRY_ASSIGN(const int32_t count, i32(name));
    if (count < 0) return fail(invalid(fmt::format("{} is negative ({})", name, count)));
    if (count == 0) return size_t{0};
    MIRVOK_TRY_ASSIGN(const uint32_t second, word(name));
    if (second != static_cast<uint32_t>(count))
      return fail(invalid(fmt::format("{} is {} but its array holds {}", name, count, second)));
    return fits(name, static_cast<size_t>(count), smallest);
  }
  // For arrays that carry just their own length, with no separate count in front.
  Result<size_t, Level3Error> array_len(std::string_view name, size_t smallest) {
    MIRVOK_TRY_ASSIGN(const uint32_t count, word(name));
    return fits(name, count, smallest);
  }

  // When the array is absent not even its length word is in the data, so the caller must decide
  // this from earlier fields. Four is the size of an empty string: its length word alone.
  Result<std::vector<std::string>, Level3Error> strings_if(bool present, std::string_view name) {
    if (!present) return std::vector<std::string>{};
    MIRVOK_TRY_ASSIGN(const size_t n, array_len(name, 4));
    MIRVOK_TRY_ASSIGN(auto out, budget_.vec<std::string>(n, "generic strings"));
    for (size_t k = 0; k < n; ++k) {
      MIRVOK_TRY_ASSIGN(auto s, string(name));
      out.push_back(std::move(s));
    }
    return out;
  }

  // The minimum of 8 bytes is two empty strings, the id and the attributes.
  Result<std::vector<GenericParameter>, Level3Error> parameters() {
    MIRVOK_TRY_ASSIGN(const size_t n, list("number of parameters", 8));
    MIRVOK_TRY_ASSIGN(auto out, budget_.vec<GenericParameter>(n, "generic parameters"));
    for (size_t k = 0; k < n; ++k) {
      GenericParameter p;
      MIRVOK_TRY_ASSIGN(p.id, string("parameter id"));
      MIRVOK_TRY_ASSIGN(p.attributes, string("parameter attributes"));
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<GenericProduct, Level3Error> product() {
    GenericProduct p;
    MIRVOK_TRY_ASSIGN(p.name, string("product name"));
    MIRVOK_TRY_ASSIGN(p.description, string("product description"));
    MIRVOK_TRY_ASSIGN(p.product_code, i32("product code"));
    MIRVOK_TRY_ASSIGN(p.product_type, i32("product type"));
    MIRVOK_TRY_ASSIGN(p.generation_time, word("generation time"));
    // Type 7 has a shorter header: five spare words stand where the radar fields would be. The
    // early return leaves those fields at their defaults.
    if (p.product_type == 7) {
      std::array<int32_t, 5> spares{};
      for (auto& s : spares) {
        MIRVOK_TRY_ASSIGN(s, i32("external data spare"));
      }
      p.external_spares = spares;
      MIRVOK_TRY_ASSIGN(p.compression, i32("compression type"));
      MIRVOK_TRY_ASSIGN(p.uncompressed_size, i32("decompressed size"));
      MIRVOK_TRY_ASSIGN(p.parameters, parameters());
      return p;
    }
    MIRVOK_TRY_ASSIGN(p.radar_name, string("radar name"));
    MIRVOK_TRY_ASSIGN(p.radar_latitude, f32("radar latitude"));
    MIRVOK_TRY_ASSIGN(p.radar_longitude, f32("radar longitude"));
    MIRVOK_TRY_ASSIGN(p.radar_height, f32("radar height"));
    MIRVOK_TRY_ASSIGN(p.volume_time, word("volume scan start time"));
    MIRVOK_TRY_ASSIGN(p.elevation_time, word("elevation scan start time"));
    MIRVOK_TRY_ASSIGN(p.elevation_angle, f32("elevation angle"));
    MIRVOK_TRY_ASSIGN(p.volume_number, i32("volume scan number"));
    MIRVOK_TRY_ASSIGN(p.operational_mode, i32("operational mode"));
    MIRVOK_TRY_ASSIGN(p.vcp, i32("volume coverage pattern"));
    MIRVOK_TRY_ASSIGN(p.elevation_number, i32("elevation number"));
    MIRVOK_TRY_ASSIGN(p.compression, i32("compression spare"));
    MIRVOK_TRY_ASSIGN(p.uncompressed_size, i32("decompressed size spare"));
    MIRVOK_TRY_ASSIGN(p.parameters, parameters());
    return p;
  }

  // Narrow and unsigned integers all map to Int because each value fills a whole four-byte word in
  // the data, whatever type the attributes name.
  Result<ElementType, Level3Error> element_type(std::string_view attributes) {
    auto t = attribute(attributes, "type");
    if (!t) return fail(invalid("binary data attributes name no type"));
    for (std::string_view s : {"int", "uint", "short", "ushort", "byte", "ubyte"})
      if (iequal(*t, s)) return ElementType::Int;
    if (iequal(*t, "float")) return ElementType::Float;
    if (iequal(*t, "double")) return ElementType::Double;
    return fail(invalid(fmt::format("binary data type {} is not one ORPG serializes", records::quote(*t))));
  }

  // Reads one list of components, at the top or inside an event. The minimum of 4 bytes is a lone
  // present flag, since an absent component has nothing after it.
  Result<std::vector<GenericComponent>, Level3Error> components(size_t depth) {
    if (depth > MAX_EVENT_DEPTH) return fail(invalid(fmt::format("events nested more than {} deep", MAX_EVENT_DEPTH)));
    MIRVOK_TRY_ASSIGN(const size_t n, list("number of components", 4));
    std::vector<GenericComponent> out;
    for (size_t k = 0; k < n; ++k) {
      MIRVOK_TRY_ASSIGN(const uint32_t present, word("component present flag"));
      // Absent entries are dropped, so the result can be shorter than the stated count and
      // positions do not match those in the data.
      if (present == 0) continue;
      if (present != 1) return fail(invalid(fmt::format("component present flag is {}", present)));
      MIRVOK_TRY_ASSIGN(const uint32_t type, word("component type"));
      GenericComponent c;
      bool last = false;
      switch (type) {
        case 1: {
          MIRVOK_TRY_ASSIGN(c.value, radial());
          break;
        }
        case 2: {
          MIRVOK_TRY_ASSIGN(c.value, grid());
          break;
        }
        case 3: {
          GenericAreaComponent a;
          MIRVOK_TRY_ASSIGN(a.parameters, parameters());
          MIRVOK_TRY_ASSIGN(a.area_type, i32("area type"));
          MIRVOK_TRY_ASSIGN(const size_t np, list("number of points", 8));
          // Charged before the reserve, so a refusal by the budget comes before the memory is
          // taken.
          MIRVOK_TRY(budget_.charge_elements(np, 8, "generic area points"));
          a.points.reserve(np);
          for (size_t q = 0; q < np; ++q) {
            MIRVOK_TRY_ASSIGN(const float x, f32("point coordinate"));
            MIRVOK_TRY_ASSIGN(const float y, f32("point coordinate"));
            a.points.emplace_back(x, y);
          }
          c.value = std::move(a);
          break;
        }
        case 4: {
          GenericTextComponent t;
          MIRVOK_TRY_ASSIGN(t.parameters, parameters());
          MIRVOK_TRY_ASSIGN(t.text, string("text"));
          c.value = std::move(t);
          break;
        }
        case 5: {
          GenericTableComponent t;
          MIRVOK_TRY_ASSIGN(t.parameters, parameters());
          MIRVOK_TRY_ASSIGN(t.title, string("table title"));
          MIRVOK_TRY_ASSIGN(t.columns, i32("number of columns"));
          MIRVOK_TRY_ASSIGN(t.rows, i32("number of rows"));
          MIRVOK_TRY_ASSIGN(t.column_labels, strings_if(t.columns > 0, "column labels"));
          MIRVOK_TRY_ASSIGN(t.row_labels, strings_if(t.rows > 0, "row labels"));
          // Widened to 64 bits because the product of two large 32-bit counts would overflow. The
          // labels and entries take their number from their own length words.
          MIRVOK_TRY_ASSIGN(t.entries, strings_if(int64_t{t.rows} * t.columns > 0, "table entries"));
          c.value = std::move(t);
          break;
        }
        case 6: {
          GenericEventComponent e;
          MIRVOK_TRY_ASSIGN(e.parameters, parameters());
          // The child list has its own count and flags; depth grows by one here and nowhere else.
          MIRVOK_TRY_ASSIGN(e.components, components(depth + 1));
          c.value = std::move(e);
          break;
        }
        default: {
          // The size of an unknown component cannot be told from the data, so no later field can
          // be located. The rest is kept as raw bytes, the cursor goes to the end and the list
          // stops after this entry.
          Bytes rest = data_.subspan(pos_);
          MIRVOK_TRY(budget_.charge(rest.size(), "undecoded component"));
          UndecodedComponent u;
          u.kind = static_cast<int32_t>(type);
          u.bytes.assign(reinterpret_cast<const uint8_t*>(rest.data()), reinterpret_cast<const uint8_t*>(rest.data()) + rest.size());
          pos_ = data_.size();
          c.value = std::move(u);
          last = true;
        }
      }
      MIRVOK_TRY(budget_.push(out, std::move(c), "generic components"));
      if (last) break;
    }
    return out;
  }

 private:
  // `n` i32 words that array_len has already found room for, read in one pass.
  void words_into(std::vector<int32_t>& out, size_t n) {
    out.resize(n);
    for (size_t k = 0; k < n; ++k) out[k] = load_be<int32_t>(data_, pos_ + 4 * k).value_or(0);
    pos_ += 4 * n;
  }

  Result<size_t, Level3Error> fits(std::string_view name, size_t count, size_t smallest) {
    // Dividing avoids the overflow that count x smallest could cause. With 10 bytes left and 4 per
    // element, 2 fit and 3 fail. `smallest` must not be 0.
    if (count > left() / smallest) return fail(invalid(fmt::format("{} ({}) cannot fit in the {} bytes left", name, count, left())));
    return count;
  }

  Result<GenericRadialComponent, Level3Error> radial() {
    GenericRadialComponent c;
    MIRVOK_TRY_ASSIGN(c.description, string("radial component description"));
    MIRVOK_TRY_ASSIGN(c.bin_size, f32("bin size"));
    MIRVOK_TRY_ASSIGN(c.range_to_first_bin, f32("range to first bin"));
    MIRVOK_TRY_ASSIGN(c.parameters, parameters());
    // 16 bytes are three floats and the bin count, all that a radial without bins holds.
    MIRVOK_TRY_ASSIGN(const size_t n, list("number of radials", 16));
    MIRVOK_TRY_ASSIGN(c.radials, budget_.vec<GenericRadial>(n, "generic radials"));
    size_t padded = 0;
    for (size_t k = 0; k < n; ++k) {
      GenericRadial r;
      MIRVOK_TRY_ASSIGN(r.azimuth, f32("radial azimuth"));
      MIRVOK_TRY_ASSIGN(r.elevation, f32("radial elevation"));
      MIRVOK_TRY_ASSIGN(r.width, f32("radial width"));
      MIRVOK_TRY_ASSIGN(r.num_bins, i32("number of bins"));
      if (r.num_bins > 0) {
        MIRVOK_TRY_ASSIGN(r.attributes, string("bin value attributes"));
        MIRVOK_TRY_ASSIGN(const ElementType t, element_type(r.attributes));
        // element_type has succeeded by now, so the attribute is present and can be dereferenced
        // in the message.
        if (t != ElementType::Int)
          return fail(invalid(fmt::format("radial bins of type {} are not decoded; only integer types are",
                                          records::quote(*attribute(r.attributes, "type")))));
        MIRVOK_TRY_ASSIGN(const size_t nv, array_len("bin value count", 4));
        MIRVOK_TRY(budget_.charge_elements(nv, 4, "generic bin values"));
        words_into(r.values, nv);
      }
      // Uses the smaller of the stated and the actual number of bins, so neither one alone can
      // widen the grid.
      padded = std::max(padded, std::min<size_t>(r.num_bins > 0 ? static_cast<size_t>(r.num_bins) : 0, r.values.size()));
      c.radials.push_back(std::move(r));
    }
    // Padding can need far more cells than the packet has data. With 360 radials of which one has
    // 1,000 bins and the others none, about 10,000 bytes would grow to 360,000 cells, which is
    // refused.
    size_t cells = 0;
    if (__builtin_mul_overflow(n, padded, &cells) || cells > MAX_RADIAL_CELLS || cells > data_.size())
      return fail(invalid(fmt::format("{} radials padded to {} bins exceed the {}-cell limit or the packet's {} bytes", n,
                                      padded, MAX_RADIAL_CELLS, data_.size())));
    return c;
  }

  Result<GenericGridComponent, Level3Error> grid() {
    GenericGridComponent g;
    MIRVOK_TRY_ASSIGN(const size_t nd, list("number of dimensions", 4));
    MIRVOK_TRY(budget_.charge_elements(nd, 4, "generic grid dimensions"));
    g.dimensions.reserve(nd);
    int64_t product = 1;
    for (size_t k = 0; k < nd; ++k) {
      MIRVOK_TRY_ASSIGN(const int32_t d, i32("grid dimension"));
      g.dimensions.push_back(d);
      int64_t next = 0;
      // Only the sign of the product is used, so on overflow it is held at the limit with the
      // right sign. Four dimensions of 100,000 give 10^20, past the 64-bit range, and still count
      // as positive.
      if (__builtin_mul_overflow(product, int64_t{d}, &next))
        next = (product < 0) != (d < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      product = next;
    }
    MIRVOK_TRY_ASSIGN(g.grid_type, i32("grid type"));
    MIRVOK_TRY_ASSIGN(g.parameters, parameters());
    // The product starts at 1, so an empty dimension list needs its own test to mean that no
    // values follow.
    MIRVOK_TRY_ASSIGN(g.data, data(nd > 0 && product > 0));
    return g;
  }

  // The attributes are read and their type checked even when no values follow, because the string
  // is in the data either way.
  Result<GenericData, Level3Error> data(bool present) {
    GenericData d;
    MIRVOK_TRY_ASSIGN(d.attributes, string("binary data attributes"));
    MIRVOK_TRY_ASSIGN(const ElementType t, element_type(d.attributes));
    switch (t) {
      case ElementType::Int: {
        std::vector<int32_t> v;
        if (present) {
          MIRVOK_TRY_ASSIGN(const size_t n, array_len("integer value count", 4));
          MIRVOK_TRY(budget_.charge_elements(n, 4, "generic integer values"));
          words_into(v, n);
        }
        d.values.values = std::move(v);
        break;
      }
      case ElementType::Float: {
        std::vector<float> v;
        if (present) {
          MIRVOK_TRY_ASSIGN(const size_t n, array_len("float value count", 4));
          MIRVOK_TRY(budget_.charge_elements(n, 4, "generic float values"));
          v.reserve(n);
          for (size_t k = 0; k < n; ++k) {
            MIRVOK_TRY_ASSIGN(const float x, f32("float value"));
            v.push_back(x);
          }
        }
        d.values.values = std::move(v);
        break;
      }
      case ElementType::Double: {
        std::vector<double> v;
        if (present) {
          MIRVOK_TRY_ASSIGN(const size_t n, array_len("double value count", 8));
          MIRVOK_TRY(budget_.charge_elements(n, 8, "generic double values"));
          v.reserve(n);
          for (size_t k = 0; k < n; ++k) {
            MIRVOK_TRY_ASSIGN(const uint32_t hi, word("double value"));
            MIRVOK_TRY_ASSIGN(const uint32_t lo, word("double value"));
            // The high word comes first: 0x3FF00000 and then 0 make 1.0.
            v.push_back(std::bit_cast<double>((uint64_t{hi} << 32) | lo));
          }
        }
        d.values.values = std::move(v);
        break;
      }
    }
    return d;
  }

  Bytes data_;
  size_t pos_ = 0;
  uint16_t code_;
  budget::Budget& budget_;
};

}  // namespace

// Walks the pieces between semicolons and returns the first match, so later duplicates are
// ignored. In "type=short; units=dBZ" the key "units" matches once its blank is trimmed. The split
// is at the first '=', so a value may contain more of them; "type=" gives an empty value, not
// nullopt. The result points into `attributes` and is valid only as long as that text.
std::optional<std::string_view> attribute(std::string_view attributes, std::string_view key) {
  while (true) {
    const size_t semi = attributes.find(';');
    std::string_view piece = attributes.substr(0, semi);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && iequal(trim(piece.substr(0, eq)), key)) return trim(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    attributes.remove_prefix(semi + 1);
  }
}

Result<GenericPacket, Level3Error> decode(uint16_t code, Bytes packet, budget::Budget& budget) {
  // Skips the code and length fields; the packet must have at least these 8 bytes.
  Xdr xdr(packet.subspan(8), code, budget);
  GenericPacket g;
  g.code = code;
  MIRVOK_TRY_ASSIGN(g.product, xdr.product());
  MIRVOK_TRY_ASSIGN(g.components, xdr.components(0));
  return g;
}

}  // namespace mirvok_radar_io_level3::packets::generic
