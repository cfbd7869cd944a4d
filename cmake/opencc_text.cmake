# OpenCC's configurations and the dictionaries they use, as text, for the
# converter that works without the library (ai/chinese/dictionary.cpp).
# Debian's opencc_dict exports Debian's own .ocd2 files on the build host
# (a cross-build runs on Linux too), so both converters read the same data.
#
#   nimbra_opencc_text(<out dir> <configs> <files var>)
# writes <out dir>/<config>.json and <out dir>/<Dict>.txt for each .ocd2 a
# configuration names, and sets <files var> to their names under <out dir>.
set(NIMBRA_OPENCC_DATA /usr/share/opencc CACHE PATH "Debian's OpenCC configurations and .ocd2 dictionaries")
find_program(NIMBRA_OPENCC_DICT opencc_dict REQUIRED DOC "Debian's opencc_dict (package opencc)")

# The .ocd2 files a dictionary node of a configuration names.
function(_nimbra_opencc_dicts json out)
  string(JSON type GET "${json}" type)
  set(files "")
  if(type STREQUAL "group")
    string(JSON n LENGTH "${json}" dicts)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON d GET "${json}" dicts ${i})
      _nimbra_opencc_dicts("${d}" sub)
      list(APPEND files ${sub})
    endforeach()
  elseif(type STREQUAL "ocd2")
    string(JSON f GET "${json}" file)
    list(APPEND files ${f})
  else()
    message(FATAL_ERROR "OpenCC dictionary type ${type} is not exported")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(nimbra_opencc_text outdir configs outvar)
  set(names "")
  set(dicts "")
  foreach(c IN LISTS configs)
    set(src ${NIMBRA_OPENCC_DATA}/${c}.json)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} json)
    string(JSON seg GET "${json}" segmentation dict)
    _nimbra_opencc_dicts("${seg}" found)
    list(APPEND dicts ${found})
    string(JSON n LENGTH "${json}" conversion_chain)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON d GET "${json}" conversion_chain ${i} dict)
      _nimbra_opencc_dicts("${d}" found)
      list(APPEND dicts ${found})
    endforeach()
    configure_file(${src} ${outdir}/${c}.json COPYONLY)
    list(APPEND names ${c}.json)
  endforeach()
  list(REMOVE_DUPLICATES dicts)
  foreach(d IN LISTS dicts)
    string(REGEX REPLACE "\\.ocd2$" ".txt" txt "${d}")
    add_custom_command(OUTPUT ${outdir}/${txt}
      COMMAND ${NIMBRA_OPENCC_DICT} -i ${NIMBRA_OPENCC_DATA}/${d} -o ${outdir}/${txt} -f ocd2 -t text
      DEPENDS ${NIMBRA_OPENCC_DATA}/${d}
      VERBATIM
      COMMENT "Exporting OpenCC ${d}")
    list(APPEND names ${txt})
  endforeach()
  set(${outvar} ${names} PARENT_SCOPE)
endfunction()
