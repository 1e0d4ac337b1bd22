# nlohmann-json for the Windows cross build: the host's headers, through the
# link folder that cmake/mingw-w64.cmake makes (the host's own package file
# would put all of the host's /usr/include on the include path).
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QUIRAL_MINGW_INCLUDE}")
endif()
