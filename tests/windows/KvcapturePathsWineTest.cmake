# SPDX-License-Identifier: Apache-2.0
# kvcapture.exe with names beyond the ANSI code page and paths beyond
# MAX_PATH, under wine: installed under a German and a Japanese folder it
# finds its plug-in, simulator and scenarios; --out, scenario files (with the
# image files they name), --replay and --record take German, Japanese and
# long paths. Each run must end as asked and leave its images, under exactly
# the names given, with an index page naming them.
# cmake -DRUN=wine-run -DBUILD_DIR=build -DWORK=folder -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# 6 x 50 characters of folders: every path below is past MAX_PATH (260).
set(part abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij)
set(long ${WORK}/long/${part}/${part}/${part}/${part}/${part}/${part})

# The install tree, twice.
foreach(name Programme-Fingerabdrücke Programme-指紋)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR}
                          --prefix ${WORK}/${name}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot install into ${WORK}/${name}: ${errors}")
  endif()
endforeach()
set(german ${WORK}/Programme-Fingerabdrücke/bin/kvcapture.exe)
set(japanese ${WORK}/Programme-指紋/bin/kvcapture.exe)

# A scenario file beside its image (a 4 x 3 binary PGM, named relative to
# the scenario), in a folder with a German name, and in a long one.
string(ASCII 80 53 10 52 32 51 10 50 53 53 10 pgmHead)  # "P5\n4 3\n255\n"
function(write_scenario dir)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/Bild-指紋.pgm "${pgmHead}")
  # Twelve grey bytes, none of them NUL (file(APPEND) writes text).
  file(APPEND ${dir}/Bild-指紋.pgm "0123456789AB")
  file(WRITE ${dir}/Szenario-Größe.txt
       "at 0 attach A SIM-00000001 size 4x3 dpi 500\n"
       "at 0.5 place A file Bild-指紋.pgm\nat 1 lift A\n")
endfunction()
write_scenario(${WORK}/Szenarien-Größe)
write_scenario(${long}/Szenarien)

# A recording of one 4 x 3 capture (a PGM image, which the Windows
# simulator reads), in a folder with a Japanese name, and in a long one.
function(write_recording dir)
  file(MAKE_DIRECTORY ${dir}/images)
  file(WRITE ${dir}/images/6.pgm "${pgmHead}")
  file(APPEND ${dir}/images/6.pgm "0123456789AB")
  file(WRITE ${dir}/record.jsonl
"{\"format\":\"ufsrec\",\"version\":1}
{\"seq\":0,\"entry\":\"UFS_Init\",\"thread\":1,\"t\":0,\"dur\":10,\"result\":0}
{\"seq\":1,\"entry\":\"UFS_GetScannerNumber\",\"thread\":2,\"t\":20,\"dur\":1,\"result\":0,\"count\":1}
{\"seq\":2,\"entry\":\"UFS_GetScannerHandle\",\"thread\":2,\"t\":30,\"dur\":1,\"result\":0,\"index\":0,\"listed\":7}
{\"seq\":3,\"entry\":\"UFS_GetScannerID\",\"thread\":2,\"t\":40,\"dur\":1,\"result\":0,\"handle\":7,\"id\":\"REC-00ABCDEF\"}
{\"seq\":4,\"entry\":\"UFS_CaptureSingleImage\",\"thread\":3,\"t\":50,\"dur\":199950,\"result\":0,\"handle\":7}
{\"seq\":5,\"entry\":\"UFS_GetCaptureImageBufferInfo\",\"thread\":3,\"t\":200010,\"dur\":1,\"result\":0,\"handle\":7,\"width\":4,\"height\":3,\"dpi\":500}
{\"seq\":6,\"entry\":\"UFS_GetCaptureImageBuffer\",\"thread\":3,\"t\":200020,\"dur\":1,\"result\":0,\"handle\":7,\"width\":4,\"height\":3,\"image\":\"images/6.pgm\"}
{\"seq\":7,\"entry\":\"UFS_IsFingerOn\",\"thread\":3,\"t\":200030,\"dur\":1000,\"result\":0,\"handle\":7,\"finger_in\":1,\"finger\":0}
{\"seq\":8,\"entry\":\"UFS_ClearCaptureImageBuffer\",\"thread\":3,\"t\":201100,\"dur\":1,\"result\":0,\"handle\":7}
{\"seq\":9,\"entry\":\"UFS_GetScannerNumber\",\"thread\":2,\"t\":1400000,\"dur\":1,\"result\":0,\"count\":0}
{\"end\":true,\"calls\":10}
")
endfunction()
write_recording(${WORK}/Aufnahme-指紋)
write_recording(${long}/Aufnahme)

# run(NAME program out-folder expected-images arguments...): runs in WORK;
# out-folder relative to WORK or absolute, as on the command line.
function(run name program out images)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                          ${RUN} ${program} --count 1 --out ${out} ${ARGN}
                  WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${name}: kvcapture ended with ${result}\n${output}\n${errors}")
    return()
  endif()
  if(NOT IS_ABSOLUTE "${out}")
    set(out ${WORK}/${out})
  endif()
  file(GLOB found RELATIVE ${out} ${out}/*.png)
  list(SORT found)
  if(NOT found STREQUAL "${images}")
    message(SEND_ERROR "${name}: images in ${out}: '${found}', not '${images}'\n${output}\n${errors}")
    return()
  endif()
  file(READ ${out}/index.html page)
  foreach(image IN LISTS images)
    string(FIND "${page}" "${image}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: index.html does not show ${image}")
    endif()
  endforeach()
endfunction()

set(demo Supr012345-0001.png Supr067890-0001.png)
set(one Supr000001-0001.png)
set(replayed SuprABCDEF-0001.png)
run("German install folder, German --out" ${german} Abdrücke "${demo}" --simulate)
run("Japanese install folder, Japanese --out" ${japanese} 指紋 "${demo}" --simulate)
run("long absolute --out" ${german} ${long}/指紋 "${demo}" --simulate)
run("long relative --out" ${japanese} long/${part}/${part}/${part}/${part}/${part}/${part}/Abdrücke
    "${demo}" --simulate)
run("scenario file in a German folder" ${japanese} Szenario-Abdrücke "${one}"
    --simulate ${WORK}/Szenarien-Größe/Szenario-Größe.txt)
run("scenario file in a long folder" ${german} ${long}/Szenario-指紋 "${one}"
    --simulate ${long}/Szenarien/Szenario-Größe.txt)
run("--replay of a Japanese folder" ${german} Wiedergabe-指紋 "${replayed}"
    --replay Aufnahme-指紋)
run("--replay of a long folder" ${japanese} ${long}/Wiedergabe "${replayed}"
    --replay ${long}/Aufnahme)

foreach(png IN ITEMS ${WORK}/Szenario-Abdrücke/${one} ${WORK}/Wiedergabe-指紋/${replayed})
  # Signature, then IHDR: 4 x 3, 8 bits, grey.
  file(READ ${png} head LIMIT 26 HEX)
  if(NOT head STREQUAL "89504e470d0a1a0a0000000d4948445200000004000000030800")
    message(SEND_ERROR "${png} is not the 4x3 grey image of its source: ${head}")
  endif()
endforeach()

# --record: the Windows build has no recording SDK (it is built on Linux
# only). Asked for one with a German folder, kvcapture says so and ends 1.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                        ${RUN} ${german} --simulate --count 1 --out Abdrücke-2
                        --record Aufnahme-Größe
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 1 OR NOT errors MATCHES "no recording SDK")
  message(SEND_ERROR "--record: ended with ${result}, not 1 with the missing "
                     "recording SDK named\n${output}\n${errors}")
endif()
