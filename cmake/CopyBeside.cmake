# cmake -P CopyBeside.cmake <folder> <file>...
# Copies each file into the folder unless the same bytes are there already.
# Programs linked side by side in one folder copy the same DLLs at once, and
# two copies of one file at a time can fail or leave it half written: the
# folder's lock lets one copy run at a time.
if(CMAKE_ARGC LESS 4)
  message(FATAL_ERROR "usage: cmake -P CopyBeside.cmake <folder> <file>...")
endif()
set(pasta "${CMAKE_ARGV3}")
file(MAKE_DIRECTORY "${pasta}")
file(LOCK "${pasta}/.copy-beside.lock" GUARD PROCESS TIMEOUT 600)
math(EXPR ultimo "${CMAKE_ARGC} - 1")
if(ultimo GREATER_EQUAL 4)
  foreach(i RANGE 4 ${ultimo})
    set(origem "${CMAKE_ARGV${i}}")
    if(origem STREQUAL "")
      continue()
    endif()
    get_filename_component(nome "${origem}" NAME)
    file(COPY_FILE "${origem}" "${pasta}/${nome}" ONLY_IF_DIFFERENT)
  endforeach()
endif()
