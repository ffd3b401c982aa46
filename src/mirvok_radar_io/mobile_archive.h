// Mobile-radar archives: ZIP files of DORADE sweep files and NEXRAD Level II files, read from the
// bytes already in memory, the DORADE sweeps grouped into volumes, every Level II member a volume
// of its own, labelled by member and ordered by volume time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_io_dorade/error.h"

namespace mirvok_radar_io::mobile {

using mirvok_radar_io_dorade::DoradeError;

inline constexpr uint64_t MEMBER_LIMIT = 268'435'456;         // declared and read bytes of one member
inline constexpr uint64_t CANDIDATE_LIMIT = 4096;             // members that pass the name test
inline constexpr uint64_t DECLARED_LIMIT = 1'073'741'824;     // declared bytes of all candidates
inline constexpr uint64_t ARCHIVE_DECODE_LIMIT = 2'147'483'648;  // decoded bytes of all volumes

// One radar member: its name ("/" as separator) and its whole content. The name is a label and
// a sort key only; it is never used as a file path.
struct RadarMember {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The admission record of one archive, charged from the sizes the central directory declares.
struct MemberBudget {
  uint64_t count = 0;
  uint64_t declared_bytes = 0;

  mirvok_radar_base::Status<DoradeError> reserve(std::string_view name, uint64_t declared);
};

struct MobileVolume {
  mirvok_radar_core::model::Volume volume;
  std::string label;  // the member the volume starts with
};

// A DORADE member prepared for grouping from its headers.
struct GroupableSweep {
  std::string name;
  RadarMember member;
  std::optional<mirvok_radar_core::model::Instant> start;
  float fixed_angle_deg = 0.0f;
};

// Why an archive did not read, and whether that is because it is no mobile-radar archive at all
// (not a readable ZIP, no radar member): only then may the file be read as a plain ZIP wrapper.
struct ArchiveFailure {
  IoError error;
  bool not_a_mobile_archive = false;
};

// Whether a member's base name marks it as a DORADE or Level II file.
[[nodiscard]] bool is_candidate_name(std::string_view name);

// The radar members of a ZIP archive held in `archive`, sorted by name.
mirvok_radar_base::Result<std::vector<RadarMember>, ArchiveFailure> read_radar_members(mirvok_radar_base::Bytes archive);

// Every volume of the archive, or why there is none. `source_text` names the archive in texts and
// in each volume's source_path ("{archive}::{member}").
mirvok_radar_base::Result<std::vector<MobileVolume>, ArchiveFailure> read_mobile_archive(mirvok_radar_base::Bytes archive,
                                                                                         std::string_view source_text);

using Level2Decoder = std::function<mirvok_radar_base::Result<mirvok_radar_core::model::Volume, std::string>(
    mirvok_radar_base::Bytes)>;

// The members (sorted by name) into labelled volumes, ordered by time reference, then label.
mirvok_radar_base::Result<std::vector<MobileVolume>, DoradeError> decode_members(std::vector<RadarMember> members,
                                                                                 std::string_view source_text,
                                                                                 const Level2Decoder& level2);

// The sweeps of one instrument in time order, cut into runs of rising fixed angle.
[[nodiscard]] std::vector<std::vector<GroupableSweep>> segment_volume_runs(std::vector<GroupableSweep> sweeps);

// Adds a volume's decoded size (24 bytes per ray and each field's reserved storage) to the
// archive's counter, refusing to pass `limit`.
mirvok_radar_base::Status<DoradeError> charge_batch(std::atomic<uint64_t>& counter,
                                                    const std::vector<mirvok_radar_core::model::Sweep>& sweeps,
                                                    uint64_t limit);

}  // namespace mirvok_radar_io::mobile
