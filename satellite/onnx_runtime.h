#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace skylay {

// ONNX Runtime is reached through its C function table in libonnxruntime.so.1, loaded on
// first use from lib/ beside the executable or else through the system's library search.
// Every runtime failure is thrown as std::runtime_error carrying the runtime's own message.

// Tensor element type codes used by the program.
constexpr int kOnnxFloat = 1;

// Name of an ONNX tensor element type ("float", "uint8", ...) for messages.
std::string onnxTypeName(int elementType);

class OnnxSession;

// A value returned by a run; released when it goes out of scope.
class OnnxValue {
 public:
  OnnxValue(OnnxValue&&) noexcept;
  OnnxValue& operator=(OnnxValue&&) noexcept;
  ~OnnxValue();

  // The runtime's own value object, opaque to the program.
  struct Handle;

  bool isTensor() const;
  // Only for tensors.
  int elementType() const;
  std::vector<int64_t> shape() const;
  // Start of the tensor's elements, valid while this value lives.
  void* data();

 private:
  friend class OnnxSession;
  explicit OnnxValue(Handle* value) : value_(value) {}
  Handle* value_;
};

// An environment, session options, a session on one model file and CPU memory information,
// released in reverse order of creation.
class OnnxSession {
 public:
  // Logging at warning level under `logId`; intraOpThreads 0 is the runtime's default.
  OnnxSession(const std::string& modelPath, const std::string& logId, int intraOpThreads);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Runs once with a single float input wrapped over `data` (no copy) and fetches one output.
  OnnxValue run(const char* inputName, std::span<float> data, std::span<const int64_t> shape,
                const char* outputName);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace skylay
