// The administrator command an overlay sends back over its WebSocket: decoded by the overlay
// server's connection handlers and handed, one task per command, to the queue game.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

namespace model {

// JSON keys are the field names. DataType is the command number; the meaning of the other fields
// depends on it (queue position, search text, viewer key, score/card/clear-count changes).
struct QueuingGameplayWebsoketDataModel {
  int64_t DataType = 0;
  int64_t DataValue = 0;
  std::string Nickname;
  std::string Avatar;
  std::string Oid;
  int64_t Score = 0;
  int64_t Card = 0;
  int64_t OverflowCount = 0;
};
BOOST_DESCRIBE_STRUCT(QueuingGameplayWebsoketDataModel, (),
                      (DataType, DataValue, Nickname, Avatar, Oid, Score, Card, OverflowCount))

}  // namespace model
