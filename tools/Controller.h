// SPDX-License-Identifier: Apache-2.0
// Controller: the per-sensor bookkeeping and the decisions of a run. It reads
// the inbox, starts capture on each sensor that is plugged in, stops it once
// the sensor has its images, hands images to the writer and has the printer
// log every event. It alone calls the plug-in during the run (start, stop).
// Main thread only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/KvCaptureBase.h"
#include "tools/ImageWriter.h"
#include "tools/Inbox.h"
#include "tools/Options.h"
#include "tools/Output.h"
#include "tools/serve/LiveView.h"

enum class EndReason { None, Count, Seconds, Signal, Listed, OutputClosed };

class Controller {
 public:
  Controller(const Options& options, KvCaptureBase* capture,
             ImageWriter* imageWriter, Printer& out, Inbox& messages);

  // Handles messages until the run is over; returns why it ended.
  EndReason run(Clock::time_point initialized);

  // Stops every capture this tool started (main thread, never a plug-in
  // thread), then makes no further plug-in calls.
  void stopAll();

  // Handles whatever is queued without waiting (after finalize, and again
  // after the writer has finished).
  void drain();

  void fail() { failed = true; }

  // The live page to show each image on (--serve); null: none.
  void setLiveView(LiveView* view) { live = view; }

  // Prints the summary and returns the exit status.
  int finish(double seconds);

 private:
  struct Listed {
    std::string scannerId;
    int plugged = 0;  // scanners listed under this name (two may share one)
    bool capturing = false;
    bool gaveUp = false;  // startCapture failed; the run does not wait for it
  };
  struct Tally {
    std::string scannerId;
    int accepted = 0;  // images handed to the writer
    int saved = 0;
    int failed = 0;
    int dropped = 0;      // images not kept (out of budget, too large, empty)
    double stopAt = -1;   // when this tool last stopped its capture (s)
    double startAt = -1;  // when it last started it (s)
  };

  bool selected(const std::string& name) const;
  std::string idOf(const std::string& name) const;
  EventLine eventLine(const Message& m, const std::string& event) const;
  void handle(Message& m);
  void onSensor(const Message& m);
  void onImageMessage(Message& m);
  void onControl(const Message& m);
  bool reached(const std::string& name) const;
  void start(const std::string& name, Listed& sensor);
  void stop(const std::string& name, Listed& sensor);
  void checkCount();
  void updateStatus();
  void warnUnlisted();
  int finishList();

  const Options& opt;
  KvCaptureBase* plugin;  // null once stopAll ran
  ImageWriter* writer;
  LiveView* live = nullptr;
  Printer& print;
  Inbox& inbox;
  std::set<std::string> named;
  std::map<std::string, Listed> listed;  // sensors listed now
  std::map<std::string, Tally> tally;    // every sensor seen in this run
  std::vector<std::string> order;        // sensor names, first seen first
  std::map<std::string, int> numbers;    // last file number per file stem
  std::set<std::string> held;  // stopped from the live page: not restarted
                               // when plugged again, until the page says so
  Clock::time_point lastPlug;
  EndReason reason = EndReason::None;
  int signalNumber = 0;
  bool failed = false;
  bool pageFailed = false;
  bool notKeptShown = false;
  bool unlistedWarned = false;
};
