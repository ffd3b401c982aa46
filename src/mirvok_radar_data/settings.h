// The data-access settings record: endpoints, bucket names, user agent, trust anchor,
// time-outs and the stall limit; and the clock seam through which every UTC and monotonic
// reading goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mirvok_radar_data {

// The PEM text of the built-in extra trust anchor (trust/ in this component's source, built in
// as it is): the public intermediate "Sectigo Public Server Authentication CA DV R36", which
// some HTTPS services leave out of the chain they send.
[[nodiscard]] std::string_view builtin_trust_anchor_pem();

struct DataAccessSettings {
  // The root of a bucket, virtual-hosted; "{bucket}" stands for the bucket name. Listings go to
  // this address followed by "/?" and the query.
  std::string bucket_base_template = "https://{bucket}.s3.amazonaws.com";
  std::string level2_archive_bucket = "unidata-nexrad-level2";
  std::string realtime_chunk_bucket = "unidata-nexrad-level2-chunks";
  std::string level3_archive_bucket = "unidata-nexrad-level3";
  // The OPERA open radar data stores of the international provider "ord", path-style roots
  // without a trailing slash: listings go to the root followed by "/?" and the query, objects to
  // the root, "/" and the key.
  std::string ord_live_base = "https://s3.waw3-1.cloudferro.com/openradar-24h";
  std::string ord_archive_base = "https://s3.waw3-1.cloudferro.com/openradar-archive";
  // The JMA polar-coordinate radar archive, without a trailing slash.
  std::string jma_base = "https://www.data.jma.go.jp/jmadata/JMA-PolarCoordsRadar";
  // The ARPA Lombardia volume directories (a site's is this, its upper-case code and "/").
  std::string lombardia_base = "https://www.arpalombardia.it/radar/Volumi/";
  // The directory-index trees of the Czech, German, Slovak and Piedmont services, each ending
  // in "/" (addresses are formed by appending to them).
  std::string chmi_base = "https://opendata.chmi.cz/meteorology/weather/radar/sites/";
  std::string dwd_base = "https://opendata.dwd.de/weather/radar/sites/";
  std::string shmu_base = "https://opendata.shmu.sk/meteorology/weather/radar/volume/";
  std::string piemonte_base = "https://www.arpa.piemonte.it/rischi_naturali/radar/";
  // The Estonian open-data list service's root; lists are at "/api/lists/active".
  std::string kaia_root = "https://avaandmed.keskkonnaportaal.ee";
  // The KAIA client is built for each query with these (and the TLS layer's default roots).
  std::string kaia_user_agent = "Pitrang KAIA Estonia radar client";
  std::chrono::milliseconds kaia_timeout{25'000};
  // The ANM Romania directory index (a site's listing is this, the site id and "/").
  std::string meteoromania_base = "https://www.meteoromania.ro/radar/";
  // The SMHI open-data radar API host; the API root is this and "/api/version/latest".
  std::string smhi_base = "https://opendata-download-radar.smhi.se";
  // The DMI open-data API host; volume items are under "/v1/radardata/collections/volume/items".
  std::string dmi_base = "https://opendataapi.dmi.dk";
  // The NCI THREDDS host; the radar archive is under "/thredds/fileServer/rq0".
  std::string australia_nci_base = "https://thredds.nci.org.au";
  // The FMI radar-volume bucket, scheme and host only: listings go to this followed by "/?" and
  // the query, volumes to this, "/" and the key.
  std::string fmi_bucket_url = "https://fmi-opendata-radar-volume-hdf5.s3.amazonaws.com";
  // The GeoSphere Austria data hub ("/datahub" included), listed and read the same way.
  std::string geosphere_datahub_url = "https://public.hub.geosphere.at/datahub";
  // Sent by both shared clients on every request.
  std::string user_agent = "pitrang (NEXRAD placefile client)";
  // PEM text of certificates the shared clients trust beside the system's roots (added to
  // them, never in their place); empty for none.
  std::string extra_trust_anchor_pem = std::string(builtin_trust_anchor_pem());
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds pool_idle_timeout{15};
  std::chrono::milliseconds metadata_total_timeout{25'000};
  std::chrono::milliseconds download_total_timeout{180'000};
  // A transfer of the shared clients that moves fewer than `stall_min_bytes_per_second` on
  // average over `stall_window` (waiting for the answer included) is ended as stalled, long
  // before the total time-out; a stall is not resent at once (a volume download still makes its
  // one paused second attempt), so a stalled volume fails within two windows and the pause.
  uint64_t stall_min_bytes_per_second = 1024;
  std::chrono::seconds stall_window{30};
  // The pause before the second attempt of a volume download.
  std::chrono::milliseconds volume_retry_pause{2'000};

  // The bucket's root address from the template.
  [[nodiscard]] std::string bucket_root_url(std::string_view bucket) const;
};

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// Every clock reading of the data access goes through here, so the age rules can be tested at
// their edges without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual UtcTime utc_now() const;
  [[nodiscard]] virtual MonoTime monotonic_now() const;
};

[[nodiscard]] std::shared_ptr<const Clock> system_clock();

}  // namespace mirvok_radar_data
