// The polling-directory publisher: one Level II volume encoded in memory and placed in a
// GR2Analyst polling directory whose dir.list keeps the newest `keep` files of the site.
#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>

#include "mirvok_radar_cli/writers/writers.h"
#include "mirvok_radar_io_nexrad/write/encode.h"
#include "mirvok_radar_io_nexrad/write/polling.h"

namespace mirvok_radar_cli::writers {

using mirvok_radar_base::fail;
namespace w = mirvok_radar_io_nexrad::write;
namespace pl = mirvok_radar_io_nexrad::write::polling;
namespace fs = std::filesystem;

namespace {

BackendError publish_error(const pl::PublishError& e) { return backend::other(e.message()); }

BackendError io_at(const fs::path& path, int error) {
  pl::PublishError e = pl::io_error(path, w::IoFailure{std::error_code(error, std::generic_category()), std::generic_category().message(error)});
  return publish_error(e);
}

}  // namespace

mirvok_radar_base::Result<Published, BackendError> PollingDirectoryPublisher::publish(const WriteSource& source,
                                                                                     const PublishRequest& request) const {
  w::WriteOptions options = level2_options(request.write, *source.volume);
  if (request.site) {
    // A site the writer would pad into another name is refused as given, before anything is written.
    if (auto ok = pl::check_site(*request.site); !ok) return fail(publish_error(ok.error()));
    options.icao = request.site;
  }
  const w::PlanSource plan_source{source.metadata != nullptr ? source.metadata->nexrad() : nullptr};
  auto encoded = w::encode_to_bytes(*source.volume, plan_source, options);
  if (!encoded) return fail(level2_error(std::move(encoded.error())));
  const auto& [bytes, summary] = *encoded;
  WriteReport report = level2_report(summary);
  if (auto refusal = strict_refusal(request.write, report)) return fail(std::move(*refusal));
  if (!summary.header_time) return fail(backend::unrepresentable(OutputFormat::Level2, "the volume has no time to name its file by"));
  const std::string site = summary.site;
  if (auto ok = pl::check_site(site); !ok) return fail(publish_error(ok.error()));
  const std::string name = pl::volume_file_name("{site}%Y%m%d_%H%M%S_V06", site, *summary.header_time, false);
  if (!pl::valid_file_name(name)) {
    pl::PublishError e;
    e.kind = pl::PublishError::Kind::InvalidFileName;
    e.text = name;
    return fail(publish_error(e));
  }
  if (request.before_writing) {
    if (auto ok = request.before_writing(report); !ok) return fail(std::move(ok.error()));
  }
  const fs::path dir = request.root / site;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_at(dir, ec.value()));
  // Publishers of one site take turns from writing the file to rewriting dir.list: without the
  // site folder's lock two publishes could each read the old listing and the later rename would
  // drop the other's volume from it.
  auto turn = pl::DirectoryLock::take(dir);
  if (!turn) return fail(publish_error(turn.error()));
  pl::PollingDirectory polling;
  polling.root = request.root;
  polling.site = site;
  polling.keep = request.keep;
  auto listed = polling.entries();
  if (!listed) return fail(publish_error(listed.error()));
  // Planned before the file is written: a volume older than every file kept is refused, not
  // written and deleted at once.
  auto listing = polling.listing_with(std::move(*listed), name, bytes.size());
  if (!listing) return fail(publish_error(listing.error()));
  auto& list = listing->entries;
  const auto drop = static_cast<std::ptrdiff_t>(listing->drop);
  const fs::path path = dir / name;
  if (auto ok = pl::write_atomic(path, bytes); !ok) return fail(publish_error(ok.error()));
  std::vector<pl::DirListEntry> dropped(list.begin(), list.begin() + drop);
  list.erase(list.begin(), list.begin() + drop);

  // The listing is rewritten first, so no reader is pointed at a file being deleted; a name from
  // dir.list is only ever deleted inside the site folder, after the file-name check.
  const std::string text = pl::format_dir_list(list);
  const fs::path dir_list = dir / "dir.list";
  if (auto ok = pl::write_atomic(dir_list, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}); !ok) {
    return fail(publish_error(ok.error()));
  }
  Published out;
  for (const auto& e : dropped) {
    if (!pl::valid_file_name(e.name)) continue;
    const fs::path old = dir / e.name;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return fail(io_at(old, errno));
    out.removed.push_back(old);
  }
  if (request.update_site_config) {
    if (auto ok = polling.list_site(); !ok) return fail(publish_error(ok.error()));
  }
  out.site = site;
  out.path = path;
  out.dir_list = dir_list;
  out.report = std::move(report);
  return out;
}

}  // namespace mirvok_radar_cli::writers
