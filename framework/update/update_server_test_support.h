// Tests only: certificate authorities made with the openssl program, and a scriptable HTTPS server
// on 127.0.0.1 (testdata/update_server.py) that the test starts and ends. Needs TOLVANE_OPENSSL,
// TOLVANE_PYTHON and TOLVANE_UPDATE_SERVER defined by the test target.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/test_support.h"

// POSIX leaves this declaration to the program; both spawns below pass it on so that children
// inherit the environment.
extern char** environ;

namespace tolvane::framework::testing {

using TempDir = platform::testing::TempDir;

// Runs a program to its end with its output discarded; its exit code (-1 when it did not start).
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
  // posix_spawn wants writable char pointers, so the arguments are copied. `raw` points into
  // `owned`, which must not change until the spawn is done.
  std::vector<std::string> owned = argv;
  std::vector<char*> raw;
  for (auto& a : owned) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path to the program and not
  // a bare name.
  const int err = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry the status would be read before the child
  // has ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A certificate authority and a server certificate for 127.0.0.1 that it signed.
struct TestCa {
  // The certificate a client has to trust; the two files below are what the server is started
  // with.
  std::filesystem::path ca_pem;
  std::filesystem::path server_pem;
  std::filesystem::path server_key;
};

// Leaves its files in `dir`, each starting with `name`, so two authorities with different names
// can share a directory.
inline TestCa make_test_ca(const std::filesystem::path& dir, const std::string& name) {
  const std::string ssl = TOLVANE_OPENSSL;
  const auto p = [&](const std::string& file) { return (dir / (name + "-" + file)).string(); };
  // Clients match an IP address against the subjectAltName entries, so the address in the subject
  // alone would not do.
  std::ofstream(p("ext.cnf")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  // The order matters: the first step makes the self-signed authority, the second the server's key
  // and request, and the third signs that request with the authority's key. -nodes leaves the keys
  // without a passphrase, so nothing prompts.
  const std::vector<std::vector<std::string>> steps = {
      {ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=" + name + " test CA"},
      {ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"},
      {ssl, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")},
  };
  for (const auto& step : steps) {
    if (run_program(step, dir) != 0) throw std::runtime_error("openssl failed: " + step[1]);
  }
  return {p("ca.pem"), p("server.pem"), p("server.key")};
}

struct Route {
  int status = 200;
  std::string body;
  // The Content-Length sent: the body's length when unset, none when set to nothing.
  std::optional<std::optional<std::uint64_t>> announce;
  bool chunked = false;
  std::size_t chunk = 65536;
  int delay_ms = 0;
  std::string location;
};

// Owns the server process and the write end of its standard input. Routes reach the server through
// a JSON file that is rewritten on each change, so a test can alter them while it runs.
class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& dir, const TestCa& ca) : dir_(dir) {
    routes_file_ = dir / "routes.json";
    // Written before the spawn, so the server finds a valid, empty route table when it starts.
    write_routes();
    int in[2], out[2];
    // With O_CLOEXEC the child keeps only the copies made on descriptors 0 and 1. If it also
    // inherited the write end of its own input, closing ours would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {TOLVANE_PYTHON, TOLVANE_UPDATE_SERVER, ca.server_pem.string(),
                                     ca.server_key.string(), routes_file_.string()};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int err = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    if (err != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start the update server");
    }
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The port may arrive in pieces, so reading goes on until a newline. Polling in steps of 100
    // ms lets the 20-second limit take effect even when the server stays silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so a timeout and an early exit both end in
    // the error below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      stop();
      throw std::runtime_error("the update server did not report its port");
    }
  }
  ~UpdateServer() { stop(); }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] int port() const { return port_; }

  void set_route(const std::string& path, const Route& route) {
    nlohmann::json r;
    r["status"] = route.status;
    // Each call takes a new file name, so setting a path again does not overwrite a body that an
    // earlier route named.
    const auto body_file = dir_ / ("body-" + std::to_string(++bodies_));
    std::ofstream(body_file, std::ios::binary) << route.body;
    r["body_file"] = body_file.string();
    // Three cases: unset leaves the member out, set to nothing writes null, and set to 10 writes
    // 10, whatever the body's real length.
    if (route.announce) {
      r["announce"] = *route.announce ? nlohmann::json(**route.announce) : nlohmann::json(nullptr);
    }
    r["chunked"] = route.chunked;
    r["chunk"] = route.chunk;
    r["delay_ms"] = route.delay_ms;
    if (!route.location.empty()) r["location"] = route.location;
    routes_[path] = r;
    write_routes();
  }

 private:
  void write_routes() {
    const auto partial = routes_file_.string() + ".partial";
    std::ofstream(partial) << routes_.dump();
    // The rename replaces the old file in one step, so a reader sees the old table or the new one,
    // not half of it. The stream above is a temporary and is already closed by then.
    std::filesystem::rename(partial, routes_file_);
  }
  // Closing the pipe gives the server an end of file; it then has 100 waits of 20 ms, about two
  // seconds, before it is killed and collected. Both members go back to -1, so a second call does
  // nothing.
  void stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  std::filesystem::path routes_file_;
  nlohmann::json routes_ = nlohmann::json::object();
  int bodies_ = 0;
  // -1 while there is no child. stop() must check this before signalling, because kill with -1
  // addresses every process the user may signal.
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::framework::testing
