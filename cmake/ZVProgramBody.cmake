# zv_program_body(<name> SOURCES ... [LIBS ...])
# A program body: the shared library <name>_main (<name>_main.so or
# <name>_main.dll, no "lib" prefix) exporting main, with a copy of the program
# loader beside it as <name>.exe, which is how the tools are started (on
# Linux too: the launcher finds its body through its own ".exe" name). A
# copy, not a link: the loader finds its folder and name through its own path.
function(zv_program_body name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_main SHARED ${B_SOURCES})
  set_target_properties(${name}_main PROPERTIES PREFIX "" OUTPUT_NAME ${name}_main
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name}_main PRIVATE zvloader_body ${B_LIBS})
  if(WIN32)
    target_link_options(${name}_main PRIVATE ${QUIRAL_MINGW_STATIC})
  endif()
  set(launcher ${CMAKE_CURRENT_BINARY_DIR}/${name}.exe)
  add_custom_command(OUTPUT ${launcher}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ZVLoader> ${launcher}
    DEPENDS ZVLoader VERBATIM)
  add_custom_target(${name}_launcher ALL DEPENDS ${launcher})
  add_dependencies(${name}_main ${name}_launcher)
endfunction()
