/*
 * Loads the ONNX Runtime shared library at run time and wraps the part of its C interface that
 * runs a model on one float tensor. The first call that needs the runtime opens the library and
 * copies entries of its function table into one process-wide struct, which later calls share.
 * Calls that return a status go through one check that turns failure into an exception, and the
 * objects they hand out are put in owners that release them through the same table. A session must
 * be built before it can run, and each run returns a value owning its output.
 */
#include "satellite/onnx_runtime.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace skylay {

namespace {

// Opaque runtime objects; only pointers to them are ever handled.
struct Status;
struct Env;
struct SessionOptionsObj;
struct SessionObj;
struct MemoryInfo;
struct RunOptions;
struct TypeAndShape;
using Value = OnnxValue::Handle;

constexpr const char* kLibraryName = "libonnxruntime.so.1";
// The table only ever grows, so any later runtime serves this version.
constexpr uint32_t kApiVersion = 13;
constexpr int kLogWarning = 2;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

using AnyFunction = void (*)();

// The library returns a pointer to this pair, so the order and signatures of the two members must
// match its binary layout.
struct ApiBase {
  const AnyFunction* (*getApi)(uint32_t version);
  const char* (*getVersionString)();
};

// The entries the program calls, taken from their fixed positions in the table.
struct Api {
  // The text belongs to the status, so it has to be copied before the status is released.
  const char* (*getErrorMessage)(const Status*);
  Status* (*createEnv)(int level, const char* logId, Env** out);
  Status* (*createSession)(const Env*, const char* modelPath, const SessionOptionsObj*,
                           SessionObj** out);
  Status* (*run)(SessionObj*, const RunOptions*, const char* const* inputNames,
                 const Value* const* inputs, size_t inputCount, const char* const* outputNames,
                 size_t outputCount, Value** outputs);
  Status* (*createSessionOptions)(SessionOptionsObj** out);
  Status* (*setIntraOpNumThreads)(SessionOptionsObj*, int threads);
  Status* (*createTensorWithData)(const MemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                                  size_t rank, int elementType, Value** out);
  Status* (*isTensor)(const Value*, int* out);
  Status* (*getTensorMutableData)(Value*, void** out);
  Status* (*getTensorElementType)(const TypeAndShape*, int* out);
  Status* (*getDimensionsCount)(const TypeAndShape*, size_t* out);
  Status* (*getDimensions)(const TypeAndShape*, int64_t* dims, size_t count);
  Status* (*getTensorTypeAndShape)(const Value*, TypeAndShape** out);
  Status* (*createCpuMemoryInfo)(int allocator, int memType, MemoryInfo** out);
  void (*releaseEnv)(Env*);
  void (*releaseStatus)(Status*);
  void (*releaseMemoryInfo)(MemoryInfo*);
  void (*releaseSession)(SessionObj*);
  void (*releaseValue)(Value*);
  void (*releaseTypeAndShape)(TypeAndShape*);
  void (*releaseSessionOptions)(SessionOptionsObj*);
};

// Casts one table slot to the type of the target member. The compiler can't check that the slot
// really has that signature: a wrong index still builds and then calls a different function with
// these arguments.
template <class F>
void take(F& target, const AnyFunction* table, int index) {
  target = reinterpret_cast<F>(table[index]);
}

// Tries lib/ beside the executable first, then the loader's own search. RTLD_NOW resolves symbols
// here, so an incomplete library fails at load and not in the middle of a run.
void* openLibrary() {
  std::error_code ec;
  // With an error code the call doesn't throw; it returns an empty path on failure, and the copy
  // beside the executable is then skipped.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string beside = exe.empty() ? std::string() : (exe.parent_path() / "lib" / kLibraryName).string();
  std::string firstError;
  if (!beside.empty()) {
    if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    // Only a file that exists but won't load leaves its error here, and that one is reported in
    // preference to the later search's. It must be read before the next dlopen, which replaces it.
    if (std::filesystem::exists(beside, ec)) firstError = dlerror();
  }
  if (void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL)) return handle;
  std::string lastError = dlerror();
  throw std::runtime_error("cannot load ONNX Runtime: looked for " +
                           (beside.empty() ? std::string() : beside + " and ") + kLibraryName +
                           " on the library path (" +
                           (firstError.empty() ? lastError : firstError) + ")");
}

Api loadApi() {
  void* library = openLibrary();  // kept loaded for the life of the process
  auto getBase = reinterpret_cast<const ApiBase* (*)()>(dlsym(library, "OrtGetApiBase"));
  if (!getBase) throw std::runtime_error(std::string("no OrtGetApiBase in ") + kLibraryName);
  const ApiBase* base = getBase();
  // The runtime answers null for a version it doesn't serve, so the table is tested before any
  // slot is read.
  const AnyFunction* table = base ? base->getApi(kApiVersion) : nullptr;
  if (!table)
    throw std::runtime_error("ONNX Runtime " +
                             std::string(base ? base->getVersionString() : "?") +
                             " does not serve API version " + std::to_string(kApiVersion));
  Api api{};
  // The numbers are zero-based positions in the function table, and each must stay paired with the
  // signature declared in Api.
  take(api.getErrorMessage, table, 2);
  take(api.createEnv, table, 3);
  take(api.createSession, table, 7);
  take(api.run, table, 9);
  take(api.createSessionOptions, table, 10);
  take(api.setIntraOpNumThreads, table, 24);
  take(api.createTensorWithData, table, 49);
  take(api.isTensor, table, 50);
  take(api.getTensorMutableData, table, 51);
  take(api.getTensorElementType, table, 60);
  take(api.getDimensionsCount, table, 61);
  take(api.getDimensions, table, 62);
  take(api.getTensorTypeAndShape, table, 65);
  take(api.createCpuMemoryInfo, table, 69);
  take(api.releaseEnv, table, 92);
  take(api.releaseStatus, table, 93);
  take(api.releaseMemoryInfo, table, 94);
  take(api.releaseSession, table, 95);
  take(api.releaseValue, table, 96);
  take(api.releaseTypeAndShape, table, 99);
  take(api.releaseSessionOptions, table, 100);
  return api;
}

// Loads the library on the first call; a failed load is retried (and reported) next time.
const Api& api() {
  static std::unique_ptr<Api> loaded;
  if (!loaded) loaded = std::make_unique<Api>(loadApi());
  return *loaded;
}

// Turns a failed status into an exception with the runtime's message.
void check(Status* status) {
  if (!status) return;
  // Copied into a string first, because the next line frees the status that holds the text.
  std::string message = api().getErrorMessage(status);
  api().releaseStatus(status);
  throw std::runtime_error(message);
}

// Deleter whose release function is chosen at compile time as a member of Api and looked up in the
// loaded table when it runs. The entry can't be named directly, as its address is known only after
// loading.
template <class T, void (*Api::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p) (api().*Release)(p);
  }
};
template <class T, void (*Api::*Release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

using TypeAndShapePtr = Owned<TypeAndShape, &Api::releaseTypeAndShape>;

// The caller owns the description returned; it is separate from the value and is released on its
// own.
TypeAndShapePtr typeAndShape(const Value* value) {
  TypeAndShape* info = nullptr;
  check(api().getTensorTypeAndShape(value, &info));
  return TypeAndShapePtr(info);
}

}  // namespace

// The code is the index into the list: 1 gives "float", 10 gives "float16", and 17, just past the
// end, gives "type 17".
std::string onnxTypeName(int type) {
  static const char* const names[] = {"undefined", "float",  "uint8",     "int8",   "uint16",
                                      "int16",     "int32",  "int64",     "string", "bool",
                                      "float16",   "double", "uint32",    "uint64", "complex64",
                                      "complex128", "bfloat16"};
  if (type >= 0 && type < int(std::size(names))) return names[type];
  return "type " + std::to_string(type);
}

// The source is left null so that its destructor doesn't release the same value a second time.
OnnxValue::OnnxValue(OnnxValue&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }

OnnxValue& OnnxValue::operator=(OnnxValue&& other) noexcept {
  // Without this test, assigning a value to itself would release it and then lose the pointer.
  if (this != &other) {
    if (value_) api().releaseValue(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

OnnxValue::~OnnxValue() {
  if (value_) api().releaseValue(value_);
}

bool OnnxValue::isTensor() const {
  int result = 0;
  check(api().isTensor(value_, &result));
  return result != 0;
}

int OnnxValue::elementType() const {
  int type = 0;
  // The temporary description lives until the end of the full expression, so it is still valid
  // during the call.
  check(api().getTensorElementType(typeAndShape(value_).get(), &type));
  return type;
}

std::vector<int64_t> OnnxValue::shape() const {
  auto info = typeAndShape(value_);
  size_t rank = 0;
  check(api().getDimensionsCount(info.get(), &rank));
  // The rank is fetched first because the caller supplies the array for the dimensions. A scalar
  // has rank 0 and gives an empty vector.
  std::vector<int64_t> dims(rank);
  check(api().getDimensions(info.get(), dims.data(), rank));
  return dims;
}

void* OnnxValue::data() {
  void* p = nullptr;
  check(api().getTensorMutableData(value_, &p));
  return p;
}

struct OnnxSession::Handles {
  // Declared in creation order, so destruction releases them in reverse.
  Owned<Env, &Api::releaseEnv> env;
  Owned<SessionOptionsObj, &Api::releaseSessionOptions> options;
  Owned<SessionObj, &Api::releaseSession> session;
  Owned<MemoryInfo, &Api::releaseMemoryInfo> memory;
};

OnnxSession::OnnxSession(const std::string& modelPath, const std::string& logId, int intraOpThreads)
    : handles_(std::make_unique<Handles>()) {
  const Api& ort = api();
  Env* env = nullptr;
  check(ort.createEnv(kLogWarning, logId.c_str(), &env));
  // Each object is handed to its owner as soon as it exists: if a later step throws, handles_ is
  // destroyed and releases what was created so far.
  handles_->env.reset(env);
  SessionOptionsObj* options = nullptr;
  check(ort.createSessionOptions(&options));
  handles_->options.reset(options);
  check(ort.setIntraOpNumThreads(options, intraOpThreads));
  SessionObj* session = nullptr;
  check(ort.createSession(env, modelPath.c_str(), options, &session));
  handles_->session.reset(session);
  MemoryInfo* memory = nullptr;
  check(ort.createCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory));
  handles_->memory.reset(memory);
}

OnnxSession::~OnnxSession() = default;

OnnxValue OnnxSession::run(const char* inputName, std::span<float> data,
                           std::span<const int64_t> shape, const char* outputName) {
  const Api& ort = api();
  Value* raw = nullptr;
  // The tensor points into the caller's memory, so `data` must stay alive and unchanged until the
  // run has ended.
  check(ort.createTensorWithData(handles_->memory.get(), data.data(), data.size_bytes(),
                                 shape.data(), shape.size(), kOnnxFloat, &raw));
  OnnxValue input(raw);
  // Null on entry asks the runtime to allocate the output itself; the returned OnnxValue then owns
  // it, while `input` is released on return.
  Value* output = nullptr;
  const Value* inputs[] = {input.value_};
  check(ort.run(handles_->session.get(), nullptr, &inputName, inputs, 1, &outputName, 1, &output));
  return OnnxValue(output);
}

}  // namespace skylay
