# Extra engine targets: fuzzers, and per-file flags of the engine library.

# The convolution hot loops may fuse multiply-adds (only their vector clones
# have FMA); its results are compared with direct convolution to rounding.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/convolution.cpp
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
