// The print queue's side of printing: event tasks of the print and word-guessing games add print
// jobs (a text line or a picture URL) to app::chanPrintMsgs, and one long-lived print sender,
// started at process start whatever the DeviceType, hands them one at a time to the overlay page
// that prints them, pausing after each so the printer keeps up. Owns nothing but that task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/chan.h"
#include "controller/model/overlay_model.h"

namespace logic {

// MsgType of a print job: Datas is the line to print, or the URL of the picture to print.
inline constexpr std::int64_t kPrintTextJob = 0;
inline constexpr std::int64_t kPrintPictureJob = 1;
// The sender's pause after handing over a job: a picture takes the printer longer than a line.
inline constexpr std::chrono::milliseconds kPrintTextPause{50};
inline constexpr std::chrono::milliseconds kPrintPicturePause{200};
// Longest line or URL a job carries (bytes). Lines are cut there at a character boundary; a
// longer URL is no avatar and is not queued. With the queue's capacity this bounds what waiting
// jobs hold, whatever size of nickname or comment the live source sends.
inline constexpr std::size_t kMaxPrintData = 1024;

// Jobs waiting on the print queue now. Producers look at it to drop jobs while the printer is
// busy; the test and a later put are not one step, so concurrent events may overshoot a little.
std::size_t PrintQueueLength();
// Adds a job to app::chanPrintMsgs, waiting while the queue is full. The line is cut to
// kMaxPrintData; a picture whose URL is longer is dropped (false). Any task.
void QueuePrintText(const std::string& line);
bool QueuePrintPicture(const std::string& url);

// Wraps a job as {"MsgType": type, "Datas": data} and puts it on the overlay queue (waits while
// that is full). A job that cannot be encoded ends the process (status 1).
void SendPrintData(std::int64_t type, const std::string& data);

// The sender's loop: take the next job from `jobs`, `send` it, pause (clock time) by its kind.
// Returns once `jobs` is closed and drained; the process queue never is.
void RunPrintSender(common::Chan<model::PointsGameWebData>& jobs,
                    const std::function<void(const model::PointsGameWebData&)>& send);
// Start-up step: the print sender on app::chanPrintMsgs for the life of the process.
void StartPrintSender();

}  // namespace logic
