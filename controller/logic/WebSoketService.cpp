#include "controller/logic/WebSoketService.h"

#include <algorithm>

#include "common/console.h"
#include "common/http_server.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/QueuingGameplay.h"
#include "controller/logic/WebSoketService_Server.h"

namespace logic {

namespace {

void RunAdminCommand(const model::QueuingGameplayWebsoketDataModel& c) {
  QueuingGameplayAdminMsg(c.DataType, c.DataValue, c.Nickname, c.Avatar, c.Oid, c.Score, c.Card, c.OverflowCount);
}

// The diagnostics page shows the fullest write queue (an overlay that stopped reading shows up
// there long before it holds up the broadcast) and the open connections against their cap.
void AddOverlayGauge(const std::shared_ptr<OverlayServer>& server) {
  app::AddGaugeSource([server] {
    auto conns = server->Connections();
    std::size_t fullest = 0;
    for (const auto& c : conns) fullest = std::max(fullest, c->PendingWrites());
    std::string name = "overlay outChan, fullest of " + std::to_string(conns.size()) + " connections";
    std::string open = "overlay connections (" + std::to_string(server->ConnectionsRefused()) + " refused so far)";
    return std::vector<app::QueueGauge>{{name, fullest, kConnectionQueueCapacity},
                                        {open, conns.size(), kMaxOverlayConnections}};
  });
}

}  // namespace

std::string ClipCommandForLog(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

void WebsoketServiceLoad() {
  // Lives for the whole process: the route table and the broadcast task hold it.
  auto server = OverlayServer::Create(RunAdminCommand);
  common::spawn_long_lived("overlay broadcast", "sends each overlay message to every connection, 200 ms apart",
                           [server] { server->BroadcastLoop(app::Chanwebsokemsg); });
  server->Register(common::DefaultRoutes());
  AddOverlayGauge(server);
  auto status = common::ListenAndServe("0.0.0.0", kOverlayPort, common::DefaultRoutes());
  // Overlays can still connect through the diagnostic port; say why 7777 is not served.
  if (!status.ok()) common::LogLine("overlay server: " + status.message());
}

}  // namespace logic
