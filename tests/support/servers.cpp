/*
 * Starts and feeds the local servers that tests talk to: a scripted HTTP server, and an nginx with
 * freshly made certificates. Both run as child processes whose lifetime is tied to a C++ object,
 * and neither constructor returns before its server can be reached. Certificates must exist before
 * the nginx that serves them, since their paths are written into its configuration. Results come
 * back over HTTP through a blocking curl request, or from nginx's log file. Most setup failures
 * are thrown as std::runtime_error.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace siteward::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers opening as
  // well as writing.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. A copy of the write end held elsewhere
  // would keep this child from seeing end of input when the parent closes its own.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The extra null entry ends the list as execv requires. The pointers borrow from `argv`, which
  // outlives their use here.
  std::vector<char*> args(argv.size() + 1, nullptr);
  std::transform(argv.begin(), argv.end(), args.begin(),
                 [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so standard input and output survive
    // the exec while the four original descriptors close.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream flushing that belong
    // to the parent. The parent sees the failure as end of output, so read_line returns an empty
    // string.
    _exit(127);
  }
  close(in[0]);
  // The parent must drop its copy of the child's write end, or read_line would never meet end of
  // file after the child exits.
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  close(input_);
  close(output_);
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string ChildProcess::read_line() {
  std::string line;
  char c = 0;
  // Reading single bytes leaves whatever follows the line feed in the pipe for the next call, so
  // no buffer has to be kept. An empty line and end of output look alike to the caller.
  while (read(output_, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port field is still zero, which makes the kernel pick an unused port; getsockname then
  // reads back which one it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

void wait_for_port(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // Each attempt uses a new socket, because one whose connect failed cannot be portably reused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

ScriptedHttpServer::ScriptedHttpServer()
    : process_({"/usr/bin/python3", SITEWARD_SOURCE_DIR "/tests/support/scripted_http_server.py"}) {
  // Blocks until the script announces its port, so no wait_for_port is needed. For "PORT 8080" the
  // prefix matches at position 0 and substr(5) leaves "8080".
  const std::string line = process_.read_line();
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error("scripted server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string ScriptedHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ScriptedHttpServer::hits(std::string_view path) const {
  return fetch_body(url("/__hits" + std::string(path)));
}

int ScriptedHttpServer::connections() const { return std::stoi(fetch_body(url("/__connections"))); }

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace

namespace {

// Signs a new key for `alt_names` with the CA of `made`, and fills in the
// certificate's and the key's paths.
void sign_certificate(TestCertificate& made, const fs::path& base, std::string_view alt_names) {
  made.certificate = base.string() + ".pem";
  made.key = base.string() + ".key";
  const std::string request = base.string() + ".csr";
  const std::string extensions = base.string() + ".ext";
  write_file(extensions, "subjectAltName=" + std::string(alt_names) +
                             "\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n");
  const std::string quiet = " >/dev/null 2>&1";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
      " -keyout " +
      made.key.string() + " -out " + request + quiet);
  run("openssl x509 -req -days 2 -in " + request + " -CA " + made.ca.string() + " -CAkey " +
      made.ca_key.string() + " -set_serial 2 -extfile " + extensions + " -out " +
      made.certificate.string() + quiet);
}

}  // namespace

TestCertificate make_test_certificate(const fs::path& dir, std::string_view name,
                                      std::string_view alt_names) {
  const fs::path base = dir / name;
  TestCertificate made;
  made.ca = base.string() + "-ca.pem";
  made.ca_key = base.string() + "-ca.key";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=siteward test CA " +
      std::string(name) + "' -addext basicConstraints=critical,CA:TRUE" +
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + made.ca_key.string() + " -out " +
      made.ca.string() + " >/dev/null 2>&1");
  sign_certificate(made, base, alt_names);
  return made;
}

// In the issuer's own folder `name` must differ from the issuer's, or its certificate and key
// would be overwritten.
TestCertificate make_certificate_signed_by(const TestCertificate& issuer, const fs::path& dir,
                                           std::string_view name, std::string_view alt_names) {
  TestCertificate made;
  made.ca = issuer.ca;
  made.ca_key = issuer.ca_key;
  sign_certificate(made, dir / name, alt_names);
  return made;
}

Nginx::Nginx(const std::vector<TestCertificate>& certificates) {
  const std::string dir = dir_.path().string();
  fs::create_directories(dir_.path() / "www");
  write_file(dir_.path() / "www" / "index.html", "hello\n");
  plain_port_ = free_port();
  std::string servers = "server { listen 127.0.0.1:" + std::to_string(plain_port_) +
                        "; location = /moved { return 301 /index.html; } }\n";
  // Ports are appended in the order of `certificates`, so tls_port(i) serves certificates[i].
  for (const auto& certificate : certificates) {
    tls_ports_.push_back(free_port());
    servers += "server { listen 127.0.0.1:" + std::to_string(tls_ports_.back()) +
               " ssl; ssl_certificate " + certificate.certificate.string() +
               "; ssl_certificate_key " + certificate.key.string() +
               "; location = /to-localhost { return 301 https://localhost:$server_port/; } }\n";
  }
  // With no daemon and no master process, the forked child is the serving process itself, so the
  // destructor's SIGTERM reaches it directly. The temporary paths keep nginx's working files
  // inside the test's folder.
  write_file(
      dir_.path() / "nginx.conf",
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
          "/nginx.pid;\nerror_log " + dir +
          "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
          "log_format probe '$connection $request_method $request_uri $server_protocol $status "
          "$ssl_alpn_protocol \"$http_user_agent\" \"$http_accept\"';\naccess_log " +
          dir + "/access.log probe;\nroot " + dir + "/www;\nclient_body_temp_path " + dir +
          "/body;\nproxy_temp_path " + dir + "/proxy;\nfastcgi_temp_path " + dir +
          "/fastcgi;\nuwsgi_temp_path " + dir + "/uwsgi;\nscgi_temp_path " + dir + "/scgi;\n" +
          servers + "}\n");
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
  // These probes open connections without sending a request. They still use up nginx connection
  // numbers, so tests should compare the logged numbers with each other and not expect fixed
  // values.
  wait_for_port(plain_port_);
  for (const auto port : tls_ports_) {
    wait_for_port(port);
  }
}

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream text(read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Running out of time is not an error: after 20 seconds the lines found so far are returned, so
// callers must check the count. More than `expected` may also come back.
std::vector<std::string> Nginx::access_log(std::size_t expected) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> lines = lines_of(dir_.path() / "access.log");
  while (lines.size() < expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = lines_of(dir_.path() / "access.log");
  }
  return lines;
}

namespace {

// curl may call this several times for one body. Returning anything but the full byte count would
// make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string fetch_body(const std::string& url) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Bypasses any proxy named in the environment, which could not be relied on to reach servers on
  // this machine's loopback address.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // Only transfer failures throw. An HTTP error status such as 404 still counts as success, and
  // its body is returned.
  if (result != CURLE_OK) {
    throw std::runtime_error("cannot fetch " + url);
  }
  return body;
}

}  // namespace siteward::testing
