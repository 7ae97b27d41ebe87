# Installing the program as a desktop program, and its Debian package.
#
#   cmake --install build --prefix /usr/local      # the program, its menu entry, icons, metainfo
#   (cd build && cpack -G DEB)                     # ombrix_<version>_<arch>.deb
#
# Everything is named after the application id, which is also the window's
# class, so that a desktop matches the window to its menu entry.

include(GNUInstallDirs)

set(OMBRIX_APP_ID app.tarnwick.ombrix)

install(TARGETS ombrix-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry starts the program by its full path under the prefix of this
# install (cpack installs under its own), written when it is installed.
install(CODE "
  set(OMBRIX_APP_ID ${OMBRIX_APP_ID})
  set(OMBRIX_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ombrix-app\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/${OMBRIX_APP_ID}.desktop.in\"
    \"${CMAKE_BINARY_DIR}/packaging/${OMBRIX_APP_ID}.desktop\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/packaging/${OMBRIX_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${OMBRIX_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon at each size it is drawn at, and the drawing itself.
foreach(size 32 128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${OMBRIX_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
  RENAME ${OMBRIX_APP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${OMBRIX_APP_ID}.svg)

# The package: the libraries the program links give its dependencies
# (dpkg-shlibdeps); the programs it starts are named here. Screen capture and
# the cameras run gst-launch-1.0 under `timeout`; the tray's library is
# loaded when the program starts, so no link names it. Recordings as MP4 and
# H.264 network cameras need the encoders and decoders of the two it
# recommends.
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Eyes for an AI agent — a camera outside the computer")
set(CPACK_PACKAGE_DESCRIPTION
  "Ombrix turns the cameras around a computer (USB webcams, the desktop, network cameras, a phone paired by QR code) into JPEG pictures that any program can ask for over a small HTTP API on 127.0.0.1, with a tray icon and a window that shows the same.")
set(CPACK_PACKAGE_CONTACT "maintainers <maintainers@users.noreply.c-seed-7ac7c142.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "coreutils, gstreamer1.0-tools, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-pipewire, libayatana-appindicator3-1 | libappindicator3-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-ugly, gstreamer1.0-libav")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_GENERATOR DEB)
include(CPack)
