#pragma once
#include <string>
#include <vector>

namespace skylay {

// The COLMAP executable: `given` when not empty (a path, or a name looked up on PATH), else
// "colmap" on PATH. Throws "colmap not found: install Debian's colmap or pass --colmap".
std::string findColmap(const std::string& given);

// Runs COLMAP steps as child processes without a shell, in one working folder, each with
// its standard output and error kept in workDir/<step>.log, and without a display.
class ColmapRunner {
 public:
  ColmapRunner(std::string executable, std::string workDir);

  // Runs `colmap <step> <args...>`; throws "COLMAP <step> failed (<status>), see <log>" when
  // it cannot start, ends with a status other than 0 or is killed by a signal.
  // `logName` names the log when one step runs several times (default: the step).
  void run(const std::string& step, const std::vector<std::string>& args,
           const std::string& logName = "") const;

  const std::string& workDir() const { return workDir_; }
  std::string logPath(const std::string& name) const { return workDir_ + "/" + name + ".log"; }

 private:
  std::string executable_;
  std::string workDir_;
};

}  // namespace skylay
