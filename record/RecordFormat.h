// SPDX-License-Identifier: Apache-2.0
// RecordFormat: the names and bounds of a recording, the one home of the
// format that the recording SDK (recorder/) writes and the simulator's replay
// (simulator/) reads. A leaf: it includes nothing of the project. The format
// itself is described in recorder/README.md; a change to it that an older
// reader would misread bumps kRecordVersion.
#pragma once

#include <stddef.h>

// First line of every record: {"format":"ufsrec","version":1}.
constexpr const char* kRecordFormat = "ufsrec";
constexpr int kRecordVersion = 1;
// The record inside a recording's folder, and the folder of its images.
constexpr const char* kRecordFile = "record.jsonl";
constexpr const char* kRecordImages = "images";
// Left beside the record when a write error cut it short, so that a reader
// knows the record is incomplete even without an end line to say so. It
// holds the reason as text, when there was room for it.
constexpr const char* kRecordCutMarker = "record.cut";

// The end line, {"end":true,"calls":N}, and its optional mark
// "incomplete":"<why>" for a recording that lost calls: one of these texts.
constexpr const char* kEndIncomplete = "incomplete";
constexpr const char* kIncompleteExit = "exit without UFS_Uninit";
constexpr const char* kIncompleteGaveUp =
    "gave up: writing did not keep up with the calls";

// The longest line a reader accepts, its newline not counted. A written line
// is a few hundred bytes at most; this leaves room for hand-edited ones.
constexpr size_t kMaxRecordLine = 64 * 1024;
