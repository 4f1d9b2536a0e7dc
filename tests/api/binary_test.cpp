// The real executable: flags, start-up lines and refusal to start without a catalogue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/http_client.h"
#include "api/test_server.h"

namespace nimbrel::testing {
namespace {

struct Process {
  pid_t pid = -1;
  int out = -1;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Reads standard output until `lines` line feeds arrived or the process ended.
  std::string read_lines(int lines) {
    std::string text;
    char c;
    while (lines > 0 && ::read(out, &c, 1) == 1) {
      text += c;
      if (c == '\n') --lines;
    }
    return text;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::unique_ptr<Process> start(const std::vector<std::string>& args) {
  const char* binary = std::getenv("NIMBREL_BINARY");
  if (!binary) return nullptr;
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  auto p = std::make_unique<Process>();
  p->pid = ::fork();
  if (p->pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  p->out = fds[0];
  return p;
}

TEST(Binary, PrintsStartUpLinesThenServes) {
  TempDir dir;
  const auto port = free_port();
  write_file(dir.path() / "web" / "index.html",
             "<script>const API = 'http://localhost:8000';</script>");
  // A relative --db is reported as the absolute path it resolves to.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto p = start({"--port", std::to_string(port), "--db", "cat.db", "--frontend-dir",
                  (dir.path() / "web").string()});
  std::filesystem::current_path(cwd);
  if (!p) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  EXPECT_EQ(p->read_lines(2), "[DB] Initialized at " + (dir.path() / "cat.db").string() +
                                  "\n[Nimbrel] Server spreman.\n");
  const auto r = request(port, "GET", "/", "", {{"Host", "localhost:" + std::to_string(port)}});
  EXPECT_EQ(r.body,
            "<script>const API = 'http://localhost:" + std::to_string(port) + "';</script>");
  // Idle OpenMP threads sleep in the service unless the user said otherwise.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    std::ifstream in("/proc/" + std::to_string(p->pid) + "/environ");
    std::string entry;
    bool passive = false;
    while (std::getline(in, entry, '\0')) passive = passive || entry == "OMP_WAIT_POLICY=PASSIVE";
    EXPECT_TRUE(passive);
  }
}

TEST(Binary, CatalogueThatCannotBeCreatedStopsTheProcess) {
  TempDir dir;
  auto p = start(
      {"--port", std::to_string(free_port()), "--db", (dir.path() / "missing" / "x.db").string()});
  if (!p) GTEST_SKIP() << "NIMBREL_BINARY is not set";
  const std::string output = p->read_lines(5);
  EXPECT_NE(p->wait_exit(), 0);
  EXPECT_NE(output.find("Cannot open the catalogue"), std::string::npos) << output;
  EXPECT_EQ(output.find("Server spreman"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::testing
