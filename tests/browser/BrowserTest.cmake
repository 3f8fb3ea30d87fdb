# SPDX-License-Identifier: Apache-2.0
# LiveViewBrowser: kvcapture's live page in headless Chromium (Debian's
# chromium), driven by puppeteer-core pinned in package-lock.json and
# installed by npm ci into the build folder. Skipped (77) on a machine
# without chromium or npm, except in CI. The screenshot it takes is the one
# in docs/images/. Not in the sanitizer builds: the instrumented simulator
# draws its prints too slowly for the page's timing.
if(NOT WIN32 AND NOT KV_SANITIZE)
  set(kv_browser_dir ${CMAKE_CURRENT_BINARY_DIR}/browser)
  foreach(file package.json package-lock.json live-page.mjs two-scanners
               run-test)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${kv_browser_dir}/${file}
                   COPYONLY)
  endforeach()
  add_test(NAME LiveViewBrowser
           COMMAND ${kv_browser_dir}/run-test $<TARGET_FILE:kvcapture>
                   ${kv_browser_dir}/live-page.png)
  set_tests_properties(LiveViewBrowser PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()
