# velder.demo: the quick starts' native producer, a C module that sees only
# the public headers (as a user's producer does). C warnings of its own:
# velder's list holds C++-only flags.
python_add_library(demo MODULE ${CMAKE_CURRENT_LIST_DIR}/demo.c WITH_SOABI)
set_target_properties(demo PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_VISIBILITY_PRESET hidden)
target_compile_options(demo PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align
                       -Wno-missing-field-initializers $<$<BOOL:${VELDER_WERROR}>:-Werror>)
target_include_directories(demo PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(demo PRIVATE Threads::Threads)
install(TARGETS demo LIBRARY DESTINATION velder)
