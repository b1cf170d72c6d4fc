# Extra engine targets: fuzzers, and per-file flags of the engine library.

# The convolution hot loops may fuse multiply-adds (only their vector clones
# have FMA); its results are compared with direct convolution to rounding.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/convolution.cpp
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")

# Bounded libFuzzer run of the loader (clang fuzz tree only). What the loader
# needs is compiled into the target, so it is instrumented for coverage.
corvane_fuzz_target(engine_fuzz_load
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_load.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/graph_engine.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/convolution.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/room_reverb.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/level_match.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/auto_leveler.cpp
  LIBS corvane_graphkit
  RUNS 200000 MAX_LEN 4096)
if(TARGET engine_fuzz_load)
  target_include_directories(engine_fuzz_load PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# Demo program (make demo).
add_executable(corvane_demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo.cpp)
target_link_libraries(corvane_demo PRIVATE corvane_engine corvane_graphkit)
corvane_warnings(corvane_demo)

# Engine benchmark (make bench). zita-convolver is linked here only, as the
# reference for the tail convolution; no deliverable links it.
corvane_benchmark(corvane_engine_bench
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_engine.cpp
                  LIBS corvane_engine corvane_graphkit)
if(TARGET corvane_engine_bench)
  find_path(CORVANE_ZITA_INCLUDE zita-convolver.h)
  find_library(CORVANE_ZITA_LIB zita-convolver)
  find_library(CORVANE_FFTW3F_LIB fftw3f)
  if(CORVANE_ZITA_INCLUDE AND CORVANE_ZITA_LIB AND CORVANE_FFTW3F_LIB)
    target_include_directories(corvane_engine_bench SYSTEM PRIVATE ${CORVANE_ZITA_INCLUDE})
    target_link_libraries(corvane_engine_bench PRIVATE ${CORVANE_ZITA_LIB} ${CORVANE_FFTW3F_LIB})
    target_compile_definitions(corvane_engine_bench PRIVATE CORVANE_HAVE_ZITA=1)
  else()
    message(STATUS "zita-convolver not found: the engine benchmark runs without its reference")
    target_compile_definitions(corvane_engine_bench PRIVATE CORVANE_HAVE_ZITA=0)
  endif()
endif()

# The frame processor's vector clone keeps separate multiplies and adds, so
# every clone computes the same values as the baseline build.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/process_frame.cpp
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# Live runtime soak under ThreadSanitizer: real control and audio threads.
corvane_tsan_test(engine_live_soak_tsan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_live_soak.cpp
                  LIBS corvane_live corvane_graphkit corvane_testsupport)

# Under ThreadSanitizer the resolvers of target_clones run before the sanitizer
# runtime is up and crash when instrumented; the convolution (which computes on
# engine state owned by one thread) is left uninstrumented there.
if(CORVANE_TSAN)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/convolution.cpp
               APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
endif()
