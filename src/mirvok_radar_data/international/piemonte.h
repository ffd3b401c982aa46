// The ARPA Piemonte provider: one directory index per radar of whole-volume files
// "<prefix><14 digits>.h5"; a frame is one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::piemonte {

// Holds bare pointers and owns no text, so the strings behind id, name and prefix must outlive
// every copy of the row.
struct PiemonteSite {
  const char* id;
  const char* name;
  const char* prefix;
  float latitude, longitude;
};

[[nodiscard]] const std::vector<PiemonteSite>& piemonte_sites();
// Exact, case-sensitive.
[[nodiscard]] const PiemonteSite* find_site(std::string_view id);

// The file entries named exactly prefix, 14 digits, ".h5", in index order.
[[nodiscard]] std::vector<std::string> parse_piemonte_volume_files(const std::vector<listing::ListingEntry>& entries,
                                                                   std::string_view prefix);
// Takes a whole site row rather than an id, so the caller resolves the id first, for which
// find_site is the exact-match lookup.
[[nodiscard]] IntlResult<std::vector<std::string>> piemonte_volume_files(DataAccess& access, const PiemonteSite& site);
[[nodiscard]] FramePlan frame_plan(std::string_view listing_url, std::string_view file);

// One object serves as both the provider and its own recent face, so a pointer from recent_source
// is valid only as long as the provider itself.
class PiemonteProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit PiemonteProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "arpa-piemonte"; }
  const char* label() const override { return "ARPA Piemonte Italy"; }
  const char* country() const override { return "Italy"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override { return static_sites(); }
  IntlResult<FramePlan> latest(std::string_view site) const override;
  // Being non-null, this makes supports_recent true and sends the inherited recent() to
  // recent_frames instead of the single-frame fallback through latest.
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override;
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  // Borrowed, not owned: the DataAccess given to the constructor must outlive this provider.
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::piemonte
