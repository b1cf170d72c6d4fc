// Scenario files: the simulated endpoint system of another process (the host under test),
// named by the environment variable CORVANE_AUDIO_SCENARIO and read only by the platform
// factory. Such a process runs in real time. One directive per line, '#' starts a comment:
//
//   seed 7
//   trace on                              (or off; releases: also each object's last release)
//   endpoint id=Virtual rate=48000 channels=2 mask=3 extensible=1 default_period=480
//            fundamental_period=48 min_period=128 max_period=480 client3=1 device_period_hns=-1
//            min_buffer=0
//            ppm=0 wander_ppm=0 wander_period_s=60 tick_jitter_us=0 timestamp_jitter_us=0
//            volume=1 muted=0 volume_step=0 source=sine frequency_hz=440 amplitude=0.5
//            impulse_interval=48000 impulse_offset=0 noise_seed=1 timestamp_error_every=0
//   default at_ms=0 id=Virtual            (id= empty: no default device from then on)
//   fail method=IAudioClient::Start endpoint=Speakers nth=1 count=1 from_ms=0 to_ms=1000
//        hr=0x88890004 delay_ms=0
//   trace_file path=/tmp/run.trace        (written when the process ends)
//   sink_file endpoint=Speakers path=/tmp/speakers.f32   (raw interleaved float32)
//   jitter realistic                      (or: jitter none; jitter tick_us=300 timestamp_us=80)
//   clock counter_hz=3579545              (the performance counter's frequency; else 10 MHz)
//   source at_ms=2000 endpoint=Virtual source=impulses impulse_interval=4800 amplitude=0.5
//   stall endpoint=Virtual kind=engine from_ms=3000 to_ms=3200      (kind=engine|loopback)
//   burst endpoint=Virtual ticks=3 every=1 from_ms=0 to_ms=5000
//   flags endpoint=Virtual packets=5,9 timestamp_error=1 discontinuity=0
//   volume_change at_ms=4000 endpoint=Speakers volume=0.3 muted=0
//
// (An endpoint directive is one line; it is wrapped here for reading.) Every key is optional
// except id; the defaults are EndpointSpec's. source is silence, sine, impulses, noise or
// file (path=, a WAV file or raw float32 ending in ".f32" with file_channels= channels,
// default the endpoint's; loaded while parsing, a bad file is the line's error).
//
// Numbers are finite and within their key's range, else the line is bad:
//   rate 8000..384000            channels 1..32             file_channels 0..32
//   default_period 1..rate       fundamental_period, min_period, max_period, min_buffer 0..rate
//   device_period_hns -1..10000000 (periods: up to one second)
//   ppm, wander_ppm -100000..100000                         wander_period_s 1..86400
//   tick_jitter_us, timestamp_jitter_us, jitter's tick_us and timestamp_us 0..100000
//   volume, volume_step, amplitude 0..1                     frequency_hz 0..192000
//   hr 0..0xFFFFFFFF             delay_ms 0..3600000
//   counter_hz 1000000..10000000000
// seed, impulse_interval, impulse_offset, noise_seed and packets take what 64 bits hold, the
// other counts and mask what 32 bits hold, times in ms what a signed 64-bit integer holds;
// only the ranges above and times go below 0.
//
// jitter sets the tick and timestamp jitter of the endpoint lines that follow (their own
// tick_jitter_us= and timestamp_jitter_us= still win); realistic is kRealisticTickJitterUs
// and kRealisticTimestampJitterUs. source switches a defined endpoint's source from its
// first tick at or after at_ms (every source key of the endpoint line). stall, burst, flags
// and volume_change are Stall, Burst, PacketMark and VolumeChange (sim_audio.h); burst's
// ticks and every default to 2 and 1, its window to all time; flags needs at least one
// flag; volume_change needs volume= (0..1) or muted= or both.
// clock sets the frequency at which QueryPerformanceCounter counts and which
// QueryPerformanceFrequency reports while the system is installed (the Linux stand-in
// kernel's; on Windows the system's own counter stands). Core Audio's counter timestamps
// stay in 100-ns units, as Windows gives them.
// fail also takes stream=any|capture|render, render_nth=n, odd=none|zero_frequency|
// padding_over_buffer|oversized_packet|empty_packet|position_not_ok|zero_position and
// mark=path (see FailureRule); method=WaitForMultipleObjects or WaitForSingleObject fails waits.
// default also takes id_case=same|upper|lower: the case GetId reports for that device.
//
// The call trace and the sink record grow with the run, so they are kept only when asked
// for: the trace by trace on or releases, or by trace_file when no trace line says
// otherwise; the sinks of all endpoints by any sink_file.
//
// Beside each sink file, path + ".ticks" gets one line per render tick of the endpoint:
//   <device frame> <tick time, 100 ns> <frames> <glitch frames>[ <stream>:<frames taken>]...
// with one stream:taken pair per started render stream (stream numbers in initialisation
// order on the endpoint, as Glitch::stream).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim_audio.h"

namespace corvane::platform::sim {

struct ScenarioOutputs {
  std::string trace_file;
  std::vector<std::pair<std::wstring, std::string>> sink_files;  // endpoint, path
};

// False with a message naming the line when the text is malformed.
bool parse_scenario(const std::string& text, Builder& builder, ScenarioOutputs& outputs,
                    std::string& error);

// Writes the trace and sink files a scenario asked for.
void write_scenario_outputs(const AudioSystem& system, const ScenarioOutputs& outputs);

}  // namespace corvane::platform::sim
