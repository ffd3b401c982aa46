// The DWD Germany provider: per product directory and site a tree of directory indexes ends in
// a listing of sweep files (one quantity, sweep index 0-9, 16-digit stamp); a frame is the ten
// sweeps of each used product in the five minutes that end at a sweep-9 file of reflectivity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::dwd {

enum class Enabled { Always, FilteredReflectivity, Polarimetric };

struct DwdProduct {
  const char* directory;
  std::vector<const char*> quantities;  // in order of preference
  Enabled when;
  bool required;
  bool prefer_filtered;
};

[[nodiscard]] const std::vector<DwdProduct>& dwd_products();
[[nodiscard]] const std::vector<KnownSite>& dwd_known_sites();

struct DwdSweepFile {
  std::string name;
  StampTime time;
  unsigned sweep = 0;
  friend bool operator==(const DwdSweepFile&, const DwdSweepFile&) = default;
};

struct DwdProductSweeps {
  std::string listing_url;
  std::vector<DwdSweepFile> files;
  const char* product = "";
  const char* quantity = "";
  bool required = false;
};

// The files "..._sweeph5onem_{quantity}_NN-<16 digits>...", NN being 00-09 or +0-+9.
[[nodiscard]] std::vector<DwdSweepFile> parse_dwd_sweeps(const std::vector<listing::ListingEntry>& entries,
                                                         std::string_view quantity);
// The times of the sweep-9 files, newest first.
[[nodiscard]] std::vector<StampTime> cycle_anchors(const std::vector<DwdSweepFile>& files, uint64_t count);
// The newest file of each sweep index later than anchor - 300 s and not later than the anchor,
// by index.
[[nodiscard]] std::vector<DwdSweepFile> sweeps_in_cycle(const DwdProductSweeps& product, StampTime anchor);
[[nodiscard]] IntlResult<FramePlan> assemble_cycle(std::string_view site, StampTime anchor,
                                                   const std::vector<DwdProductSweeps>& products);

class DwdProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit DwdProvider(DataAccess& access, bool polarimetric = false, bool filtered_reflectivity = false)
      : access_(access), polarimetric_(polarimetric), filtered_reflectivity_(filtered_reflectivity) {}
  const char* id() const override { return "dwd"; }
  const char* label() const override { return "DWD Germany"; }
  const char* country() const override { return "Germany"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override;
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

  // The sweeps of every used row; a required row's failure fails the call, an optional row's
  // drops the row.
  [[nodiscard]] static IntlResult<std::vector<DwdProductSweeps>> fetch_product_sweeps(
      DataAccess& access, bool polarimetric, bool filtered_reflectivity, std::string_view site);

 private:
  DataAccess& access_;
  bool polarimetric_;
  bool filtered_reflectivity_;
};

}  // namespace mirvok_radar_data::international::dwd
