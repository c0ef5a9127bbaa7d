# GoogleTest suites and native benchmarks (VELDER_NATIVE_TESTS=ON).
include(GoogleTest)

add_executable(ring_test native/ring/tests/ring_test.cpp native/ring/tests/ring_stress_test.cpp)
velder_warnings(ring_test)
target_link_libraries(ring_test PRIVATE velder_ring GTest::gtest_main Threads::Threads)
gtest_discover_tests(ring_test)

# The ring benchmark, compared with boost::lockfree::spsc_queue (headers only).
add_executable(bench_ring bench/ring_bench.cpp)
velder_warnings(bench_ring)
target_link_libraries(bench_ring PRIVATE velder_ring Threads::Threads)

# The dispatchers' push-notify / drain-then-wait / retire protocol, without Python.
add_executable(wake_stress_test native/tidewire/tests/wake_stress_test.cpp
  native/tidewire/tests/ring_hazard_stress_test.cpp)
velder_warnings(wake_stress_test)
target_link_libraries(wake_stress_test PRIVATE velder_ring GTest::gtest_main Threads::Threads)
gtest_discover_tests(wake_stress_test)
