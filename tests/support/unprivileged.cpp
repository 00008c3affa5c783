/*
 * Runs a callback without root's rights: a forked child gives the folder to nobody, becomes that
 * user and sends the callback's string back through a pipe. The parent reads to the end of the
 * pipe and then reaps the child. A caller that is not root runs the callback directly, so its
 * exceptions propagate instead of becoming text.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <system_error>

namespace siteward::testing {
namespace {

namespace fs = std::filesystem;

// The defaults apply when the system has no user named nobody.
struct User {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

// Looked up before fork: the name service is not safe to use in the child of
// a process that may have threads.
User nobody() {
  User user;
  if (const passwd* entry = ::getpwnam("nobody")) {
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
  }
  return user;
}

bool hand_over(const fs::path& owned, const User& user) {
  std::error_code ec;
  // lchown changes a symbolic link itself, so a link's target outside the folder keeps its owner.
  if (::lchown(owned.c_str(), user.uid, user.gid) != 0) {
    return false;
  }
  for (fs::recursive_directory_iterator it(owned, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lchown(it->path().c_str(), user.uid, user.gid) != 0) {
      return false;
    }
  }
  return !ec;
}

bool become(const User& user) {
  // The order matters: setgroups and setgid need root's rights, which setuid gives up.
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
         ::geteuid() != 0;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop continues from `done`.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// In the child: never returns.
[[noreturn]] void answer(int fd, const fs::path& owned, const User& user,
                         const std::function<std::string()>& body) {
  if (!hand_over(owned, user) || !become(user)) {
    write_all(fd, "cannot run as the user nobody");
    ::_exit(1);
  }
  try {
    write_all(fd, body());
  } catch (const std::exception& e) {
    write_all(fd, std::string("exception: ") + e.what());
  }
  ::_exit(0);
}

std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::string run_unprivileged(const fs::path& owned, const std::function<std::string()>& body) {
  if (::geteuid() != 0) {
    return body();
  }
  const User user = nobody();
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    answer(ends[1], owned, user, body);
  }
  ::close(ends[1]);
  // Reading comes before waitpid because a child whose answer overfills the pipe blocks until
  // someone reads it.
  std::string text = child == -1 ? "fork failed" : read_all(ends[0]);
  ::close(ends[0]);
  int status = 0;
  // An exit status of 1 still counts as normal, so a failed change of user keeps its own text;
  // death by a signal adds this note.
  if (child != -1 && (::waitpid(child, &status, 0) != child || !WIFEXITED(status))) {
    text += " (the child did not end normally)";
  }
  return text;
}

}  // namespace siteward::testing
