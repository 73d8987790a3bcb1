#pragma once
#include <initializer_list>
#include <string>
#include <vector>

namespace skylay {

// Throws "output would overwrite the input: " + output when the output names an existing
// file that is also one of the inputs, however either is spelled (./x, a symlink, a hard
// link): the same device and inode.
void refuseOverwrite(const std::string& output, const std::vector<std::string>& inputs);

// The outputs of one run. Each is written under a temporary name in its own folder and
// renamed into place by commit() only, so a final name holds either its previous complete
// file or the new one, never a half-written one. Whatever is not committed is removed on
// destruction (also when an exception unwinds), together with any file whose name extends
// a temporary name by "." and a suffix (the pyramid rewrite's level files). SIGINT, SIGTERM
// and SIGHUP remove the temporary files too before the process ends; SIGKILL leaves them,
// named as temporary.
class PendingOutputs {
 public:
  PendingOutputs() = default;
  ~PendingOutputs();
  PendingOutputs(const PendingOutputs&) = delete;
  PendingOutputs& operator=(const PendingOutputs&) = delete;

  // Creates an empty temporary file beside `path` and returns its name, of the form
  // path + "." + process id + ".tmp". Throws "cannot create " + path when the folder is
  // missing or not writable, or path is a folder.
  std::string add(const std::string& path);
  // Renames the temporary files to their final names in the order they were added; throws
  // "cannot replace " + path when a rename fails.
  void commit();

 private:
  struct Entry {
    std::string path;
    std::string temp;
    bool done = false;
    int slot = -1;  // where the interrupt handler finds the temporary name
  };
  std::vector<Entry> entries_;
};

}  // namespace skylay
