#include "alerts/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace siteward {
namespace {

constexpr std::chrono::milliseconds kPollEvery{20};

// Secrets of the program's own that the command has no use for.
const std::set<std::string, std::less<>>& withheld() {
  static const std::set<std::string, std::less<>> names{"SMTP_PASSWORD", "WEBHOOK_URL"};
  return names;
}

std::vector<std::string> child_environment(const CommandRun& run) {
  std::set<std::string, std::less<>> replaced;
  for (const auto& [name, value] : run.environment) {
    replaced.insert(name);
  }
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!replaced.contains(name) && !withheld().contains(name)) {
      entries.emplace_back(text);
    }
  }
  for (const auto& [name, value] : run.environment) {
    std::string entry = name;
    entry += '=';
    entry += value;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out(texts.size() + 1, nullptr);
  std::ranges::transform(texts, out.begin(), [](std::string& text) { return text.data(); });
  return out;
}

// The spawn's attributes and file actions, freed however the spawn ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  explicit SpawnSetup(int input_fd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets of the probes and the mail are no business of the command.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // SIGPIPE is ignored here, and an ignored signal stays ignored across exec.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts the program; the pipe's write end comes back in `input`.
Result<pid_t> spawn(const CommandRun& run, int& input) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return Error(std::strerror(errno)).context(fmt::format("cannot run {}", run.argv.front()));
  }
  std::vector<std::string> argv = run.argv;
  std::vector<std::string> environment = child_environment(run);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> environment_pointers = pointers(environment);
  pid_t pid = 0;
  int failed = 0;
  {
    const SpawnSetup setup(fds[0]);
    failed = posix_spawnp(&pid, argv_pointers.front(), &setup.actions, &setup.attributes,
                          argv_pointers.data(), environment_pointers.data());
  }
  ::close(fds[0]);
  if (failed != 0) {
    ::close(fds[1]);
    return Error(fmt::format("cannot run {}: {}", run.argv.front(), std::strerror(failed)));
  }
  input = fds[1];
  return pid;
}

// The command's input, written while it runs. The write's handler may run
// after the run is over, so it holds its own reference, and its own copy of
// the bytes.
struct Feed {
  Feed(asio::io_context& io, int fd, std::string bytes) : pipe(io, fd), bytes(std::move(bytes)) {}
  asio::posix::stream_descriptor pipe;
  std::string bytes;

  // Ends a write still pending; the command reads end of file.
  void close() {
    std::error_code ignored;
    pipe.close(ignored);
  }
};

// Closing the pipe once the bytes are written is the command's end of file.
// A write that fails needs no report: a command may close its input unread.
void feed_input(const std::shared_ptr<Feed>& feed) {
  asio::async_write(
      feed->pipe, asio::buffer(feed->bytes),
      [feed](const std::error_code& /*error*/, std::size_t /*written*/) { feed->close(); });
}

// What the timer and the waiting share; the timer's handler may run after
// the run is over, so it holds its own reference.
struct Watch {
  pid_t pid = 0;
  std::shared_ptr<Feed> feed;
  bool finished = false;
  bool killed = false;
};

// At the limit the whole group is killed, and a write still pending ends
// too: a descendant that left the group may hold the input unread.
void arm_limit(asio::steady_timer& timer, const std::shared_ptr<Watch>& watch,
               std::chrono::milliseconds limit) {
  timer.expires_after(limit);
  timer.async_wait([watch](const std::error_code& error) {
    if (!error && !watch->finished) {
      watch->killed = true;
      ::kill(-watch->pid, SIGKILL);
      watch->feed->close();
    }
  });
}

// Waits for the child to end, through a pidfd where the kernel has them,
// else by looking every few milliseconds; then reaps it.
asio::awaitable<int> wait_for_exit(asio::io_context& io, pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exited(io, pidfd);
    std::error_code ignored;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
  int status = 0;
  asio::steady_timer poll(io);
  while (true) {
    const pid_t done = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      co_return status;
    }
    if (done == 0) {
      poll.expires_after(kPollEvery);
      std::error_code ignored;
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
}

Result<void> verdict(const CommandRun& run, int status, bool killed) {
  const std::string& program = run.argv.front();
  if (killed) {
    return Error(
        fmt::format("{} did not finish within {} ms and was killed", program, run.limit.count()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  if (WIFSIGNALED(status)) {
    return Error(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
  }
  return Error(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
}

}  // namespace

asio::awaitable<Result<void>> run_command(asio::io_context& io, const CommandRun& run) {
  if (run.argv.empty()) {
    co_return Error("no alert command to run");
  }
  int input_fd = -1;
  Result<pid_t> pid = spawn(run, input_fd);
  if (!pid) {
    co_return std::move(pid).error();
  }
  auto watch = std::make_shared<Watch>();
  watch->pid = *pid;
  watch->feed = std::make_shared<Feed>(io, input_fd, run.input);
  asio::steady_timer limit(io);
  arm_limit(limit, watch, run.limit);
  // The command's end decides, not its input's: one that exits leaving a
  // descendant that holds its input unread has finished.
  feed_input(watch->feed);
  const int status = co_await wait_for_exit(io, *pid);
  watch->finished = true;
  watch->feed->close();
  limit.cancel();
  co_return verdict(run, status, watch->killed);
}

}  // namespace siteward
