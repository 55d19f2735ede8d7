# The program's two icons, MainIcon.ico (the application's icon) and ErrorIcon.ico (the tray
# icon of a failed start), drawn in the build tree by dravik_icon_tool (tools/IconTool.cpp)
# and made anew whenever the tool changes; and the main icon as PNG images of the sizes in
# DRAVIK_ICON_PNG_SIZES, DRAVIK_ICON_PNG_FILES in the same order, for the desktop's icon theme.
#
# The program lists them in its dravik_add_resources call and waits for them:
#   dravik_add_resources(<target> ${DRAVIK_ICON_RESOURCES} <more NAME file pairs>)
#   add_dependencies(<target> dravik_icons)
# DRAVIK_ICON_MAIN_FILE and DRAVIK_ICON_ERROR_FILE are the two files, for tests.
include_guard(GLOBAL)

set(_dravik_icon_folder "${CMAKE_BINARY_DIR}/generated/icons")
file(MAKE_DIRECTORY "${_dravik_icon_folder}")

set(DRAVIK_ICON_MAIN_FILE "${_dravik_icon_folder}/MainIcon.ico")
set(DRAVIK_ICON_ERROR_FILE "${_dravik_icon_folder}/ErrorIcon.ico")
set(DRAVIK_ICON_RESOURCES
  MAINICON "${DRAVIK_ICON_MAIN_FILE}"
  ERROR_ICO "${DRAVIK_ICON_ERROR_FILE}")

set(DRAVIK_ICON_PNG_SIZES 16 32 48 64 128)
set(DRAVIK_ICON_PNG_FILES)
set(_dravik_icon_png_arguments)
foreach(_dravik_icon_size IN LISTS DRAVIK_ICON_PNG_SIZES)
  set(_dravik_icon_png "${_dravik_icon_folder}/MainIcon-${_dravik_icon_size}.png")
  list(APPEND DRAVIK_ICON_PNG_FILES "${_dravik_icon_png}")
  list(APPEND _dravik_icon_png_arguments ${_dravik_icon_size} "${_dravik_icon_png}")
endforeach()

add_custom_command(
  OUTPUT "${DRAVIK_ICON_MAIN_FILE}" "${DRAVIK_ICON_ERROR_FILE}" ${DRAVIK_ICON_PNG_FILES}
  COMMAND dravik_icon_tool "${DRAVIK_ICON_MAIN_FILE}" "${DRAVIK_ICON_ERROR_FILE}"
          ${_dravik_icon_png_arguments}
  DEPENDS dravik_icon_tool
  COMMENT "Drawing the program's icons"
  VERBATIM)
add_custom_target(dravik_icons
  DEPENDS "${DRAVIK_ICON_MAIN_FILE}" "${DRAVIK_ICON_ERROR_FILE}" ${DRAVIK_ICON_PNG_FILES})
