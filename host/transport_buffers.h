// The transport loop's storage, sized before it runs: the capture queue between the
// resampler and the graph, the graph's channel buffers, and the ring of revisions waiting
// to become audible. Main thread only; nothing here allocates once allocated.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::host {

// Interleaved float frames between the resampler and the graph; one second at the graph rate.
struct CaptureQueue {
  std::vector<float> storage;
  std::uint64_t capacity = 0;  // frames
  std::int32_t channels = 0;   // samples per frame
  std::uint64_t write_index = 0;
  std::uint64_t read_index = 0;
  std::uint64_t queued = 0;

  std::uint64_t free_frames() const { return capacity - queued; }
  // Appends frames (the caller checked the free room); both indices wrap at the capacity.
  void write(const float* frames, std::uint64_t count);
  // Appends count silent frames (the caller checked the free room).
  void write_silence(std::uint64_t count);
  // Takes count queued frames into per-channel buffers.
  void read(float* const* channels_out, std::uint64_t count);
  // Discards the count oldest queued frames.
  void drop(std::uint64_t count);
};

struct RevisionEntry {
  std::uint64_t revision = 0;
  std::uint64_t frame = 0;  // on the output stream's frame timeline
};

// Revisions whose crossfade completed, waiting for the play position to pass them.
struct RevisionRing {
  static constexpr std::uint64_t kCapacity = 64;
  std::array<RevisionEntry, kCapacity> entries{};
  std::uint64_t head = 0;  // oldest entry
  std::uint64_t count = 0;
  std::uint64_t audible = 0;  // revision last found audible

  void clear() { *this = RevisionRing{}; }
  // Appends an entry; a full ring drops its oldest first.
  void push(std::uint64_t revision, std::uint64_t frame);
  // Removes every entry at or before play_frame and returns the revision now audible.
  std::uint64_t advance(std::uint64_t play_frame);
};

// Everything the loop needs sized before it runs.
struct TransportBuffers {
  static constexpr int kMaxChannels = 32;
  CaptureQueue queue;
  std::int32_t buffer_frames = 0;  // render buffer size
  std::vector<float> input_storage;
  std::vector<float> output_storage;
  std::array<float*, kMaxChannels> input_channels{};  // null beyond the channel count
  std::array<float*, kMaxChannels> output_channels{};
  RevisionRing ring;

  // Zero-filled queue of one second at rate, channel buffers of buffer_frames frames.
  void allocate(std::int32_t rate, std::int32_t inputs, std::int32_t outputs,
                std::uint32_t buffer_frames);
  // Frees the channel buffers and the queue storage.
  void release();
};

}  // namespace corvane::host
