# Embedded resources: resources/ is turned into a generated source by kalvor_resgen.
#
#   resources/rating_settings/*.json  enciphered rating settings (name without ".json")
#   resources/language/*.json         snippet trees, every leaf enciphered
#   any other file under resources/   stored as Base64 (README.md files and the sources of
#                                     helper programs, *.cpp, excepted)
#
# Files from outside resources/ (fonts from a system package, say) can be added by a step
# included before this one, as "NAME=PATH" entries of KALVOR_EXTRA_RESOURCES.
#
# The keys and nonces are obfuscation for shipped content, not protection. They live only in
# these cache settings; the build writes them into one generated header. Never log them.

set(KALVOR_SETTINGS_KEY "x1rqWGLdmlCMe3zo5C15aQ==" CACHE STRING
    "Base64 of the 16-byte AES key of the embedded rating settings")
set(KALVOR_SETTINGS_NONCE "NQ/D57uvyZz0/nfQg6h4gw==" CACHE STRING
    "Base64 of the 16-byte EAX nonce of the embedded rating settings")
set(KALVOR_LANGUAGE_KEY "jWB6g+OPAx31OSpRZoTzUw==" CACHE STRING
    "Base64 of the 16-byte AES key of the embedded language snippets")
set(KALVOR_LANGUAGE_NONCE "xY2vim6Fs+Uwnq5MZJyCmA==" CACHE STRING
    "Base64 of the 16-byte EAX nonce of the embedded language snippets")
mark_as_advanced(KALVOR_SETTINGS_KEY KALVOR_SETTINGS_NONCE KALVOR_LANGUAGE_KEY KALVOR_LANGUAGE_NONCE)
foreach(var KALVOR_SETTINGS_KEY KALVOR_SETTINGS_NONCE KALVOR_LANGUAGE_KEY KALVOR_LANGUAGE_NONCE)
  string(LENGTH "${${var}}" length)
  if(NOT length EQUAL 24 OR NOT "${${var}}" MATCHES "^[A-Za-z0-9+/]+[AQgw]==$")
    message(FATAL_ERROR "${var} must be the Base64 text (24 characters) of 16 bytes")
  endif()
endforeach()

set(kalvor_keys_header "${PROJECT_BINARY_DIR}/generated/kalvorcore/resources/keys.hpp")
configure_file("${PROJECT_SOURCE_DIR}/cmake/resource_keys.hpp.in" "${kalvor_keys_header}" @ONLY)

add_executable(kalvor_resgen "${PROJECT_SOURCE_DIR}/cmake/resgen/resgen.cpp")
target_include_directories(kalvor_resgen PRIVATE "${PROJECT_BINARY_DIR}/generated")
target_link_libraries(kalvor_resgen PRIVATE PkgConfig::NETTLE nlohmann_json::nlohmann_json kalvorcore_flags)

set(kalvor_resources_dir "${PROJECT_SOURCE_DIR}/resources")
file(GLOB_RECURSE kalvor_resource_files CONFIGURE_DEPENDS "${kalvor_resources_dir}/*")
set(kalvor_manifest "")
set(kalvor_resource_inputs "")
foreach(file IN LISTS kalvor_resource_files)
  file(RELATIVE_PATH rel "${kalvor_resources_dir}" "${file}")
  get_filename_component(base "${rel}" NAME)
  if(base STREQUAL "README.md" OR base MATCHES "\\.cpp$")
    continue()
  endif()
  if(rel MATCHES "^rating_settings/(.*)\\.json$")
    string(APPEND kalvor_manifest "settings\trating_settings/${CMAKE_MATCH_1}\t${file}\n")
  elseif(rel MATCHES "^language/[^/]*\\.json$")
    string(APPEND kalvor_manifest "language\t${rel}\t${file}\n")
  else()
    string(APPEND kalvor_manifest "base64\t${rel}\t${file}\n")
  endif()
  list(APPEND kalvor_resource_inputs "${file}")
endforeach()
foreach(entry IN LISTS KALVOR_EXTRA_RESOURCES)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "KALVOR_EXTRA_RESOURCES entry '${entry}' is not NAME=PATH")
  endif()
  string(APPEND kalvor_manifest "base64\t${CMAKE_MATCH_1}\t${CMAKE_MATCH_2}\n")
  list(APPEND kalvor_resource_inputs "${CMAKE_MATCH_2}")
endforeach()

set(kalvor_manifest_file "${PROJECT_BINARY_DIR}/generated/resources.manifest")
file(CONFIGURE OUTPUT "${kalvor_manifest_file}" CONTENT "${kalvor_manifest}")
set(kalvor_embedded_cpp "${PROJECT_BINARY_DIR}/generated/kalvorcore/resources/embedded_data.cpp")
add_custom_command(
  OUTPUT "${kalvor_embedded_cpp}"
  COMMAND kalvor_resgen "${kalvor_embedded_cpp}" "${kalvor_manifest_file}"
  DEPENDS kalvor_resgen "${kalvor_manifest_file}" ${kalvor_resource_inputs}
  COMMENT "Embedding resources"
  VERBATIM)
list(APPEND KALVOR_GENERATED_SOURCES "${kalvor_embedded_cpp}")
