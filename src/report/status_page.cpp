/*
 * Turns a snapshot into one HTML page, appended piece by piece to a single string. The states are
 * counted once, and the tab's title, its icon and the banner all draw on those counts, so they
 * agree on what is down. Rows for the targets follow, then the incidents, each written by helpers
 * that return or append HTML fragments. Names, URLs, causes and the title are escaped where they
 * enter the markup, and the title just once, before its two uses. Times are measured against the
 * moment the snapshot was made, not against the clock, so the same snapshot and settings give the
 * same page.
 */
#include "report/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <string_view>
#include <vector>

#include "report/html_text.h"
#include "report/page_charts.h"

namespace siteward {
namespace {

// Incidents listed on the page; status.json holds them all.
constexpr std::size_t kIncidentRows = 50;

// Text in the state colours keeps a contrast of 4.5:1 or more on its card in
// both schemes; the banner's white text gets darker backgrounds of its own.
constexpr std::string_view kStyle =
    R"(:root{color-scheme:light dark;--bg:#f5f6f8;--card:#fff;--fg:#1c2128;--mute:#59636e;--line:#dde1e6;--g:#17804a;--y:#9a6700;--r:#d1242f;--v:#8250df;--n:#d6dbe1;--a:#0b63ce;--gb:var(--g);--rb:var(--r)}
@media(prefers-color-scheme:dark){:root{--bg:#0e1116;--card:#161b22;--fg:#e6edf3;--mute:#8b949e;--line:#2d333b;--g:#2ea35a;--y:#c99a18;--r:#e5534b;--v:#a371f7;--n:#353c45;--a:#539bf5;--gb:#1b6e3f;--rb:#b42318}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.w{max-width:1000px;margin:0 auto;padding:20px 16px 32px}
.banner{border-radius:10px;padding:16px 20px;color:#fff;background:var(--gb)}
.banner.down{background:var(--rb)}
.banner.off{background:#59636e}
h1{margin:0;font-size:1.4rem}
.banner .site{margin:0 0 2px;font-size:.85rem;font-weight:600;letter-spacing:.02em;opacity:.9;overflow-wrap:anywhere}
.banner p{margin:4px 0 0;opacity:.92;font-size:.9rem}
h2{font-size:1.1rem;margin:28px 0 10px}
.t{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px;margin:0 0 12px;display:grid;grid-template-columns:minmax(0,1fr) 220px;gap:6px 24px;align-items:start}
.t.down{border-left:4px solid var(--r)}
h3{margin:0;font-size:1rem;overflow-wrap:anywhere}
.url{color:var(--a);font-size:.85rem;overflow-wrap:anywhere;text-decoration:none}
a.url:hover{text-decoration:underline}
.st{margin:0;font-size:.9rem;grid-column:1}
.s{font-weight:600}.up .s{color:var(--g)}.down .s{color:var(--r)}.failing .s{color:var(--y)}.unknown .s{color:var(--mute)}
.u{margin:0;font-size:.85rem;color:var(--mute);display:flex;flex-wrap:wrap;gap:4px 16px;grid-column:1}
.u b{color:var(--fg);font-weight:600}
.rt{grid-area:1/2/span 3;width:220px;height:34px;display:block;border-bottom:1px solid var(--line)}
.rt path{fill:none;stroke:var(--a);stroke-width:1.5;vector-effect:non-scaling-stroke;stroke-linejoin:round;stroke-linecap:round}
.rt .x{stroke:var(--r);stroke-width:3;vector-effect:non-scaling-stroke}
p.rt{margin:0;font-size:.8rem;line-height:33px;color:var(--mute);text-align:center}
.bars{grid-column:1/-1;display:grid;grid-template-columns:repeat(90,1fr);height:30px;position:relative}
.bars i{display:block;border-radius:1px;grid-column:span var(--d,1);background:var(--g)}
.bars::after{content:"";position:absolute;inset:0;pointer-events:none;background:repeating-linear-gradient(90deg,transparent 0 calc(100%/90 - 1.5px),var(--card) calc(100%/90 - 1.5px) calc(100%/90))}
.bars .y,.key .y{background:var(--y)}.bars .r,.key .r{background:var(--r)}.bars .n,.key .n{background:var(--n)}.bars .v,.key .v{background:linear-gradient(var(--v) 0 35%,var(--g) 0)}
.axis{grid-column:1/-1;margin:-4px 0 0;display:flex;justify-content:space-between;gap:8px;font-size:.75rem;color:var(--mute)}
.axis::before{content:"90 days ago";white-space:nowrap}.axis::after{content:"Today";white-space:nowrap}
.axis{text-align:center}
table{width:100%;border-collapse:collapse;background:var(--card);border:1px solid var(--line);font-size:.9rem}
th,td{text-align:left;padding:8px 12px;border-top:1px solid var(--line);vertical-align:top}
th{color:var(--mute);font-weight:600}
td:first-child,td:last-child{overflow-wrap:anywhere}td:nth-child(2),td:nth-child(3){white-space:nowrap}
.none,.legend{color:var(--mute)}
.legend{font-size:.85rem;margin:-4px 0 12px}
.key{display:flex;flex-wrap:wrap;gap:4px 16px}.key i{display:inline-block;width:9px;height:15px;margin-right:6px;vertical-align:-3px;border-radius:1px;background:var(--g)}
footer{margin-top:28px;font-size:.8rem;color:var(--mute)}
footer a{color:var(--a)}
@media(max-width:640px){.w{padding:12px 10px 24px}.rt{grid-area:auto;width:100%}.t{grid-template-columns:minmax(0,1fr);padding:12px}.bars::after{background:repeating-linear-gradient(90deg,transparent 0 calc(100%/90 - 1px),var(--card) calc(100%/90 - 1px) calc(100%/90))}thead{display:none}tr,td{display:block}td{border:0;padding:2px 12px}tr{border-top:1px solid var(--line);padding:8px 0}td:first-child{font-weight:600}})";

// Targets that are up have no tally of their own: the headline speaks of "all" when none is down.
struct Counts {
  std::size_t down = 0;
  std::size_t failing = 0;
  std::size_t unknown = 0;
};

// A target has one state, so it adds to one tally at most.
Counts count(const Snapshot& snapshot) {
  Counts counts;
  for (const TargetSnapshot& target : snapshot.targets) {
    counts.down += target.state == TargetState::down ? 1 : 0;
    counts.failing += target.state == TargetState::failing ? 1 : 0;
    counts.unknown += target.state == TargetState::unknown ? 1 : 0;
  }
  return counts;
}

// Adds a plain "s" for any count but one: "1 target", "0 targets", "2 targets".
std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Builds the line in steps: first down or all up, then a rewording if some targets are unchecked,
// then the failing ones as a suffix. A failing target is not yet confirmed as down and still
// counts as up, so one up and one failing give "All 2 targets up, 1 failing".
std::string headline(const Snapshot& snapshot, const Counts& counts) {
  const std::size_t total = snapshot.targets.size();
  // Must come first, or an empty target file would read "All 0 targets up".
  if (total == 0) {
    return "No targets";
  }
  std::string line = counts.down > 0 ? fmt::format("{} of {} down", counts.down, total)
                                     : fmt::format("All {} up", plural(total, "target"));
  // "All 2 targets up" would claim too much if one of them has had no check. With a target down
  // the line already gives a count, and the unchecked ones go unmentioned.
  if (counts.down == 0 && counts.unknown > 0) {
    line = fmt::format("All checked targets up ({} not checked yet)", counts.unknown);
  }
  if (counts.failing > 0) {
    line += fmt::format(", {} failing", counts.failing);
  }
  return line;
}

// The short form for the tab's title. Offline is tested first, because the states then date from
// before the network was lost and "all up" would mislead.
std::string state_of_all(const Snapshot& snapshot, const Counts& counts) {
  if (snapshot.offline_since) {
    return "monitor offline";
  }
  return counts.down > 0 ? fmt::format("{} down", counts.down) : std::string("all up");
}

// The tab's icon is in the page, so that no visit asks for /favicon.ico: a
// dot in the banner's colour, drawn in SVG written as a data: URI (only the
// characters a URI or the attribute would misread are escaped).
std::string icon(const Snapshot& snapshot, const Counts& counts) {
  // %23 is an escaped "#", which would otherwise start the URI's fragment and cut the drawing off.
  // The style sheet's variables do not reach into the icon, so the banner's light colours are
  // repeated here and must be changed together with kStyle.
  std::string_view colour = counts.down > 0 ? "%23d1242f" : "%2317804a";
  // Offline overrides the red of a target that is down, as it does in the banner.
  if (snapshot.offline_since) {
    colour = "%2359636e";
  }
  // The SVG quotes its attributes with single quotes, because the href around it is in double
  // quotes.
  return fmt::format(
      "<link rel=\"icon\" href=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' "
      "viewBox='0 0 16 16'%3E%3Ccircle cx='8' cy='8' r='7' fill='{}'/%3E%3C/svg%3E\">\n",
      colour);
}

// The operator's title leads the banner, above what it says.
std::string banner(const Snapshot& snapshot, const Counts& counts, const std::string& title) {
  // Returns before any headline is made, so an offline page has no "up" or "down" in its banner.
  // The title arrives already escaped; escaping it again here would show "&amp;" to the reader.
  if (snapshot.offline_since) {
    return fmt::format(
        "<header class=\"banner off\"><p class=site>{}</p><h1>⚠ Monitor offline since {}</h1><p>"
        "siteward could not reach the network (no reference site answered), so the states below "
        "are from before then. Updated {}</p></header>\n",
        title, page_time(*snapshot.offline_since), page_time(snapshot.made));
  }
  // The class, the arrow and the headline all turn on whether something is down, so failing or
  // unchecked targets leave the banner green with ▲.
  return fmt::format(
      "<header class=\"banner{}\"><p class=site>{}</p><h1>{} {}</h1><p>Updated {}</p></header>\n",
      counts.down > 0 ? " down" : "", title, counts.down > 0 ? "▼" : "▲",
      headline(snapshot, counts), page_time(snapshot.made));
}

// Escaping keeps a URL inside its attribute but does not change its scheme: "javascript:alert(1)"
// passes through it unaltered. The scheme is therefore tested apart, on the raw URL, and anything
// but a web URL is shown as plain text.
std::string url_text(const TargetSnapshot& target) {
  const std::string url = escape_html(target.url);
  if (!is_web_url(target.url)) {
    return fmt::format("<span class=url>{}</span>", url);
  }
  // This href is quoted, unlike the class beside it, since a URL may hold characters such as "="
  // that an unquoted value does not allow.
  return fmt::format("<a class=url href=\"{}\">{}</a>", url, url);
}

// The state file records when an outage began only under an alert policy;
// the history's open incident knows it too.
std::optional<UtcTime> down_since(const TargetSnapshot& target) {
  if (target.since) {
    return target.since;
  }
  // An incident that has ended belongs to an earlier outage, so its start says nothing about the
  // present one.
  if (target.last_incident && !target.last_incident->end) {
    return target.last_incident->start;
  }
  return std::nullopt;
}

// Gives the words for the state without the mark for slowness, which state_words adds. The class
// "s" takes its colour from the state's class on the row around it.
std::string state_words_alone(const TargetSnapshot& target, UtcTime made) {
  switch (target.state) {
    case TargetState::down:
      // Without a known start the words stay a bare "Down" rather than show an invented time.
      if (const std::optional<UtcTime> since = down_since(target)) {
        return fmt::format("<b class=s>▼ Down</b> since {} ({})", page_time(*since),
                           page_duration(*since, made));
      }
      return "<b class=s>▼ Down</b>";
    case TargetState::failing:
      // For three failures this reads "3 failed checks in a row, not confirmed".
      return fmt::format("<b class=s>◆ Failing</b> ({} in a row, not confirmed)",
                         plural(target.failures, "failed check"));
    case TargetState::up:
      // A target is up since its last outage ended. With no incident on record, or one still open,
      // there is no such moment and no date is given.
      if (target.last_incident && target.last_incident->end) {
        return fmt::format("<b class=s>▲ Up</b> since {}", page_time(*target.last_incident->end));
      }
      return "<b class=s>▲ Up</b>";
    // Leaves the switch for the return below it. There is no default label, so a compiler can warn
    // when a new state is not handled here.
    case TargetState::unknown:
      break;
  }
  return "<b class=s>○ Not checked yet</b>";
}

// Slowness is said in a word beside the state, in the colour of a slow day's
// mark; its colour is inline, so that the style sheet of a page without it is
// as ever.
std::string state_words(const TargetSnapshot& target, UtcTime made) {
  std::string out = state_words_alone(target, made);
  // A target that is down is not also called slow, even if its flag is set.
  if (target.slow && target.state != TargetState::down) {
    out += " <b style=color:var(--v)>Slow</b>";
  }
  return out;
}

// The three uptimes are printed in any case, with a dash from uptime_label when there is no data.
// The median is left out altogether when there is none.
std::string figures(const TargetSnapshot& target) {
  std::string out = fmt::format(
      "<p class=u><span>24 h <b>{}</b></span><span>30 d <b>{}</b></span><span>90 d "
      "<b>{}</b></span>",
      uptime_label(target.last_24h.uptime()), uptime_label(target.last_30d.uptime()),
      uptime_label(target.last_90d.uptime()));
  if (target.median_24h) {
    out += fmt::format("<span>median <b>{} ms</b></span>", target.median_24h->count());
  }
  return out + "</p>";
}

// A row is repeated for every target, so its attribute values go unquoted
// wherever HTML allows it, as the bars' do; it is written in place, since
// the bars of a thousand targets are megabytes.
void add_row(std::string& out, const TargetSnapshot& target, const Snapshot& snapshot) {
  // The state's name doubles as a CSS class: rules such as ".t.down" and ".failing .s" depend on
  // it, so renaming a state means changing kStyle too. This class attribute needs its quotes,
  // because it holds two classes with a space between them.
  fmt::format_to(std::back_inserter(out),
                 "<article class=\"t {}\"><div><h3>{}</h3>{}</div><p class=st>{}</p>{}",
                 state_name(target.state), escape_html(target.name), url_text(target),
                 state_words(target, snapshot.made), figures(target));
  // On a wide screen the style sheet lifts the graph into the second column, beside the text. On a
  // narrow one the order written here is the order shown.
  add_response_graph(out, target, snapshot.made);
  // Rounding down gives the UTC day on which the snapshot was made, where the bars end: 2026-12-31
  // 15:00 becomes 2026-12-31.
  add_day_bars(out, target, std::chrono::floor<std::chrono::days>(snapshot.made));
  out += "</article>\n";
}

// Writes the section with its legend, then the rows, those that are down first. The order is
// worked out on pointers, so no target is copied and the snapshot keeps its own order; the
// pointers hold only while snapshot.targets is unchanged.
void add_rows(std::string& out, const Snapshot& snapshot) {
  std::vector<const TargetSnapshot*> order(snapshot.targets.size());
  std::transform(snapshot.targets.begin(), snapshot.targets.end(), order.begin(),
                 [](const TargetSnapshot& target) { return &target; });
  // The stable form is needed to keep the file's order within both groups: up, down, failing, down
  // become the second, the fourth, the first and the third. Plain std::partition could shuffle
  // them.
  std::stable_partition(order.begin(), order.end(), [](const TargetSnapshot* target) {
    return target->state == TargetState::down;
  });
  out += "<section aria-labelledby=\"targets\"><h2 id=\"targets\">Targets</h2>\n";
  // The key names the slow day's mark only where a target had one.
  const bool slow_days = std::ranges::any_of(snapshot.targets, has_slow_day);
  fmt::format_to(
      std::back_inserter(out),
      "<p class=\"legend\">Each target: its uptime over the last 24 hours, 30 and 90 days; its "
      "response time over the last 24 hours (red marks: hours with a failed check); and a bar "
      "per day for the last 90 days. Point at a bar for its day.</p>\n<p class=\"legend key\">"
      "<span><i></i>Up all day</span><span><i class=y></i>Down briefly (99% or more up)</span>"
      "<span><i class=r></i>Down longer</span>{}<span><i class=n></i>No data</span></p>\n",
      slow_days ? "<span><i class=v></i>Up, but slow at times</span>" : "");
  for (const TargetSnapshot* target : order) {
    add_row(out, *target, snapshot);
  }
  if (order.empty()) {
    out += "<p class=\"none\">The target file lists no URL.</p>\n";
  }
  out += "</section>\n";
}

// An open incident is measured up to the moment the snapshot was made, so the page stays true to
// its "Updated" time.
std::string incident_length(const Incident& incident, UtcTime made) {
  if (incident.end) {
    return page_duration(incident.start, *incident.end);
  }
  return fmt::format("ongoing, {} so far", page_duration(incident.start, made));
}

// The name and the cause come from outside and are escaped; the other two cells hold text
// formatted by this program.
std::string incident_row(const Incident& incident, UtcTime made) {
  return fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                     escape_html(incident.name), page_time(incident.start),
                     incident_length(incident, made), escape_html(incident.cause));
}

// Failures too short to be confirmed are counted, not listed: a visitor's
// list holds the outages that an alert went out for.
std::string unconfirmed_note(std::size_t unconfirmed) {
  // An empty note lets the caller join the notes without asking which of them apply.
  if (unconfirmed == 0) {
    return {};
  }
  // The verb follows the number as the noun does: "1 failure ... is counted", "2 failures ... are
  // counted".
  return fmt::format(
      "<p class=\"none\">{} too short to be confirmed (no alert went out) {} counted in the "
      "uptime and the bars, not listed here.</p>\n",
      plural(unconfirmed, "failure"), unconfirmed == 1 ? "is" : "are");
}

// Beyond the failures that the history lists, it only counts.
std::string omitted_note(const Snapshot& snapshot) {
  if (snapshot.incidents_omitted == 0) {
    return {};
  }
  // The first number takes in unconfirmed failures as well, since status.json lists those too.
  // With 61 in the snapshot and 939 omitted, the note speaks of 61 and 939.
  return fmt::format(
      "<p class=\"none\"><a href=\"status.json\">status.json</a> lists the {} most recent "
      "failures of the last 30 days; {} older ones are only counted.</p>\n",
      snapshot.incidents.size(), snapshot.incidents_omitted);
}

// Sorts out the incidents that an alert went out for and prints at most kIncidentRows of them. The
// list is taken in the snapshot's order, so "most recent" holds only as long as the snapshot gives
// the newest first.
void add_incidents(std::string& out, const Snapshot& snapshot) {
  out +=
      "<section aria-labelledby=\"incidents\"><h2 id=\"incidents\">Incidents in the last 30 "
      "days</h2>\n";
  std::vector<const Incident*> listed;
  for (const Incident& incident : snapshot.incidents) {
    if (incident.alerted) {
      listed.push_back(&incident);
    }
  }
  // Made before the early return, because the notes belong under an empty list too. Of three
  // incidents with one alerted, the remaining two are counted as unconfirmed.
  const std::string note =
      unconfirmed_note(snapshot.incidents.size() - listed.size()) + omitted_note(snapshot);
  // Covers both no incidents at all and none that an alert went out for; in the second case the
  // note after "None." explains the difference.
  if (listed.empty()) {
    out += "<p class=\"none\">None.</p>\n" + note + "</section>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Target</th><th>Start</th><th>Duration</th><th>Cause</th></tr>"
      "</thead><tbody>\n";
  const std::size_t shown = std::min(listed.size(), kIncidentRows);
  for (std::size_t i = 0; i < shown; ++i) {
    out += incident_row(*listed[i], snapshot.made);
  }
  out += "</tbody></table>\n";
  // When older failures were omitted, neither a total nor "holds them all" would be true of
  // status.json, so the sentence gives only the number shown.
  if (shown < listed.size() && snapshot.incidents_omitted > 0) {
    fmt::format_to(std::back_inserter(out), "<p class=\"none\">The {} most recent are shown.</p>\n",
                   shown);
  } else if (shown < listed.size()) {
    fmt::format_to(std::back_inserter(out),
                   "<p class=\"none\">The {} most recent of {} are shown; <a href=\"status.json\">"
                   "status.json</a> holds them all.</p>\n",
                   shown, listed.size());
  }
  out += note + "</section>\n";
}

// Enough that the page is never copied as it grows: memory reserved but not
// written costs next to nothing, a copy of megabytes does not. Most bars
// take some 50 bytes, and a target has a bar per day at most.
std::size_t reserved_bytes(const Snapshot& snapshot) {
  // The starting value is a std::size_t, and std::accumulate keeps its sum in that type. A target
  // with 90 days adds 1500 + 90 * 64 = 7260 bytes, so a thousand of them reserve some 7 MB. This
  // is an estimate, not a limit: longer names or causes just make the string grow.
  return std::accumulate(snapshot.targets.begin(), snapshot.targets.end(),
                         kStyle.size() + 2000 + kIncidentRows * 400,
                         [](std::size_t bytes, const TargetSnapshot& target) {
                           return bytes + 1500 + target.days.size() * 64;
                         });
}

}  // namespace

std::string render_status_page(const Snapshot& snapshot, const PageSettings& settings) {
  std::string page;
  render_status_page_into(page, snapshot, settings);
  return page;
}

void render_status_page_into(std::string& page, const Snapshot& snapshot,
                             const PageSettings& settings) {
  // Counted once and handed to the title, the icon and the banner.
  const Counts counts = count(snapshot);
  // Escaped here for both the title element and the banner, which put it in as it is.
  const std::string title = escape_html(settings.title);
  // Clearing first means that a larger reservation has no old page to copy. The string's memory is
  // kept, so a caller that passes the same string each time rarely allocates anew.
  page.clear();
  page.reserve(reserved_bytes(snapshot));
  // The style sheet goes in as an argument, not as part of the format string, where fmt would take
  // its braces for replacement fields.
  fmt::format_to(std::back_inserter(page),
                 "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "<meta name=\"color-scheme\" content=\"light dark\">\n"
                 "<meta http-equiv=\"refresh\" content=\"{}\">\n<title>{}: {}</title>\n{}"
                 "<style>\n{}\n</style>\n</head>\n<body>\n<div class=\"w\">\n",
                 settings.refresh_seconds, title, state_of_all(snapshot, counts),
                 icon(snapshot, counts), kStyle);
  page += banner(snapshot, counts, title);
  page += "<main>\n";
  add_rows(page, snapshot);
  add_incidents(page, snapshot);
  page += "</main>\n";
  // SITEWARD_VERSION must be a string literal, since the compiler joins it to the text on both
  // sides.
  page += "<footer>Written by siteward " SITEWARD_VERSION
          " after its last check cycle; the same data for scripts: <a "
          "href=\"status.json\">status.json</a>.</footer>\n</div>\n</body>\n</html>\n";
}

}  // namespace siteward
