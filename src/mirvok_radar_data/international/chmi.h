// The CHMI Czechia provider: per site and product one directory index of HDF5 files, each one
// product of one scan task at one time; a frame is the cycle that ends at a task-Z time every
// required product has, with the files of every task that is coherent across them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_data::international::chmi {

struct ChmiProduct {
  const char* directory;
  bool required;
};

// The product directories in their fixed order; a row's position is its product position.
[[nodiscard]] const std::vector<ChmiProduct>& chmi_products();
[[nodiscard]] const std::vector<KnownSite>& chmi_known_sites();

struct ChmiFile {
  std::string name;
  char task = 0;  // 'A' to 'Z'
  StampTime time;
  friend bool operator==(const ChmiFile&, const ChmiFile&) = default;
};

struct ChmiProductListing {
  std::string url;
  std::vector<ChmiFile> files;
  const char* product = "";
  unsigned index = 0;
  bool required = false;
};

// The files named T_<xxx><TASK>..._..._<14-digit stamp>..., in index order.
[[nodiscard]] std::vector<ChmiFile> parse_chmi_files(const std::vector<listing::ListingEntry>& entries);
// One listing per product that could be read; a required product's failure fails the call.
[[nodiscard]] IntlResult<std::vector<ChmiProductListing>> fetch_product_listings(DataAccess& access,
                                                                                 std::string_view site);
// The task-Z times of the first listing that every required listing shares, newest first.
[[nodiscard]] std::vector<StampTime> chmi_frame_anchors(const std::vector<ChmiProductListing>& listings,
                                                        uint64_t count);
// The cycle of the anchor: from 720 s before to 120 s after it, the newest file of each task of
// the first listing, kept when every required listing has that task and time.
[[nodiscard]] IntlResult<FramePlan> assemble_frame(std::string_view site, StampTime anchor,
                                                   const std::vector<ChmiProductListing>& listings);

class ChmiProvider final : public IntlProvider, public RecentFrames {
 public:
  explicit ChmiProvider(DataAccess& access) : access_(access) {}
  const char* id() const override { return "chmi"; }
  const char* label() const override { return "CHMI Czechia"; }
  const char* country() const override { return "Czechia"; }
  IntlResult<std::vector<IntlSite>> list_sites() const override;
  IntlResult<FramePlan> latest(std::string_view site) const override;
  const RecentFrames* recent_source() const override { return this; }
  const ArchiveFrames* archive_source() const override { return nullptr; }
  std::vector<IntlSite> static_sites() const override;
  IntlResult<std::vector<FramePlan>> recent_frames(std::string_view site, uint64_t count) const override;

 private:
  DataAccess& access_;
};

}  // namespace mirvok_radar_data::international::chmi
