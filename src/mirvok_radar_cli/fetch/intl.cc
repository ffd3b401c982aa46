// The intl source: the provider table, a provider's sites, and the frames of a site listed or
// downloaded under the names of `frames::part_file_names`.
#include <cstdint>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirvok_radar_cli/drivers/drivers.h"
#include "mirvok_radar_cli/fetch/fetch.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/fetch/sources.h"
#include "mirvok_radar_cli/frames.h"
#include "mirvok_radar_data/international/provider.h"

namespace mirvok_radar_cli::fetch {

using drivers::written;
using mirvok_radar_base::fail;
namespace intl_data = mirvok_radar_data::international;
using intl_data::FramePlan;

namespace {

CliError usage(std::string text) { return CliError::of(CliError::Kind::Usage, std::move(text)); }
std::string_view yes_no(bool v) { return v ? "yes" : "no"; }

// The header and the rows use the same column widths in separate format strings, so a width
// changed in one must change in the other. Widths are minimums: a longer name pushes the later
// columns right and is not cut.
Status<CliError> provider_table(const intl_data::ProviderList& providers, TextOut& out) {
  MIRVOK_TRY(written(out.write(fmt::format("{:<16} {:<28} {:<14} {:>5}  recent  archive\n", "provider", "name", "country", "sites"))));
  for (const auto& p : providers) {
    MIRVOK_TRY(written(out.write(fmt::format("{:<16} {:<28} {:<14} {:>5}  {:<6}  {}\n", p->id(), p->label(), p->country(),
                                             p->static_sites().size(), yes_no(p->supports_recent()),
                                             yes_no(p->supports_archive())))));
  }
  return {};
}

// Joins the ids with a comma and a space, put before every id but the first. The text is empty
// when no provider has an archive.
std::string archive_ids(DataAccess& access) {
  std::string ids;
  for (const auto& p : intl_data::intl_providers(access)) {
    if (!p->supports_archive()) continue;
    if (!ids.empty()) ids += ", ";
    ids += p->id();
  }
  return ids;
}

// The frames the options ask for, or the usage error or provider text that ends the command.
Result<std::vector<FramePlan>, CliError> choose_plans(DataAccess& access, const intl_data::IntlProvider& p,
                                                      const std::string& site, const IntlFetchArgs& a) {
  // Every branch below replaces this empty list with its own result, so the single check at the
  // end turns a provider's error into the command's error.
  intl_data::IntlResult<std::vector<FramePlan>> plans = std::vector<FramePlan>{};
  if (a.date) {
    // A null pointer means the provider has no archive, so it is tested before either archive call
    // below.
    const intl_data::ArchiveFrames* archive = p.archive_source();
    if (archive == nullptr)
      return fail(usage(fmt::format("`{}` has no archive, so --date does not apply (providers with one: {})", p.id(),
                                    archive_ids(access))));
    if (a.time) {
      // The search window reaches the same span to each side of the wanted moment, and the span
      // depends on how many frames are asked for.
      const UtcTime target = moment(*a.date, *a.time);
      const auto span = frames::archive_search_span(a.count);
      plans = archive->window_plans(site, target - span, target + span, UINT64_MAX);
      if (plans) {
        // Entry i of `times` belongs to plan i, which lets the indexes from `frames::nearest` pick
        // plans. A plan whose identity gives no time still gets an entry, or the later indexes
        // would shift.
        std::vector<std::optional<UtcTime>> times;
        times.reserve(plans->size());
        for (const auto& plan : *plans) times.push_back(frames::frame_time(plan.identity));
        std::vector<FramePlan> kept;
        // Plans are moved out, so each index may come up only once; a repeat would push a
        // moved-from plan. The kept plans follow the order of the indexes.
        for (size_t i : frames::nearest(times, target, a.count)) kept.push_back(std::move((*plans)[i]));
        *plans = std::move(kept);
      }
    } else {
      plans = archive->day_plans(site, calendar_day(*a.date));
      // A date without a time keeps the first plans in the order the archive gave them: with a
      // count of 3 and 10 plans, plans 0 to 2 stay. With --list the whole day is kept.
      if (plans && !a.list && plans->size() > a.count) plans->resize(a.count);
    }
  } else if (a.count <= 1) {
    // Without a date, counts of 0 and 1 both ask for the latest frame, and the time option is not
    // looked at.
    auto latest = p.latest(site);
    if (latest) plans = std::vector<FramePlan>{std::move(*latest)};
    else plans = fail(std::move(latest.error()));
  } else {
    plans = p.recent(site, a.count);
  }
  if (!plans) return fail(failed(std::move(plans.error())));
  return std::move(*plans);
}

Status<CliError> fetch_plan(DataAccess& access, const intl_data::IntlProvider& p, const std::string& site,
                            const FramePlan& plan, const IntlFetchArgs& a, TextOut& out) {
  // Names and URLs are parallel: `names[i]` is the file for `plan.urls[i]`.
  const auto names = frames::part_file_names(plan.identity, plan.urls);
  std::string when;
  // The time is cut to whole seconds because %S would otherwise print the clock's fraction too. An
  // identity without a time just leaves the suffix out.
  if (const auto t = frames::frame_time(plan.identity))
    when = date::format(" (%Y-%m-%dT%H:%M:%SZ)", std::chrono::time_point_cast<std::chrono::seconds>(*t));
  MIRVOK_TRY(written(out.write(
      fmt::format("frame {}{}: {} part(s){}\n", plan.identity, when, plan.urls.size(), plan.merge ? ", merge" : ""))));
  if (a.list) {
    for (const auto& url : plan.urls) MIRVOK_TRY(written(out.write(fmt::format("  {}\n", url))));
    return {};
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < plan.urls.size(); ++i) {
    const fs::path path = a.output / names[i];
    std::error_code ec;
    // A non-empty regular file under the expected name counts as already fetched, while an empty
    // one is downloaded again. `ec` has to be tested as well, since a failed `file_size` returns
    // the largest value, which passes the test for more than 0.
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec) {
      MIRVOK_TRY(written(out.write(fmt::format("have  {}\n", open::shown_path(path)))));
      // Files already on disk are collected too, so the merge command printed below names every
      // part of the scan.
      paths.push_back(path.string());
      continue;
    }
    MIRVOK_TRY_ASSIGN(const fs::path got, download(access, plan.urls[i], a.output, names[i], std::nullopt, out));
    paths.push_back(got.string());
  }
  if (plan.merge && paths.size() >= 2)
    MIRVOK_TRY(written(out.write(fmt::format(
        "  parts of one scan; decode them together with --merge, for example:\n  mirvok-radar convert --merge --to level2 -o OUT {}\n",
        fmt::join(paths, " ")))));
  if (std::string_view(p.id()) == "jma")
    MIRVOK_TRY(written(out.write(fmt::format(
        "  a JMA tar holds every station; pass --station {} to info, dump, render or convert\n", site))));
  return {};
}

}  // namespace

// Defined outside the unnamed namespace because sources.h declares it for use by other files. A
// latitude of 51.5 prints as 51.5000.
std::string degrees_text(std::optional<float> v) { return v ? fmt::format("{:.4f}", *v) : std::string("-"); }

// The options are settled in order: no provider prints the table, a site listing needs no site,
// and only then is a site required.
Status<CliError> intl(DataAccess& access, const IntlFetchArgs& a, TextOut& out) {
  const auto providers = intl_data::intl_providers(access);
  if (!a.provider) return provider_table(providers, out);
  const intl_data::IntlProvider* p = intl_data::find_provider(providers, *a.provider);
  if (p == nullptr)
    return fail(usage(fmt::format("unknown provider `{}` (known: {})", *a.provider, intl_data::provider_ids(providers))));
  if (a.list_sites) {
    std::vector<intl_data::IntlSite> sites;
    // Only the online listing can fail here; the static sites are taken as they are.
    if (a.online) {
      auto listed = p->list_sites();
      if (!listed) return fail(failed(std::move(listed.error())));
      sites = std::move(*listed);
    } else {
      sites = p->static_sites();
    }
    for (const auto& s : sites)
      MIRVOK_TRY(written(out.write(
          fmt::format("{:<16} {:<30} {:>9} {:>10}\n", s.id, s.name, degrees_text(s.latitude), degrees_text(s.longitude)))));
    return {};
  }
  if (!a.site) return fail(usage(fmt::format("name a site of `{}` (see --list-sites)", p->id())));
  MIRVOK_TRY_ASSIGN(auto plans, choose_plans(access, *p, *a.site, a));
  // An empty choice is reported as a failure, so the command does not end quietly with nothing
  // fetched.
  if (plans.empty()) return fail(failed(fmt::format("no frames for `{}` of `{}`", *a.site, p->id())));
  for (const auto& plan : plans) MIRVOK_TRY(fetch_plan(access, *p, *a.site, plan, a, out));
  return {};
}

}  // namespace mirvok_radar_cli::fetch
