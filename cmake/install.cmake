# Installation: the base, file-system and codec libraries, the module, the
# zrrecord host program and its sample, the public headers under
# include/ZrRecord/, a CMake package (find_package(ZrRecord) gives the targets
# ZrRecord::ZrBase, ZrRecord::ZrFSBase, ZrRecord::ZrCodec and ZrRecord::ZrRecord)
# and a pkg-config file, zrrecord.pc. ZrRecord::Interface is for hosts that
# load the module with dlopen: its headers and the base libraries, not the
# module itself.
include(CMakePackageConfigHelpers)

set(_zr_pkgdir ${CMAKE_INSTALL_LIBDIR}/cmake/ZrRecord)
set(_zr_incdir ${CMAKE_INSTALL_INCLUDEDIR}/ZrRecord)

# The libraries find each other in the folder they are installed in.
set_target_properties(ZrBase ZrFSBase ZrCodec ZrRecord PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ZrBase ZrFSBase ZrCodec ZrRecord EXPORT ZrRecordTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zrrecord)
  install(TARGETS zrrecord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET ZrCatalog)
    # The catalogue of recordings, linked by zrrecord.
    set_target_properties(ZrCatalog PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ZrCatalog LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(TARGET ZrRecordInput)
    # zrrecord's input library, loaded from the module's folder.
    install(TARGETS ZrRecordInput LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/sample/sample.mkv
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zrrecord)
endif()

# Each library's headers in the folder its install include path names.
file(GLOB _zr_base_headers ${PROJECT_SOURCE_DIR}/platform/base/*.h)
install(FILES ${_zr_base_headers} DESTINATION ${_zr_incdir}/base)
install(FILES ${PROJECT_SOURCE_DIR}/platform/fs/zr_fs.h DESTINATION ${_zr_incdir}/fs)
install(FILES ${PROJECT_SOURCE_DIR}/platform/codec/zr_codec.h DESTINATION ${_zr_incdir}/codec)
# The module's: its exports, the interface classes a host reaches (the
# writers' IZrLocalFileW and the readers' IZrLocalFileR with what their
# headers include), result codes and signal ids. Nothing that the module
# does not export is declared in them.
install(FILES
  ${PROJECT_SOURCE_DIR}/interface/zr_interface.h
  ${PROJECT_SOURCE_DIR}/interface/zr_result.h
  ${PROJECT_SOURCE_DIR}/module/zr_record.h
  ${PROJECT_SOURCE_DIR}/record/local_file_w.h
  ${PROJECT_SOURCE_DIR}/playback/local_file_r.h
  ${PROJECT_SOURCE_DIR}/playback/file_window.h
  DESTINATION ${_zr_incdir})

install(EXPORT ZrRecordTargets NAMESPACE ZrRecord:: DESTINATION ${_zr_pkgdir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZrRecordConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZrRecordConfig.cmake
  INSTALL_DESTINATION ${_zr_pkgdir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZrRecordConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZrRecordConfig.cmake
  ${PROJECT_BINARY_DIR}/ZrRecordConfigVersion.cmake DESTINATION ${_zr_pkgdir})

# Relative to the .pc file, so that the installed tree may be moved.
file(RELATIVE_PATH ZR_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" ZR_PC_TO_PREFIX "${ZR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zrrecord.pc.in ${PROJECT_BINARY_DIR}/zrrecord.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zrrecord.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
