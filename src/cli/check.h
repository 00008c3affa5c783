#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "common/error.h"
#include "mail/address.h"
#include "targets/config.h"

// `--check`: reads what a cycle reads before it probes anything and says what
// would be watched, touching no network and writing nothing but a temporary
// file in each directory a run writes into, removed at once.
namespace siteward {

// What the check found, for render_check.
struct CheckFindings {
  Config config;
  Mailbox sender;
  std::optional<std::size_t> remembered;  // URLs in the state file; none: no file yet
  // What would not stop a cycle but may cost mail later, one line each.
  std::vector<std::string> warnings;
};

// The report for people: the mail settings (never the password), the state
// file, then each target with its URL, down-alert recipients and online
// alert. Texts from the files are made printable.
[[nodiscard]] std::string render_check(const Args& args, const CheckFindings& findings);

// Everything a cycle needs before its first probe, taken as the run takes it:
// the HTTP client's trust store, the target file with its settings lines and
// the mail settings, at least one target, the mail transport (unless
// --dry-run), the sender and every recipient as mail addresses, and the state
// file, and that a file can be made in the directories of the state file,
// the history, the metrics file and the status page. The first problem is
// the error a run would log or report. A URL that
// the HTTP client refuses to request (it would be DOWN at every cycle) is an
// error too; a sender whose domain has no dot, which strict servers refuse,
// is a warning.
[[nodiscard]] Result<CheckFindings> check_configuration(const Args& args, asio::io_context& io);

}  // namespace siteward
