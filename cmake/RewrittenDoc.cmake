# SPDX-License-Identifier: Apache-2.0
# kv_rewritten_doc(SOURCE OUTPUT MAP): a rule that writes the document SOURCE
# (a path in the sources) to OUTPUT with its links rewritten by
# cmake/InstalledDoc.cmake; MAP is its list of "source-path=installed-path",
# the links that stay links. Used for the Debian packages' and the Windows
# ZIP's documents.
function(kv_rewritten_doc source output map)
  string(REPLACE ";" "," map "${map}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DINPUT=${source} -DOUTPUT=${output} "-DINSTALLED=${map}"
            -P ${PROJECT_SOURCE_DIR}/cmake/InstalledDoc.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
            ${PROJECT_SOURCE_DIR}/cmake/InstalledDoc.cmake
    VERBATIM)
endfunction()
