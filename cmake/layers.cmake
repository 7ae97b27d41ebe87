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
# it. A subdirectory named in EXCLUDE is a layer of its own ("<dir>/<subdir>"),
# declared after its parent: it is left out of the parent's sources and out of
# the parent's link. A parent with nested layers is therefore a directory in
# the tree, holding one link per file and subdirectory of its own, and one per
# nested layer that is visible; what does not depend on a nested layer neither
# sees its headers nor links its outside libraries.

set_property(GLOBAL PROPERTY OMBRIX_LAYERS "")

# Empties a layer's include tree without following its links into the sources
# (a removal that recursed would): links go one by one, then the directories
# that held them, once they are empty.
function(ombrix_clear_tree dir)
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry})
      file(REMOVE ${entry})
    elseif(IS_DIRECTORY ${entry})
      ombrix_clear_tree(${entry})
      file(GLOB left LIST_DIRECTORIES true ${entry}/*)
      if(left)
        message(FATAL_ERROR "${entry} holds more than links; remove it by hand")
      endif()
      file(REMOVE_RECURSE ${entry})
    else()
      file(REMOVE ${entry})
    endif()
  endforeach()
endfunction()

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
  # Parents ahead of the layers nested in them.
  list(SORT visible)
  set_property(GLOBAL PROPERTY OMBRIX_VISIBLE_${name} ${visible})
  set_property(GLOBAL PROPERTY OMBRIX_EXCLUDE_${name} ${ARG_EXCLUDE})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_LAYERS ${name})
  if(name MATCHES "^(.*)/([^/]*)$")
    get_property(siblings GLOBAL PROPERTY OMBRIX_EXCLUDE_${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_2 IN_LIST siblings)
      message(FATAL_ERROR "layer ${name} is not named in the EXCLUDE of ${CMAKE_MATCH_1}")
    endif()
  endif()

  # The include tree, made again at each configuration.
  set(tree ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${tree})
  ombrix_clear_tree(${tree})
  foreach(layer IN LISTS visible)
    get_filename_component(parent ${tree}/${layer} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    get_property(nested GLOBAL PROPERTY OMBRIX_EXCLUDE_${layer})
    if(nested)
      file(MAKE_DIRECTORY ${tree}/${layer})
      file(GLOB own RELATIVE ${CMAKE_SOURCE_DIR}/src/${layer} LIST_DIRECTORIES true
        CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*)
      list(REMOVE_ITEM own ${nested})
      foreach(entry IN LISTS own)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer}/${entry} ${tree}/${layer}/${entry} SYMBOLIC)
      endforeach()
    else()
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

# Fails the configuration when a directory under src/ is no layer, or a
# nested layer is named but never declared, so that its files are never
# silently left out of the build.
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
  foreach(layer IN LISTS declared)
    get_property(nested GLOBAL PROPERTY OMBRIX_EXCLUDE_${layer})
    foreach(subdir IN LISTS nested)
      if(NOT "${layer}/${subdir}" IN_LIST declared)
        message(FATAL_ERROR "src/${layer}/${subdir} is left out of ${layer} but is not a "
          "layer: declare it with ombrix_layer(${layer}/${subdir} DEPENDS ...)")
      endif()
    endforeach()
  endforeach()
endfunction()
