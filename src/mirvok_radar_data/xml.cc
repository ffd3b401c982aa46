/*
 * Parses UTF-8 text into a pugixml tree and gives record readers the means to collect an element's
 * text and to reject repeated fields. Parse failures come back as message strings rather than
 * exceptions. FieldTracker remembers the names met so far and the list run in progress, so its
 * calls must follow document order, one per child.
 */
#include "mirvok_radar_data/xml.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvok_radar_data::xml {

mirvok_radar_base::Result<std::unique_ptr<pugi::xml_document>, std::string> parse_document(std::string_view text) {
  auto doc = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result r =
      doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return mirvok_radar_base::fail(fmt::format("{} at offset {}", r.description(), r.offset));
  if (!doc->document_element()) return mirvok_radar_base::fail(std::string("no root element"));
  return doc;
}

std::string element_text(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

bool FieldTracker::seen(std::string_view name) const {
  return std::find(seen_.begin(), seen_.end(), name) != seen_.end();
}

mirvok_radar_base::Status<std::string> FieldTracker::single(std::string_view name) {
  // Closing the open run here means a later item of that list counts as a duplicate.
  last_.clear();
  if (seen(name)) return mirvok_radar_base::fail(duplicate_field(name));
  seen_.emplace_back(name);
  return {};
}

mirvok_radar_base::Status<std::string> FieldTracker::list_item(std::string_view name) {
  // For children a, a, b, a the second passes here, b opens a new run, and the last fails as
  // already seen.
  if (last_ == name) return {};
  if (seen(name)) return mirvok_radar_base::fail(duplicate_field(name));
  seen_.emplace_back(name);
  last_ = std::string(name);
  return {};
}

}  // namespace mirvok_radar_data::xml
