#pragma once
// In-process VST 2 test host: opens a plug-in file with dlopen, creates
// instances through VSTPluginMain with a host callback that answers like a
// simple host and records every call, and drives dispatcher, parameters,
// chunks and processReplacing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vst2/vst2.h"

namespace corvane::testsupport {

// A plug-in file opened with dlopen (RTLD_NOW | RTLD_LOCAL); closed when the
// last holder lets go.
class VstModule {
 public:
  // Null with *error set when the file does not open.
  static std::shared_ptr<VstModule> open(const std::string& path, std::string* error = nullptr);
  ~VstModule();
  VstModule(const VstModule&) = delete;
  VstModule& operator=(const VstModule&) = delete;

  // The exported "VSTPluginMain" (or, as hosts do, the older name "main"), or null.
  vst2::PluginEntry entry() const;
  // Any exported symbol, or null.
  void* symbol(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  VstModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// One call the plug-in made to the host callback.
struct HostCall {
  std::int32_t opcode;
  std::int32_t index;
  std::intptr_t value;
  float opt;
  bool with_effect;  // the effect pointer was not null
};

// What the host callback answers.
struct HostConfig {
  std::intptr_t version = vst2::kVstVersion;  // audioMasterVersion (0: refuse every plug-in)
  double sample_rate = 48000.0;               // audioMasterGetSampleRate
  std::int32_t block_size = 512;              // audioMasterGetBlockSize
};

// Planar audio: one vector per channel.
using Channels = std::vector<std::vector<float>>;

// One plug-in instance. Keeps its module loaded; effClose on destruction
// unless close() ran.
class VstInstance {
 public:
  // Calls VSTPluginMain with the recording callback; null when the module has
  // no entry or the plug-in returns null. Calls made during creation are kept.
  static std::unique_ptr<VstInstance> create(std::shared_ptr<VstModule> module,
                                             HostConfig config = {});
  ~VstInstance();
  VstInstance(const VstInstance&) = delete;
  VstInstance& operator=(const VstInstance&) = delete;

  vst2::AEffect* effect() const { return effect_; }
  const HostConfig& config() const { return config_; }

  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                         void* ptr = nullptr, float opt = 0.0f);

  // A string opcode answered into a buffer of `size` bytes with `guard` more
  // bytes behind it. The text is what lies before the first zero; overrun is
  // set when the plug-in wrote past `size` or left no zero within it.
  struct StringAnswer {
    std::intptr_t result = 0;
    std::string text;
    bool overrun = false;
  };
  StringAnswer string_answer(std::int32_t opcode, std::int32_t index, std::size_t size);

  // effGetChunk: the bytes the plug-in points at (empty when it answers 0).
  std::vector<std::uint8_t> chunk(bool is_preset = false);
  // effSetChunk with a copy of bytes; the dispatcher's result.
  std::intptr_t set_chunk(const std::vector<std::uint8_t>& bytes, bool is_preset = false);

  void set_parameter(std::int32_t index, float value);
  float parameter(std::int32_t index);

  // The usual start order: effOpen, effSetSampleRate, effSetBlockSize,
  // effMainsChanged(1), effStartProcess; and its reverse.
  void start();
  void stop();

  // Runs inputs (numInputs channels of equal length) through
  // processReplacing in blocks of at most block_size frames (config) and
  // returns numOutputs channels. in_place passes the input buffers as the
  // outputs too (needs numInputs == numOutputs).
  Channels process(const Channels& inputs, bool in_place = false);
  // One processReplacing call on raw channel arrays.
  void process_block(float** inputs, float** outputs, std::int32_t frames);

  // effClose; the instance is gone afterwards. Returns the dispatcher result.
  std::intptr_t close();
  bool closed() const { return effect_ == nullptr; }

  std::vector<HostCall> calls() const;
  void clear_calls();

 private:
  VstInstance(std::shared_ptr<VstModule> module, HostConfig config);
  static std::intptr_t callback(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                std::intptr_t value, void* ptr, float opt);
  std::intptr_t answer(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                       float opt, bool with_effect);

  std::shared_ptr<VstModule> module_;
  HostConfig config_;
  vst2::AEffect* effect_ = nullptr;
  mutable std::mutex calls_mutex_;
  std::vector<HostCall> calls_;
};

}  // namespace corvane::testsupport
