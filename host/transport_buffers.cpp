// The transport loop's storage.
#include "host/transport_buffers.h"

#include <algorithm>

namespace corvane::host {

// Copies count interleaved frames, channels floats each, to write_index, wrapping at capacity;
// queued rises by count whatever space is left.
void CaptureQueue::write(const float* frames, std::uint64_t count) {
  const auto ch = static_cast<std::size_t>(channels);
  for (std::uint64_t f = 0; f < count; ++f) {
    std::copy_n(frames + f * ch, ch, storage.data() + write_index * ch);
    write_index = (write_index + 1) % capacity;
  }
  queued += count;
}

void CaptureQueue::write_silence(std::uint64_t count) {
  const auto ch = static_cast<std::size_t>(channels);
  for (std::uint64_t f = 0; f < count; ++f) {
    std::fill_n(storage.data() + write_index * ch, ch, 0.0f);
    write_index = (write_index + 1) % capacity;
  }
  queued += count;
}

// Deinterleaves from read_index: channel c of frame f lands in channels_out[c][f].
void CaptureQueue::read(float* const* channels_out, std::uint64_t count) {
  const auto ch = static_cast<std::size_t>(channels);
  for (std::uint64_t f = 0; f < count; ++f) {
    const float* frame = storage.data() + read_index * ch;
    for (std::size_t c = 0; c < ch; ++c) channels_out[c][f] = frame[c];
    read_index = (read_index + 1) % capacity;
  }
  queued -= count;
}

// Skips frames by index arithmetic alone: with capacity 44100, read_index 44000 and count 200,
// read_index becomes 100.
void CaptureQueue::drop(std::uint64_t count) {
  read_index = (read_index + count) % capacity;
  queued -= count;
}

// When full, head moves past the oldest entry first, so the newest kCapacity entries are kept.
void RevisionRing::push(std::uint64_t revision, std::uint64_t frame) {
  if (count == kCapacity) {
    head = (head + 1) % kCapacity;
    count = kCapacity - 1;
  }
  entries[(head + count) % kCapacity] = RevisionEntry{revision, frame};
  count += 1;
}

// Pops every entry whose frame play_frame has reached, keeping the last popped revision as
// audible; with none due, the previous audible value is returned.
std::uint64_t RevisionRing::advance(std::uint64_t play_frame) {
  while (count > 0 && entries[head].frame <= play_frame) {
    audible = entries[head].revision;
    head = (head + 1) % kCapacity;
    count -= 1;
  }
  return audible;
}

void TransportBuffers::allocate(std::int32_t rate, std::int32_t inputs, std::int32_t outputs,
                                std::uint32_t frames) {
  // The queue holds rate frames, one second; a negative rate or input count clamps to zero.
  const auto capacity = static_cast<std::uint64_t>(std::max(rate, 0));
  queue.storage.assign(capacity * static_cast<std::size_t>(std::max(inputs, 0)), 0.0f);
  queue.capacity = capacity;
  queue.channels = inputs;
  queue.write_index = queue.read_index = queue.queued = 0;
  buffer_frames = static_cast<std::int32_t>(frames);
  input_storage.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(inputs), 0.0f);
  output_storage.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(outputs), 0.0f);
  input_channels.fill(nullptr);
  output_channels.fill(nullptr);
  // Storage is planar: channel c starts at c * frames, and channels from kMaxChannels on get no
  // pointer.
  for (int c = 0; c < inputs && c < kMaxChannels; ++c)
    input_channels[c] = input_storage.data() + static_cast<std::size_t>(c) * frames;
  for (int c = 0; c < outputs && c < kMaxChannels; ++c)
    output_channels[c] = output_storage.data() + static_cast<std::size_t>(c) * frames;
}

void TransportBuffers::release() {
  input_channels.fill(nullptr);
  output_channels.fill(nullptr);
  // Swapping with an empty vector gives the memory back, which clear would not.
  std::vector<float>().swap(input_storage);
  std::vector<float>().swap(output_storage);
  std::vector<float>().swap(queue.storage);
  queue.capacity = 0;
  queue.write_index = queue.read_index = queue.queued = 0;
}

}  // namespace corvane::host
