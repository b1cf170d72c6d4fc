#pragma once
/* CorvaneVolume's library face: a stereo automatic loudness leveller (boost
 * only) over interleaved float buffers. Functions given a null handle do
 * nothing and return 0. One thread at a time may call cv_process on a handle;
 * cv_settings, cv_boost and cv_reduction may be called from another. */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct CvVolume CvVolume;

/* A new leveller for sample_rate Hz (finite, 8000..192000), in mode Off with
 * 3 dB lift and 0 dB offset. Null for any other rate or when memory is short. */
CvVolume* cv_create(double sample_rate);

/* Frees a handle; null is accepted. */
void cv_destroy(CvVolume* handle);

/* Changes each setting independently: level_mode 0 (Off), 1 (Smooth) or
 * 2 (More), other values ignored; a finite level_lift_db (maximum boost,
 * clamped to 0..12 dB) and a finite level_offset_db (added to the measured
 * levels, clamped to 0..48 dB); a non-finite value leaves its setting. */
void cv_settings(CvVolume* handle, int level_mode, float level_lift_db, float level_offset_db);

/* Latency in frames: always 0. */
int cv_latency(CvVolume* handle);

/* The gain applied after the last cv_process, in dB (0 or more). */
float cv_boost(CvVolume* handle);

/* The gain reduction: always 0. */
float cv_reduction(CvVolume* handle);

/* Levels `frames` interleaved stereo frames in place; nothing when the handle
 * or buffer is null or frames <= 0. No allocation, no locks. */
void cv_process(CvVolume* handle, float* stereo, int frames);

#ifdef __cplusplus
}
#endif
