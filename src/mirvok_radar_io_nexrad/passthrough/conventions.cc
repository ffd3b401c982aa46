/*
 * Turns decoded Level II messages into named, attributed output variables. Two forms are built:
 * single_message gives each field its own variable, which push_copy prefixes with the message time
 * and channel and renames for later copies, while columns gathers one field across many messages
 * and push_time_and_channels supplies the matching times and channels. Both forms build their
 * variables through the same small helpers for attributes, shapes and scalars. Message times count
 * from the reference cut to a whole second, so time_attrs and message_time must be given the same
 * reference. Nothing is kept between calls; results go into the caller's vector or are returned.
 */
#include "mirvok_radar_io_nexrad/passthrough/conventions.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::passthrough {

namespace {

// The minimum is taken before the cast, because a bare cast would wrap: 4294967296 gives
// 4294967295 here, not 0.
uint32_t saturate32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())); }

// A text that starts with "nexrad_" gets the suffix; any other is left as it is.
void suffix(std::string& s, const std::string& sfx) {
  if (s.starts_with("nexrad_")) s += sfx;
}

}  // namespace

VariableAttrs attrs(std::string_view units, std::string_view long_name, std::string comment) {
  VariableAttrs a;
  a.emplace_back("long_name", AttrValue(long_name));
  if (!units.empty()) a.emplace_back("units", AttrValue(units));
  a.emplace_back("comment", AttrValue(std::move(comment)));
  return a;
}

VariableAttrs time_attrs(ReferenceMs reference, std::string_view what) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: a reference of -1 ms names
  // 1969-12-31T23:59:59Z. message_time must round the same way, or its values would not fit this
  // text.
  const sys_seconds whole = floor<seconds>(sys_time<milliseconds>(milliseconds(reference)));
  VariableAttrs a;
  a.emplace_back("long_name", AttrValue(fmt::format("generation time of the {}", what)));
  a.emplace_back("units", AttrValue(fmt::format("seconds since {:%Y-%m-%dT%H:%M:%SZ}", whole)));
  a.emplace_back("comment", AttrValue("ICD 2620002AA Table II message header date and time"));
  return a;
}

VariableAttrs channels_attrs() {
  VariableAttrs a;
  a.emplace_back("long_name", AttrValue("RDA redundant channel of the message"));
  a.emplace_back("comment",
                 AttrValue("ICD 2620002AA Table II halfword 2, high byte: bits 0-1 the redundant "
                           "channel (0 single channel, 1 or 2), bit 3 set for an Open RDA"));
  return a;
}

ExtraVariable variable(std::string_view name, std::vector<std::string> dims, ArrayBuf values, VariableAttrs a) {
  ExtraVariable v;
  v.name = std::string(name);
  // Both sizes are read here, before dims and values are moved from below. Scalars arrive with no
  // dimensions and so keep an empty shape.
  if (dims.size() == 1) v.shape = {saturate32(values.len())};
  v.dims = std::move(dims);
  v.values = std::move(values);
  v.attrs = std::move(a);
  return v;
}

ExtraVariable vector(std::string_view name, std::string_view dim, ArrayBuf values, VariableAttrs a) {
  std::vector<std::string> dims;
  dims.emplace_back(dim);
  return variable(name, std::move(dims), std::move(values), std::move(a));
}

ExtraVariable scalar_variable(std::string_view name, const ScalarValue& scalar, VariableAttrs a) {
  return variable(name, {}, scalar_buf(scalar), std::move(a));
}

// Unlike variable, the shape comes from the caller's rows and cols, as the flat value array cannot
// tell them. Nothing here compares their product with the number of values, so the caller must
// keep them in step.
ExtraVariable matrix(std::string_view name, std::pair<std::string, std::string> dims, uint64_t rows,
                     uint64_t cols, ArrayBuf values, VariableAttrs a) {
  ExtraVariable v;
  v.name = std::string(name);
  v.dims = {std::move(dims.first), std::move(dims.second)};
  v.shape = {saturate32(rows), saturate32(cols)};
  v.values = std::move(values);
  v.attrs = std::move(a);
  return v;
}

ArrayBuf scalar_buf(const ScalarValue& scalar) {
  // The visitor takes x by value so that decltype(x) is the plain type, without a reference or
  // const, and can serve as the vector's element type.
  return std::visit(
      [](auto x) -> ArrayBuf {
        using T = decltype(x);
        // Capped before the cast so that a large count cannot turn negative: 2^63 becomes
        // 9223372036854775807.
        if constexpr (std::is_same_v<T, uint64_t>) {
          return std::vector<int64_t>{static_cast<int64_t>(
              std::min<uint64_t>(x, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))};
        } else {
          return std::vector<T>{x};
        }
      },
      scalar);
}

double message_time(const MessageHeader& header, ReferenceMs reference) {
  // Date 0 has to be caught first, since the formula below would turn it into a real instant on
  // 1969-12-31.
  if (header.julian_date == 0) return std::numeric_limits<double>::quiet_NaN();
  // Day 1 is 1970-01-01, hence the minus one; the 64-bit operands keep the product from
  // overflowing. For example, date 2 with 1500 ms gives 86401500; with a reference of 86400250 the
  // whole second is 86400000 and the result is 1.5.
  const int64_t ms = (int64_t{header.julian_date} - 1) * 86'400'000 + int64_t{header.milliseconds};
  // Counted from the whole second the "units" text names (time_attrs), not from the reference's
  // milliseconds. The reference lies within the representable instants, so the difference fits.
  const int64_t whole = reference / 1000 * 1000 - (reference % 1000 < 0 ? 1000 : 0);
  return static_cast<double>(ms - whole) / 1000.0;
}

void single_message(std::string_view prefix, std::string_view table, const Fields& fields, Bytes body,
                    std::vector<ExtraVariable>& out) {
  for (const MessageField& f : fields) {
    std::string name = fmt::format("{}{}", prefix, f.name);
    VariableAttrs a = attrs(f.units, f.long_name, fmt::format("{} {}", table, f.place.text()));
    if (const auto* s = std::get_if<ScalarValue>(&f.value)) {
      out.push_back(scalar_variable(std::move(name), *s, std::move(a)));
    } else if (const auto* t = std::get_if<std::string>(&f.value)) {
      out.push_back(variable(std::move(name), {}, std::vector<std::string>{*t}, std::move(a)));
    } else if (const auto* flag = std::get_if<Flag>(&f.value)) {
      // Tests whether the flag was decoded at all, not whether it is true; the inner dereference
      // picks "T" or "F".
      if (flag->value) {
        out.push_back(variable(std::move(name), {}, std::vector<std::string>{*flag->value ? "T" : "F"},
                               std::move(a)));
      } else if (f.place.kind == FieldPlace::Kind::Byte && f.place.number < body.size()) {
        a.emplace_back("flag_comment", AttrValue("the stored byte, which is neither \"T\" nor \"F\""));
        out.push_back(variable(std::move(name), {},
                               std::vector<uint8_t>{static_cast<uint8_t>(body[f.place.number])}, std::move(a)));
      }
    } else {
      // Built before name is moved into the call. Each array field gets a dimension of its own, so
      // arrays of different lengths do not clash.
      std::string dim = name + "_index";
      out.push_back(vector(std::move(name), std::move(dim), std::get<ArrayBuf>(f.value), std::move(a)));
    }
  }
}

void push_copy(std::vector<ExtraVariable>& dest, std::vector<ExtraVariable> variables,
               std::string_view prefix, const MessageHeader& header, ReferenceMs reference,
               uint64_t copy) {
  // Everything is collected here first, so that the renaming below covers the time and channel
  // variables too but leaves what dest already holds alone.
  std::vector<ExtraVariable> seq;
  seq.reserve(variables.size() + 2);
  seq.push_back(scalar_variable(fmt::format("{}message_time", prefix),
                                ScalarValue(message_time(header, reference)),
                                time_attrs(reference, "message")));
  seq.push_back(scalar_variable(fmt::format("{}message_channels", prefix), ScalarValue(header.channel),
                                channels_attrs()));
  for (ExtraVariable& v : variables) seq.push_back(std::move(v));
  // Copy 0 keeps the plain names. With copy 2, a name such as "nexrad_a" becomes
  // "nexrad_a_message2".
  if (copy > 0) {
    const std::string sfx = fmt::format("_message{}", copy);
    for (ExtraVariable& v : seq) {
      suffix(v.name, sfx);
      // Dimensions are renamed along with the names, so copies whose arrays differ in length do
      // not share a dimension.
      for (std::string& d : v.dims) suffix(d, sfx);
      for (auto& [key, value] : v.attrs) {
        // This attribute's text names a dimension, so it must follow the renaming above or it
        // would point at the first copy's dimension.
        if (key != "sample_dimension") continue;
        if (const std::string* t = value.as_text()) {
          std::string s = *t;
          suffix(s, sfx);
          value = AttrValue(std::move(s));
        }
      }
    }
  }
  for (ExtraVariable& v : seq) dest.push_back(std::move(v));
}

void trailing_variable(std::string_view prefix, std::string_view table, Bytes bytes,
                       std::vector<ExtraVariable>& out) {
  if (bytes.empty()) return;
  std::vector<uint8_t> values(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) values[i] = static_cast<uint8_t>(bytes[i]);
  out.push_back(vector(
      fmt::format("{}trailing_bytes", prefix), fmt::format("{}trailing_byte", prefix), std::move(values),
      attrs("", "Body bytes after the map, verbatim (not part of the table: stale segment content)",
            fmt::format("ICD 2620002AA {} {}", table, "after the last elevation segment"))));
}

// Works in two passes: the first settles which columns exist and their kinds, the second appends
// for each message one value or row to each column. This keeps columns aligned by message even
// when a field first appears in a later message.
std::vector<Column> columns(const std::vector<Fields>& messages) {
  std::vector<Column> cols;
  // The result serves only as a yes or no test; the pointer would not survive a later push_back
  // into cols.
  auto find = [&](std::string_view name) -> Column* {
    for (Column& c : cols) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  for (const Fields& fields : messages) {
    for (const MessageField& f : fields) {
      if (find(f.name)) continue;
      // The kind is provisional and set below. The name, long name and units are views, so the
      // text behind the fields must outlive the returned columns.
      Column c{Column::Kind::U16, f.name, f.long_name, f.units, f.place, 0, {}, false};
      if (const auto* s = std::get_if<ScalarValue>(&f.value)) {
        // Kind and vector type are set together because the second pass picks the vector by kind,
        // and std::get throws on a mismatch. Other scalar types get no column.
        if (std::holds_alternative<uint16_t>(*s)) c.kind = Column::Kind::U16, c.values = std::vector<uint16_t>{};
        else if (std::holds_alternative<int16_t>(*s)) c.kind = Column::Kind::I16, c.values = std::vector<int16_t>{};
        else if (std::holds_alternative<float>(*s)) c.kind = Column::Kind::F32, c.values = std::vector<float>{};
        else continue;
      } else if (const auto* a = std::get_if<ArrayBuf>(&f.value);
                 a && std::holds_alternative<std::vector<uint16_t>>(a->base())) {
        c.kind = Column::Kind::Rows;
        // The first message that carries the array fixes the row width for all messages.
        c.width = a->len();
        c.values = std::vector<uint16_t>{};
      } else {
        continue;
      }
      cols.push_back(std::move(c));
    }
  }
  for (const Fields& fields : messages) {
    for (Column& c : cols) {
      const MessageField* f = nullptr;
      for (const MessageField& x : fields) {
        if (x.name == c.name) {
          f = &x;
          break;
        }
      }
      // Null when the message lacks the field or holds something other than a scalar; the cases
      // below then append their fill.
      const ScalarValue* s = f ? std::get_if<ScalarValue>(&f->value) : nullptr;
      switch (c.kind) {
        case Column::Kind::U16: {
          auto& v = std::get<std::vector<uint16_t>>(c.values.base());
          // A value of another type also becomes the fill. Three messages with 5, no field and 7
          // give 5, 65535, 7.
          v.push_back(s && std::holds_alternative<uint16_t>(*s) ? std::get<uint16_t>(*s) : uint16_t{65535});
          // Tests the stored value, so a genuine 65535 in a message sets the mark as well as a
          // fill does.
          c.holds_fill |= v.back() == 65535;
          break;
        }
        case Column::Kind::I16: {
          auto& v = std::get<std::vector<int16_t>>(c.values.base());
          v.push_back(s && std::holds_alternative<int16_t>(*s) ? std::get<int16_t>(*s) : int16_t{-32768});
          c.holds_fill |= v.back() == -32768;
          break;
        }
        case Column::Kind::F32: {
          auto& v = std::get<std::vector<float>>(c.values.base());
          // NaN marks the gap by itself, so holds_fill stays false for float columns.
          v.push_back(s && std::holds_alternative<float>(*s) ? std::get<float>(*s)
                                                             : std::numeric_limits<float>::quiet_NaN());
          break;
        }
        case Column::Kind::Rows: {
          auto& v = std::get<std::vector<uint16_t>>(c.values.base());
          const ArrayBuf* a = f ? std::get_if<ArrayBuf>(&f->value) : nullptr;
          const auto* row = a ? std::get_if<std::vector<uint16_t>>(&a->base()) : nullptr;
          // Rows lie end to end, so message m starts at m * width. A missing row or one of another
          // length is replaced by width zeros, which keeps later rows in place; holds_fill does
          // not record this.
          if (row && row->size() == c.width) v.insert(v.end(), row->begin(), row->end());
          else v.insert(v.end(), c.width, uint16_t{0});
          break;
        }
      }
    }
  }
  return cols;
}

void push_time_and_channels(std::vector<ExtraVariable>& out, const std::vector<MessageHeader>& headers,
                            std::string_view dim, std::string_view what, ReferenceMs reference) {
  std::vector<double> times;
  std::vector<uint8_t> channels;
  times.reserve(headers.size());
  channels.reserve(headers.size());
  for (const MessageHeader& h : headers) {
    times.push_back(message_time(h, reference));
    channels.push_back(h.channel);
  }
  // Both vectors have one entry per header and share dim, so index i means the same message in
  // each.
  out.push_back(vector(fmt::format("{}_time", dim), std::string(dim), std::move(times),
                       time_attrs(reference, what)));
  out.push_back(vector(fmt::format("{}_channels", dim), std::string(dim), std::move(channels),
                       channels_attrs()));
}

}  // namespace mirvok_radar_io_nexrad::passthrough
