// InferenceSession on ONNX Runtime's C API. The library is opened with
// dlopen, so a machine without it (or with a broken one) loses speech, not
// the daemon; the build needs only the headers.

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/tts/inference.h"

#if CORVANTA_HAVE_ONNXRUNTIME_HEADERS
#include <onnxruntime_c_api.h>
#endif

namespace corvanta::tts {
namespace fs = std::filesystem;

#if CORVANTA_HAVE_ONNXRUNTIME_HEADERS
namespace {

spdlog::logger& runtime_log() { return log::logger("corvanta_tts::onnxruntime"); }

// The runtime's own messages go to the daemon's log, not to stderr.
void forward_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char* where,
                 const char* message) {
  // Severities rise from verbose to fatal, so the first test takes both error and fatal, and
  // verbose falls through to debug.
  auto& lg = runtime_log();
  const auto level = severity >= ORT_LOGGING_LEVEL_ERROR     ? spdlog::level::err
                     : severity == ORT_LOGGING_LEVEL_WARNING ? spdlog::level::warn
                     : severity == ORT_LOGGING_LEVEL_INFO    ? spdlog::level::info
                                                             : spdlog::level::debug;
  lg.log(level, "[tts] onnxruntime {} {}: {}", category ? category : "", where ? where : "", message ? message : "");
}

// The folder of the running program, or an empty path when the link cannot be read; load_runtime()
// then skips that candidate.
fs::path own_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : exe.parent_path();
}

// The process-wide runtime: its API table and its one environment, made on
// first use and kept for the process (the environment must outlive every
// session, and the library is never unloaded).
struct Runtime {
  // Null means the runtime is unusable and `failure` says why; open_onnx_session() tests this
  // before any call.
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string failure;
};

Runtime load_runtime() {
  Runtime rt;
  std::vector<std::string> candidates;
  // A path set here is the sole candidate: when it does not load, the other places are not tried.
  if (const char* p = std::getenv("CORVANTA_ONNXRUNTIME_PATH"); p != nullptr && *p != '\0') {
    candidates.emplace_back(p);
  } else {
    if (auto folder = own_folder(); !folder.empty()) candidates.push_back((folder / "libonnxruntime.so.1").string());
    // A bare name without a slash makes dlopen search the system's library path.
    candidates.emplace_back("libonnxruntime.so.1");
  }
  void* handle = nullptr;
  std::string errors;
  for (const auto& c : candidates) {
    // RTLD_NOW resolves the symbols at once, so a library with missing ones fails here rather than
    // in the middle of a later call.
    handle = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // The reason for each failed candidate is kept, joined by "; ", so the final message covers
    // both places.
    if (const char* e = ::dlerror()) errors += (errors.empty() ? "" : "; ") + std::string(e);
  }
  if (handle == nullptr) {
    rt.failure = fmt::format("the inference library is not available ({})", errors);
    return rt;
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  // GetApi returns null when the library is older than the API version of the headers used in the
  // build.
  rt.api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (rt.api == nullptr) {
    rt.failure = fmt::format("the inference library offers no API version {}", ORT_API_VERSION);
    return rt;
  }
  OrtStatus* st =
      rt.api->CreateEnvWithCustomLogger(forward_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "corvanta", &rt.env);
  if (st != nullptr) {
    // The text belongs to the status, so it is copied before the release; the table is cleared
    // last because the release goes through it.
    rt.failure = rt.api->GetErrorMessage(st);
    rt.api->ReleaseStatus(st);
    rt.api = nullptr;
    rt.env = nullptr;
  }
  return rt;
}

const Runtime& runtime() {
  // Initialized once even when several threads arrive together. A failed load is kept too, so a
  // library installed later is found after a restart of the process.
  static const Runtime rt = load_runtime();
  return rt;
}

// The message of a failed call, releasing its status; empty on success.
std::optional<std::string> failed(const OrtApi* api, OrtStatus* st) {
  // The C API reports success as a null status, which then needs no release.
  if (st == nullptr) return std::nullopt;
  std::string m = api->GetErrorMessage(st);
  api->ReleaseStatus(st);
  return m;
}

// Owns one OrtSession and the names read from it. read_names() must succeed before run(), which
// needs the output's name.
class OnnxSession final : public InferenceSession {
 public:
  OnnxSession(const OrtApi* api, OrtSession* session) : api_(api), session_(session) {}
  ~OnnxSession() override { api_->ReleaseSession(session_); }

  // Copies the declared input names and the first output's name. The runtime allocates each name
  // with `alloc`, so each is freed with the same allocator once copied.
  Status read_names() {
    OrtAllocator* alloc = nullptr;
    if (auto e = failed(api_, api_->GetAllocatorWithDefaultOptions(&alloc))) return TtsError::inference(*e);
    std::size_t n = 0;
    if (auto e = failed(api_, api_->SessionGetInputCount(session_, &n))) return TtsError::inference(*e);
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      if (auto e = failed(api_, api_->SessionGetInputName(session_, i, alloc, &name))) return TtsError::inference(*e);
      inputs_.emplace_back(name);
      (void)failed(api_, api_->AllocatorFree(alloc, name));
    }
    std::size_t outputs = 0;
    if (auto e = failed(api_, api_->SessionGetOutputCount(session_, &outputs))) return TtsError::inference(*e);
    // A model without outputs still opens; run() is where it is refused.
    if (outputs > 0) {
      char* name = nullptr;
      if (auto e = failed(api_, api_->SessionGetOutputName(session_, 0, alloc, &name))) return TtsError::inference(*e);
      first_output_ = name;
      (void)failed(api_, api_->AllocatorFree(alloc, name));
    }
    return std::nullopt;
  }

  const std::vector<std::string>& input_names() const override { return inputs_; }

  // Wraps the inputs as tensors, runs the model for its first output and copies that out. The
  // tensors borrow the callers' vectors without copying, so `inputs` must stay alive and unchanged
  // until Run returns.
  Result<std::vector<float>> run(std::span<const TensorInput> inputs) override {
    OrtMemoryInfo* memory = nullptr;
    if (auto e = failed(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
      // No tensor exists yet, so the failure is reported under the first input's label.
      return TtsError::inference(fmt::format("{}: {}", inputs.empty() ? "input" : inputs[0].label, *e));
    }
    std::vector<OrtValue*> values;
    std::vector<const char*> names;
    // Called once on each way out below; `values` holds just the tensors made so far, so a failure
    // at the third input frees the first two.
    auto release = [&] {
      for (OrtValue* v : values) api_->ReleaseValue(v);
      api_->ReleaseMemoryInfo(memory);
    };
    for (const TensorInput& in : inputs) {
      OrtValue* value = nullptr;
      OrtStatus* st = nullptr;
      if (const auto* ints = std::get_if<std::vector<std::int64_t>>(&in.values)) {
        // The C API takes a mutable pointer, hence the cast. The length is in bytes: 512 ids make
        // 4096.
        st = api_->CreateTensorWithDataAsOrtValue(memory, const_cast<std::int64_t*>(ints->data()),
                                                  ints->size() * sizeof(std::int64_t), in.shape.data(), in.shape.size(),
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value);
      } else {
        const auto& floats = std::get<std::vector<float>>(in.values);
        st = api_->CreateTensorWithDataAsOrtValue(memory, const_cast<float*>(floats.data()),
                                                  floats.size() * sizeof(float), in.shape.data(), in.shape.size(),
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value);
      }
      if (auto e = failed(api_, st)) {
        release();
        return TtsError::inference(fmt::format("{}: {}", in.label, *e));
      }
      values.push_back(value);
      // Borrowed from the input's own string, as the tensor data is, and valid for the same time.
      names.push_back(in.name.c_str());
    }
    if (first_output_.empty()) {
      release();
      return TtsError::inference("Run: model returned no outputs");
    }
    const char* output_name = first_output_.c_str();
    // Left null so that the runtime allocates the output itself, since its length is not known
    // beforehand; this method then has to release it.
    OrtValue* output = nullptr;
    auto e = failed(api_,
                    api_->Run(session_, nullptr, names.data(), values.data(), values.size(), &output_name, 1, &output));
    // The inputs are done with whether Run succeeded or not, so they go before the result is
    // looked at.
    release();
    if (e) return TtsError::inference(fmt::format("Run: {}", *e));
    if (output == nullptr) return TtsError::inference("Run: model returned no outputs");
    // extract() returns a copy, so the output can be released on success and failure alike.
    auto result = extract(output);
    api_->ReleaseValue(output);
    return result;
  }

 private:
  // Checks that the value is a tensor of 32-bit floats, then copies its elements flat, whatever
  // its shape: {1, 24000} gives 24000 floats.
  Result<std::vector<float>> extract(OrtValue* output) {
    auto fail = [](const std::string& why) { return TtsError::inference(fmt::format("Extract output: {}", why)); };
    ONNXType type = ONNX_TYPE_UNKNOWN;
    if (auto e = failed(api_, api_->GetValueType(output, &type))) return fail(*e);
    if (type != ONNX_TYPE_TENSOR) return fail("the first output is not a tensor");
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto e = failed(api_, api_->GetTensorTypeAndShape(output, &info))) return fail(*e);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t count = 0;
    // The second query runs only if the first succeeded, and `info` is released before either
    // error is returned.
    auto e = failed(api_, api_->GetTensorElementType(info, &element));
    if (!e) e = failed(api_, api_->GetTensorShapeElementCount(info, &count));
    api_->ReleaseTensorTypeAndShapeInfo(info);
    if (e) return fail(*e);
    // The data comes back as an untyped pointer, so reading it as floats is valid only after this
    // check.
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(
          fmt::format("the first output holds elements of ONNX type {}, not 32-bit floats", static_cast<int>(element)));
    }
    void* data = nullptr;
    if (auto err = failed(api_, api_->GetTensorMutableData(output, &data))) return fail(*err);
    const auto* f = static_cast<const float*>(data);
    return std::vector<float>(f, f + count);
  }

  const OrtApi* api_;
  OrtSession* session_;
  std::vector<std::string> inputs_;
  // Empty until read_names() finds an output; run() takes empty as "no outputs".
  std::string first_output_;
};

}  // namespace

// Builds a session in stages, each with its own error prefix. The options are released by the
// guard on every return, which is allowed once the session exists.
Result<std::unique_ptr<InferenceSession>> open_onnx_session(const fs::path& model) {
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return TtsError::inference(fmt::format("Session builder: {}", rt.failure));
  const OrtApi* api = rt.api;
  OrtSessionOptions* options = nullptr;
  if (auto e = failed(api, api->CreateSessionOptions(&options))) {
    return TtsError::inference(fmt::format("Session builder: {}", *e));
  }
  // The automatic execution-provider policy does not exist at this API
  // version; the default CPU provider is what it would choose here.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options_guard(
      options, [](OrtSessionOptions* o) { runtime().api->ReleaseSessionOptions(o); });
  if (auto e = failed(api, api->SetIntraOpNumThreads(options, 2))) {
    return TtsError::inference(fmt::format("Set threads: {}", *e));
  }
  std::error_code ec;
  (void)fs::status(model, ec);
  // Checked before the runtime sees the path, so a missing file gets a message that names it.
  if (ec || !fs::exists(model, ec)) {
    return TtsError::inference(fmt::format("Load model: File at `{}` does not exist", model.string()));
  }
  OrtSession* session = nullptr;
  if (auto e = failed(api, api->CreateSession(rt.env, model.c_str(), options, &session))) {
    return TtsError::inference(fmt::format("Load model: {}", *e));
  }
  // Takes ownership at once, so a failure in read_names() releases the session through the
  // destructor.
  auto owned = std::make_unique<OnnxSession>(api, session);
  if (auto failure = owned->read_names()) {
    return TtsError::inference(fmt::format("Load model: {}", failure->message));
  }
  return std::unique_ptr<InferenceSession>(std::move(owned));
}

#else

// Same signature as the real one, so callers build without the headers and meet the lack of the
// library as an ordinary load error.
Result<std::unique_ptr<InferenceSession>> open_onnx_session(const fs::path&) {
  return TtsError::inference(
      "Session builder: the inference library is not available (built without the ONNX Runtime headers; run scripts/setup)");
}

#endif

}  // namespace corvanta::tts
