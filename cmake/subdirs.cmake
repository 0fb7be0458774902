# Adds every immediate subfolder that has a CMakeLists.txt, in name order.
file(GLOB _kx_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
list(SORT _kx_dirs)
foreach(_kx_dir ${_kx_dirs})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kx_dir}/CMakeLists.txt)
    add_subdirectory(${_kx_dir})
  endif()
endforeach()
