# The compilers velder builds with, checked before anything is compiled so
# that a build on an unfit machine stops with one plain message naming what
# to install, instead of an error deep inside a source file.
#
# velder is C++20 and uses std::source_location, coroutines and concepts.
# Built and tested with GCC 12 and Clang 15 and newer; GCC 11 miscompiles a
# co_await in the event-loop queue's templates, and Clang 13 and 14 have no
# std::source_location over libstdc++.
#
#   velder_enable_languages(CXX [C])   after project(... LANGUAGES NONE):
#                                      stops with the hint when one is missing
#   velder_check_cxx_compiler()        stops when the C++ compiler is too old
#                                      or lacks the C++20 features used
include_guard(GLOBAL)
include(CheckLanguage)
include(CheckCXXSourceCompiles)

set(VELDER_GCC_MIN 12)
set(VELDER_CLANG_MIN 15)
string(CONCAT VELDER_COMPILER_HINT
    "velder needs GCC ${VELDER_GCC_MIN} or newer, or Clang ${VELDER_CLANG_MIN} or newer, with a C++20 standard "
    "library. On Debian 12 or Ubuntu 24.04: apt-get install g++ (or clang). On Ubuntu 22.04: apt-get install "
    "g++-12 and build with CC=gcc-12 CXX=g++-12. On RHEL 8 or 9: dnf install gcc-toolset-12-gcc-c++ and "
    "run 'scl enable gcc-toolset-12 bash' first. Another compiler: set CC and CXX to it.")

macro(velder_enable_languages)
  foreach(_velder_lang ${ARGN})
    if(NOT CMAKE_${_velder_lang}_COMPILER_LOADED)
      check_language(${_velder_lang})
      if(NOT CMAKE_${_velder_lang}_COMPILER)
        string(REPLACE "CXX" "C++" _velder_name "${_velder_lang}")
        message(FATAL_ERROR "No ${_velder_name} compiler was found. ${VELDER_COMPILER_HINT}")
      endif()
      enable_language(${_velder_lang})
    endif()
  endforeach()
endmacro()

# Stops when compiler ID at VERSION is below velder's floor; FOUND names it.
function(velder_check_compiler_version id version found)
  if(id STREQUAL "GNU" AND version VERSION_LESS VELDER_GCC_MIN)
    message(FATAL_ERROR "The C++ compiler is ${found}: too old. ${VELDER_COMPILER_HINT}")
  endif()
  if(id STREQUAL "Clang" AND version VERSION_LESS VELDER_CLANG_MIN)
    message(FATAL_ERROR "The C++ compiler is ${found}: too old. ${VELDER_COMPILER_HINT}")
  endif()
  if(NOT id MATCHES "^(GNU|Clang)$")
    message(WARNING "velder is built and tested with GCC and Clang; ${found} is untested")
  endif()
endfunction()

function(velder_check_cxx_compiler)
  set(found "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})")
  velder_check_compiler_version("${CMAKE_CXX_COMPILER_ID}" "${CMAKE_CXX_COMPILER_VERSION}" "${found}")
  # The language and library features the sources rely on, with the
  # project's standard setting (a new enough compiler over an old standard
  # library fails here).
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([=[
#include <coroutine>
#include <source_location>
struct task {
  struct promise_type {
    task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};
task run() { co_return; }
template <class T> concept small = sizeof(T) <= 8;
int main() {
  run();
  static_assert(small<int>);
  return static_cast<int>(std::source_location::current().line()) > 0 ? 0 : 1;
}
]=] VELDER_CXX20_FEATURES)
  if(NOT VELDER_CXX20_FEATURES)
    unset(VELDER_CXX20_FEATURES CACHE)
    message(FATAL_ERROR "The C++ compiler ${found} cannot compile the C++20 features velder uses "
                        "(std::source_location, coroutines, concepts). ${VELDER_COMPILER_HINT}")
  endif()
endfunction()
