# Compiler settings shared by every build of velder's native code: the
# package's extension modules, the native tests and benchmarks, the fuzzer,
# and the test and benchmark modules built against the installed headers
# (tools/extmodule). One set of warnings and one sanitizer switch for all.
include_guard(GLOBAL)

option(VELDER_WERROR "Treat compiler warnings as errors" OFF)
set(VELDER_SANITIZE "" CACHE STRING "Sanitizers to build with: '', 'address' (ASan+UBSan) or 'thread'")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Warnings for our own sources only (targets opt in through velder_warnings).
set(VELDER_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(VELDER_WERROR)
  list(APPEND VELDER_WARNING_FLAGS -Werror)
endif()
function(velder_warnings target)
  target_compile_options(${target} PRIVATE ${VELDER_WARNING_FLAGS})
endfunction()

# Our warnings, minus missing-field-initializers, for code that fills CPython
# structures: static PyTypeObject and PyMethodDef tables are written with
# designated initializers that name only the slots they use.
function(velder_extension_warnings target)
  velder_warnings(${target})
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
endfunction()

if(VELDER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELDER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELDER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELDER_SANITIZE must be '', 'address' or 'thread', not '${VELDER_SANITIZE}'")
endif()
