// Level III fields: names, codings and the product attributes every field carries; per-ray
// variables and the attribute helpers the sweep layouts share.
#include <fmt/format.h>

#include "mirvok_radar_io_level3/products.h"
#include "mirvok_radar_io_level3/volume.h"

namespace mirvok_radar_io_level3::volume {

using model::AttrValue;
using model::FieldName;
using K = FieldName::Known;

namespace {

std::optional<std::string_view> table_units(int16_t c) {
  if (in(c, {{16, 21}, {33, 33}, {35, 39}, {43, 43}, {49, 50}, {53, 53}, {63, 67}, {85, 85}, {89, 90}, {95, 98},
             {137, 137}, {181, 181}, {187, 187}}))
    return "dBZ";
  if (in(c, {{22, 30}, {44, 45}, {51, 52}, {55, 56}, {86, 86}, {183, 185}})) return "kt";
  if (in(c, {{31, 31}, {78, 80}, {144, 147}, {150, 151}, {169, 169}, {171, 171}})) return "in";
  if (in(c, {{41, 42}})) return "kft";
  if (c == 57) return "kg m-2";
  if (c == 158) return "dB";
  if (c == 160) return "1";
  if (c == 162) return "deg km-1";
  return std::nullopt;
}

model::LinearTransform transform(const Conversion& c) {
  return std::visit(
      [](const auto& v) -> model::LinearTransform {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, LevelTableConversion>) {
          return model::LevelTable{model::Sixteen{v.table}};
        } else if constexpr (std::is_same_v<V, MaskedLinear>) {
          return model::LevelTable{model::Masked{v.mask, v.scale, v.offset}};
        } else if constexpr (std::is_same_v<V, LinearExponential>) {
          return model::LevelTable{model::LinearLog{v.linear_scale, v.linear_offset, v.log_start, v.log_scale, v.log_offset}};
        } else if constexpr (std::is_same_v<V, ScaleAndOffset>) {
          return model::IcdScaleOffset{v.scale, v.offset};
        } else {
          return model::CfScaleOffset{v.scale, v.offset, model::AttrWidth::F64};
        }
      },
      c);
}

}  // namespace

FieldName field_name(int16_t c) {
  if (in(c, {{16, 21}, {32, 33}, {94, 94}, {153, 153}, {180, 181}, {186, 187}, {193, 193}, {195, 195}})) return K::DBZH;
  if (in(c, {{22, 27}, {93, 93}, {99, 99}, {154, 154}, {182, 183}})) return K::VRADH;
  if (in(c, {{28, 30}, {155, 155}, {184, 185}})) return K::WRADH;
  if (in(c, {{158, 159}})) return K::ZDR;
  if (in(c, {{160, 161}, {167, 167}})) return K::RHOHV;
  if (in(c, {{162, 163}})) return K::KDP;
  if (in(c, {{164, 165}, {177, 177}})) return K::REC;
  if (c == 168) return K::PHIDP;
  if (c == 176) return K::RR;
  const auto* info = products::product_info(c);
  if (info != nullptr && !info->mnemonic.empty()) return FieldName::parse(info->mnemonic);
  return FieldName::parse(fmt::format("P{}", c));
}

template <class T>
model::IntCoding<T> int_coding(const Coding& c) {
  constexpr uint32_t MAX = std::numeric_limits<T>::max();
  model::IntCoding<T> out;
  out.transform = transform(c.conversion);
  auto narrow = [](std::optional<uint16_t> v) -> std::optional<T> {
    if (v && *v <= MAX) return static_cast<T>(*v);
    return std::nullopt;
  };
  out.fill = narrow(c.fill);
  out.undetect = narrow(c.undetect);
  out.range_folded = narrow(c.range_folded);
  if (c.valid && c.valid->first <= MAX)
    out.valid_range = std::pair{static_cast<T>(c.valid->first), static_cast<T>(std::min<uint32_t>(c.valid->second, MAX))};
  return out;
}
template model::IntCoding<uint8_t> int_coding(const Coding&);
template model::IntCoding<uint16_t> int_coding(const Coding&);
template model::IntCoding<int32_t> int_coding(const Coding&);

model::Field u8_field(int16_t product_code, FieldName name, uint16_t packet_code, const std::optional<levels::DataLevels>& lv,
                      uint32_t gates, std::vector<uint8_t> codes) {
  const Coding coding = Coding::of(lv);
  model::IntData<uint8_t> data{std::move(codes), int_coding<uint8_t>(coding)};
  return coded_field(product_code, std::move(name), packet_code, lv, coding, gates, model::FieldData(std::move(data)));
}

model::Field coded_field(int16_t product_code, FieldName name, uint16_t packet_code, const std::optional<levels::DataLevels>& lv,
                         const Coding& coding, uint32_t gates, model::FieldData data) {
  model::Field f = model::Field::make(std::move(name), 0, 1, gates, std::move(data));
  const auto* info = products::product_info(product_code);
  model::FieldAttrs a;
  if (info != nullptr) a.long_name = std::string(info->name);
  a.standard_name = std::nullopt;
  if (lv && lv->units) {
    a.units = std::string(*lv->units);
  } else if (auto u = table_units(product_code)) {
    a.units = std::string(*u);
  }
  a.extra.emplace_back("product_code", AttrValue(model::ScalarValue(product_code)));
  if (info != nullptr && !info->mnemonic.empty()) a.extra.emplace_back("product_mnemonic", AttrValue(info->mnemonic));
  if (info != nullptr) a.extra.emplace_back("product_kind", AttrValue(products::lower_name(info->kind)));
  a.extra.emplace_back("level3_packet_code", AttrValue(model::ScalarValue(packet_code)));
  a.flag_values = coding.flag_values;
  a.flag_masks = coding.flag_masks;
  a.flag_meanings = coding.flag_meanings;
  if (coding.discrete) {
    a.is_discrete = true;
    a.units = std::nullopt;
  }
  a.extra.emplace_back("level3_encoding", AttrValue(coding.name));
  if (lv) {
    if (const auto* t = std::get_if<levels::Thresholds>(&lv->levels)) {
      std::vector<std::string> labels;
      for (uint16_t w : t->thresholds) labels.push_back(levels::threshold_label(w));
      a.extra.emplace_back("level3_threshold_labels", AttrValue(model::ArrayBuf(std::move(labels))));
    }
  }
  f.attrs = std::move(a);
  return f;
}

model::ExtraVariable per_ray_f32(std::string name, std::string long_name, std::string units, std::vector<float> values) {
  model::ExtraVariable v;
  v.name = std::move(name);
  v.dims = {"time"};
  v.shape = {static_cast<uint32_t>(values.size())};
  v.values = model::ArrayBuf(std::move(values));
  v.attrs.emplace_back("long_name", AttrValue(std::move(long_name)));
  v.attrs.emplace_back("units", AttrValue(std::move(units)));
  return v;
}

void push_parameters(model::Attrs& attrs, std::string name, const std::vector<packets::generic::GenericParameter>& parameters) {
  if (parameters.empty()) return;
  std::vector<std::string> texts;
  for (const auto& p : parameters) texts.push_back(fmt::format("{}: {}", p.id, p.attributes));
  attrs.emplace_back(std::move(name), AttrValue(model::ArrayBuf(std::move(texts))));
}

void push_supplemental_scan(model::Sweep& sweep, uint16_t halfword_50, int16_t c) {
  if (!in(c, {{19, 20}, {27, 27}, {30, 30}, {94, 94}, {99, 99}, {132, 132}, {149, 149}, {153, 155}, {159, 159},
              {161, 161}, {163, 163}, {165, 168}}))
    return;
  const unsigned low = halfword_50 & 0x1F;
  if (low == 0) return;
  sweep.attrs.emplace_back("level3_supplemental_scan",
                           AttrValue(low == 1 ? std::string("mrle") : low == 2 ? std::string("sails") : fmt::format("{}", low)));
}

void collect_text(const packets::Packet& p, std::vector<uint16_t>& codes, std::vector<std::string>& texts) {
  std::visit(
      [&](const auto& pk) {
        using T = std::decay_t<decltype(pk)>;
        if constexpr (std::is_same_v<T, packets::IrmPacket>) {
          codes.push_back(std::holds_alternative<packets::irm::StormCount>(pk) ? 31 : 30);
        } else if constexpr (std::is_same_v<T, packets::SymbolPacket>) {
          codes.push_back(packets::symbols::symbol_code(pk.kind));
          if (const auto* nested = std::get_if<std::vector<packets::Packet>>(&pk.data))
            for (const auto& n : *nested) collect_text(n, codes, texts);
        } else {
          codes.push_back(pk.code);
          if constexpr (std::is_same_v<T, packets::TextPacket>) texts.push_back(pk.text);
        }
      },
      p.value);
}

}  // namespace mirvok_radar_io_level3::volume
