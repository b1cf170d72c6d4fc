// The steps qualification and the transport loop share: the wait on the stop event, the
// owner and the two stream events, and the drain of the loopback capture. Each caller
// passes its own step names. Allocates nothing; failures throw HostError.
#pragma once

#include "host/check_hresult.h"
#include "host/transport_types.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

// What a wait on the four handles ended with.
enum class Wake { stopped, capture, render, timeout, failed, other };

// Waits up to ms on the stop event, the owner, the capture and the render event (in
// WaitSlot order). A stop event or an ended owner is `stopped`, WAIT_FAILED `failed`, any
// other result than an event or the timeout `other`.
inline Wake wait_transport(win::HANDLE stop_event, win::HANDLE owner, win::HANDLE capture_event,
                           win::HANDLE render_event, win::DWORD ms) {
  using namespace corvane::win;  // the wait results are macros in the system's headers
  const HANDLE handles[4] = {stop_event, owner, capture_event, render_event};
  const DWORD woke = win::WaitForMultipleObjects(4, handles, FALSE, ms);
  if (woke == WAIT_OBJECT_0 + kWaitStop || woke == WAIT_OBJECT_0 + kWaitOwner)
    return Wake::stopped;
  if (woke == WAIT_OBJECT_0 + kWaitCapture) return Wake::capture;
  if (woke == WAIT_OBJECT_0 + kWaitRender) return Wake::render;
  if (woke == WAIT_TIMEOUT) return Wake::timeout;
  if (woke == WAIT_FAILED) return Wake::failed;
  return Wake::other;
}

struct CapturePacket {
  win::BYTE* data = nullptr;
  win::UINT32 frames = 0;
  win::DWORD flags = 0;
  win::UINT64 position = 0;
  win::UINT64 time = 0;  // 100-ns counter units
};

// Step names of one drain.
struct CaptureSteps {
  const char* size;     // the first packet size
  const char* read;     // a packet
  const char* release;  // its release
  const char* next;     // the following packet size
};

// Reads the waiting capture packets: each goes to on_packet before its release and to
// on_released after it. An empty packet ends the drain: reading on would spin on it without
// ever returning to the wait, the stop event or the time checks.
template <class OnPacket, class OnReleased>
void drain_capture(win::IAudioCaptureClient* client, const CaptureSteps& steps,
                   OnPacket&& on_packet, OnReleased&& on_released) {
  win::UINT32 next = 0;
  check_hresult(client->GetNextPacketSize(&next), steps.size);
  while (next != 0) {
    CapturePacket p;
    check_hresult(client->GetBuffer(&p.data, &p.frames, &p.flags, &p.position, &p.time),
                  steps.read);
    on_packet(p);
    check_hresult(client->ReleaseBuffer(p.frames), steps.release);
    on_released(p);
    if (p.frames == 0) break;
    check_hresult(client->GetNextPacketSize(&next), steps.next);
  }
}

}  // namespace corvane::host
