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

# harlune_library_objects(TARGET): the objects of the module's library built
# once more for the library others link (TARGET_library, an object library):
# position-independent, every name hidden but the interface's. Made from the
# module's own target where it stands, so each source keeps its own options
# (the synthesis kernels' instruction sets). The program links the module
# itself, built as its other code is.
function(harlune_library_objects target)
  get_target_property(sources ${target} SOURCES)
  add_library(${target}_library OBJECT ${sources})
  set_target_properties(${target}_library PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>"
    COMPILE_DEFINITIONS "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>"
    COMPILE_OPTIONS "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
endfunction()
