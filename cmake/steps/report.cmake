# Resources of the PDF report that do not live under resources/.
#
# The four Roboto faces come from Debian's fonts-roboto-unhinted (Apache License 2.0, which
# allows embedding them); they are stored as "report/fonts/<file>" next to the templates,
# style sheets and images under resources/report/. This step runs before resources.cmake.

set(KALVOR_ROBOTO_DIR "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF"
    CACHE PATH "Folder holding Roboto-Regular.ttf, Roboto-Bold.ttf, Roboto-Italic.ttf and Roboto-BoldItalic.ttf")
foreach(face Regular Bold Italic BoldItalic)
  set(font_file "${KALVOR_ROBOTO_DIR}/Roboto-${face}.ttf")
  if(NOT EXISTS "${font_file}")
    message(FATAL_ERROR "${font_file} is missing: install fonts-roboto-unhinted (scripts/setup.sh)")
  endif()
  list(APPEND KALVOR_EXTRA_RESOURCES "report/fonts/Roboto-${face}.ttf=${font_file}")
endforeach()

# The drawing program of the front-page pictures (resources/report/make_images.cpp). Its
# output is committed, so it is built only on request:
#   cmake --build build --target kalvor_report_images_update
pkg_check_modules(KALVOR_IMAGE_TOOLS IMPORTED_TARGET cairo-ft freetype2 libpng)
if(KALVOR_IMAGE_TOOLS_FOUND)
  add_executable(kalvor_report_images EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/resources/report/make_images.cpp")
  target_link_libraries(kalvor_report_images PRIVATE PkgConfig::KALVOR_IMAGE_TOOLS kalvorcore_flags)
  add_custom_target(kalvor_report_images_update
    COMMAND kalvor_report_images "${PROJECT_SOURCE_DIR}/resources/report/img" "${KALVOR_ROBOTO_DIR}/Roboto-Bold.ttf"
    DEPENDS kalvor_report_images
    COMMENT "Drawing the front-page pictures of the report"
    VERBATIM)
endif()
