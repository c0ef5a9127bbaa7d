# The ring queue extension module velder.spsc_queue.spsc_queue.
include(${CMAKE_CURRENT_LIST_DIR}/../cpy/toolkit.cmake)

python_add_library(spsc_queue MODULE ${CMAKE_CURRENT_LIST_DIR}/spsc_queue.cpp WITH_SOABI)
velder_extension_warnings(spsc_queue)
target_include_directories(spsc_queue PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(spsc_queue PRIVATE velder_cpy velder_ring)
install(TARGETS spsc_queue LIBRARY DESTINATION velder/spsc_queue)
