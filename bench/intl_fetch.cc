// The international providers from the command line, for the Python oracle tests (no fetch
// command exists yet); prints JSON lines.
//   intl_fetch autoindex URL              the names of a directory index page
//   intl_fetch autoindex-file PATH        the same of a file
//   intl_fetch s3-page URL                one S3-style page: {"keys", "prefixes", "truncated"}
//   intl_fetch ord-sites LIVE             the ORD online site list
//   intl_fetch ord-latest LIVE SITE       the newest frame
//   intl_fetch ord-recent LIVE SITE N     the recent frames
//   intl_fetch ord-day ARCHIVE SITE YYYY-MM-DD
//   intl_fetch volume URL OUT             a planned URL downloaded as a volume
//   intl_fetch [--jma URL] [--lombardia URL] [--kaia URL] [--anm URL] [--smhi URL] [--dmi URL] [--nci URL]
//              latest|recent PROVIDER SITE [N]
//                                         any provider of the registry, its service addresses set
//                                         (also --chmi, --dwd, --shmu, --piemonte, --fmi and
//                                         --geosphere URL; --now YYYY-MM-DDTHH:MM:SSZ fixes the
//                                         UTC clock the providers read)
//   intl_fetch [--OPTION URL] sites PROVIDER   its online site list
// LIVE and ARCHIVE are the stores' base addresses.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_data/fetch.h"
#include "mirvok_radar_data/international/listing.h"
#include "mirvok_radar_data/international/ord.h"

namespace {

using namespace mirvok_radar_data;
using namespace mirvok_radar_data::international;

int fail(const std::string& e) {
  fmt::print(stderr, "{}\n", e);
  return 1;
}

void print(const nlohmann::json& j) { fmt::print("{}\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }

void print_plans(const std::vector<FramePlan>& plans) {
  for (const auto& p : plans) print({{"identity", p.identity}, {"urls", p.urls}, {"merge", p.merge}});
}

// A UTC clock that stands still at one instant.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime t) : t_(t) {}
  UtcTime utc_now() const override { return t_; }

 private:
  UtcTime t_;
};

void print_sites(const std::vector<IntlSite>& sites) {
  for (const auto& s : sites) {
    nlohmann::json j = {{"id", s.id}, {"name", s.name}, {"country", s.country}, {"provider", s.provider}};
    j["latitude"] = s.latitude ? nlohmann::json(*s.latitude) : nlohmann::json();
    j["longitude"] = s.longitude ? nlohmann::json(*s.longitude) : nlohmann::json();
    print(j);
  }
}

void print_entries(const std::vector<listing::ListingEntry>& entries) {
  for (const auto& e : entries) print({{"name", e.name}, {"dir", e.is_dir}});
}

}  // namespace

int main(int argc, char** argv) {
  DataAccessSettings settings;
  std::shared_ptr<const Clock> clock = system_clock();
  while (argc >= 3 && std::string_view(argv[1]).starts_with("--")) {
    const std::string_view opt = argv[1];
    if (opt == "--jma") settings.jma_base = argv[2];
    else if (opt == "--lombardia") settings.lombardia_base = argv[2];
    else if (opt == "--kaia") settings.kaia_root = argv[2];
    else if (opt == "--anm") settings.meteoromania_base = argv[2];
    else if (opt == "--smhi") settings.smhi_base = argv[2];
    else if (opt == "--dmi") settings.dmi_base = argv[2];
    else if (opt == "--nci") settings.australia_nci_base = argv[2];
    else if (opt == "--chmi") settings.chmi_base = argv[2];
    else if (opt == "--dwd") settings.dwd_base = argv[2];
    else if (opt == "--shmu") settings.shmu_base = argv[2];
    else if (opt == "--piemonte") settings.piemonte_base = argv[2];
    else if (opt == "--fmi") settings.fmi_bucket_url = argv[2];
    else if (opt == "--geosphere") settings.geosphere_datahub_url = argv[2];
    else if (opt == "--now") {
      std::istringstream in(argv[2]);
      date::sys_seconds t;
      in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
      if (in.fail()) return fail("bad --now " + std::string(argv[2]));
      clock = std::make_shared<FixedClock>(t);
    }
    else return fail("unknown option " + std::string(opt));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) return fail("usage: intl_fetch COMMAND ARGS...");
  const std::string cmd = argv[1];
  if (cmd.starts_with("ord-")) {
    settings.ord_live_base = argv[2];
    settings.ord_archive_base = argv[2];
  }
  DataAccess access(settings, clock);
  ord::OrdProvider ord(access);
  if (cmd == "autoindex") {
    auto text = fetch_text(access, argv[2]);
    if (!text) return fail(text.error().message());
    print_entries(listing::parse_autoindex(*text));
  } else if (cmd == "autoindex-file") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    print_entries(listing::parse_autoindex(text));
  } else if (cmd == "s3-page") {
    auto page = fetch_s3_style_listing(access, argv[2]);
    if (!page) return fail(page.error());
    print({{"keys", page->keys}, {"prefixes", page->prefixes}, {"truncated", page->truncated}});
  } else if (cmd == "ord-sites") {
    auto sites = ord.list_sites();
    if (!sites) return fail(sites.error());
    print_sites(*sites);
  } else if (cmd == "ord-latest" && argc == 4) {
    auto plan = ord.latest(argv[3]);
    if (!plan) return fail(plan.error());
    print_plans({*plan});
  } else if (cmd == "ord-recent" && argc == 5) {
    auto plans = ord.recent_frames(argv[3], std::stoull(argv[4]));
    if (!plans) return fail(plans.error());
    print_plans(*plans);
  } else if (cmd == "ord-day" && argc == 5) {
    const std::string d = argv[4];
    const date::year_month_day day = date::year(std::stoi(d.substr(0, 4))) / std::stoi(d.substr(5, 2)) /
                                     std::stoi(d.substr(8, 2));
    auto plans = ord.day_plans(argv[3], day);
    if (!plans) return fail(plans.error());
    print_plans(*plans);
  } else if (cmd == "sites" && argc == 3) {
    const auto providers = intl_providers(access);
    const IntlProvider* p = find_provider(providers, argv[2]);
    if (!p) return fail("no provider " + std::string(argv[2]));
    auto sites = p->list_sites();
    if (!sites) return fail(sites.error());
    print_sites(*sites);
  } else if ((cmd == "latest" && argc == 4) || (cmd == "recent" && argc == 5)) {
    const auto providers = intl_providers(access);
    const IntlProvider* p = find_provider(providers, argv[2]);
    if (!p) return fail("no provider " + std::string(argv[2]) + "; the providers are " + provider_ids(providers));
    if (cmd == "latest") {
      auto plan = p->latest(argv[3]);
      if (!plan) return fail(plan.error());
      print_plans({*plan});
    } else {
      auto plans = p->recent(argv[3], std::stoull(argv[4]));
      if (!plans) return fail(plans.error());
      print_plans(*plans);
    }
  } else if (cmd == "volume" && argc == 4) {
    auto bytes = fetch_volume_bytes(access, argv[2]);
    if (!bytes) return fail(bytes.error().message());
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  } else {
    return fail("unknown command " + cmd);
  }
  return 0;
}
