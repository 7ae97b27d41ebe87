# The program is built in layers, each one library made from every .cpp file
# under src/<layer>/ (a new file is picked up without editing any CMake file).
# A layer sees only its own headers and those of the layers it depends on,
# however deep: its include path is a tree in the build directory that holds
# one link per visible layer, so including a header of a layer above (or
# beside) fails to build with "No such file or directory".
#
#   ombrix_layer(<dir> [EXCLUDE <subdir>...] [DEPENDS <layer>...] [LIBS <target>...])
#
# declares the layer src/<dir> as the target ombrix_<dir> ("/" becomes "_"),
# linked to the layers it DEPENDS on and to the outside libraries in LIBS. Every
# directory under src/ must be declared as a layer, below the layers that use
# it. A subdirectory named in EXCLUDE is left out of the layer's sources, to be
# declared as a layer of its own ("<dir>/<subdir>") above it; its headers are
# reached through the parent's path, but only what links to it gets its code.

set_property(GLOBAL PROPERTY OMBRIX_LAYERS "")

function(ombrix_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "EXCLUDE;DEPENDS;LIBS")
  string(REPLACE "/" "_" target ombrix_${name})
  set(visible ${name})
  foreach(dependency IN LISTS ARG_DEPENDS)
    string(REPLACE "/" "_" dependency_target ombrix_${dependency})
    if(NOT TARGET ${dependency_target})
      message(FATAL_ERROR "layer ${name} depends on ${dependency}, which is not declared before it")
    endif()
    get_property(below GLOBAL PROPERTY OMBRIX_VISIBLE_${dependency})
    list(APPEND visible ${below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  # A nested layer is reached through its parent's link.
  if(name MATCHES "/")
    list(REMOVE_ITEM visible ${name})
  endif()
  set_property(GLOBAL PROPERTY OMBRIX_VISIBLE_${name} ${visible})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_LAYERS ${name})

  # The include tree: links are added and removed one by one (a removal that
  # recursed would follow them into the sources).
  set(tree ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${tree})
  file(GLOB present RELATIVE ${tree} LIST_DIRECTORIES true ${tree}/*)
  foreach(entry IN LISTS present)
    if(NOT entry IN_LIST visible)
      file(REMOVE ${tree}/${entry})
    endif()
  endforeach()
  foreach(layer IN LISTS visible)
    if(NOT IS_SYMLINK ${tree}/${layer})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${tree}/${layer} SYMBOLIC)
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${name}/${excluded}/")
  endforeach()
  list(TRANSFORM ARG_DEPENDS PREPEND ombrix_ OUTPUT_VARIABLE below_targets)
  list(TRANSFORM below_targets REPLACE "/" "_")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${tree})
    target_link_libraries(${target} PUBLIC ${below_targets} ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${tree})
    target_link_libraries(${target} INTERFACE ${below_targets} ${ARG_LIBS})
  endif()
endfunction()

# Fails the configuration when a directory under src/ is no layer, so that
# its files are never silently left out of the build.
function(ombrix_check_layers)
  get_property(declared GLOBAL PROPERTY OMBRIX_LAYERS)
  file(GLOB entries RELATIVE ${CMAKE_SOURCE_DIR}/src LIST_DIRECTORIES true CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST declared)
      message(FATAL_ERROR "src/${entry} is not a layer: declare it with "
        "ombrix_layer(${entry} DEPENDS ...) in the top-level CMakeLists.txt")
    endif()
  endforeach()
endfunction()
