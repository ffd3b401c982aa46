// The XML reader into plain records: child elements map to fields by exact name, other
// elements are skipped, the predefined entities and character references are unescaped, and a
// missing required field or a field given twice is an error naming the element.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "mirvok_radar_base/result.h"

namespace mirvok_radar_data::xml {

// The parsed document; the error is the reader's message ("... at offset N").
[[nodiscard]] mirvok_radar_base::Result<std::unique_ptr<pugi::xml_document>, std::string> parse_document(
    std::string_view text);

// The element's text: its character data and CDATA children joined, entities decoded.
[[nodiscard]] std::string element_text(pugi::xml_node node);

[[nodiscard]] std::string missing_field(std::string_view name);    // "missing field `{}`"
[[nodiscard]] std::string duplicate_field(std::string_view name);  // "duplicate field `{}`"

// The fields a record has seen. A single field seen twice, or a list field whose elements do
// not stand together, is a duplicate.
class FieldTracker {
 public:
  // A single-valued field: fails with the duplicate text on its second appearance.
  [[nodiscard]] mirvok_radar_base::Status<std::string> single(std::string_view name);
  // One element of a list field: fails when an element of another name came between two runs.
  [[nodiscard]] mirvok_radar_base::Status<std::string> list_item(std::string_view name);
  // Any other child: it ends the current run.
  void other() { last_.clear(); }
  [[nodiscard]] bool seen(std::string_view name) const;

 private:
  std::vector<std::string> seen_;
  std::string last_;
};

}  // namespace mirvok_radar_data::xml
