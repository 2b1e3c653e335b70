# editor_component(<target> PUBLIC_HEADERS <header>... [INCLUDE_AS <prefix>])
#
# Sets the include directories of the library <target>, whose sources live in
# lib/<component>/. Its users see only the named public headers, as
# "<component>/<header>": each is linked into a directory of the build tree
# that holds nothing else, and that directory is the library's public include
# directory. The library's own sources see all of lib/, so its private headers
# are reachable from inside the component only.
#
# White-box tests and benchmarks that need the private headers link
# <target>_internals instead, which says so where they are built.
#
# INCLUDE_AS names the path under which users include the headers instead of
# the component's name (the service's own libraries under cmd/ are included
# as "cmd/articles/markdown.hpp"); such a library's sources see only their
# own headers and their dependencies' public ones.
function(editor_component target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INCLUDE_AS" "PUBLIC_HEADERS")
  cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME component)
  if(arg_INCLUDE_AS)
    set(component ${arg_INCLUDE_AS})
  endif()
  set(public_dir ${PROJECT_BINARY_DIR}/public/${target})
  file(REMOVE_RECURSE ${public_dir})
  file(MAKE_DIRECTORY ${public_dir}/${component})
  foreach(header IN LISTS arg_PUBLIC_HEADERS)
    cmake_path(GET header FILENAME name)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public_dir}/${component}/${name}
         SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${public_dir})
  if(NOT arg_INCLUDE_AS)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/lib)
  endif()

  add_library(${target}_internals INTERFACE)
  target_link_libraries(${target}_internals INTERFACE ${target})
  target_include_directories(${target}_internals INTERFACE ${PROJECT_SOURCE_DIR}/lib)
endfunction()
