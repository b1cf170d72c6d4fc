// Scenario file parser and output writer.
#include "platform/sim/scenario.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/windows/kernel.h"

namespace corvane::platform::sim {
namespace {

bool to_u64(const std::string& s, std::uint64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtoull(s.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

bool to_i64(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

bool to_double(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0';
}

struct Fields {
  std::map<std::string, std::string> values;
  std::string bad;  // first key that did not convert

  bool has(const std::string& k) const { return values.count(k) != 0; }
  std::string text(const std::string& k, const std::string& fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  }
  template <class T>
  void u(const std::string& k, T& out) {
    if (!has(k)) return;
    std::uint64_t v = 0;
    if (!to_u64(values[k], v)) bad = k;
    out = static_cast<T>(v);
  }
  void i(const std::string& k, std::int64_t& out) {
    if (has(k) && !to_i64(values[k], out)) bad = k;
  }
  void d(const std::string& k, double& out) {
    if (has(k) && !to_double(values[k], out)) bad = k;
  }
  void f(const std::string& k, float& out) {
    double v = out;
    d(k, v);
    out = static_cast<float>(v);
  }
  void b(const std::string& k, bool& out) {
    if (!has(k)) return;
    const std::string& v = values[k];
    if (v == "1" || v == "true" || v == "on")
      out = true;
    else if (v == "0" || v == "false" || v == "off")
      out = false;
    else
      bad = k;
  }
};

}  // namespace

bool parse_scenario(const std::string& text, Builder& builder, ScenarioOutputs& outputs,
                    std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string directive;
    if (!(words >> directive)) continue;
    Fields f;
    std::vector<std::string> plain;
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos)
        plain.push_back(word);
      else
        f.values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    const std::string where = "scenario line " + std::to_string(number) + ": ";
    if (directive == "seed") {
      std::uint64_t seed = 0;
      if (plain.size() != 1 || !to_u64(plain[0], seed)) {
        error = where + "seed needs one number";
        return false;
      }
      builder.seed(seed);
    } else if (directive == "trace") {
      if (plain.size() != 1 || (plain[0] != "on" && plain[0] != "off")) {
        error = where + "trace needs on or off";
        return false;
      }
      builder.trace(plain[0] == "on");
    } else if (directive == "endpoint") {
      EndpointSpec e;
      if (!f.has("id") || f.text("id").empty()) {
        error = where + "endpoint needs id=";
        return false;
      }
      e.id = from_utf8(f.text("id"));
      f.u("rate", e.rate);
      f.u("channels", e.channels);
      f.u("mask", e.channel_mask);
      f.b("extensible", e.extensible);
      f.u("default_period", e.default_period);
      f.u("fundamental_period", e.fundamental_period);
      f.u("min_period", e.min_period);
      f.u("max_period", e.max_period);
      f.b("client3", e.client3);
      f.i("device_period_hns", e.device_period_hns);
      f.d("ppm", e.clock.ppm);
      f.d("wander_ppm", e.clock.wander_ppm);
      f.d("wander_period_s", e.clock.wander_period_s);
      f.d("tick_jitter_us", e.clock.tick_jitter_us);
      f.d("timestamp_jitter_us", e.clock.timestamp_jitter_us);
      f.f("volume", e.volume);
      f.b("muted", e.muted);
      f.f("volume_step", e.volume_step);
      f.d("frequency_hz", e.source.frequency_hz);
      f.d("amplitude", e.source.amplitude);
      f.u("impulse_interval", e.source.impulse_interval);
      f.u("impulse_offset", e.source.impulse_offset);
      f.u("noise_seed", e.source.noise_seed);
      f.u("timestamp_error_every", e.timestamp_error_every);
      const std::string source = f.text("source", "silence");
      if (source == "silence")
        e.source.kind = SourceKind::Silence;
      else if (source == "sine")
        e.source.kind = SourceKind::Sine;
      else if (source == "impulses")
        e.source.kind = SourceKind::Impulses;
      else if (source == "noise")
        e.source.kind = SourceKind::Noise;
      else
        f.bad = "source";
      if (!f.bad.empty()) {
        error = where + "bad value for " + f.bad;
        return false;
      }
      builder.endpoint(std::move(e));
    } else if (directive == "default") {
      std::int64_t at = 0;
      f.i("at_ms", at);
      if (!f.bad.empty() || !f.has("id")) {
        error = where + "default needs at_ms= and id=";
        return false;
      }
      builder.default_device(at, from_utf8(f.text("id")));
    } else if (directive == "fail") {
      FailureRule r;
      r.method = f.text("method");
      r.endpoint = from_utf8(f.text("endpoint"));
      f.u("nth", r.nth);
      f.u("count", r.count);
      f.i("from_ms", r.from_ms);
      f.i("to_ms", r.to_ms);
      std::uint64_t code = static_cast<std::uint32_t>(r.result);
      f.u("hr", code);
      r.result = static_cast<win::HRESULT>(static_cast<std::uint32_t>(code));
      f.u("delay_ms", r.delay_ms);
      if (r.method.empty() || !f.bad.empty()) {
        error = where + "fail needs method= and numeric fields";
        return false;
      }
      builder.fail(std::move(r));
    } else if (directive == "trace_file") {
      outputs.trace_file = f.text("path");
    } else if (directive == "sink_file") {
      outputs.sink_files.emplace_back(from_utf8(f.text("endpoint")), f.text("path"));
    } else {
      error = where + "unknown directive " + directive;
      return false;
    }
  }
  return true;
}

void write_scenario_outputs(const AudioSystem& system, const ScenarioOutputs& outputs) {
  if (!outputs.trace_file.empty()) {
    std::string text;
    for (const std::string& l : system.trace_lines()) text += l + "\n";
    write_file_truncate(outputs.trace_file, text.data(), text.size());
  }
  for (const auto& [endpoint, path] : outputs.sink_files) {
    const std::vector<float> frames = system.sink(endpoint);
    write_file_truncate(path, frames.data(), frames.size() * sizeof(float));
  }
}

}  // namespace corvane::platform::sim
