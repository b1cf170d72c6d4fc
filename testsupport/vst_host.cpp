// In-process VST 2 test host.
#include "testsupport/vst_host.h"

#if defined(_WIN32)
#include "platform/windows/kernel.h"
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>

namespace corvane::testsupport {

namespace {

// Callbacks carry only the effect pointer: route them to their instance.
std::mutex g_registry_mutex;
// Lookups from callbacks and changes from create and close all take g_registry_mutex; registering
// the same effect again replaces its entry.
std::map<vst2::AEffect*, VstInstance*> g_registry;
// The instance being created on this thread, for calls made before the
// plug-in has returned its record.
thread_local VstInstance* t_creating = nullptr;

// Called only after the entry point has returned the record, so calls made during creation reach
// the instance through t_creating instead.
void register_instance(vst2::AEffect* effect, VstInstance* instance) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_registry[effect] = instance;
}

void unregister_instance(vst2::AEffect* effect) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_registry.erase(effect);
}

// A null effect, or one not registered yet, falls back to the instance being created on this
// thread; on any other thread the result is then null.
VstInstance* find_instance(vst2::AEffect* effect) {
  if (effect != nullptr) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = g_registry.find(effect);
    if (it != g_registry.end()) return it->second;
  }
  return t_creating;
}

}  // namespace

#if defined(_WIN32)

// On Windows the file is loaded as hosts load plug-ins: LoadLibraryW on its UTF-16 path.
std::shared_ptr<VstModule> VstModule::open(const std::string& path, std::string* error) {
  // from_utf8 turns the UTF-8 path into the wide string LoadLibraryW takes; GetLastError supplies
  // the failure code.
  void* handle = ::LoadLibraryW(platform::from_utf8(path).c_str());
  if (handle == nullptr) {
    if (error != nullptr) *error = "LoadLibraryW failed: error " + std::to_string(::GetLastError());
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it and the object is built with
  // new.
  return std::shared_ptr<VstModule>(new VstModule(handle, path));
}

// Runs when the last shared_ptr lets go, and instances hold one, so the library stays loaded while
// any instance exists.
VstModule::~VstModule() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

void* VstModule::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

#else

std::shared_ptr<VstModule> VstModule::open(const std::string& path, std::string* error) {
  // RTLD_NOW resolves all undefined symbols at load time, so a missing dependency fails here;
  // RTLD_LOCAL keeps the plug-in's symbols from resolving other modules loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      // dlerror can return null when nothing was recorded, so a fixed text stands in.
      const char* text = dlerror();
      *error = text != nullptr ? text : "dlopen failed";
    }
    return nullptr;
  }
  return std::shared_ptr<VstModule>(new VstModule(handle, path));
}

VstModule::~VstModule() { dlclose(handle_); }

void* VstModule::symbol(const char* name) const { return dlsym(handle_, name); }

#endif

vst2::PluginEntry VstModule::entry() const {
  void* entry = symbol("VSTPluginMain");
  if (entry == nullptr) entry = symbol("main");  // older plug-ins' entry name
  return reinterpret_cast<vst2::PluginEntry>(entry);
}

VstInstance::VstInstance(std::shared_ptr<VstModule> module, HostConfig config)
    : module_(std::move(module)), config_(config) {}

std::unique_ptr<VstInstance> VstInstance::create(std::shared_ptr<VstModule> module,
                                                 HostConfig config) {
  if (module == nullptr) return nullptr;
  vst2::PluginEntry entry = module->entry();
  if (entry == nullptr) return nullptr;
  std::unique_ptr<VstInstance> instance(new VstInstance(std::move(module), config));
  // The previous value is saved and restored so that a create nested on the same thread leaves the
  // outer creation's routing as it was.
  VstInstance* previous = t_creating;
  t_creating = instance.get();
  // During this call the plug-in may call back with a null or unregistered effect; find_instance
  // sends those calls to this instance.
  vst2::AEffect* effect = entry(&VstInstance::callback);
  t_creating = previous;
  // On null the unique_ptr deletes the instance; effect_ is still null, so its destructor does not
  // dispatch effClose.
  if (effect == nullptr) return nullptr;
  instance->effect_ = effect;
  register_instance(effect, instance.get());
  return instance;
}

// module_ is declared before effect_ and destroyed after this body, so the library is still loaded
// while effClose runs.
VstInstance::~VstInstance() {
  if (effect_ != nullptr) close();
}

std::intptr_t VstInstance::callback(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                    std::intptr_t value, void* ptr, float opt) {
  VstInstance* instance = find_instance(effect);
  if (instance == nullptr) {
    // A call from an instance this host no longer knows: answer as a host would.
    return opcode == vst2::audioMasterVersion ? vst2::kVstVersion : 0;
  }
  // with_effect records whether the plug-in passed a non-null record, which distinguishes calls
  // made during creation.
  return instance->answer(opcode, index, value, ptr, opt, effect != nullptr);
}

std::intptr_t VstInstance::answer(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                  void* ptr, float opt, bool with_effect) {
  {
    // Each call is recorded before it is answered, and the lock is released before the switch, so
    // calls() can read the list from another thread.
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(HostCall{opcode, index, value, opt, with_effect});
  }
  switch (opcode) {
    case vst2::audioMasterVersion:
      return config_.version;
    case vst2::audioMasterGetSampleRate:
      // The rate is truncated to a whole number: 44100.7 would be answered as 44100.
      return static_cast<std::intptr_t>(config_.sample_rate);
    case vst2::audioMasterGetBlockSize:
      return config_.block_size;
    case vst2::audioMasterGetVendorString:
      vst2::copy_string(ptr, "Corvane", vst2::kVstMaxVendorStrLen);
      // 1 only when the plug-in supplied a buffer to copy into.
      return ptr != nullptr ? 1 : 0;
    case vst2::audioMasterGetProductString:
      vst2::copy_string(ptr, "Corvane test host", vst2::kVstMaxProductStrLen);
      return ptr != nullptr ? 1 : 0;
    case vst2::audioMasterGetVendorVersion:
      return 1;
    default:
      return 0;
  }
}

std::intptr_t VstInstance::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                    void* ptr, float opt) {
  // After close, or before a successful create, calls answer 0 without reaching the plug-in.
  if (effect_ == nullptr) return 0;
  return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

VstInstance::StringAnswer VstInstance::string_answer(std::int32_t opcode, std::int32_t index,
                                                     std::size_t size) {
  constexpr std::size_t kGuard = 64;
  constexpr char kFill = '\x5a';
  // The guard bytes behind `size` are pre-filled with a known byte so writes past the end can be
  // detected afterwards.
  std::vector<char> buffer(size + kGuard, kFill);
  StringAnswer out;
  out.result = dispatch(opcode, index, 0, buffer.data(), 0.0f);
  // The zero is searched for only within the first size bytes: with size 8 and "abcdefgh" written,
  // text holds all 8 bytes and overrun is set even though the guard is untouched.
  auto zero = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), '\0');
  out.text.assign(buffer.begin(), zero);
  bool guard_touched = std::any_of(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(),
                                   [](char c) { return c != kFill; });
  out.overrun = guard_touched || zero == buffer.begin() + static_cast<std::ptrdiff_t>(size);
  return out;
}

std::vector<std::uint8_t> VstInstance::chunk(bool is_preset) {
  void* data = nullptr;
  // The plug-in writes a pointer to its own memory into data, so the bytes are copied out at once
  // rather than kept.
  std::intptr_t size = dispatch(vst2::effGetChunk, is_preset ? 1 : 0, 0, &data, 0.0f);
  if (size <= 0 || data == nullptr) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::intptr_t VstInstance::set_chunk(const std::vector<std::uint8_t>& bytes, bool is_preset) {
  // The plug-in receives a copy, so it cannot change the caller's vector; an empty chunk is passed
  // as a null pointer with size 0.
  std::vector<std::uint8_t> copy(bytes);
  return dispatch(vst2::effSetChunk, is_preset ? 1 : 0, static_cast<std::intptr_t>(copy.size()),
                  copy.empty() ? nullptr : copy.data(), 0.0f);
}

void VstInstance::set_parameter(std::int32_t index, float value) {
  if (effect_ != nullptr) effect_->setParameter(effect_, index, value);
}

float VstInstance::parameter(std::int32_t index) {
  return effect_ != nullptr ? effect_->getParameter(effect_, index) : 0.0f;
}

void VstInstance::start() {
  // Sample rate and block size are sent before effMainsChanged(1) turns processing on.
  dispatch(vst2::effOpen);
  dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(config_.sample_rate));
  dispatch(vst2::effSetBlockSize, 0, config_.block_size);
  dispatch(vst2::effMainsChanged, 0, 1);
  dispatch(vst2::effStartProcess);
}

void VstInstance::stop() {
  dispatch(vst2::effStopProcess);
  dispatch(vst2::effMainsChanged, 0, 0);
}

Channels VstInstance::process(const Channels& inputs, bool in_place) {
  if (effect_ == nullptr) return {};
  // Negative channel counts from the plug-in are treated as zero.
  const auto n_in = static_cast<std::size_t>(std::max(effect_->numInputs, 0));
  const auto n_out = static_cast<std::size_t>(std::max(effect_->numOutputs, 0));
  // Frames are the shortest input's length: inputs of 100 and 80 frames give 80; no inputs give 0
  // frames and no processReplacing call.
  std::size_t frames = inputs.empty() ? 0 : inputs[0].size();
  for (const auto& channel : inputs) frames = std::min(frames, channel.size());

  // Missing input channels are zero-filled and inputs beyond numInputs are ignored.
  Channels in(n_in, std::vector<float>(frames, 0.0f));
  for (std::size_t c = 0; c < n_in && c < inputs.size(); ++c) {
    std::copy_n(inputs[c].begin(), frames, in[c].begin());
  }
  Channels out(n_out, std::vector<float>(frames, 0.0f));

  // A block size of zero or less is treated as 1.
  const auto block = static_cast<std::size_t>(std::max(config_.block_size, 1));
  // The pointer arrays have at least one slot, so data() is never null even with no channels.
  std::vector<float*> in_ptrs(std::max<std::size_t>(n_in, 1), nullptr);
  std::vector<float*> out_ptrs(std::max<std::size_t>(n_out, 1), nullptr);
  // For example, 1100 frames with blocks of 512 make calls of 512, 512 and 76 frames.
  for (std::size_t pos = 0; pos < frames; pos += block) {
    const std::size_t n = std::min(block, frames - pos);
    for (std::size_t c = 0; c < n_in; ++c) in_ptrs[c] = in[c].data() + pos;
    for (std::size_t c = 0; c < n_out; ++c) {
      // In place, output channel c shares input c's buffer; output channels beyond numInputs still
      // get their own buffers.
      out_ptrs[c] = in_place && c < n_in ? in[c].data() + pos : out[c].data() + pos;
    }
    effect_->processReplacing(effect_, in_ptrs.data(), out_ptrs.data(),
                              static_cast<std::int32_t>(n));
  }
  if (in_place) {
    // In place, the results lie in the input buffers, so they are copied into the returned
    // channels.
    for (std::size_t c = 0; c < n_out && c < n_in; ++c) out[c] = in[c];
  }
  return out;
}

void VstInstance::process_block(float** inputs, float** outputs, std::int32_t frames) {
  if (effect_ != nullptr) effect_->processReplacing(effect_, inputs, outputs, frames);
}

std::intptr_t VstInstance::close() {
  if (effect_ == nullptr) return 0;
  vst2::AEffect* effect = effect_;
  // effClose goes out before the record is unregistered, so callbacks the plug-in makes while
  // closing still reach this instance.
  std::intptr_t result = effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
  unregister_instance(effect);
  effect_ = nullptr;
  return result;
}

// Returns a copy taken under the lock, so the caller can read it while the plug-in keeps calling.
std::vector<HostCall> VstInstance::calls() const {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  return calls_;
}

void VstInstance::clear_calls() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  calls_.clear();
}

}  // namespace corvane::testsupport
