// Demo of the graph engine: builds an example headphone graph description,
// runs generated audio (or a WAV file) through it frame by frame and prints
// the latency and the meters.
//
//   corvane_demo [input.wav [output.wav]]
//
// The input may be 16-, 24- or 32-bit PCM or 32-bit float, one or two
// channels, 44.1 to 192 kHz. The output, when named, is 32-bit float stereo.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_writer.h"

namespace {

namespace gk = corvane::graphkit;
using corvane::EngineOwner;
using corvane::GraphEngine;
using gk::peaking;

// Decoded or generated audio handed to the engine as interleaved float frames; read_wav overwrites
// rate and channels from the file's fmt chunk, so the defaults only hold for generated audio.
struct Audio {
  int rate = 48000;
  int channels = 2;
  std::vector<float> samples;  // interleaved
  // Whole frames only, since read_wav keeps the sample count a multiple of channels.
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// The top byte is widened to uint32 before shifting by 24, since a byte of 128 or more shifted as
// int would overflow.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reads the whole file into memory and walks its chunks, converting the first data chunk that
// follows a fmt chunk to floats in [-1, 1). On failure it returns false with a message, and `a`
// may already hold the fmt values.
bool read_wav(const char* path, Audio& a, std::string& error) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    error = "cannot open the file";
    return false;
  }
  std::vector<unsigned char> b;
  unsigned char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return false;
  }
  int format = 0, bits = 0;
  bool have_fmt = false;
  // Each chunk is an 8-byte header (four-byte id, little-endian size) followed by its body; the
  // walk stops when fewer than 8 bytes remain.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::size_t size = le32(&b[at + 4]);
    const std::size_t body = at + 8;
    // An oversized chunk is an error unless it is the data chunk, which is clipped to the bytes
    // present.
    if (size > b.size() - body) {
      if (std::memcmp(&b[at], "data", 4) != 0) {
        error = "truncated chunk";
        return false;
      }
      size = b.size() - body;  // a data chunk cut short (or of unknown length): take what is there
    }
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      format = le16(&b[body]);
      a.channels = le16(&b[body + 2]);
      a.rate = static_cast<int>(le32(&b[body + 4]));
      bits = le16(&b[body + 14]);
      // For the extensible format tag, the first two bytes of the sub-format field decide PCM or
      // float.
      if (format == 0xFFFE && size >= 26) format = le16(&b[body + 24]);  // extensible: sub-format
      have_fmt = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      // A data chunk before any fmt chunk ends the walk and yields the "no fmt or data chunk"
      // error.
      if (!have_fmt) break;
      if (a.channels < 1 || a.channels > 2) {
        error = "only one or two channels are supported";
        return false;
      }
      const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
      const bool flt = format == 3 && bits == 32;
      if (!pcm && !flt) {
        error = "unsupported sample format";
        return false;
      }
      const std::size_t width = static_cast<std::size_t>(bits / 8);
      // Rounds down to whole frames: 1001 bytes of 16-bit stereo gives 1001/2 = 500, /2 = 250
      // frames, so 500 samples, dropping the odd byte.
      const std::size_t count = size / width / static_cast<std::size_t>(a.channels) *
                                static_cast<std::size_t>(a.channels);
      a.samples.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        const unsigned char* p = &b[body + k * width];
        if (flt) {
          std::uint32_t u = le32(p);
          std::memcpy(&a.samples[k], &u, 4);
        } else if (bits == 16) {
          a.samples[k] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else if (bits == 24) {
          // The three bytes are placed in the top of an int32 so that bit 23 becomes the sign bit.
          const std::int32_t v = static_cast<std::int32_t>(
              (p[0] << 8) | (p[1] << 16) | (static_cast<std::uint32_t>(p[2]) << 24));
          // Dividing by 256 moves the value back while keeping its sign: bytes 00 00 80 give
          // INT32_MIN / 256 = -8388608, so -1.0.
          a.samples[k] = static_cast<float>(v / 256) / 8388608.0f;
        } else {
          a.samples[k] = static_cast<float>(
              static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
        }
      }
      return true;
    }
    // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
    at = body + size + (size & 1);
  }
  error = "no fmt or data chunk";
  return false;
}

// Writes a 44-byte header for 32-bit float stereo, then the samples. It returns true only when
// both writes and the close succeed, and the file is closed even after a failed write.
bool write_wav(const char* path, int rate, const std::vector<float>& stereo) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const std::uint32_t data = static_cast<std::uint32_t>(stereo.size() * 4);
  unsigned char h[44];
  auto put32 = [&](int at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  auto put16 = [&](int at, std::uint32_t v) {
    h[at] = static_cast<unsigned char>(v);
    h[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  std::memcpy(h, "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 3);  // IEEE float
  put16(22, 2);
  put32(24, static_cast<std::uint32_t>(rate));
  // Byte rate is rate × 2 channels × 4 bytes: 384000 at 48 kHz. Block align (next lines) is 8
  // bytes per frame.
  put32(28, static_cast<std::uint32_t>(rate) * 8);
  put16(32, 8);
  put16(34, 32);
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  bool ok = std::fwrite(h, 1, 44, f) == 44 &&
            std::fwrite(stereo.data(), 4, stereo.size(), f) == stereo.size();
  return std::fclose(f) == 0 && ok;
}

// Ten seconds of programme-like test audio: a slow sine sweep under noise
// bursts, at about -20 dBFS, one quiet stretch in the middle.
Audio generated(int rate) {
  Audio a;
  a.rate = rate;
  a.channels = 2;
  // Ten seconds at the given rate, stereo interleaved.
  const std::size_t frames = static_cast<std::size_t>(rate) * 10;
  a.samples.resize(frames * 2);
  std::uint32_t lcg = 1;
  double phase = 0.0;
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    // Exponential sweep from 60 Hz at t = 0 to 60 × 200 = 12 kHz at t = 10. The phase is
    // accumulated rather than computed from t, so the changing frequency leaves no jumps.
    const double f = 60.0 * std::pow(200.0, t / 10.0);
    phase += 2.0 * std::numbers::pi * f / rate;
    // Fixed seed, so every run produces the same noise. lcg >> 8 is 24 bits, and dividing by 2^23
    // and subtracting 1 maps it to [-1, 1).
    lcg = lcg * 1664525u + 1013904223u;
    const double noise =
        (static_cast<double>(lcg >> 8) / 8388608.0 - 1.0) * (std::fmod(t, 1.0) < 0.3 ? 0.1 : 0.0);
    // The quiet stretch is 0.01, that is -40 dB, from 4 s to 5 s.
    const double level = (t > 4.0 && t < 5.0) ? 0.01 : 1.0;
    a.samples[2 * n] = static_cast<float>(level * (0.1 * std::sin(phase) + noise));
    // The right channel differs from the left through a 1% higher phase and 0.7 of the noise.
    a.samples[2 * n + 1] = static_cast<float>(level * (0.1 * std::sin(phase * 1.01) + 0.7 * noise));
  }
  return a;
}

// An example headphone graph: EQ biquads on the inputs, a short room FIR per
// ear and input with a design delay, crossfeed, output kernels, a small room
// reverb, level match and the Smooth leveller.
gk::GraphDescription example_graph(int rate, int inputs) {
  gk::GraphDescription d;
  d.sample_rate = rate;
  d.inputs = inputs;
  d.outputs = 2;
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  const int design_delay = 24;
  d.alignment_delay = design_delay;
  // Rows are outputs and columns inputs: mono feeds both outputs, stereo maps straight through.
  d.matrix = inputs == 1 ? std::vector<std::vector<double>>{{1.0}, {1.0}}
                         : std::vector<std::vector<double>>{{1.0, 0.0}, {0.0, 1.0}};
  for (int i = 0; i < inputs; ++i) {
    d.biquads.push_back({0, i, peaking(100, 3.0, 0.7, rate)});
    d.biquads.push_back({0, i, peaking(3000, -2.0, 1.2, rate)});
  }
  std::uint32_t lcg = 7;
  for (int o = 0; o < 2; ++o) {
    for (int i = 0; i < inputs; ++i) {
      // At 48 kHz this is 2400 taps; the delay index of 24 needs rates of at least 500 Hz.
      std::vector<double> taps(static_cast<std::size_t>(rate / 20), 0.0);  // 50 ms
      const bool direct = inputs == 1 || o == i;
      // Cross paths get no direct tap, only the decaying tail.
      taps[design_delay] = direct ? 0.8 : 0.0;
      for (std::size_t k = design_delay + 1; k < taps.size(); ++k) {
        lcg = lcg * 1664525u + 1013904223u;
        const double r = static_cast<double>(lcg >> 8) / 8388608.0 - 1.0;
        // The tail decays to e^-8 of 0.02 at the last tap. One generator runs across all kernels,
        // so each kernel's tail differs.
        taps[k] =
            0.02 * r * std::exp(-8.0 * static_cast<double>(k) / static_cast<double>(taps.size()));
      }
      gk::FirRecord f;
      f.output = o;
      f.input = i;
      f.taps = taps;
      d.firs.push_back(f);
    }
  }
  gk::OutputSection out;
  out.kernels = true;  // the writer's default kernel: a unit tap at the centre
  if (inputs == 2) {
    gk::CrossfeedRecord p;
    p.source = 0;
    p.target = 1;
    p.cross1 = peaking(700, -6.0, 0.5, rate);
    p.cross2 = gk::Coefs{0.25, 0.0, 0.0, 0.0, 0.0};
    out.pairs = {p};
  }
  d.output_section = out;
  gk::ReverbSection room;
  // 10 ms, 480 samples at 48 kHz.
  room.predelay = rate / 100;
  d.reverb = room;
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.stage1 = peaking(1500, 4.0, 0.7, rate);
  d.level_match = lm;
  return d;
}

// Silence or a negative value prints as -inf instead of failing in log10.
double db(double v) { return v > 0 ? 20.0 * std::log10(v) : -INFINITY; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: corvane_demo [input.wav [output.wav]]\n");
    return 2;
  }
  Audio audio;
  if (argc >= 2) {
    std::string error;
    if (!read_wav(argv[1], audio, error)) {
      std::fprintf(stderr, "corvane_demo: %s: %s\n", argv[1], error.c_str());
      return 1;
    }
  } else {
    // Without an input file, the generated test audio at 48 kHz is used.
    audio = generated(48000);
  }
  // The graph follows the input's rate and channel count; an unsupported rate is reported as a
  // rejected graph below.
  const gk::GraphDescription desc = example_graph(audio.rate, audio.channels);
  const std::vector<std::uint8_t> bytes = gk::serialize(desc);
  const EngineOwner<> engine = EngineOwner<>::load(bytes.data(), bytes.size());
  if (!engine) {
    std::fprintf(stderr, "corvane_demo: the example graph was rejected (sample rate %d Hz)\n",
                 audio.rate);
    return 1;
  }
  std::printf("graph: %zu bytes, %d -> %d channels at %d Hz, %zu FIRs, %zu biquads\n", bytes.size(),
              engine->inputs, engine->outputs, engine->sample_rate, engine->firs.size(),
              engine->biquads.size());
  std::printf("latency: %d samples (%.2f ms)\n", engine->latency(),
              1000.0 * engine->latency() / audio.rate);

  const std::size_t frames = audio.frames();
  std::vector<float> out(frames * 2);
  const std::clock_t t0 = std::clock();
  // Blocks of 1024 frames with a shorter last one: 480000 frames give 468 full blocks and 768 left
  // over. Input advances by its channel count per frame, output by 2. Empty input runs no block.
  for (std::size_t n = 0; n < frames; n += 1024)
    engine->process_block(&audio.samples[n * static_cast<std::size_t>(audio.channels)], &out[2 * n],
                          static_cast<int>(std::min<std::size_t>(1024, frames - n)), false);
  // Process CPU time covers only the processing loop, not loading or printing.
  const double cpu = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
  const double seconds = static_cast<double>(frames) / audio.rate;

  std::printf("processed: %llu frames (%.2f s of audio) in %.3f s CPU, %.0fx real time\n",
              static_cast<unsigned long long>(engine->frames), seconds, cpu,
              cpu > 0 ? seconds / cpu : 0.0);
  std::printf("input peak: %.2f dBFS, output peak: %.2f dBFS, non-finite samples: %llu\n",
              db(engine->input_peak), db(engine->output_peak),
              static_cast<unsigned long long>(engine->nonfinite));
  const auto& c = engine->comparison;
  // Printed only when both powers exceed small floors, so the ratio and its log stay finite.
  if (c.reference_power > 1e-7 && c.processed_power > 1e-11)
    std::printf("level match: processed/reference %.2f dB over %llu measured frames\n",
                10.0 * std::log10(c.processed_power / c.reference_power),
                static_cast<unsigned long long>(c.measured_frames));
  std::printf("leveller: gain %.2f dB\n", engine->leveler.gain_db);
  int status = 0;
  // The meters are printed even when the output cannot be written; only the exit status shows the
  // failure.
  if (argc == 3) {
    if (write_wav(argv[2], audio.rate, out)) {
      std::printf("wrote %s\n", argv[2]);
    } else {
      std::fprintf(stderr, "corvane_demo: cannot write %s\n", argv[2]);
      status = 1;
    }
  }
  return status;
}
