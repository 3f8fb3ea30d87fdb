// SPDX-License-Identifier: Apache-2.0
// RecordFormat: names shared by the recording SDK that writes a recording and
// the simulator that replays it. The format itself is described in
// recorder/README.md; a change to it that an older reader would misread bumps
// kRecordVersion.
#pragma once

// First line of every record: {"format":"ufsrec","version":1}.
constexpr const char* kRecordFormat = "ufsrec";
constexpr int kRecordVersion = 1;
// The record inside a recording's folder, and the folder of its images.
constexpr const char* kRecordFile = "record.jsonl";
constexpr const char* kRecordImages = "images";
