// The blocks of a binary product: symbology layers, graphic pages, tabular pages (from a
// tabular block, a stand-alone tabular product or a Radar Coded Message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/budget.h"
#include "mirvok_radar_io_level3/header.h"
#include "mirvok_radar_io_level3/packets/packet.h"

namespace mirvok_radar_io_level3::blocks {

// The outer list holds the layers, the inner one the packets of each layer.
struct Symbology {
  std::vector<std::vector<packets::Packet>> layers{};
};

enum class GraphicLayout : uint8_t { Pages, CellTrend };

struct GraphicPage {
  uint16_t number = 0;
  std::vector<packets::Packet> packets{};
};

// Pages is the default layout, so code that reads the other kind must set it.
struct GraphicAlphanumeric {
  std::vector<GraphicPage> pages{};
  GraphicLayout layout = GraphicLayout::Pages;
};

struct TextPage {
  std::vector<std::string> lines{};
};

enum class TabularLayout : uint8_t { Block, StandAlone, RadarCodedMessage };

// Header and description are optional, so test them before use; layout tells which of the three
// sources the pages came from.
struct TabularAlphanumeric {
  std::optional<header::MessageHeader> message_header{};
  std::optional<header::ProductDescription> description{};
  std::vector<TextPage> pages{};
  TabularLayout layout = TabularLayout::Block;
  std::vector<uint8_t> bytes{};
};

// An absent block differs from one that is present but empty.
struct Blocks {
  std::optional<Symbology> symbology{};
  std::optional<GraphicAlphanumeric> graphic{};
  std::optional<TabularAlphanumeric> tabular{};
};

// Expects the block divider at start and reads up to end or the end of data, whichever comes
// first. Offsets in errors count from the start of data. Charges made before a failure stay in the
// budget.
[[nodiscard]] mirvok_radar_base::Result<std::vector<TextPage>, Level3Error> read_pages(mirvok_radar_base::Bytes data,
                                                                                      size_t end, size_t start,
                                                                                      budget::Budget& budget);
// Takes text without dividers or counts, so truncation cannot be detected here.
[[nodiscard]] mirvok_radar_base::Result<TextPage, Level3Error> radar_coded_message_page(mirvok_radar_base::Bytes text,
                                                                                       budget::Budget& budget);

}  // namespace mirvok_radar_io_level3::blocks
