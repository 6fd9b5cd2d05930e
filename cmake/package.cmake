# The detector library as a package for other projects: one library,
# libearshot.a (or libearshot.so with EARSHOT_SHARED_LIBRARY), holding the
# detector, model container, front end, arena and the fixed-point FFT, with
# the public header earshot.h, a CMake package (find_package(Earshot) gives
# Earshot::earshot) and a pkg-config file. Only the C library and libm are
# needed to link it. Its objects are compiled with hidden visibility: the
# functions of earshot.h (EARSHOT_API) are all it exports.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# (The target is earshot_library: `earshot` is the command-line tool.)
if(EARSHOT_SHARED_LIBRARY)
  set(EARSHOT_LIBRARY_KIND SHARED)
else()
  set(EARSHOT_LIBRARY_KIND STATIC)
endif()
add_library(earshot_library ${EARSHOT_LIBRARY_KIND}
  $<TARGET_OBJECTS:earshot_detector> $<TARGET_OBJECTS:earshot_model>
  $<TARGET_OBJECTS:earshot_dsp> $<TARGET_OBJECTS:earshot_arena> $<TARGET_OBJECTS:kissfft_q15>)
set_target_properties(earshot_library PROPERTIES OUTPUT_NAME earshot EXPORT_NAME earshot
                      LINKER_LANGUAGE C VERSION ${PROJECT_VERSION}
                      SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(earshot_library INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/detector>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
find_library(EARSHOT_LIBM m)
if(EARSHOT_LIBM)
  target_link_libraries(earshot_library INTERFACE m)
endif()

if(EARSHOT_SHARED_LIBRARY)
  target_link_libraries(earshot_library PRIVATE m)
endif()
install(TARGETS earshot_library EXPORT EarshotTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES detector/earshot.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT EarshotTargets NAMESPACE Earshot:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Earshot)
configure_package_config_file(cmake/EarshotConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/EarshotConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Earshot)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/EarshotConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/EarshotConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/EarshotConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Earshot)
file(RELATIVE_PATH EARSHOT_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/earshot.pc.in ${CMAKE_CURRENT_BINARY_DIR}/earshot.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/earshot.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
