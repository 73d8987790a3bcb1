/*
 * Finds the COLMAP program and runs its steps as child processes, waiting for each to end. A run
 * builds the argument list and environment first, redirects the child's streams to a log, then
 * turns a failed start, a signal or a nonzero status into an exception that names the log.
 */
#include "sfm/colmap_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace skylay {

namespace {

// Directories can pass the X_OK test too, hence the check for a regular file.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment of the child: ours, with Qt told that there is no display.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, 16) != "QT_QPA_PLATFORM=") env.emplace_back(*e);
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  return env;
}

// The pointers refer into `strings`, which must outlive them unchanged; the closing null marks the
// end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string findColmap(const std::string& given) {
  const std::string name = given.empty() ? "colmap" : given;
  if (name.find('/') != std::string::npos) {
    if (executableFile(name)) return name;
  } else if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH entry, as in "/usr/bin::/opt", means the current folder.
      if (dir.empty()) dir = ".";
      if (executableFile(dir + "/" + name)) return dir + "/" + name;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  throw std::runtime_error("colmap not found: install Debian's colmap or pass --colmap");
}

ColmapRunner::ColmapRunner(std::string executable, std::string workDir)
    : executable_(std::move(executable)), workDir_(std::move(workDir)) {}

void ColmapRunner::run(const std::string& step, const std::vector<std::string>& args,
                       const std::string& logName) const {
  const std::string log = logPath(logName.empty() ? step : logName);
  auto failed = [&](const std::string& status) {
    return std::runtime_error("COLMAP " + step + " failed (" + status + "), see " + log);
  };
  std::vector<std::string> argv{executable_, step};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> argvp = pointers(argv), envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: standard error copies the log opened just above, so both streams
  // share one file position. The folder changes last, so a relative log path still starts from our
  // own folder.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, workDir_.c_str());
  pid_t pid = 0;
  int error = posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (error != 0) throw failed(std::string("cannot start: ") + std::strerror(error));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait, which is then repeated.
    if (errno != EINTR) throw failed("lost");
  }
  if (WIFSIGNALED(status)) throw failed("killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    throw failed("status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace skylay
