# velder.utils.tidewire.tidewire: the bridge module. It links against the C
# and C++ runtimes and the thread library only.
include(${CMAKE_CURRENT_LIST_DIR}/../cpy/toolkit.cmake)

python_add_library(tidewire MODULE
  ${CMAKE_CURRENT_LIST_DIR}/tidewire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/converters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cbufferview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/velpipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_queue_asyncio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_queue_pickle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wake_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wake_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_queue_counters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_shared.cpp
  WITH_SOABI)
velder_extension_warnings(tidewire)
target_include_directories(tidewire PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(tidewire PRIVATE velder_cpy velder_sync)
install(TARGETS tidewire LIBRARY DESTINATION velder/utils/tidewire)
