// The dump document of one opened input: what the file is, the Level III message or the Level II
// record summary, and per volume its metadata summary, format metadata and sweeps with their
// chosen fields; gate values are read from the fields while the JSON form is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::dump {

struct Selection {
  std::optional<size_t> sweep;
  std::vector<std::string> fields;  // empty: every field
  bool data = false;
  bool rays = false;
};

struct FieldDoc {
  nlohmann::json metadata;
  const mirvok_radar_core::model::Field* data = nullptr;  // borrowed from the input; set with `data`
};

struct SweepDoc {
  nlohmann::json metadata;
  std::vector<FieldDoc> fields;
};

struct VolumeDoc {
  const std::optional<std::string>* label = nullptr;  // borrowed from the input
  nlohmann::json volume;
  std::optional<nlohmann::json> format_metadata;
  std::vector<SweepDoc> sweeps;
};

// A Level III message, written into the JSON form straight from its records.
struct Level3Doc {
  const mirvok_radar_io_level3::Level3Message* message = nullptr;  // borrowed from the input
  bool data = false;  // long arrays of packets kept whole
};

// Lives no longer than the input it was made from.
struct Document {
  std::string path;
  uint64_t size_bytes = 0;
  std::string format;
  std::optional<Level3Doc> level3;
  std::optional<nlohmann::json> records;
  std::vector<VolumeDoc> volumes;

  static mirvok_radar_base::Result<Document, CliError> make(const open::Input& input, const Selection& selection);
};

[[nodiscard]] nlohmann::json packet_value(const mirvok_radar_io_level3::packets::Packet& packet, bool data);
[[nodiscard]] nlohmann::json elide_long_arrays(nlohmann::json value);
[[nodiscard]] nlohmann::json level3_value(const mirvok_radar_io_level3::Level3Message& message, bool data);
// The "level3" value of the document, keys in byte order as level3_value holds them. `compact`
// says that `out` writes compact JSON: arrays of integers then go into it as whole texts.
void write_level3(const Level3Doc& level3, mirvok_radar_base::JsonStream& out, bool compact);

// The JSON form, records in declaration order and gates in their 32-bit shortest form.
void write_json(const Document& doc, mirvok_radar_base::JsonStream& out);
// The same document with the keys of every object in ascending byte order and each gate as its
// 32-bit value widened to 64 bits (0.10000000149011612), compact, appended to `out`. Gates are
// written on the thread pool in row runs and joined in order: the text is the same at any
// thread count, and beside `out` only the runs of one wave (about a million gates) are held.
void write_sorted_json(const Document& doc, mirvok_radar_base::TextBuffer& out);
// The whole document as pretty JSON followed by a newline.
mirvok_radar_base::Status<std::error_code> write_json(const Document& doc, mirvok_radar_base::TextOut& out);

}  // namespace mirvok_radar_cli::dump
