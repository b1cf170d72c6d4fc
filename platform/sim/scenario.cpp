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

// One line of a scenario: its directive, its key=value fields and its plain
// words, in the order written.
struct Line {
  std::string directive;
  Fields fields;
  std::vector<std::string> plain;
};

// Drops the comment and splits the words; false when no directive remains.
bool split_line(std::string text, Line& line) {
  const auto hash = text.find('#');
  if (hash != std::string::npos) text.resize(hash);
  std::istringstream words(text);
  if (!(words >> line.directive)) return false;
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos)
      line.plain.push_back(word);
    else
      line.fields.values[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return true;
}

// The directives. Each returns what is wrong with its line, "" when nothing.

std::string seed_directive(const Line& line, Builder& builder) {
  std::uint64_t seed = 0;
  if (line.plain.size() != 1 || !to_u64(line.plain[0], seed)) return "seed needs one number";
  builder.seed(seed);
  return "";
}

std::string trace_directive(const Line& line, Builder& builder) {
  if (line.plain.size() != 1 ||
      (line.plain[0] != "on" && line.plain[0] != "off" && line.plain[0] != "releases"))
    return "trace needs on, off or releases";
  builder.trace(line.plain[0] != "off");
  builder.trace_releases(line.plain[0] == "releases");
  return "";
}

// The stream format and periods the endpoint offers.
void read_endpoint_format(Fields& f, EndpointSpec& e) {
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
}

void read_clock(Fields& f, ClockSpec& clock) {
  f.d("ppm", clock.ppm);
  f.d("wander_ppm", clock.wander_ppm);
  f.d("wander_period_s", clock.wander_period_s);
  f.d("tick_jitter_us", clock.tick_jitter_us);
  f.d("timestamp_jitter_us", clock.timestamp_jitter_us);
}

void read_volume(Fields& f, EndpointSpec& e) {
  f.f("volume", e.volume);
  f.b("muted", e.muted);
  f.f("volume_step", e.volume_step);
}

void read_source_signal(Fields& f, SourceSpec& source) {
  f.d("frequency_hz", source.frequency_hz);
  f.d("amplitude", source.amplitude);
  f.u("impulse_interval", source.impulse_interval);
  f.u("impulse_offset", source.impulse_offset);
  f.u("noise_seed", source.noise_seed);
}

void read_source_kind(Fields& f, SourceSpec& source) {
  const std::string kind = f.text("source", "silence");
  if (kind == "silence")
    source.kind = SourceKind::Silence;
  else if (kind == "sine")
    source.kind = SourceKind::Sine;
  else if (kind == "impulses")
    source.kind = SourceKind::Impulses;
  else if (kind == "noise")
    source.kind = SourceKind::Noise;
  else
    f.bad = "source";
}

// Every field is read before any is judged; the message names the last one
// that did not convert.
std::string endpoint_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  EndpointSpec e;
  if (!f.has("id") || f.text("id").empty()) return "endpoint needs id=";
  e.id = from_utf8(f.text("id"));
  read_endpoint_format(f, e);
  read_clock(f, e.clock);
  read_volume(f, e);
  read_source_signal(f, e.source);
  f.u("timestamp_error_every", e.timestamp_error_every);
  read_source_kind(f, e.source);
  if (!f.bad.empty()) return "bad value for " + f.bad;
  builder.endpoint(std::move(e));
  return "";
}

std::string default_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  std::int64_t at = 0;
  f.i("at_ms", at);
  if (!f.bad.empty() || !f.has("id")) return "default needs at_ms= and id=";
  builder.default_device(at, from_utf8(f.text("id")));
  return "";
}

std::string fail_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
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
  if (r.method.empty() || !f.bad.empty()) return "fail needs method= and numeric fields";
  builder.fail(std::move(r));
  return "";
}

std::string apply_directive(Line& line, Builder& builder, ScenarioOutputs& outputs) {
  const std::string& d = line.directive;
  if (d == "seed") return seed_directive(line, builder);
  if (d == "trace") return trace_directive(line, builder);
  if (d == "endpoint") return endpoint_directive(line, builder);
  if (d == "default") return default_directive(line, builder);
  if (d == "fail") return fail_directive(line, builder);
  if (d == "trace_file") {
    outputs.trace_file = line.fields.text("path");
    return "";
  }
  if (d == "sink_file") {
    outputs.sink_files.emplace_back(from_utf8(line.fields.text("endpoint")),
                                    line.fields.text("path"));
    return "";
  }
  return "unknown directive " + d;
}

}  // namespace

// Directives take effect line by line; the first bad line stops the parse.
bool parse_scenario(const std::string& text, Builder& builder, ScenarioOutputs& outputs,
                    std::string& error) {
  std::istringstream lines(text);
  std::string text_line;
  int number = 0;
  while (std::getline(lines, text_line)) {
    ++number;
    Line line;
    if (!split_line(text_line, line)) continue;
    const std::string problem = apply_directive(line, builder, outputs);
    if (!problem.empty()) {
      error = "scenario line " + std::to_string(number) + ": " + problem;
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
