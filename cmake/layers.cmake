# The folders of src/ as libraries in layers. nimbra_library() makes one
# static library of a folder; it may link only libraries defined before it,
# so the order of the calls in src/CMakeLists.txt is the order of the layers
# and no cycle can form. Every include of a sibling folder must be one the
# library links (directly or through another), which check_layers.cmake
# verifies on every build.
#
#   nimbra_library(<name> DIR <folder under src> [DEPS <library names>]
#                  [LINK <outside targets>] [SOURCES <extra sources>])
function(nimbra_library name)
  cmake_parse_arguments(L "" "DIR" "DEPS;LINK;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${L_DIR}/*.cpp)
  add_library(nimbra_${name} STATIC ${srcs} ${L_SOURCES})
  target_include_directories(nimbra_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(allowed ${L_DIR})
  foreach(d IN LISTS L_DEPS)
    get_property(below GLOBAL PROPERTY NIMBRA_LAYER_${d})
    if(NOT below)
      message(FATAL_ERROR "nimbra_${name} links nimbra_${d}, which is not a layer below it")
    endif()
    target_link_libraries(nimbra_${name} PUBLIC nimbra_${d})
    list(APPEND allowed ${below})
  endforeach()
  if(L_LINK)
    target_link_libraries(nimbra_${name} PUBLIC ${L_LINK})
  endif()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY NIMBRA_LAYER_${name} "${allowed}")
  string(REPLACE ";" "," allowedText "${allowed}")
  set_property(GLOBAL APPEND PROPERTY NIMBRA_LAYERS "${L_DIR}=${allowedText}")
endfunction()

# Writes the layer table and checks the includes against it on every build.
function(nimbra_check_layers)
  get_property(layers GLOBAL PROPERTY NIMBRA_LAYERS)
  string(REPLACE ";" "\n" text "${layers}")
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
  add_custom_target(nimbra_layers ALL
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DTABLE=${CMAKE_BINARY_DIR}/layers.txt
            -DSTAMP=${CMAKE_BINARY_DIR}/layers.ok -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the includes against the layers"
    VERBATIM)
endfunction()
