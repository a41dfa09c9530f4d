# Web build -> dist/ -> generated C++ (asset table, release identity) and the
# built-in configuration text.
find_program(NODE_EXECUTABLE node REQUIRED)

if(ORVANE_UPDATER_PUBKEY STREQUAL "")
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/keys/updater.pub ORVANE_UPDATER_PUBKEY_VALUE)
  string(STRIP "${ORVANE_UPDATER_PUBKEY_VALUE}" ORVANE_UPDATER_PUBKEY_VALUE)
else()
  set(ORVANE_UPDATER_PUBKEY_VALUE "${ORVANE_UPDATER_PUBKEY}")
endif()
if(ORVANE_TEST_UPDATER_PUBKEY STREQUAL "")
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/keys/updater.pub ORVANE_TEST_UPDATER_PUBKEY_VALUE)
  string(STRIP "${ORVANE_TEST_UPDATER_PUBKEY_VALUE}" ORVANE_TEST_UPDATER_PUBKEY_VALUE)
else()
  set(ORVANE_TEST_UPDATER_PUBKEY_VALUE "${ORVANE_TEST_UPDATER_PUBKEY}")
endif()
set(ORVANE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
block()
  set(ORVANE_UPDATER_PUBKEY "${ORVANE_UPDATER_PUBKEY_VALUE}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/config/orvane.conf.json ${ORVANE_GEN_DIR}/orvane.conf.json @ONLY)
endblock()
file(READ ${ORVANE_GEN_DIR}/orvane.conf.json ORVANE_CONFIG_TEXT)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/builtin_config.cpp.in ${ORVANE_GEN_DIR}/builtin_config.cpp @ONLY)
# The same configuration one patch newer, for the test-only programs that an
# update test serves as the next release (orvane-next, orvane-cmd-next).
math(EXPR ORVANE_NEXT_PATCH "${PROJECT_VERSION_PATCH} + 1")
set(ORVANE_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${ORVANE_NEXT_PATCH}")
block()
  string(REPLACE "\"version\": \"${PROJECT_VERSION}\"" "\"version\": \"${ORVANE_NEXT_VERSION}\""
         ORVANE_CONFIG_TEXT "${ORVANE_CONFIG_TEXT}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/builtin_config.cpp.in ${ORVANE_GEN_DIR}/builtin_config_next.cpp @ONLY)
endblock()

set(ORVANE_DIST_DIR ${CMAKE_CURRENT_BINARY_DIR}/dist)
file(GLOB_RECURSE ORVANE_WEB_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/web/*
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-web.mjs
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/sw-inject.mjs
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/embed-assets.mjs
  ${CMAKE_CURRENT_SOURCE_DIR}/package.json)
set(ORVANE_TARGET_TRIPLE "x86_64-unknown-linux-gnu")
add_custom_command(
  OUTPUT ${ORVANE_GEN_DIR}/assets_data.cpp ${ORVANE_DIST_DIR}/index.html
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-web.mjs
          --out ${ORVANE_DIST_DIR} --service-url ${ORVANE_SERVICE_URL} --identifier ${ORVANE_IDENTIFIER}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/embed-assets.mjs
          ${ORVANE_DIST_DIR} ${ORVANE_GEN_DIR}/assets_data.cpp
          --identifier ${ORVANE_IDENTIFIER} --version ${PROJECT_VERSION} --target ${ORVANE_TARGET_TRIPLE}
  DEPENDS ${ORVANE_WEB_INPUTS}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  COMMENT "Building and embedding the web client"
  VERBATIM)
add_custom_target(orvane_web_assets DEPENDS ${ORVANE_GEN_DIR}/assets_data.cpp)
set(ORVANE_GENERATED_SOURCES ${ORVANE_GEN_DIR}/assets_data.cpp ${ORVANE_GEN_DIR}/builtin_config.cpp)
