#include "controller/logic/print_game_sender.h"

#include <exception>
#include <utility>

#include <boost/json/string.hpp>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/claw_game_queue.h"

namespace logic {

namespace {

model::PointsGameWebData Job(std::int64_t type, std::string data) {
  return model::PointsGameWebData{type, boost::json::string(std::move(data))};
}

std::string DataText(const model::PointsGameWebData& job) {
  if (const auto* text = job.Datas.if_string()) return std::string(text->data(), text->size());
  return {};
}

}  // namespace

std::size_t PrintQueueLength() { return app::chanPrintMsgs.size(); }

void QueuePrintText(const std::string& line) { app::chanPrintMsgs.put(Job(kPrintTextJob, ClippedText(line, kMaxPrintData))); }

bool QueuePrintPicture(const std::string& url) {
  if (url.size() > kMaxPrintData) return false;  // a cut URL would print some other picture
  return app::chanPrintMsgs.put(Job(kPrintPictureJob, url));
}

void SendPrintData(std::int64_t type, const std::string& data) {
  std::string json;
  try {
    json = common::EncodeJson(Job(type, data));
  } catch (const std::exception& e) {
    app::FatalExit(std::string("JSON marshaling failed: ") + e.what());
  }
  app::Chanwebsokemsg.put(std::move(json));
}

void RunPrintSender(common::Chan<model::PointsGameWebData>& jobs,
                    const std::function<void(const model::PointsGameWebData&)>& send) {
  while (auto job = jobs.take()) {
    send(*job);
    common::Clock::sleep_for(job->MsgType == kPrintPictureJob ? kPrintPicturePause : kPrintTextPause);
  }
}

void StartPrintSender() {
  common::spawn_long_lived("print sender", "hands chanPrintMsgs' print jobs to the overlay page one at a time", [] {
    RunPrintSender(app::chanPrintMsgs,
                   [](const model::PointsGameWebData& job) { SendPrintData(job.MsgType, DataText(job)); });
  });
}

}  // namespace logic
