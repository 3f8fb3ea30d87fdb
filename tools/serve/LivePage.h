// SPDX-License-Identifier: Apache-2.0
// LivePage: the live page's HTML, script and style, served as they stand.
// The page holds no name or ID of its own: the script reads everything from
// the event stream as JSON and shows it as text (textContent), never as
// markup, so nothing a scanner reports can run on the page.
#pragma once

#include <string>

// The page; token (hex digits only) goes into its script and style URLs.
std::string livePageHtml(const std::string& token);
const char* livePageScript();
const char* livePageStyle();
