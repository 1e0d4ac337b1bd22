# The version of the host's nlohmann-json headers; any later version of the
# same major version serves.
file(STRINGS /usr/include/nlohmann/detail/abi_macros.hpp _linhas
     REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
set(_versao "")
foreach(_parte MAJOR MINOR PATCH)
  string(REGEX MATCH "NLOHMANN_JSON_VERSION_${_parte} +([0-9]+)" _achado "${_linhas}")
  list(APPEND _versao "${CMAKE_MATCH_1}")
endforeach()
list(GET _versao 0 _maior)
list(JOIN _versao "." PACKAGE_VERSION)
set(PACKAGE_VERSION_COMPATIBLE FALSE)
if(NOT PACKAGE_FIND_VERSION OR
   (_maior STREQUAL PACKAGE_FIND_VERSION_MAJOR AND NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION))
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
