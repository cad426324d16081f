# The map's label glyphs, rendered at build time from Debian's DejaVu Sans by fontnik into
# web/vendor (with the other page libraries), where the page loads them from this server. Rebuilt
# only when the font, the script or fontnik change; the same inputs give the same bytes.
find_program(NODE node REQUIRED)
set(CALVADI_LABEL_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
  "Font the map labels are drawn in (Debian's fonts-dejavu-core)")
set(GLYPH_DIR ${PROJECT_SOURCE_DIR}/web/vendor/glyphs/DejaVuSans)
set(GLYPH_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/basemap/build_glyphs.mjs)
add_custom_command(
  OUTPUT ${GLYPH_DIR}/0-255.pbf ${GLYPH_DIR}/256-511.pbf
  COMMAND ${NODE} ${GLYPH_SCRIPT} ${CALVADI_LABEL_FONT} ${GLYPH_DIR} 0 256
  DEPENDS ${GLYPH_SCRIPT} ${CALVADI_LABEL_FONT} ${PROJECT_SOURCE_DIR}/node_modules/fontnik/package.json
  COMMENT "Rendering the map's label glyphs"
  VERBATIM)
add_custom_target(map_glyphs ALL DEPENDS ${GLYPH_DIR}/0-255.pbf ${GLYPH_DIR}/256-511.pbf)
