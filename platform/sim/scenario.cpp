// Scenario file parser and output writer.
#include "platform/sim/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"

namespace corvane::platform::sim {
namespace {

// Whole words only. strtoull negates a leading '-' (a wrapped value) and the integer
// conversions saturate on overflow: neither is a number here, nor an infinity or a NaN.
bool to_u64(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes a 0x prefix as hex and a leading 0 as octal, so "0x10" reads as 16 and "010" as
  // 8.
  out = std::strtoull(s.c_str(), &end, 0);
  // errno was cleared first because strtoull sets it only on overflow. A stale ERANGE would reject
  // a good number.
  return end != nullptr && *end == '\0' && errno != ERANGE;
}

bool to_i64(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Negative values pass here. Out-of-range text saturates and sets ERANGE, so
  // "9223372036854775808" is rejected rather than clamped.
  out = std::strtoll(s.c_str(), &end, 0);
  return end != nullptr && *end == '\0' && errno != ERANGE;
}

bool to_double(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // strtod reads "inf" and "nan", and overflows to infinity. isfinite turns all three away; errno
  // is not checked, so an underflow to a tiny value is accepted.
  return end != nullptr && *end == '\0' && std::isfinite(out);
}

// Holds one line's key=value pairs. Each reader below fails by setting bad, overwriting any
// earlier name, so a directive can read all its fields first and judge once.
struct Fields {
  std::map<std::string, std::string> values;
  std::string bad;  // first key that did not convert

  bool has(const std::string& k) const { return values.count(k) != 0; }
  std::string text(const std::string& k, const std::string& fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  }
  // Each reader leaves out as it was and names k in bad when the value does not convert
  // or lies outside [lo, hi] (by default, what the field's type holds).
  template <class T>
  void u(const std::string& k, T& out, std::uint64_t lo = 0,
         std::uint64_t hi = std::numeric_limits<T>::max()) {
    if (!has(k)) return;
    std::uint64_t v = 0;
    // Example: u("channels", e.channels, 1, 32) with "0" or "40" names "channels" in bad and keeps
    // the old count.
    if (!to_u64(values[k], v) || v < lo || v > hi) {
      bad = k;
      return;
    }
    // The cast cannot narrow, since v <= hi and hi defaults to T's maximum.
    out = static_cast<T>(v);
  }
  void i(const std::string& k, std::int64_t& out,
         std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
         std::int64_t hi = std::numeric_limits<std::int64_t>::max()) {
    if (!has(k)) return;
    std::int64_t v = 0;
    if (!to_i64(values[k], v) || v < lo || v > hi) {
      bad = k;
      return;
    }
    out = v;
  }
  // Finite values only.
  void d(const std::string& k, double& out, double lo = -std::numeric_limits<double>::max(),
         double hi = std::numeric_limits<double>::max()) {
    if (!has(k)) return;
    double v = 0.0;
    // Written as !(in range) so any value outside [lo, hi] fails.
    if (!to_double(values[k], v) || !(v >= lo && v <= hi)) {
      bad = k;
      return;
    }
    out = v;
  }
  void f(const std::string& k, float& out, double lo, double hi) {
    // Starting from the current value means a missing key stores the float back unchanged. The
    // range check happens in double before narrowing.
    double v = out;
    d(k, v, lo, hi);
    out = static_cast<float>(v);
  }
  void b(const std::string& k, bool& out) {
    if (!has(k)) return;
    const std::string& v = values[k];
    // Only these six exact, case-sensitive spellings are accepted; "True" or "yes" names the key
    // in bad.
    if (v == "1" || v == "true" || v == "on")
      out = true;
    else if (v == "0" || v == "false" || v == "off")
      out = false;
    else
      bad = k;
  }
};

// The ranges of the numbers a scenario may give (scenario.h lists them). Clock offsets
// keep the device clock's rate ratio between 0.8 and 1.2.
constexpr std::uint64_t kMinRate = 8000;
constexpr std::uint64_t kMaxRate = 384000;
constexpr std::uint64_t kMaxChannels = 32;
constexpr std::int64_t kMaxDevicePeriodHns = 10'000'000;  // one second
constexpr double kMaxPpm = 100'000.0;
constexpr double kMinWanderPeriodS = 1.0;
constexpr double kMaxWanderPeriodS = 86'400.0;
constexpr double kMaxJitterUs = 100'000.0;
// Half the top rate: 192000 Hz.
constexpr double kMaxFrequencyHz = static_cast<double>(kMaxRate) / 2.0;
constexpr std::uint64_t kMaxDelayMs = 3'600'000;  // an hour
// Performance counters of real machines run from a few MHz (the ACPI timer's 3.58 MHz) to
// the processor's clock.
constexpr std::uint64_t kMinCounterHz = 1'000'000;
// Above 32 bits, so these bounds and the value are kept in 64-bit types.
constexpr std::uint64_t kMaxCounterHz = 10'000'000'000;

// What earlier lines set for the later ones.
struct Context {
  // Copied into each endpoint as it is defined, so a jitter line changes only the endpoints
  // written after it.
  ClockSpec jitter;                                // tick and timestamp jitter defaults
  // Lets a later source line check that its endpoint exists and load a file with that endpoint's
  // channel count. A repeated id keeps the last count.
  std::map<std::wstring, std::uint32_t> channels;  // of the endpoints so far
  // Tells parse_scenario whether trace was set explicitly or should be turned on for a trace_file.
  bool trace_line = false;                         // a trace directive was given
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
  // A '#' anywhere ends the line's content, even inside a value, so no value can contain one.
  if (hash != std::string::npos) text.resize(hash);
  std::istringstream words(text);
  // Blank and comment-only lines have no directive and are skipped by the caller.
  if (!(words >> line.directive)) return false;
  std::string word;
  while (words >> word) {
    // Splits at the first '='. So "path=a=b" gives key "path" and value "a=b", and a key written
    // twice keeps its last value.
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
  // Needs exactly one plain word. key=value fields on the line are ignored.
  if (line.plain.size() != 1 || !to_u64(line.plain[0], seed)) return "seed needs one number";
  builder.seed(seed);
  return "";
}

std::string trace_directive(const Line& line, Builder& builder, Context& context) {
  if (line.plain.size() != 1 ||
      (line.plain[0] != "on" && line.plain[0] != "off" && line.plain[0] != "releases"))
    return "trace needs on, off or releases";
  // "releases" turns on both tracing and release tracing; "off" turns both off.
  builder.trace(line.plain[0] != "off");
  builder.trace_releases(line.plain[0] == "releases");
  context.trace_line = true;
  return "";
}

// The stream format and periods the endpoint offers.
void read_endpoint_format(Fields& f, EndpointSpec& e) {
  f.u("rate", e.rate, kMinRate, kMaxRate);
  f.u("channels", e.channels, 1, kMaxChannels);
  f.u("mask", e.channel_mask);
  f.b("extensible", e.extensible);
  // Periods up to one second of frames at the endpoint's rate.
  f.u("default_period", e.default_period, 1, e.rate);
  f.u("fundamental_period", e.fundamental_period, 0, e.rate);
  f.u("min_period", e.min_period, 0, e.rate);
  f.u("max_period", e.max_period, 0, e.rate);
  f.b("client3", e.client3);
  // The range runs from -1 up to one second in 100 ns units.
  f.i("device_period_hns", e.device_period_hns, -1, kMaxDevicePeriodHns);
  f.u("min_buffer", e.min_buffer, 0, e.rate);
}

void read_clock(Fields& f, ClockSpec& clock) {
  f.d("ppm", clock.ppm, -kMaxPpm, kMaxPpm);
  f.d("wander_ppm", clock.wander_ppm, -kMaxPpm, kMaxPpm);
  f.d("wander_period_s", clock.wander_period_s, kMinWanderPeriodS, kMaxWanderPeriodS);
  f.d("tick_jitter_us", clock.tick_jitter_us, 0.0, kMaxJitterUs);
  f.d("timestamp_jitter_us", clock.timestamp_jitter_us, 0.0, kMaxJitterUs);
}

void read_volume(Fields& f, EndpointSpec& e) {
  f.f("volume", e.volume, 0.0, 1.0);
  f.b("muted", e.muted);
  f.f("volume_step", e.volume_step, 0.0, 1.0);
}

// Loads a file source at once, so that a bad file is the line's error.
std::string load_file(SourceSpec& source, std::uint32_t endpoint_channels) {
  // Any other source kind needs no file and passes.
  if (source.kind != SourceKind::File) return "";
  if (source.path.empty()) return "source=file needs path=";
  std::string error;
  return load_file_source(source, endpoint_channels, error) ? "" : "bad source file " + error;
}

void read_source_signal(Fields& f, SourceSpec& source) {
  f.d("frequency_hz", source.frequency_hz, 0.0, kMaxFrequencyHz);
  f.d("amplitude", source.amplitude, 0.0, 1.0);
  f.u("impulse_interval", source.impulse_interval);
  f.u("impulse_offset", source.impulse_offset);
  f.u("noise_seed", source.noise_seed);
  // Taken as written; empty when absent.
  source.path = f.text("path");
  f.u("file_channels", source.file_channels, 0, kMaxChannels);
}

void read_source_kind(Fields& f, SourceSpec& source) {
  // A missing source= means silence; an unknown word names "source" in bad.
  const std::string kind = f.text("source", "silence");
  if (kind == "silence")
    source.kind = SourceKind::Silence;
  else if (kind == "sine")
    source.kind = SourceKind::Sine;
  else if (kind == "impulses")
    source.kind = SourceKind::Impulses;
  else if (kind == "noise")
    source.kind = SourceKind::Noise;
  else if (kind == "file")
    source.kind = SourceKind::File;
  else
    f.bad = "source";
}

// Every field is read before any is judged; the message names the last one
// that did not convert or lies outside its range.
std::string endpoint_directive(Line& line, Builder& builder, Context& context) {
  Fields& f = line.fields;
  EndpointSpec e;
  if (!f.has("id") || f.text("id").empty()) return "endpoint needs id=";
  e.id = from_utf8(f.text("id"));
  // The jitter defaults go in first, so read_clock can still override them with this endpoint's
  // own fields.
  e.clock.tick_jitter_us = context.jitter.tick_jitter_us;
  e.clock.timestamp_jitter_us = context.jitter.timestamp_jitter_us;
  read_endpoint_format(f, e);
  read_clock(f, e.clock);
  read_volume(f, e);
  read_source_signal(f, e.source);
  f.u("timestamp_error_every", e.timestamp_error_every);
  read_source_kind(f, e.source);
  if (!f.bad.empty()) return "bad value for " + f.bad;
  // The file loads only after every field passed, using this endpoint's channel count.
  if (std::string problem = load_file(e.source, e.channels); !problem.empty()) return problem;
  // Recorded only for an accepted line, so source lines can name only endpoints that were built.
  context.channels[e.id] = e.channels;
  builder.endpoint(std::move(e));
  return "";
}

std::string jitter_directive(Line& line, Context& context) {
  Fields& f = line.fields;
  // The keywords must stand alone: "jitter realistic tick_us=5" falls through to the field form
  // and fails on the plain word.
  if (line.plain.size() == 1 && line.plain[0] == "realistic" && f.values.empty()) {
    context.jitter = ClockSpec::realistic();
    return "";
  }
  if (line.plain.size() == 1 && line.plain[0] == "none" && f.values.empty()) {
    context.jitter = ClockSpec{};
    return "";
  }
  // Updates the defaults in place. Giving only tick_us keeps the earlier timestamp default.
  f.d("tick_us", context.jitter.tick_jitter_us, 0.0, kMaxJitterUs);
  f.d("timestamp_us", context.jitter.timestamp_jitter_us, 0.0, kMaxJitterUs);
  if (!line.plain.empty() || f.values.empty() || !f.bad.empty())
    return "jitter needs realistic, none or tick_us= and timestamp_us=";
  return "";
}

std::string clock_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  std::int64_t hz = 0;
  // hz is signed but read as unsigned; the range keeps it positive.
  f.u("counter_hz", hz, kMinCounterHz, kMaxCounterHz);
  // Exactly one field, counter_hz, is allowed on the line.
  if (!line.plain.empty() || f.values.size() != 1 || !f.has("counter_hz") || !f.bad.empty())
    return "clock needs counter_hz= (1000000..10000000000)";
  builder.counter_frequency(hz);
  return "";
}

std::string source_directive(Line& line, Builder& builder, const Context& context) {
  Fields& f = line.fields;
  std::int64_t at = 0;
  // at_ms may be any signed value, and presence is checked after every field is read.
  f.i("at_ms", at);
  SourceSpec source;
  read_source_signal(f, source);
  read_source_kind(f, source);
  if (!f.has("at_ms") || !f.has("endpoint") || !f.has("source"))
    return "source needs at_ms=, endpoint= and source=";
  if (!f.bad.empty()) return "bad value for " + f.bad;
  const std::wstring endpoint = from_utf8(f.text("endpoint"));
  auto known = context.channels.find(endpoint);
  // The endpoint must come from an earlier endpoint line. A file source is then loaded with that
  // endpoint's channel count.
  if (known == context.channels.end()) return "source names no endpoint defined before";
  if (std::string problem = load_file(source, known->second); !problem.empty()) return problem;
  builder.source_at(at, endpoint, std::move(source));
  return "";
}

// [from_ms, to_ms) of a stall or burst; to_ms is required when needed.
void read_window(Fields& f, std::int64_t& from, std::int64_t& to) {
  // Missing keys leave the spec's own defaults. stall insists on both keys; burst does not.
  f.i("from_ms", from);
  f.i("to_ms", to);
}

std::string stall_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  Stall st;
  st.endpoint = from_utf8(f.text("endpoint"));
  read_window(f, st.from_ms, st.to_ms);
  // The kind defaults to engine; any word other than engine or loopback is an error.
  const std::string kind = f.text("kind", "engine");
  if (kind == "loopback")
    st.kind = StallKind::Loopback;
  else if (kind != "engine")
    f.bad = "kind";
  if (st.endpoint.empty() || !f.has("from_ms") || !f.has("to_ms") || !f.bad.empty())
    return "stall needs endpoint=, kind=engine|loopback, from_ms= and to_ms=";
  builder.stall(std::move(st));
  return "";
}

std::string burst_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  Burst b;
  b.endpoint = from_utf8(f.text("endpoint"));
  f.u("ticks", b.ticks);
  f.u("every", b.every);
  read_window(f, b.from_ms, b.to_ms);
  // A burst's window is optional, but ticks and every must each be at least 1.
  if (b.endpoint.empty() || b.ticks == 0 || b.every == 0 || !f.bad.empty())
    return "burst needs endpoint= and ticks=, every= of at least 1";
  builder.burst(std::move(b));
  return "";
}

// "3,7,10": false unless every item is a number.
bool to_list(const std::string& text, std::vector<std::uint64_t>& out) {
  std::istringstream items(text);
  std::string item;
  // An empty item such as the middle of "3,,7" fails to_u64 and rejects the list. An empty text
  // gives no items and also fails.
  while (std::getline(items, item, ',')) {
    std::uint64_t v = 0;
    if (!to_u64(item, v)) return false;
    out.push_back(v);
  }
  return !out.empty();
}

std::string flags_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  PacketMark m;
  m.endpoint = from_utf8(f.text("endpoint"));
  bool timestamp_error = false, discontinuity = false;
  f.b("timestamp_error", timestamp_error);
  f.b("discontinuity", discontinuity);
  // Both flags may be set together; at least one is required below.
  if (timestamp_error) m.flags |= win::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
  if (discontinuity) m.flags |= win::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  if (m.endpoint.empty() || !to_list(f.text("packets"), m.packets) || m.flags == 0 ||
      !f.bad.empty()) {
    return "flags needs endpoint=, packets=n[,n...] and timestamp_error=1 or discontinuity=1";
  }
  builder.mark_packets(std::move(m));
  return "";
}

std::string volume_change_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  VolumeChange c;
  c.endpoint = from_utf8(f.text("endpoint"));
  f.i("at_ms", c.at_ms);
  // Only fields present are set, so a change may set volume, muting or both; a line with neither
  // is refused.
  if (f.has("volume")) {
    float v = 0.0f;
    f.f("volume", v, 0.0, 1.0);
    c.volume = v;
  }
  if (f.has("muted")) {
    bool m = false;
    f.b("muted", m);
    c.muted = m;
  }
  if (c.endpoint.empty() || !f.has("at_ms") || (!c.volume && !c.muted) || !f.bad.empty())
    return "volume_change needs at_ms=, endpoint= and volume= (0..1) or muted=";
  builder.volume_change(std::move(c));
  return "";
}

std::string default_directive(Line& line, Builder& builder) {
  Fields& f = line.fields;
  std::int64_t at = 0;
  f.i("at_ms", at);
  // at_ms defaults to 0 when missing; only id is required.
  if (!f.bad.empty() || !f.has("id")) return "default needs at_ms= and id=";
  const std::string id_case = f.text("id_case", "same");
  IdCase c = IdCase::Same;
  if (id_case == "upper")
    c = IdCase::Upper;
  else if (id_case == "lower")
    c = IdCase::Lower;
  else if (id_case != "same")
    return "bad value for id_case";
  builder.default_device(at, from_utf8(f.text("id")), c);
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
  // Starting from the rule's current result keeps its default when hr= is absent. Reading as
  // unsigned 32-bit lets "0x80004005" be written and become a negative HRESULT.
  std::uint64_t code = static_cast<std::uint32_t>(r.result);
  f.u("hr", code, 0, 0xFFFFFFFFu);
  r.result = static_cast<win::HRESULT>(static_cast<std::uint32_t>(code));
  // Delay is capped at an hour (3,600,000 ms).
  f.u("delay_ms", r.delay_ms, 0, kMaxDelayMs);
  f.u("render_nth", r.render_nth);
  r.mark = f.text("mark");
  const std::string stream = f.text("stream", "any");
  if (stream == "capture")
    r.stream = StreamKind::Capture;
  else if (stream == "render")
    r.stream = StreamKind::Render;
  else if (stream != "any")
    return "bad value for stream";
  static const std::map<std::string, Odd> odds = {{"none", Odd::None},
                                                  {"zero_frequency", Odd::ZeroFrequency},
                                                  {"padding_over_buffer", Odd::PaddingOverBuffer},
                                                  {"oversized_packet", Odd::OversizedPacket},
                                                  {"empty_packet", Odd::EmptyPacket},
                                                  {"position_not_ok", Odd::PositionNotOk},
                                                  {"zero_position", Odd::ZeroPosition}};
  const auto odd = odds.find(f.text("odd", "none"));
  if (odd == odds.end()) return "bad value for odd";
  r.odd = odd->second;
  // The method is checked last, after stream and odd have each had their own message.
  if (r.method.empty() || !f.bad.empty()) return "fail needs method= and numeric fields";
  builder.fail(std::move(r));
  return "";
}

// Each directive returns its own error message, which parse_scenario prefixes with the line
// number. Repeated sink_file lines add up, while a repeated trace_file keeps the last path. The
// sink_file endpoint is not checked against the defined ones.
std::string apply_directive(Line& line, Builder& builder, ScenarioOutputs& outputs,
                            Context& context) {
  const std::string& d = line.directive;
  if (d == "seed") return seed_directive(line, builder);
  if (d == "trace") return trace_directive(line, builder, context);
  if (d == "endpoint") return endpoint_directive(line, builder, context);
  if (d == "jitter") return jitter_directive(line, context);
  if (d == "clock") return clock_directive(line, builder);
  if (d == "source") return source_directive(line, builder, context);
  if (d == "stall") return stall_directive(line, builder);
  if (d == "burst") return burst_directive(line, builder);
  if (d == "flags") return flags_directive(line, builder);
  if (d == "volume_change") return volume_change_directive(line, builder);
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
  Context context;
  while (std::getline(lines, text_line)) {
    // Every line counts, blank and comment lines too, so the reported number matches the file's
    // line.
    ++number;
    Line line;
    if (!split_line(text_line, line)) continue;
    const std::string problem = apply_directive(line, builder, outputs, context);
    if (!problem.empty()) {
      error = "scenario line " + std::to_string(number) + ": " + problem;
      return false;
    }
  }
  // The records the output files are written from.
  if (!outputs.trace_file.empty() && !context.trace_line) builder.trace(true);
  if (!outputs.sink_files.empty()) builder.record_sink(true);
  return true;
}

void write_scenario_outputs(const AudioSystem& system, const ScenarioOutputs& outputs) {
  if (!outputs.trace_file.empty()) {
    std::string text;
    // Each trace line is written with a newline after it.
    for (const std::string& l : system.trace_lines()) text += l + "\n";
    write_file_truncate(outputs.trace_file, text.data(), text.size());
  }
  for (const auto& [endpoint, path] : outputs.sink_files) {
    const std::vector<float> frames = system.sink(endpoint);
    // The sink is written as raw float bytes in native byte order; its tick log goes next to it
    // with ".ticks" added.
    write_file_truncate(path, frames.data(), frames.size() * sizeof(float));
    const std::string ticks = system.tick_log(endpoint);
    write_file_truncate(path + ".ticks", ticks.data(), ticks.size());
  }
}

}  // namespace corvane::platform::sim
