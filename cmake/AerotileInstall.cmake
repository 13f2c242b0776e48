# Installation: the shared library, the public headers (ours and those of the outside layer
# that the public headers include), a CMake package with the target aerotile::aerotile, and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS aerotile EXPORT aerotileTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/aerotile DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY outside/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(AEROTILE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/aerotile)
install(EXPORT aerotileTargets NAMESPACE aerotile:: DESTINATION ${AEROTILE_CMAKE_DIR})
export(EXPORT aerotileTargets NAMESPACE aerotile:: FILE ${PROJECT_BINARY_DIR}/aerotileTargets.cmake)
configure_package_config_file(cmake/aerotileConfig.cmake.in
  ${PROJECT_BINARY_DIR}/aerotileConfig.cmake INSTALL_DESTINATION ${AEROTILE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/aerotileConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/aerotileConfig.cmake ${PROJECT_BINARY_DIR}/aerotileConfigVersion.cmake
  DESTINATION ${AEROTILE_CMAKE_DIR})

# The .pc file lies in LIBDIR/pkgconfig and finds the prefix from there (${pcfiledir}), so it
# stays right after "cmake --install BUILD --prefix ANYWHERE". An absolute LIBDIR or INCLUDEDIR
# cannot move with the prefix and is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(AEROTILE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(AEROTILE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(AEROTILE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(AEROTILE_PC_PREFIX "\${pcfiledir}/${_up}")
  set(AEROTILE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(AEROTILE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/aerotile.pc.in ${PROJECT_BINARY_DIR}/aerotile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/aerotile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
