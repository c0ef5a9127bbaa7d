# velder.utils.watchpost.watchpost: the companion module. libquillet.so.0 is a
# needed library even though no function of it is called (--no-as-needed),
# found at run time beside the module or in velder/quillet (RUNPATH).
include(${CMAKE_CURRENT_LIST_DIR}/../cpy/toolkit.cmake)

python_add_library(watchpost MODULE ${CMAKE_CURRENT_LIST_DIR}/watchpost.cpp WITH_SOABI)
velder_extension_warnings(watchpost)
target_link_options(watchpost PRIVATE -Wl,--no-as-needed -Wl,--enable-new-dtags)
target_link_libraries(watchpost PRIVATE velder_cpy quillet)
set_target_properties(watchpost PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "$ORIGIN:$ORIGIN/../../quillet")
install(TARGETS watchpost LIBRARY DESTINATION velder/utils/watchpost)
