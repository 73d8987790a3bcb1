/*
 * Runs programs as child processes and captures what they print, and gives tests scratch folders
 * and whole-file reads and writes. run() is the core: it builds the child's environment and
 * arguments, spawns it with both output streams on pipes, empties them through drain(), then
 * collects the exit status. skylay() and shell() are thin callers of it, and haveTool() goes
 * through shell(). Setup failures throw, whereas a child that fails is reported through
 * RunResult::status.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace skylay::test {

namespace fs = std::filesystem;

namespace {

// Reads both pipes in one loop, because a child blocked on a full stderr pipe would never finish
// stdout if the two were read in turn. Takes ownership of the descriptors it closes.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A hangup can arrive with data still buffered, so the side is closed only when read()
      // returns no more bytes. poll() ignores the -1 stored then.
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete, since a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or drain() would never see the end of the streams.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  drain(outPipe[0], errPipe[0], r.out, r.err);
  int status = 0;
  // Waiting comes after draining: a child stuck on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // Death by signal is reported as a shell does, so signal 11 gives 139.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult skylay(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run(skylayExe(), args, env);
}

RunResult shell(const std::string& command) { return run("/bin/sh", {"-c", command}); }

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("skylay-test-" + std::to_string(getpid()) + "-" +
                         std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    std::error_code ec;
    // True only when this call made the folder, so a name already taken leads to another try.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string skylayExe() { return SKYLAY_EXE; }
std::string sampleExe() { return SKYLAY_SAMPLE_EXE; }

std::string sharedData() {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(SKYLAY_SHARED_DATA, ec);
  if (ec || !fs::is_directory(p, ec)) return {};
  return p.string();
}

bool haveTool(const std::string& name) {
  return shell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

std::vector<std::string> sameFileSpellings(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  const std::filesystem::path dir = p.parent_path();
  // The target is the bare name, which resolves from the link's own folder, so this works for a
  // relative path too. A second call for the same file throws because the links exist.
  std::filesystem::create_symlink(name, dir / (name + ".symlink"));
  std::filesystem::create_hard_link(p, dir / (name + ".hardlink"));
  return {path, (dir / "." / name).string(), (dir / (name + ".symlink")).string(),
          (dir / (name + ".hardlink")).string()};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot create " + path);
}

}  // namespace skylay::test
