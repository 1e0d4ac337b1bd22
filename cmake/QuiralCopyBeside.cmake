# quiral_copy_beside(<target> <folder> <file>...)
# After <target> is built, copies the files (generator expressions allowed,
# lists expanded) into <folder>, one copier per folder at a time.
function(quiral_copy_beside target folder)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/cmake/CopyBeside.cmake ${folder} ${ARGN}
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
