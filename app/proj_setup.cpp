/*
 * Probes two folders derived from the program's path and exports the first one holding proj.db
 * through the environment, where PROJ looks.
 */
#include "app/proj_setup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace skylay {

namespace {

namespace fs = std::filesystem;

// Counts as existing unless the status query says "not found" or fails.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

void setupProjData(const char* argv0) {
  if (std::getenv("PROJ_DATA") || std::getenv("PROJ_LIB")) return;
  std::error_code ec;
  // Resolves symbolic links, so a linked program searches beside its real file: /opt/s/bin/skylay
  // tries /opt/s/bin/share/proj, then /opt/s/share/proj.
  fs::path exe = fs::weakly_canonical(fs::path(argv0 ? argv0 : ""), ec);
  if (ec) exe.clear();
  fs::path dir = exe.parent_path();
  fs::path a = dir / "share" / "proj";
  fs::path b = dir.parent_path() / "share" / "proj";
  if (present(a / "proj.db"))
    setenv("PROJ_DATA", a.string().c_str(), 1);
  else if (present(b / "proj.db"))
    setenv("PROJ_DATA", b.string().c_str(), 1);
}

}  // namespace skylay
