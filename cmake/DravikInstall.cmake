# The install rules, for `cmake --install <build> [--prefix <folder>]`:
#   <libdir>/dravik/      the program and its plugin library, which it loads from its own folder
#   <bindir>/DravikPluginHost
#                         a relative symbolic link to the program: the program's file name stays
#                         its own, so that every start shares the one-instance channel
#   <datadir>/applications/<DRAVIK_DESKTOP_ID>.desktop
#                         the desktop entry, whose Exec names the program of the prefix
#   <datadir>/icons/hicolor/<size>x<size>/apps/<DRAVIK_DESKTOP_ID>.png
#                         the program's icon
# Neither the TLS material nor the icons are read from files at run time: the program embeds
# them. The entry that starts the program with the desktop session is the user's, written by
# tools/install.sh, not by these rules.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(DRAVIK_DESKTOP_ID "localhost.dravik.PluginHost" CACHE STRING
    "The reverse-DNS name of the desktop entry and of the icon")
if(NOT DRAVIK_DESKTOP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "DRAVIK_DESKTOP_ID \"${DRAVIK_DESKTOP_ID}\" is not a reverse-DNS name")
endif()

set(DRAVIK_INSTALL_PROGRAM_DIR "${CMAKE_INSTALL_LIBDIR}/dravik")
install(TARGETS DravikPluginHost RUNTIME DESTINATION "${DRAVIK_INSTALL_PROGRAM_DIR}")
install(TARGETS npDravikPluginZRT LIBRARY DESTINATION "${DRAVIK_INSTALL_PROGRAM_DIR}")

set(_dravik_install_folder "${CMAKE_BINARY_DIR}/install")
file(MAKE_DIRECTORY "${_dravik_install_folder}")

# The launcher: made in the build tree, installed as the link it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_dravik_launcher_target "${CMAKE_INSTALL_FULL_LIBDIR}/dravik/DravikPluginHost")
else()
  cmake_path(RELATIVE_PATH DRAVIK_INSTALL_PROGRAM_DIR BASE_DIRECTORY "${CMAKE_INSTALL_BINDIR}"
             OUTPUT_VARIABLE _dravik_launcher_target)
  set(_dravik_launcher_target "${_dravik_launcher_target}/DravikPluginHost")
endif()
file(CREATE_LINK "${_dravik_launcher_target}" "${_dravik_install_folder}/DravikPluginHost" SYMBOLIC)
install(PROGRAMS "${_dravik_install_folder}/DravikPluginHost" DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The desktop entry: its Exec is written at install time, for the prefix installed into.
set(DRAVIK_DESKTOP_TEMPLATE "${_dravik_install_folder}/desktop-entry.in")
set(DRAVIK_DESKTOP_FILE "${_dravik_install_folder}/${DRAVIK_DESKTOP_ID}.desktop")
configure_file("${PROJECT_SOURCE_DIR}/resources/DravikPluginHost.desktop.in"
               "${DRAVIK_DESKTOP_TEMPLATE}" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/DravikDesktopEntry.cmake.in"
               "${_dravik_install_folder}/DesktopEntry.cmake" @ONLY)
install(SCRIPT "${_dravik_install_folder}/DesktopEntry.cmake")
install(FILES "${DRAVIK_DESKTOP_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

foreach(_dravik_icon_size _dravik_icon_png IN ZIP_LISTS DRAVIK_ICON_PNG_SIZES DRAVIK_ICON_PNG_FILES)
  install(FILES "${_dravik_icon_png}" RENAME "${DRAVIK_DESKTOP_ID}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_dravik_icon_size}x${_dravik_icon_size}/apps")
endforeach()
