// The VST 2 face of CorvaneVolume, driven through the test host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "volume_plugin/tests/volume_fixture.h"

namespace {

using namespace corvane;
using namespace corvane::volume::testing;
using testsupport::Channels;
using testsupport::VstInstance;

// These floats feed the rows that setParameter, the chunk checks and effSetSampleRate must refuse
// or fall back from.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(VolumeVst, FreshRecord) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  const vst2::AEffect* e = plugin->effect();
  EXPECT_EQ(e->magic, vst2::kEffectMagic);
  EXPECT_EQ(e->dispatcher != nullptr, true);
  // The accumulating and replacing entries are the same function, so a host calling either gets
  // replaced output.
  EXPECT_EQ(e->process, e->processReplacing);
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_EQ(e->processDoubleReplacing, nullptr);
  EXPECT_EQ(e->numPrograms, 1);
  EXPECT_EQ(e->numParams, 3);
  EXPECT_EQ(e->numInputs, 2);
  EXPECT_EQ(e->numOutputs, 2);
  EXPECT_EQ(e->flags, 0x30);
  EXPECT_EQ(e->initialDelay, 0);
  EXPECT_EQ(e->ioRatio, 1.0f);
  EXPECT_NE(e->object, nullptr);
  EXPECT_EQ(e->user, nullptr);
  EXPECT_EQ(e->uniqueID, 0x43764479);  // "CvDy"
  EXPECT_EQ(e->version, 200);
  EXPECT_EQ(e->resvd1, 0);
  EXPECT_EQ(e->resvd2, 0);
  for (char c : e->future) ASSERT_EQ(c, 0);

  EXPECT_EQ(plugin->parameter(0), 0.0f);
  EXPECT_EQ(plugin->parameter(1), 0.25f);
  EXPECT_EQ(plugin->parameter(2), 0.0f);
  // A fresh chunk already holds the three default parameter values.
  EXPECT_EQ(plugin->chunk(), make_chunk(0.0f, 0.25f, 0.0f));
}

TEST(VolumeVst, EntryRefusesAMissingOrVersionlessHost) {
  auto module = volume_module();
  ASSERT_NE(module, nullptr);
  // A null host callback makes the entry return null. A host reporting version 0 is refused when
  // the instance is created.
  EXPECT_EQ(module->entry()(nullptr), nullptr);
  testsupport::HostConfig config;
  config.version = 0;
  EXPECT_EQ(VstInstance::create(module, config), nullptr);
}

TEST(VolumeVst, CallbackIsUsedOnlyForTheVersion) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  plugin->start();
  plugin->set_parameter(0, 1.0f);
  plugin->process(Channels(2, std::vector<float>(48000, 0.1f)));
  plugin->set_chunk(plugin->chunk());
  plugin->stop();
  // After a start, a parameter change, a second of audio, a chunk round trip and a stop, the host
  // log must hold exactly one call: the version query, made before an effect pointer exists.
  auto calls = plugin->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].opcode, vst2::audioMasterVersion);
  EXPECT_FALSE(calls[0].with_effect);
}

// One dispatcher call made with value 0 and a null pointer, and the result it must return.
struct OpcodeCase {
  std::int32_t opcode;
  std::int32_t index;
  std::intptr_t result;
};

class VolumeOpcodes : public ::testing::TestWithParam<OpcodeCase> {};

TEST_P(VolumeOpcodes, Result) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  const OpcodeCase& c = GetParam();
  EXPECT_EQ(plugin->dispatch(c.opcode, c.index, 0, nullptr, 0.0f), c.result)
      << "opcode " << c.opcode << " index " << c.index;
}

// effCanBeAutomated answers 1 only for indices 0..2. effGetChunk answers 0 because there is no
// pointer to fill.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeOpcodes,
    ::testing::Values(
        OpcodeCase{vst2::effOpen, 0, 1}, OpcodeCase{vst2::effSetBlockSize, 0, 1},
        OpcodeCase{vst2::effMainsChanged, 0, 1}, OpcodeCase{vst2::effGetChunk, 0, 0},
        OpcodeCase{vst2::effCanBeAutomated, -1, 0}, OpcodeCase{vst2::effCanBeAutomated, 0, 1},
        OpcodeCase{vst2::effCanBeAutomated, 2, 1}, OpcodeCase{vst2::effCanBeAutomated, 3, 0},
        OpcodeCase{vst2::effGetPlugCategory, 0, 1}, OpcodeCase{vst2::effGetVendorVersion, 0, 200},
        OpcodeCase{vst2::effGetTailSize, 0, 0}, OpcodeCase{vst2::effGetVstVersion, 0, 2400},
        OpcodeCase{vst2::effStartProcess, 0, 1}, OpcodeCase{vst2::effStopProcess, 0, 1},
        // String opcodes with a null buffer write nothing and still answer 1.
        OpcodeCase{vst2::effGetProgramName, 0, 1}, OpcodeCase{vst2::effGetParamLabel, 1, 1},
        OpcodeCase{vst2::effGetParamDisplay, 0, 1}, OpcodeCase{vst2::effGetParamName, 2, 1},
        OpcodeCase{vst2::effGetEffectName, 0, 1}, OpcodeCase{vst2::effGetVendorString, 0, 1},
        OpcodeCase{vst2::effGetProductString, 0, 1},
        // Everything else, and every opcode above 72, does nothing.
        OpcodeCase{vst2::effSetProgram, 0, 0}, OpcodeCase{vst2::effGetProgram, 0, 0},
        OpcodeCase{9, 0, 0}, OpcodeCase{vst2::effEditOpen, 0, 0},
        OpcodeCase{vst2::effProcessEvents, 0, 0}, OpcodeCase{vst2::effCanDo, 0, 0},
        OpcodeCase{vst2::effSetBypass, 0, 0}, OpcodeCase{vst2::effSetTotalSampleToProcess, 0, 0},
        OpcodeCase{vst2::effSetProcessPrecision, 0, 0}, OpcodeCase{1000, 0, 0},
        OpcodeCase{-1, 0, 0}));

// size is the buffer length that the interface allows the opcode to write.
struct StringCase {
  std::int32_t opcode;
  std::int32_t index;
  std::size_t size;
  const char* text;
};

class VolumeStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(VolumeStrings, TextFitsTheInterfaceBuffer) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  const StringCase& c = GetParam();
  // Fill a buffer of exactly the interface size plus a guard; the answer must
  // be the text, zero-filled to the end of the buffer, and nothing past it.
  std::vector<char> buffer(c.size + 16, '\x7f');
  EXPECT_EQ(plugin->dispatch(c.opcode, c.index, 0, buffer.data(), 0.0f), 1);
  EXPECT_STREQ(buffer.data(), c.text);
  // Between the end of the text and size, every byte must be zero, not left over from the fill.
  for (std::size_t i = std::strlen(c.text); i < c.size; ++i) ASSERT_EQ(buffer[i], 0) << i;
  // The 16 guard bytes past size keep the fill value, which shows the plug-in never writes beyond
  // the interface length.
  for (std::size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x7f') << i;
}

// Indices past 2 answer as the last parameter does: index 7 is named Offset, and index 5 shows the
// fresh offset, 0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeStrings,
    ::testing::Values(StringCase{vst2::effGetProgramName, 0, 24, "Corvane"},
                      StringCase{vst2::effGetEffectName, 0, 32, "Corvane Volume"},
                      StringCase{vst2::effGetVendorString, 0, 64, "Corvane"},
                      StringCase{vst2::effGetProductString, 0, 64, "Corvane Volume"},
                      StringCase{vst2::effGetParamName, 0, 8, "Mode"},
                      StringCase{vst2::effGetParamName, 1, 8, "Lift"},
                      StringCase{vst2::effGetParamName, 2, 8, "Offset"},
                      StringCase{vst2::effGetParamName, 7, 8, "Offset"},
                      StringCase{vst2::effGetParamLabel, 0, 8, ""},
                      StringCase{vst2::effGetParamLabel, 1, 8, "dB"},
                      StringCase{vst2::effGetParamLabel, 2, 8, ""},
                      // Fresh display: Off, 3 dB lift, 0 dB offset.
                      StringCase{vst2::effGetParamDisplay, 0, 8, "Off"},
                      StringCase{vst2::effGetParamDisplay, 1, 8, "3.0"},
                      StringCase{vst2::effGetParamDisplay, 2, 8, "0.0"},
                      StringCase{vst2::effGetParamDisplay, 5, 8, "0.0"}));

struct DisplayCase {
  std::int32_t index;
  float value;
  const char* text;
};

// This lets gtest name a failing row by its index, value and expected text instead of by raw
// bytes.
void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << "index " << c.index << " value " << c.value << " -> " << c.text;
}

class VolumeDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(VolumeDisplay, FollowsTheParameter) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  const DisplayCase& c = GetParam();
  plugin->set_parameter(c.index, c.value);
  // string_answer gives the buffer kVstMaxParamStrLen bytes. overrun reports any write past that
  // length.
  auto answer = plugin->string_answer(vst2::effGetParamDisplay, c.index, vst2::kVstMaxParamStrLen);
  EXPECT_EQ(answer.text, c.text) << "value " << c.value;
  EXPECT_FALSE(answer.overrun);
}

// Mode is Off below 0.25, Smooth from 0.25 up to just under 0.75, and More from 0.75. Out-of-range
// values land at the ends, so 5 shows More and -1 shows Off. For offset, 0.01 x 48 = 0.48, which
// rounds to 0.5, and 0.001 x 48 = 0.048, which rounds to 0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeDisplay,
    ::testing::Values(
        // Mode boundaries, and the nearest floats either side of them.
        DisplayCase{0, 0.0f, "Off"}, DisplayCase{0, 0.24f, "Off"},
        DisplayCase{0, std::nextafter(0.25f, 0.0f), "Off"}, DisplayCase{0, 0.25f, "Smooth"},
        DisplayCase{0, std::nextafter(0.25f, 1.0f), "Smooth"}, DisplayCase{0, 0.5f, "Smooth"},
        DisplayCase{0, 0.74f, "Smooth"}, DisplayCase{0, std::nextafter(0.75f, 0.0f), "Smooth"},
        DisplayCase{0, 0.75f, "More"}, DisplayCase{0, 1.0f, "More"}, DisplayCase{0, 5.0f, "More"},
        DisplayCase{0, -1.0f, "Off"},
        // Lift x 12 and Offset x 48 with one decimal.
        DisplayCase{1, 0.0f, "0.0"}, DisplayCase{1, 0.5f, "6.0"}, DisplayCase{1, 1.0f, "12.0"},
        DisplayCase{1, 0.1f, "1.2"}, DisplayCase{1, 1.0f / 3.0f, "4.0"},
        DisplayCase{2, 0.5f, "24.0"}, DisplayCase{2, 1.0f, "48.0"}, DisplayCase{2, 0.001f, "0.0"},
        DisplayCase{2, 0.01f, "0.5"}));

// Mode 0.6 is stored as given, not snapped to a step. Lift 2 clamps to 1 and offset -3 clamps to
// 0. Non-finite values leave mode and lift as they were. Indices 3 and -1 are ignored and read
// back as 0.
TEST(VolumeVst, SetParameterClampsAndIgnoresBadInput) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  plugin->set_parameter(0, 0.6f);
  plugin->set_parameter(1, 2.0f);
  plugin->set_parameter(2, -3.0f);
  EXPECT_EQ(plugin->parameter(0), 0.6f);
  EXPECT_EQ(plugin->parameter(1), 1.0f);
  EXPECT_EQ(plugin->parameter(2), 0.0f);
  for (float bad : {kNaN, kInf, -kInf}) {
    plugin->set_parameter(0, bad);
    plugin->set_parameter(1, bad);
  }
  plugin->set_parameter(3, 0.9f);
  plugin->set_parameter(-1, 0.9f);
  EXPECT_EQ(plugin->parameter(0), 0.6f);
  EXPECT_EQ(plugin->parameter(1), 1.0f);
  EXPECT_EQ(plugin->parameter(3), 0.0f);
  EXPECT_EQ(plugin->parameter(-1), 0.0f);
}

TEST(VolumeVst, ChunkRoundTripAndNullPointer) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  const auto chunk = make_chunk(0.5f, 1.0f, 0.125f);
  EXPECT_EQ(plugin->set_chunk(chunk), 1);
  EXPECT_EQ(plugin->parameter(0), 0.5f);
  EXPECT_EQ(plugin->parameter(1), 1.0f);
  EXPECT_EQ(plugin->parameter(2), 0.125f);
  EXPECT_EQ(plugin->chunk(), chunk);
  // effGetChunk follows parameter changes made after the chunk.
  plugin->set_parameter(1, 0.75f);
  EXPECT_EQ(plugin->chunk(), make_chunk(0.5f, 0.75f, 0.125f));
  // With a null pointer, effGetChunk answers length 0, and effSetChunk refuses even when it is
  // given 16 bytes.
  EXPECT_EQ(plugin->dispatch(vst2::effGetChunk, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(plugin->dispatch(vst2::effSetChunk, 0, 16, nullptr, 0.0f), 0);
}

TEST(VolumeVst, ChunkAcceptedWithMainsOnOrOff) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  // The chunk is accepted in both states, so a host may restore settings while audio runs.
  plugin->start();  // mains on, processing
  EXPECT_EQ(plugin->set_chunk(make_chunk(1.0f, 0.0f, 0.0f)), 1);
  plugin->stop();
  EXPECT_EQ(plugin->set_chunk(make_chunk(0.0f, 0.5f, 1.0f)), 1);
  EXPECT_EQ(plugin->chunk(), make_chunk(0.0f, 0.5f, 1.0f));
}

struct ChunkCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  bool accepted;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.what; }

// Pads with zero bytes or truncates, which gives the 15- and 17-byte rows their lengths.
std::vector<std::uint8_t> resized(std::vector<std::uint8_t> v, std::size_t n) {
  v.resize(n, 0);
  return v;
}

class VolumeChunk : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(VolumeChunk, AcceptsOnlyValidChunksAndKeepsStateOnRefusal) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  // The plug-in starts from non-default values, so a refused chunk that reset anything would show.
  const auto before = make_chunk(0.75f, 0.5f, 0.25f);
  ASSERT_EQ(plugin->set_chunk(before), 1);
  const ChunkCase& c = GetParam();
  EXPECT_EQ(plugin->set_chunk(c.bytes), c.accepted ? 1 : 0);
  const auto after = plugin->chunk();
  if (c.accepted) {
    EXPECT_EQ(after, c.bytes);
  } else {
    EXPECT_EQ(after, before);
    EXPECT_EQ(plugin->parameter(0), 0.75f);
    EXPECT_EQ(plugin->parameter(1), 0.5f);
    EXPECT_EQ(plugin->parameter(2), 0.25f);
  }
}

// A valid chunk that the size rows truncate or extend.
const std::vector<std::uint8_t> kGood = make_chunk(0.5f, 0.25f, 1.0f);

// Negative zero passes the range test because -0.0 >= 0. The literal 1.0000001f rounds to a float
// above 1, so it is refused. The magic is compared case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeChunk,
    ::testing::Values(
        ChunkCase{"valid", kGood, true}, ChunkCase{"bounds", make_chunk(0.0f, 1.0f, 0.0f), true},
        ChunkCase{"negative zero", make_chunk(-0.0f, -0.0f, -0.0f), true},
        ChunkCase{"15 bytes", resized(kGood, 15), false},
        ChunkCase{"17 bytes", resized(kGood, 17), false}, ChunkCase{"empty", {}, false},
        ChunkCase{"magic", make_chunk(0.5f, 0.25f, 1.0f, "CVD2"), false},
        ChunkCase{"magic case", make_chunk(0.5f, 0.25f, 1.0f, "cvd1"), false},
        ChunkCase{"mode above 1", make_chunk(std::nextafter(1.0f, 2.0f), 0.25f, 0.5f), false},
        ChunkCase{"lift 1.0000001", make_chunk(0.5f, 1.0000001f, 0.5f), false},
        ChunkCase{"offset above 1", make_chunk(0.5f, 0.25f, std::nextafter(1.0f, 2.0f)), false},
        ChunkCase{"tiny negative", make_chunk(-1e-30f, 0.25f, 0.5f), false},
        ChunkCase{"NaN", make_chunk(0.5f, kNaN, 0.5f), false},
        ChunkCase{"infinity", make_chunk(0.5f, 0.25f, kInf), false},
        ChunkCase{"minus infinity", make_chunk(-kInf, 0.25f, 0.5f), false}));

// The settings one block runs with, read back from how the plug-in levels a
// known signal against the engine's leveller.
std::vector<float> quiet_stereo(std::size_t frames, float level) {
  return square_stereo(frames, level, 0.5f);
}

// The three normalised parameter values, and the leveller settings they must map to.
struct MappingCase {
  float mode, lift, offset;
  std::int32_t level_mode;
  double lift_db, offset_db;
};

void PrintTo(const MappingCase& c, std::ostream* os) {
  *os << "mode " << c.mode << " lift " << c.lift << " offset " << c.offset;
}

class VolumeMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(VolumeMapping, ProcessingMatchesTheEngineLevellerWithMappedSettings) {
  const MappingCase& c = GetParam();
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  plugin->start();
  plugin->set_parameter(0, c.mode);
  plugin->set_parameter(1, c.lift);
  plugin->set_parameter(2, c.offset);
  // 5 s: the leveller's 2 s hold, then 3 s of movement.
  const auto in = quiet_stereo(5 * 48000, 0.01f);
  const auto out = interleaved(plugin->process(planar(in)));
  // The plug-in's output must match the engine leveller bit for bit, run fresh at 48000 Hz with
  // the mapped settings.
  const auto expect = reference_levelled(in, 48000.0, {c.level_mode, c.lift_db, c.offset_db});
  EXPECT_TRUE(same_bits(out, expect));
}

// The float just below 0.25 still maps to Off. The 0.1f x 12.0f and 0.1f x 48.0f products are
// computed in float and then widened, so they equal the plug-in's float arithmetic exactly.
// 0.34375 x 48 = 16.5 dB of offset.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeMapping,
    ::testing::Values(MappingCase{0.0f, 0.25f, 0.0f, 0, 3.0, 0.0},
                      MappingCase{0.25f, 0.25f, 0.0f, 1, 3.0, 0.0},
                      MappingCase{std::nextafter(0.25f, 0.0f), 1.0f, 0.0f, 0, 12.0, 0.0},
                      MappingCase{0.74f, 0.5f, 0.25f, 1, 6.0, 12.0},
                      MappingCase{0.75f, 1.0f, 0.0f, 2, 12.0, 0.0},
                      MappingCase{1.0f, 0.1f, 0.1f, 2, static_cast<double>(0.1f * 12.0f),
                                  static_cast<double>(0.1f * 48.0f)},
                      // Targets the gain reaches within the run: a lift of
                      // 0.24 dB, and offsets that leave 0.5 dB of shortfall.
                      MappingCase{1.0f, 0.02f, 0.0f, 2, static_cast<double>(0.02f * 12.0f), 0.0},
                      MappingCase{0.75f, 1.0f, 0.34375f, 2, 12.0, 16.5},
                      MappingCase{0.5f, 1.0f, 0.34375f, 1, 12.0, 16.5}));

TEST(VolumeVst, InPlaceBuffersGiveTheSameOutput) {
  auto separate = new_plugin();
  auto in_place = new_plugin();
  ASSERT_NE(separate, nullptr);
  ASSERT_NE(in_place, nullptr);
  for (auto* p : {separate.get(), in_place.get()}) {
    p->start();
    p->set_parameter(0, 1.0f);
    p->set_parameter(1, 1.0f);
  }
  const Channels in = planar(quiet_stereo(3 * 48000, 0.01f));
  const Channels a = separate->process(in);
  // Passing true makes the input and output buffers the same memory.
  const Channels b = in_place->process(in, true);
  EXPECT_EQ(a, b);
  // The output differs from the input, so the equality above holds for levelled audio and not
  // merely for copied input.
  EXPECT_NE(a, in);  // the leveller did boost
}

TEST(VolumeVst, ProcessWithAMissingBufferLeavesOutputsUntouched) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  std::vector<float> l(64, 0.5f), r(64, 0.5f), ol(64, 7.0f), orr(64, 7.0f);
  // Rounds 0 and 1 null an input channel, and rounds 2 and 3 null an output channel.
  for (int missing = 0; missing < 4; ++missing) {
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), orr.data()};
    (missing < 2 ? ins : outs)[missing % 2] = nullptr;
    plugin->process_block(ins, outs, 64);
  }
  float* ins[2] = {l.data(), r.data()};
  float* outs[2] = {ol.data(), orr.data()};
  plugin->process_block(nullptr, outs, 64);
  plugin->process_block(ins, nullptr, 64);
  // Zero and negative frame counts must not write either.
  plugin->process_block(ins, outs, 0);
  plugin->process_block(ins, outs, -5);
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(ol[i], 7.0f);
    ASSERT_EQ(orr[i], 7.0f);
  }
  // And a full block does write.
  plugin->process_block(ins, outs, 64);
  // A fresh instance is Off, so the full block is copied unchanged, and 0.5 arrives in the output.
  EXPECT_EQ(ol[0], 0.5f);
}

// A steady quiet signal boosts (in Smooth) only after the leveller's 2 s hold,
// which is counted in frames at the leveller's rate.
std::size_t frames_until_boost(VstInstance& plugin, std::size_t limit) {
  // Blocks are 400 frames, so the result is the end of the first block that shows a boost. A
  // 96000-frame hold at 48000 Hz gives 96400.
  const Channels block = planar(quiet_stereo(400, 0.01f));
  for (std::size_t done = 0; done < limit; done += 400) {
    float* ins[2] = {const_cast<float*>(block[0].data()), const_cast<float*>(block[1].data())};
    std::vector<float> l(400), r(400);
    float* outs[2] = {l.data(), r.data()};
    plugin.process_block(ins, outs, 400);
    // The last right sample differs from its input only once the gain is above 0.
    if (r.back() != block[1].back()) return done + 400;
  }
  // limit is returned when no boost appears within it.
  return limit;
}

TEST(VolumeVst, SampleRateResetsTheLevellerWithFallbackTo48000) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  // 0.5 selects Smooth, so the quiet signal boosts once the hold ends.
  plugin->set_parameter(0, 0.5f);
  // A fresh instance runs at 48000 Hz: the hold lasts 96000 frames.
  EXPECT_EQ(frames_until_boost(*plugin, 200000), 96400u);
  struct RateCase {
    float rate;
    std::size_t frames;
  };
  // Each rate restarts the hold, so an earlier run's boost does not carry over. 8000 Hz holds
  // 16000 frames, giving 16400. 44100 Hz holds 88200 frames, whose next 400-frame boundary is
  // 88400. 4000, 192001 and NaN fall back to 48000 and give 96400.
  for (RateCase c :
       {RateCase{8000.0f, 16400}, RateCase{4000.0f, 96400}, RateCase{192000.0f, 384400},
        RateCase{192001.0f, 96400}, RateCase{kNaN, 96400}, RateCase{44100.0f, 88400}}) {
    // Out-of-range and NaN rates are still answered with 1.
    EXPECT_EQ(plugin->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, c.rate), 1);
    EXPECT_EQ(plugin->effect()->initialDelay, 0);
    EXPECT_EQ(frames_until_boost(*plugin, 400000), c.frames) << "rate " << c.rate;
  }
}

// A rate the host sets while suspended holds from the first block after it:
// the output is the engine's leveller, fresh at that rate (48000 outside
// 8000..192000), both for a new instance and after processing at another rate.
TEST(VolumeVst, RateSetWhileSuspendedGivesTheLevellerAtThatRate) {
  const auto in = quiet_stereo(3 * 48000, 0.01f);
  // More mode with the full 12 dB lift, so the three-second run moves the gain after the hold.
  const AutoLevelerSettings settings{2, 12.0, 0.0};
  for (double rate :
       {44100.0, 96000.0, 8000.0, 192000.0, 4000.0, 192001.0, static_cast<double>(kNaN)}) {
    testsupport::HostConfig config;
    config.sample_rate = rate;
    auto plugin = new_plugin(config);
    ASSERT_NE(plugin, nullptr);
    plugin->set_parameter(0, 1.0f);
    plugin->set_parameter(1, 1.0f);
    plugin->start();  // sets the rate, then mains on
    EXPECT_TRUE(
        same_bits(interleaved(plugin->process(planar(in))), reference_levelled(in, rate, settings)))
        << "rate " << rate;

    plugin->stop();
    // A new rate is set while stopped, then mains go on and processing starts. The output must
    // match a fresh leveller at 32000 Hz, so state from the first run is dropped.
    EXPECT_EQ(plugin->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 32000.0f), 1);
    plugin->dispatch(vst2::effMainsChanged, 0, 1);
    plugin->dispatch(vst2::effStartProcess);
    EXPECT_TRUE(same_bits(interleaved(plugin->process(planar(in))),
                          reference_levelled(in, 32000.0, settings)))
        << "32000 after " << rate;
    EXPECT_EQ(plugin->dispatch(vst2::effGetTailSize), 0);
    EXPECT_EQ(plugin->effect()->initialDelay, 0);
  }
}

TEST(VolumeVst, CloseFreesTheInstance) {
  // Runs under the sanitizers: a leak or a use after free shows there.
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  // effClose answers 1.
  EXPECT_EQ(plugin->close(), 1);
}

}  // namespace
