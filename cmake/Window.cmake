# The Qt 6 operator window: a static library with the window (tests link it) and the
# program tovraktool.
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)

add_library(tovrak_window STATIC
  ${PROJECT_SOURCE_DIR}/tovraktoolDlg.cpp
  ${PROJECT_SOURCE_DIR}/tovraktoolDlg.h
  ${PROJECT_SOURCE_DIR}/res/tovraktool.qrc)
target_include_directories(tovrak_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrak_window PUBLIC tovrak_dialog Qt6::Widgets)
tovrak_warnings(tovrak_window)

add_executable(tovraktool
  ${PROJECT_SOURCE_DIR}/tovraktool.cpp
  ${PROJECT_SOURCE_DIR}/tovraktool.h)
target_link_libraries(tovraktool PRIVATE tovrak_window)
tovrak_warnings(tovraktool)

install(TARGETS tovraktool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/res/tovraktool.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/res/tovraktool.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/res/tovraktool.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
