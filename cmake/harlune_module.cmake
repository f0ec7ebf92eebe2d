# harlune_module(TARGET MODULE PUBLIC header...)
#
# What a module's target lets others see: only the headers listed, as
# "MODULE/header.h", through a folder of links in the build tree that holds
# nothing else. The module's own sources see all its headers the same way,
# and of other modules only what their targets expose; no target puts the
# whole of src/ on the include path, so a module that includes what it does
# not link, or a header another module keeps to itself, fails to compile.
function(harlune_module target module)
  cmake_parse_arguments(M "" "" "PUBLIC" ${ARGN})
  set(public_dir ${PROJECT_BINARY_DIR}/include/${module})
  set(private_dir ${PROJECT_BINARY_DIR}/module/${module})
  file(REMOVE_RECURSE ${public_dir} ${private_dir})
  file(MAKE_DIRECTORY ${public_dir}/${module} ${private_dir})
  foreach(header ${M_PUBLIC})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${module}: no header ${header}")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public_dir}/${module}/${header} SYMBOLIC)
  endforeach()
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${private_dir}/${module} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public_dir})
  else()
    target_include_directories(${target} PRIVATE ${private_dir} PUBLIC ${public_dir})
  endif()
endfunction()
