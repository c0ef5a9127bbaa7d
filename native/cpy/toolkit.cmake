# The C-API toolkit, compiled once and linked into each extension module.
include_guard(GLOBAL)

add_library(velder_cpy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/method.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp)
velder_extension_warnings(velder_cpy)
target_include_directories(velder_cpy PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(velder_cpy PUBLIC Python::Module)
