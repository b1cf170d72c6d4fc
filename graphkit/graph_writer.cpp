// Serialiser of graph descriptions.
#include "graphkit/graph_writer.h"

#include <cstring>
#include <stdexcept>

namespace corvane::graphkit {
namespace {

// Appends fields in layout order into one buffer; take() moves the buffer out, so it is called
// once, after the last field.
class Bytes {
 public:
  void u32(std::uint32_t v) { put_u32(out_, v); }
  void i32(std::int32_t v) { put_i32(out_, v); }
  void f64(double v) { put_f64(out_, v); }
  // Any other length throws, so an overridden magic of the wrong size fails before bytes are
  // returned.
  void text4(const std::string& s) {
    if (s.size() != 4) throw std::logic_error("magic must have 4 characters");
    for (char c : s) out_.push_back(static_cast<std::uint8_t>(c));
  }
  void coefs(const Coefs& c) {
    f64(c.b0);
    f64(c.b1);
    f64(c.b2);
    f64(c.a1);
    f64(c.a2);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Negative counts size loops as zero, so inputs = -1 is still written raw in the header but adds
// no matrix cells.
std::size_t count(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Lets short per-output vectors fall back: output_delay {7} with 2 outputs writes 7 then 0.
template <class T>
T at_or(const std::vector<T>& v, std::size_t i, T fallback) {
  return i < v.size() ? v[i] : fallback;
}

}  // namespace

// Lowest byte first on any host: 0x01020304 appends 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_f64(std::vector<std::uint8_t>& out, double v) {
  std::uint64_t bits;
  // memcpy takes the IEEE bit pattern without breaking aliasing rules; bytes then go out lowest
  // first, as in put_u32.
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

GraphDescription GraphDescription::simple(std::int32_t inputs, std::int32_t outputs) {
  GraphDescription d;
  d.inputs = inputs;
  d.outputs = outputs;
  d.matrix.assign(count(outputs), std::vector<double>(count(inputs), 0.0));
  for (std::int32_t o = 0; o < outputs; ++o) {
    if (o < inputs) d.matrix[static_cast<std::size_t>(o)][static_cast<std::size_t>(o)] = 1.0;
    FirRecord f;
    f.output = o;
    // With 1 input and 2 outputs both FIRs read input 0; with no inputs the modulo is skipped to
    // avoid dividing by zero.
    f.input = inputs > 0 ? o % inputs : 0;
    d.firs.push_back(f);
  }
  return d;
}

std::uint64_t expected_size(const GraphDescription& d) {
  const std::uint64_t ins = count(d.inputs), outs = count(d.outputs);
  // 60 is the header: magic 4, six i32 24, three f64 24, delay and flags 8. Each biquad is side,
  // channel and five doubles, 48.
  std::uint64_t size = 60 + outs * (4 + 8 * ins) + 48 * d.biquads.size();
  // Uses taps.size(), not taps_count, so an overridden count still passes the size check.
  for (const FirRecord& f : d.firs) size += 12 + 8 * f.taps.size();
  if (d.output_section) {
    // Magic and pair count 8, one gain per output, each pair two i32 and four Coefs of 40, so 168;
    // kernels add kernel_half plus 65 doubles per output.
    size += 8 + 8 * outs + 168 * d.output_section->pairs.size();
    if (d.output_section->kernels) size += 4 + 520 * outs;
  }
  // 12 for magic and channels, five doubles, predelay, four allpasses of 12 and eight lines of 20.
  if (d.reverb) size += 264;
  if (d.level_match) {
    // Magic, flags, four doubles and two Coefs make 120.
    size += 120 + 8 * outs;
    if (d.level_match->lm_flags & 64u) size += 8;
    if (d.level_match->lm_flags & 32u) size += 8;
  }
  return size;
}

std::vector<std::uint8_t> serialize(const GraphDescription& d) {
  Bytes b;
  const std::size_t ins = count(d.inputs), outs = count(d.outputs);
  // Section bits are only ORed in, so bits set in d.flags stay set even without their section.
  std::uint32_t flags = d.flags;
  if (d.level_match) flags |= 8u;
  if (d.output_section) flags |= 16u;
  if (d.reverb) flags |= 32u;

  b.text4(d.magic);
  b.i32(d.sample_rate);
  b.i32(d.inputs);
  b.i32(d.outputs);
  b.i32(d.fir_count.value_or(static_cast<std::int32_t>(d.firs.size())));
  b.i32(d.biquad_count.value_or(static_cast<std::int32_t>(d.biquads.size())));
  b.i32(d.level_mode);
  b.f64(d.input_gain);
  b.f64(d.level_lift_db);
  b.f64(d.level_offset_db);
  b.i32(d.alignment_delay);
  b.u32(flags);

  for (std::size_t o = 0; o < outs; ++o) {
    b.i32(at_or(d.output_delay, o, 0));
    const std::vector<double> row = at_or(d.matrix, o, std::vector<double>());
    for (std::size_t i = 0; i < ins; ++i) b.f64(at_or(row, i, 0.0));
  }
  for (const BiquadRecord& q : d.biquads) {
    b.u32(q.side);
    b.i32(q.channel);
    b.coefs(q.coefs);
  }
  for (const FirRecord& f : d.firs) {
    b.i32(f.output);
    b.i32(f.input);
    b.u32(f.taps_count.value_or(static_cast<std::uint32_t>(f.taps.size())));
    for (double t : f.taps) b.f64(t);
  }
  if (d.output_section) {
    const OutputSection& s = *d.output_section;
    b.text4(s.magic.value_or(s.kernels ? "CVS2" : "CVS1"));
    b.u32(s.pair_count.value_or(static_cast<std::uint32_t>(s.pairs.size())));
    for (std::size_t o = 0; o < outs; ++o) b.f64(at_or(s.output_gain, o, 1.0));
    if (s.kernels) {
      b.i32(s.kernel_half);
      // Outputs without kernel rows get a unit impulse at tap 32, the centre of 65.
      std::array<double, 65> unit{};
      unit[32] = 1.0;
      for (std::size_t o = 0; o < outs; ++o)
        for (double t : at_or(s.kernel_taps, o, unit)) b.f64(t);
    }
    for (const CrossfeedRecord& p : s.pairs) {
      b.i32(p.source);
      b.i32(p.target);
      b.coefs(p.cross1);
      b.coefs(p.cross2);
      b.coefs(p.direct1);
      b.coefs(p.direct2);
    }
  }
  if (d.reverb) {
    const ReverbSection& r = *d.reverb;
    b.text4(r.mono ? "CVV2" : "CVV1");
    b.i32(r.channel_a);
    b.i32(r.channel_b);
    b.f64(r.wet);
    b.f64(r.width);
    b.f64(r.feed);
    b.f64(r.lowcut_coef);
    b.f64(r.highcut_coef);
    b.i32(r.predelay);
    for (const auto& a : r.allpasses) {
      b.i32(a.length);
      b.f64(a.coef);
    }
    for (const auto& l : r.lines) {
      b.i32(l.length);
      b.f64(l.gain);
      b.f64(l.damping);
    }
  }
  if (d.level_match) {
    const LevelMatchSection& m = *d.level_match;
    b.text4(m.magic.value_or("CVL1"));
    b.u32(m.lm_flags);
    b.f64(m.target);
    b.f64(m.ratio);
    b.f64(m.processed_gain);
    b.f64(m.reference_gain);
    if (m.lm_flags & 64u) b.f64(m.max_gain);
    b.coefs(m.stage1);
    b.coefs(m.stage2);
    for (std::size_t o = 0; o < outs; ++o) b.f64(at_or(m.channel_weight, o, 1.0));
    if (m.lm_flags & 32u) b.f64(m.reserved);
  }
  std::vector<std::uint8_t> bytes = b.take();
  // The writer and the formula are kept in step: a field added to only one of them makes every
  // call throw.
  if (bytes.size() != expected_size(d))
    throw std::logic_error("graph writer: size differs from the size formula");
  return bytes;
}

}  // namespace corvane::graphkit
