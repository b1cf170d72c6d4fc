/* CorvaneGraph: the graph engine behind plain C exports, for callers that load
 * the library at run time.
 *
 * Usage:
 *   GraphHandle* g = cvg_create(bytes, size);      // null when the description is rejected
 *   cvg_process(g, in, out, frames);               // interleaved float frames
 *   cvg_meters(g, meters);                         // 7 doubles
 *   cvg_destroy(g);
 *
 * Graph hand-over, new graph `next` replacing `current`:
 *   if (cvg_can_update(next, current)) ... cvg_process(next, recent_input, scratch, n);
 *   cvg_finish_preroll(next);
 *   cvg_inherit_stream(next, current);              // 1 when the stream state was taken over
 *   hold = cvg_transition_warmup(next); level = cvg_level_estimate(next);
 *
 * Holding a render endpoint at its minimum engine period:
 *   PeriodHold* p = cvg_period_open(L"{endpoint id}");   // null when it cannot be held
 *   frames = cvg_period_frames(p); rate = cvg_period_rate(p);
 *   cvg_period_close(p);
 *
 * Every function does nothing (or returns 0) when a pointer argument is null.
 * Calls on one handle are serialised by the caller, except cvg_bypass, which
 * may be called from any thread. No function throws. Only cvg_create and
 * cvg_period_open allocate, and cvg_process in the one overlap case
 * described with it. */
#ifndef CORVANE_GRAPH_H
#define CORVANE_GRAPH_H

#include <stddef.h>
#include <stdint.h>

/* The exports are made visible from the shared object; on Windows the DLL's
 * module-definition file names them. */
#if defined(CORVANE_GRAPH_BUILD) && !defined(_WIN32)
#define CVG_API __attribute__((visibility("default")))
#else
#define CVG_API
#endif

#ifdef __cplusplus
#define CVG_NOEXCEPT noexcept
extern "C" {
#else
#define CVG_NOEXCEPT
#endif

/* One loaded graph and its bypass flag; owned by the caller until cvg_destroy. */
typedef struct GraphHandle GraphHandle;

/* A silent stream on a thread of its own that keeps an endpoint's shared audio
 * engine at its minimum period; owned by the caller until cvg_period_close. */
typedef struct PeriodHold PeriodHold;

/* A new handle whose graph is loaded from the `size` bytes at `data` (a graph
 * description). Null when size <= 0, data is null, the description is
 * rejected or memory is short. The handle starts bypassed when the graph's
 * start_dry flag is set. */
CVG_API GraphHandle* cvg_create(const void* data, int size) CVG_NOEXCEPT;

/* Destroys the graph and frees the handle; null is accepted. */
CVG_API void cvg_destroy(GraphHandle* handle) CVG_NOEXCEPT;

/* Latency to report, in frames: 0 while fully bypassed or for a pass-through graph. */
CVG_API int cvg_latency(GraphHandle* handle) CVG_NOEXCEPT;

/* Frames the replaced graph stays fully audible while this one fills its lines. */
CVG_API int cvg_transition_warmup(GraphHandle* handle) CVG_NOEXCEPT;

/* Expected linear output level, for sizing a crossfade; 0.0 for null. */
CVG_API double cvg_level_estimate(GraphHandle* handle) CVG_NOEXCEPT;

/* Sets the bypass flag (on != 0); any thread, any time. It takes effect at the
 * next cvg_process call, which crossfades over 25 ms. */
CVG_API void cvg_bypass(GraphHandle* handle, int on) CVG_NOEXCEPT;

/* Runs `frames` interleaved frames: `in` holds frames x inputs floats, `out`
 * receives frames x outputs floats. The two buffers may overlap; the result
 * is that of separate buffers. Nothing happens when a pointer is null or
 * frames <= 0. Allocates nothing, except for a copy of the input when the
 * output overlaps the input of a graph with fewer outputs than inputs and
 * starts after it; when that copy cannot be made nothing happens. */
CVG_API void cvg_process(GraphHandle* handle, const float* in, float* out, int frames) CVG_NOEXCEPT;

/* out7: frames since creation or the last preroll finish, input peak, output
 * peak, non-finite input and output samples replaced by 0, leveller gain in
 * dB, 0.0, and a reserved meter that is always 0.0. */
CVG_API void cvg_meters(GraphHandle* handle, double* out7) CVG_NOEXCEPT;

/* Hands the leveller and level-match state of `source` over to `target`.
 * Nothing happens when target and source are the same handle. */
CVG_API void cvg_inherit_match(GraphHandle* target, GraphHandle* source) CVG_NOEXCEPT;

/* out5: match processed gain, comparison reference gain, match reference
 * power, match processed power, match measured frames. */
CVG_API void cvg_match_meters(GraphHandle* handle, double* out5) CVG_NOEXCEPT;

/* out2: comparison delta in dB (unclamped; 0.0 until both powers exceed their
 * floors), and 1.0 when the comparison measurement is valid (at least 0.4 s
 * measured), else 0.0. */
CVG_API void cvg_comparison_meters(GraphHandle* handle, double* out2) CVG_NOEXCEPT;

/* Ends the measurements after a preroll run by the caller and resets the
 * frame count and the peak meters. */
CVG_API void cvg_finish_preroll(GraphHandle* handle) CVG_NOEXCEPT;

/* 1 when `target` may take over the stream state of `source`, else 0. */
CVG_API int cvg_can_update(GraphHandle* target, GraphHandle* source) CVG_NOEXCEPT;

/* Takes over the stream and measurement state of `source` into `target` and
 * returns 1 when cvg_can_update holds; otherwise changes nothing and returns
 * 0. With the same handle as target and source nothing changes and the
 * result is that of cvg_can_update. */
CVG_API int cvg_inherit_stream(GraphHandle* target, GraphHandle* source) CVG_NOEXCEPT;

/* FNV-1a 32-bit hash of `size` bytes; 2166136261 for size 0, 0 when data is
 * null and size is above 0. */
CVG_API uint32_t cvg_checksum(const void* data, size_t size) CVG_NOEXCEPT;

/* Starts holding the render endpoint `endpoint_id` at its minimum shared-mode
 * engine period and returns the hold once its stream runs. Null for a null or
 * empty id, an endpoint that cannot be held, or one that has not started
 * within 3000 ms. Blocks while the hold starts: up to 3000 ms, and after a
 * time-out until the late start has been ended. */
CVG_API PeriodHold* cvg_period_open(const wchar_t* endpoint_id) CVG_NOEXCEPT;

/* Stops the hold, ends its thread and frees it; null is accepted. Any thread. */
CVG_API void cvg_period_close(PeriodHold* hold) CVG_NOEXCEPT;

/* The held minimum engine period in frames at cvg_period_rate; 0 for null. */
CVG_API int cvg_period_frames(PeriodHold* hold) CVG_NOEXCEPT;

/* The sample rate of the endpoint's mix format; 0 for null. */
CVG_API int cvg_period_rate(PeriodHold* hold) CVG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_GRAPH_H */
