// Messages the controller puts on the overlay queue for the browser overlays:
// the device tag record and the games' envelope. Built by any task that
// announces something; encoded with common::EncodeJson.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

namespace model {

// A device tag; also the overlay tag a linkage or relay announces when it
// runs. An empty DataTag means "announce nothing".
struct WebSoketDataModel {
  std::string DataTag;
  int64_t DataType = 0;
  int64_t DataValue = 0;
};
BOOST_DESCRIBE_STRUCT(WebSoketDataModel, (), (DataTag, DataType, DataValue))

// Envelope of every game overlay message; each game fixes its MsgType values
// and what Datas holds (a record, a list, a text or null).
struct PointsGameWebData {
  int64_t MsgType = 0;
  boost::json::value Datas;
};
BOOST_DESCRIBE_STRUCT(PointsGameWebData, (), (MsgType, Datas))

}  // namespace model
