/*
 * Loads the ONNX Runtime library into the process and runs models through its C function table.
 * load() fills one process-wide record with the table, the environment, the CPU memory description
 * and the allocator, and sets the library handle last, so a non-null handle means the rest is
 * ready. Session::create refuses to work before that and then reads the model's input and output
 * names. Session::run wraps the caller's buffers, calls the model and returns each result as an
 * Output that owns its runtime value. Calls that can fail return a status, null on success, which
 * take() turns into text.
 */
#include "models/ort.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <numeric>
#include <system_error>
#include <utility>
#include <vector>

#include "models/autodust_assets.hpp"
#include "util/durable.hpp"

namespace app_lib::models::ort {

namespace {

// Opaque handles of the runtime's C interface.
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

using Status = OrtStatus*;

// The entry point's table: GetApi(version) and GetVersionString().
struct OrtApiBase {
  // The library hands out a structure with this layout, so the two members must keep their order.
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

// Places of the entry points used here in the runtime's function table. The
// table only ever grows at its end, so these hold for every version that
// offers API_VERSION.
enum Slot : std::size_t {
  // Each number is a zero-based index into the table, so 2 picks its third pointer. A wrong number
  // still compiles and calls some other function.
  GetErrorMessage = 2,
  CreateEnv = 3,
  CreateSession = 7,
  Run = 9,
  CreateSessionOptions = 10,
  SetSessionGraphOptimizationLevel = 23,
  SessionGetInputCount = 30,
  SessionGetOutputCount = 31,
  SessionGetInputName = 36,
  SessionGetOutputName = 37,
  CreateTensorWithDataAsOrtValue = 49,
  GetTensorMutableData = 51,
  GetTensorElementType = 60,
  GetDimensionsCount = 61,
  GetDimensions = 62,
  GetTensorTypeAndShape = 65,
  CreateCpuMemoryInfo = 69,
  AllocatorFree = 76,
  GetAllocatorWithDefaultOptions = 78,
  ReleaseStatus = 93,
  ReleaseMemoryInfo = 94,
  ReleaseSession = 95,
  ReleaseValue = 96,
  ReleaseTensorTypeAndShapeInfo = 99,
  ReleaseSessionOptions = 100,
};

struct Api {
  // Null until load() has obtained the table, and null again if creating the environment fails.
  void* const* table = nullptr;

  // F must be the exact C signature of the entry in that slot. The cast checks nothing, so a
  // mismatch shows up only as undefined behaviour at the call.
  template <class F>
  [[nodiscard]] F fn(Slot slot) const {
    return reinterpret_cast<F>(table[slot]);
  }
};

// The mutex covers load() and loaded(). The other functions read the fields without it, which
// works because nothing writes them again once handle is set.
struct Loaded {
  std::mutex mutex;
  void* handle = nullptr;
  Api api;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  // The runtime's own default allocator, not released here. names() passes it in for the name
  // strings and gives them back to it.
  OrtAllocator* allocator = nullptr;
};

// Relaxed order is enough for both totals: they are plain sums, and no other data is published
// through them.
std::atomic<std::uint64_t> g_run_ns{0};
std::atomic<std::uint64_t> g_create_ns{0};

// The steady clock does not run backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
void add_since(std::atomic<std::uint64_t>& total, std::chrono::steady_clock::time_point started) {
  total.fetch_add(static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                          .count()),
                  std::memory_order_relaxed);
}

Loaded& state() {
  static Loaded s;
  return s;
}

const Api& api() { return state().api; }

// The message of a failed status, which is released.
std::string take(Status status) {
  const auto message = api().fn<const char* (*)(const OrtStatus*)>(GetErrorMessage)(status);
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = message != nullptr ? message : "unknown runtime error";
  api().fn<void (*)(OrtStatus*)>(ReleaseStatus)(status);
  return text;
}

// Reads either the input or the output names, depending on the two slots given. The first failing
// call ends the loop, and the names gathered so far are dropped.
template <class T>
std::expected<T, std::string> names(OrtSession* session, Slot count_slot, Slot name_slot) {
  std::size_t n = 0;
  if (Status s = api().fn<Status (*)(const OrtSession*, std::size_t*)>(count_slot)(session, &n)) {
    return std::unexpected(take(s));
  }
  T out;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    if (Status s = api().fn<Status (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(name_slot)(
            session, i, state().allocator, &name)) {
      return std::unexpected(take(s));
    }
    // The runtime allocated this string with the allocator passed above. It is copied into the
    // result first, then freed through that same allocator.
    out.emplace_back(name);
    (void)api().fn<Status (*)(OrtAllocator*, void*)>(AllocatorFree)(state().allocator, name);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> load(const std::filesystem::path& library, std::string_view digest) {
  Loaded& s = state();
  // Held for the whole load: a second thread arriving meanwhile waits here, then leaves at the
  // handle test instead of loading another copy.
  const std::lock_guard lock(s.mutex);
  if (s.handle != nullptr) {
    return {};
  }
  // The library is read once, checked, and loaded from a private in-memory
  // copy of exactly the bytes that were checked: a file changed after the
  // check, or rewritten in place while loaded, can never reach the process.
  const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  // Opening a FIFO for reading would normally wait for a writer. O_NONBLOCK makes the open return
  // at once, and the regular-file test then rejects it with the same message as a missing file.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) {
      ::close(fd);
    }
    return std::unexpected(fmt::format("ONNX Runtime library not found at `{}`", library.string()));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  const ssize_t got = util::read_full(fd, bytes.data(), bytes.size());
  ::close(fd);
  // The byte count is compared before the digest, so a file that shrank after fstat is refused
  // with the mismatch message.
  if (got != static_cast<ssize_t>(bytes.size()) || assets::sha256_hex(bytes) != digest) {
    return std::unexpected(
        fmt::format("ONNX Runtime library at `{}` is not the one this build trusts (digest mismatch)", library.string()));
  }
  const int mem = ::memfd_create("onnxruntime", MFD_CLOEXEC);
  if (mem < 0 || !util::write_all(mem, bytes)) {
    if (mem >= 0) {
      ::close(mem);
    }
    return std::unexpected(std::string("cannot load ONNX Runtime: no memory for its copy"));
  }
  bytes = {};
  // dlopen wants a path, which an in-memory file lacks, so its descriptor is named through /proc.
  // The descriptor must stay open until dlopen returns; the mappings then live on without it.
  const std::string copy = fmt::format("/proc/self/fd/{}", mem);
  // RTLD_NOW resolves the library's symbols here, so a missing one is an error now and not in the
  // middle of a run. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded later.
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(mem);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load ONNX Runtime: {}", why != nullptr ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr) {
    dlclose(handle);
    return std::unexpected(std::string("ONNX Runtime library has no OrtGetApiBase entry point"));
  }
  const void* table = base->get_api(API_VERSION);
  if (table == nullptr) {
    const char* version = base->get_version_string != nullptr ? base->get_version_string() : "?";
    dlclose(handle);
    return std::unexpected(
        fmt::format("ONNX Runtime {} does not offer version {} of its C interface", version, API_VERSION));
  }
  // Stored before the first runtime call because take() finds the table through api(), and needs
  // it to read an error from the calls below.
  s.api.table = static_cast<void* const*>(table);
  // One environment for the process, quiet below errors.
  constexpr int LOG_ERROR = 3;
  if (Status st = s.api.fn<Status (*)(int, const char*, OrtEnv**)>(CreateEnv)(LOG_ERROR, "vantrel", &s.env)) {
    // The text must be fetched while the library is still mapped, since the table points into it.
    std::string text = take(st);
    s.api.table = nullptr;
    dlclose(handle);
    return std::unexpected(std::move(text));
  }
  constexpr int DEVICE_ALLOCATOR = 0;
  constexpr int MEM_TYPE_DEFAULT = 0;
  // This description of CPU memory goes with each input buffer that run() wraps.
  if (Status st = s.api.fn<Status (*)(int, int, OrtMemoryInfo**)>(CreateCpuMemoryInfo)(DEVICE_ALLOCATOR,
                                                                                      MEM_TYPE_DEFAULT, &s.cpu)) {
    return std::unexpected(take(st));
  }
  if (Status st = s.api.fn<Status (*)(OrtAllocator**)>(GetAllocatorWithDefaultOptions)(&s.allocator)) {
    return std::unexpected(take(st));
  }
  // The library stays loaded for the life of the process.
  s.handle = handle;
  return {};
}

std::uint64_t run_nanoseconds() noexcept { return g_run_ns.load(std::memory_order_relaxed); }
std::uint64_t create_nanoseconds() noexcept { return g_create_ns.load(std::memory_order_relaxed); }

bool loaded() noexcept {
  Loaded& s = state();
  // Using the mutex of load() means that a caller who gets true also sees the table, environment
  // and allocator written before the handle.
  const std::lock_guard lock(s.mutex);
  return s.handle != nullptr;
}

// ---- outputs ------------------------------------------------------------------

Output::Output(Output&& o) noexcept
    : m_value(std::exchange(o.m_value, nullptr)),
      m_element(o.m_element),
      m_shape(std::move(o.m_shape)),
      m_count(o.m_count),
      m_data(o.m_data) {}

// Destroying and rebuilding in place releases the value held so far and reuses the move
// constructor. That constructor must stay noexcept, or a throw would leave a destroyed object
// behind. The self test keeps the source from being destroyed first.
Output& Output::operator=(Output&& o) noexcept {
  if (this != &o) {
    this->~Output();
    new (this) Output(std::move(o));
  }
  return *this;
}

// A moved-from output has a null value, so each value is released once. m_data points into that
// value, so spans from values() must not outlive the owner.
Output::~Output() {
  if (m_value != nullptr) {
    api().fn<void (*)(OrtValue*)>(ReleaseValue)(static_cast<OrtValue*>(m_value));
  }
}

// ---- sessions -----------------------------------------------------------------

std::expected<Session, Session::Failure> Session::create(const std::filesystem::path& model) {
  using Step = Failure::Step;
  // The calls below go through the function table, which is not there before load() succeeds. The
  // failure is reported under the options step.
  if (!loaded()) {
    return std::unexpected(Failure{Step::options, "ONNX Runtime is not loaded"});
  }
  OrtSessionOptions* options = nullptr;
  if (Status s = api().fn<Status (*)(OrtSessionOptions**)>(CreateSessionOptions)(&options)) {
    return std::unexpected(Failure{Step::options, take(s)});
  }
  // Releases the options on each return below; they are needed only until the session has been
  // created.
  const std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> hold(
      options, [](OrtSessionOptions* o) { api().fn<void (*)(OrtSessionOptions*)>(ReleaseSessionOptions)(o); });
  constexpr int OPTIMISATION_LEVEL = 3;
  if (Status s = api().fn<Status (*)(OrtSessionOptions*, int)>(SetSessionGraphOptimizationLevel)(options,
                                                                                                 OPTIMISATION_LEVEL)) {
    return std::unexpected(Failure{Step::options, take(s)});
  }
  Session session;
  const auto started = std::chrono::steady_clock::now();
  // The runtime writes the handle straight into m_session, so session owns it at once and its
  // destructor releases it if reading the names fails.
  Status created = api().fn<Status (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
          CreateSession)(state().env, model.c_str(), options, reinterpret_cast<OrtSession**>(&session.m_session));
  // Added before the status is looked at, so failed creations count towards the total too.
  add_since(g_create_ns, started);
  if (created != nullptr) {
    return std::unexpected(Failure{Step::model, take(created)});
  }
  auto* raw = static_cast<OrtSession*>(session.m_session);
  auto inputs = names<std::vector<std::string>>(raw, SessionGetInputCount, SessionGetInputName);
  auto outputs = names<std::vector<std::string>>(raw, SessionGetOutputCount, SessionGetOutputName);
  // When both lists failed, the text for the inputs is the one reported.
  if (!inputs || !outputs) {
    return std::unexpected(Failure{Step::model, !inputs ? inputs.error() : outputs.error()});
  }
  session.m_inputs = std::move(*inputs);
  session.m_outputs = std::move(*outputs);
  return session;
}

Session::Session(Session&& o) noexcept
    : m_session(std::exchange(o.m_session, nullptr)),
      m_inputs(std::move(o.m_inputs)),
      m_outputs(std::move(o.m_outputs)) {}

// Same scheme as for Output: the old session is released, then the object is rebuilt by the
// noexcept move constructor.
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    this->~Session();
    new (this) Session(std::move(o));
  }
  return *this;
}

Session::~Session() {
  if (m_session != nullptr) {
    api().fn<void (*)(OrtSession*)>(ReleaseSession)(static_cast<OrtSession*>(m_session));
  }
}

std::expected<std::vector<Output>, std::string> Session::run(std::span<const Input> inputs,
                                                             std::span<const std::string> outputs) {
  // Releases whatever it still holds on every way out of run(). Null entries are outputs not
  // produced or already handed over.
  struct ValueList {
    std::vector<OrtValue*> values;
    ~ValueList() {
      for (OrtValue* v : values) {
        if (v != nullptr) {
          api().fn<void (*)(OrtValue*)>(ReleaseValue)(v);
        }
      }
    }
  } in;
  std::vector<const char*> in_names;
  for (const Input& input : inputs) {
    OrtValue* value = nullptr;
    // The value refers to the caller's memory, which must therefore stay alive and unchanged until
    // Run returns. The const_cast is there because the C interface takes a mutable pointer.
    if (Status s = api().fn<Status (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                       int, OrtValue**)>(CreateTensorWithDataAsOrtValue)(
            state().cpu, const_cast<void*>(input.data), input.bytes, input.shape.data(), input.shape.size(),
            static_cast<int>(input.element), &value)) {
      return std::unexpected(take(s));
    }
    in.values.push_back(value);
    // Only the pointer is kept; the string stays in the caller's inputs, as the output names stay
    // in theirs.
    in_names.push_back(input.name.c_str());
  }
  std::vector<const char*> out_names;
  for (const std::string& name : outputs) {
    out_names.push_back(name.c_str());
  }
  ValueList out;
  // A null entry asks the runtime to allocate that output itself. The list needs one entry per
  // requested name, because Run writes that many.
  out.values.assign(outputs.size(), nullptr);
  const auto started = std::chrono::steady_clock::now();
  Status run_status = api().fn<Status (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                     std::size_t, const char* const*, std::size_t, OrtValue**)>(Run)(
          static_cast<OrtSession*>(m_session), nullptr, in_names.data(), in.values.data(), in.values.size(),
          out_names.data(), out_names.size(), out.values.data());
  add_since(g_run_ns, started);
  if (run_status != nullptr) {
    return std::unexpected(take(run_status));
  }
  std::vector<Output> results;
  for (OrtValue*& value : out.values) {
    Output o;
    // Ownership passes from the list to o, so an early return below releases this value through o
    // and the remaining ones through the list.
    o.m_value = std::exchange(value, nullptr);
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (Status s = api().fn<Status (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(GetTensorTypeAndShape)(
            static_cast<OrtValue*>(o.m_value), &info)) {
      return std::unexpected(take(s));
    }
    const std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> hold(
        info, [](OrtTensorTypeAndShapeInfo* i) {
          api().fn<void (*)(OrtTensorTypeAndShapeInfo*)>(ReleaseTensorTypeAndShapeInfo)(i);
        });
    int element = 0;
    std::size_t dims = 0;
    if (Status s = api().fn<Status (*)(const OrtTensorTypeAndShapeInfo*, int*)>(GetTensorElementType)(info, &element)) {
      return std::unexpected(take(s));
    }
    if (Status s = api().fn<Status (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(GetDimensionsCount)(info,
                                                                                                            &dims)) {
      return std::unexpected(take(s));
    }
    // GetDimensions fills an array supplied by the caller, so the shape gets its size first.
    o.m_shape.assign(dims, 0);
    if (Status s = api().fn<Status (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(GetDimensions)(
            info, o.m_shape.data(), dims)) {
      return std::unexpected(take(s));
    }
    // The runtime may report a type that Element does not list, so callers compare element()
    // before reading values().
    o.m_element = static_cast<Element>(element);
    std::size_t count = 1;
    for (const std::int64_t d : o.m_shape) {
      // A dimension of zero or less makes the count 0: {1, 3, 2, 5} gives 30 and {1, 3, 0, 5}
      // gives 0. A scalar has no dimensions and keeps the initial 1.
      count *= d > 0 ? static_cast<std::size_t>(d) : 0U;
    }
    o.m_count = count;
    void* data = nullptr;
    if (Status s = api().fn<Status (*)(OrtValue*, void**)>(GetTensorMutableData)(static_cast<OrtValue*>(o.m_value),
                                                                                &data)) {
      return std::unexpected(take(s));
    }
    o.m_data = data;
    results.push_back(std::move(o));
  }
  return results;
}

}  // namespace app_lib::models::ort
