// cvg_process: frames through the graph as the engine runs them, without
// allocating, and with overlapping input and output buffers giving the result
// of separate buffers.
#include <string>

#include "graph_library/tests/graph_library_fixture.h"
#include "testsupport/alloc_guard.h"

namespace corvane::graph_library::testing {
namespace {

// Every output fed from every input through a 20-tap FIR, so each output
// sample depends on all inputs and on their history: any input sample
// overwritten before it is read changes the result.
std::vector<std::uint8_t> all_to_all(int inputs, int outputs) {
  GraphDescription d = GraphDescription::simple(inputs, outputs);
  d.firs.clear();
  unsigned seed = 1;
  for (int o = 0; o < outputs; ++o) {
    for (int i = 0; i < inputs; ++i) {
      graphkit::FirRecord f;
      f.output = o;
      f.input = i;
      const std::vector<float> taps = noise(20, 0.5f, seed++);
      f.taps.assign(taps.begin(), taps.end());
      d.firs.push_back(f);
    }
  }
  return bytes_of(d);
}

TEST(CvgProcess, SameOutputAsTheEngineAndNoAllocation) {
  const auto bytes = bytes_of(rich_stereo());
  Handle h = create(bytes);
  EnginePtr e = load_engine(bytes);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(e, nullptr);
  for (int block = 0; block < 8; ++block) {
    const std::vector<float> in = noise(2 * 1000, 0.5f, static_cast<unsigned>(block));
    std::vector<float> out(in.size());
    EXPECT_NO_ALLOCATION(cvg().process(h.get(), in.data(), out.data(), 1000));
    ASSERT_TRUE(same_bits(out, run_engine(*e, in, false))) << block;
  }
}

struct OverlapCase {
  std::string name;
  int inputs, outputs;
  std::ptrdiff_t out_offset;  // floats from the start of the input to the start of the output
  int frames;
  bool may_allocate;  // the input is copied aside
};

TEST(CvgProcess, OverlappingBuffersGiveTheResultOfSeparateBuffers) {
  const int f = 300;
  const std::vector<OverlapCase> cases = {
      {"in place", 2, 2, 0, f, false},
      {"output one sample after the input", 2, 2, 1, f, false},
      {"output one frame before the input", 2, 2, -2, f, false},
      {"output halfway into the input", 2, 2, f, f, false},
      {"upmix in place", 1, 2, 0, f, false},
      {"upmix, output before the input", 1, 3, -5, f, false},
      {"upmix, output after the input", 1, 2, 7, f, false},
      {"downmix in place", 2, 1, 0, f, false},
      {"downmix, output before the input", 3, 1, -4, f, false},
      {"downmix, output one sample after the input", 3, 2, 1, f, false},
      {"downmix, output halfway into the input", 2, 1, f, f, true},
      {"downmix, output at the last input frame", 2, 1, 2 * (f - 1), f, true},
      {"one frame, upmix in place", 2, 3, 0, 1, false},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = all_to_all(c.inputs, c.outputs);
    const std::size_t in_len = static_cast<std::size_t>(c.frames * c.inputs);
    const std::size_t out_len = static_cast<std::size_t>(c.frames * c.outputs);
    const std::vector<float> input = noise(in_len, 0.5f, 42);

    // Reference: separate buffers through a handle of its own.
    Handle separate = create(bytes);
    ASSERT_NE(separate, nullptr);
    std::vector<float> expected(out_len);
    cvg().process(separate.get(), input.data(), expected.data(), c.frames);

    // One buffer holding both, with a guard band on either side.
    const std::ptrdiff_t guard = 16;
    const std::ptrdiff_t in_at = guard + (c.out_offset < 0 ? -c.out_offset : 0);
    const std::ptrdiff_t out_at = in_at + c.out_offset;
    const std::size_t size =
        static_cast<std::size_t>(std::max(in_at + static_cast<std::ptrdiff_t>(in_len),
                                          out_at + static_cast<std::ptrdiff_t>(out_len)) +
                                 guard);
    std::vector<float> buffer(size, -9.0f);
    std::copy(input.begin(), input.end(), buffer.begin() + in_at);
    const std::vector<float> before = buffer;

    Handle shared = create(bytes);
    ASSERT_NE(shared, nullptr);
    if (c.may_allocate) {
      cvg().process(shared.get(), buffer.data() + in_at, buffer.data() + out_at, c.frames);
    } else {
      EXPECT_NO_ALLOCATION(
          cvg().process(shared.get(), buffer.data() + in_at, buffer.data() + out_at, c.frames));
    }

    const std::vector<float> got(buffer.begin() + out_at,
                                 buffer.begin() + out_at + static_cast<std::ptrdiff_t>(out_len));
    EXPECT_TRUE(same_bits(got, expected));
    // Nothing outside the output is written (the input there is the caller's).
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(size); ++i) {
      if (i >= out_at && i < out_at + static_cast<std::ptrdiff_t>(out_len)) continue;
      ASSERT_EQ(buffer[static_cast<std::size_t>(i)], before[static_cast<std::size_t>(i)]) << i;
    }
    // Both handles continue alike.
    const std::vector<float> more = noise(in_len, 0.5f, 7);
    EXPECT_TRUE(same_bits(run(shared.get(), more, c.inputs, c.outputs),
                          run(separate.get(), more, c.inputs, c.outputs)));
  }
}

TEST(CvgProcess, CopiedInputIsKeptForLaterCalls) {
  // The copy of an overlapping downmix's input is made once and reused by
  // later calls of the same size or smaller.
  const auto bytes = all_to_all(2, 1);
  Handle h = create(bytes);
  ASSERT_NE(h, nullptr);
  std::vector<float> buffer = noise(2 * 512, 0.5f, 1);
  cvg().process(h.get(), buffer.data(), buffer.data() + 512, 512);
  buffer = noise(2 * 512, 0.5f, 2);
  EXPECT_NO_ALLOCATION(cvg().process(h.get(), buffer.data(), buffer.data() + 512, 512));
  EXPECT_NO_ALLOCATION(cvg().process(h.get(), buffer.data(), buffer.data() + 300, 256));
}

}  // namespace
}  // namespace corvane::graph_library::testing
