# SPDX-License-Identifier: Apache-2.0
# synth-print's command line: each case is its arguments, the exit status it
# must give, and a pattern its output (stdout and stderr) must match.
#   cmake -DSYNTH_PRINT=... -DWORK=... -DVERSION=... -P SynthPrintCli.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(failures "")
function(expect status pattern)
  execute_process(COMMAND ${SYNTH_PRINT} ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result STREQUAL "${status}" OR NOT "${out}${err}" MATCHES "${pattern}")
    string(REPLACE ";" " " args "${ARGN}")
    string(APPEND failures "\n  synth-print ${args}: exit ${result}, wanted "
           "${status} and /${pattern}/; printed:\n${out}${err}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

expect(0 "^synth-print ${VERSION}\n$" --version)
expect(0 "--seed.*--out.*--montage.*--tile" --help)
expect(0 "class whorl master" --seed 7 --class whorl --info)
expect(0 "^$" --seed 7 --width 16 --height 12 --out ${WORK}/one.pgm)
expect(0 "^$" --montage ${WORK}/m.png --tile 1:0 --tile 0x2:3 --width 16 --height 12)
expect(1 "cannot create" --seed 7 --width 16 --height 12 --out ${WORK}/missing/x.pgm)
expect(2 "unexpected|not expected" --bogus)
expect(2 "seed" --seed -1 --out ${WORK}/x.pgm)
expect(2 "seed" --seed 12ab --out ${WORK}/x.pgm)
expect(2 "class" --seed 7 --class loop --info)
expect(2 "required" --seed 7)
expect(2 "required" --out ${WORK}/x.pgm)
expect(2 "\\{\\}" --seed 7 --count 2 --out ${WORK}/x.pgm)
expect(2 "width" --seed 7 --width 0 --out ${WORK}/x.pgm)
expect(2 "tile" --montage ${WORK}/m.png --tile 1:x)
expect(2 "excludes" --montage ${WORK}/m.png --tile 1:0 --seed 3)

if(NOT EXISTS ${WORK}/one.pgm OR NOT EXISTS ${WORK}/m.png)
  set(failures "${failures}\n  an image that was written is missing")
endif()
if(failures)
  message(FATAL_ERROR "synth-print's command line:${failures}")
endif()
