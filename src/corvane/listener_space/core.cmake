# The listener-space synthesis core (no Python) and its GoogleTest.
set(LISTENER_SPACE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(corvane_listener_core STATIC ${LISTENER_SPACE_DIR}/head_response.cpp ${LISTENER_SPACE_DIR}/fft512.cpp
            ${LISTENER_SPACE_DIR}/room_model.cpp)
target_include_directories(corvane_listener_core PUBLIC ${LISTENER_SPACE_DIR})
target_compile_options(corvane_listener_core PRIVATE -ffp-contract=off -fno-fast-math -fvisibility=hidden
                                                     ${CORVANE_FLOAT_CAST_FLAGS})
corvane_warnings(corvane_listener_core)
corvane_test(listener_space_core_test SOURCES ${LISTENER_SPACE_DIR}/tests/head_response_test.cpp
             LIBS corvane_listener_core)
corvane_test(listener_space_room_test SOURCES ${LISTENER_SPACE_DIR}/tests/room_model_test.cpp
             LIBS corvane_listener_core)
