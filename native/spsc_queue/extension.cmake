# The ring queue extension module velder.spsc_queue.spsc_queue.
python_add_library(spsc_queue MODULE native/spsc_queue/spsc_queue.cpp WITH_SOABI)
velder_warnings(spsc_queue)
target_include_directories(spsc_queue PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/native)
target_link_libraries(spsc_queue PRIVATE velder_ring)
install(TARGETS spsc_queue LIBRARY DESTINATION velder/spsc_queue)
