// The two JSON forms in which live-data sources push one live event per message: the standard
// record (sources with DataSource 0) and the alternative all-text record (DataSource 1). Plain
// records decoded by the game handlers from any task with common::DecodeJson, which ignores
// unknown keys, leaves wrong-typed fields at zero and repairs invalid UTF-8 in texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

namespace model {

// Event kinds of the standard record's Type.
inline constexpr std::int64_t kLiveViewerEntered = 2;
inline constexpr std::int64_t kLiveComment = 3;
inline constexpr std::int64_t kLiveLike = 4;
inline constexpr std::int64_t kLiveFollow = 5;
inline constexpr std::int64_t kLiveGift = 6;
inline constexpr std::int64_t kLiveShare = 7;
inline constexpr std::int64_t kLiveIgnored = 12;  // the games drop it

struct LiveBadgeModel {
  std::string Name;
  std::int64_t Level = 0;  // the first badge's level is the viewer's level
};
BOOST_DESCRIBE_STRUCT(LiveBadgeModel, (), (Name, Level))

struct LiveUserModel {
  std::string Id;  // the viewer's stable identifier: games and the leaderboard key viewers by it
  std::string DisplayId;
  std::string NickName;
  std::string Avatar;
  bool IsAnchor = false;
  std::vector<LiveBadgeModel> Badges;
};
BOOST_DESCRIBE_STRUCT(LiveUserModel, (), (Id, DisplayId, NickName, Avatar, IsAnchor, Badges))

struct LiveGiftModel {
  std::string Id;
  std::string Name;
  std::string Image;
  std::int64_t Price = 0;
  bool Combo = false;
};
BOOST_DESCRIBE_STRUCT(LiveGiftModel, (), (Id, Name, Image, Price, Combo))

struct LiveDataModel {
  LiveGiftModel Gift;
  std::string GiftId;
  std::string GiftName;
  std::string GiftImg;
  std::int64_t GiftCount = 0;
  std::int64_t ComboCount = 0;
  std::int64_t GroupCount = 0;
  std::int64_t GroupId = 0;
  std::int64_t RepeatCount = 0;
  std::int64_t RepeatEnd = 0;  // 0 while a repeated gift is still going on
  std::int64_t GiftPrice = 0;
  LiveUserModel User;
  std::int64_t TimeSpan = 0;
  std::string MsgId;
  boost::json::value RoomId;     // sources send a number or a text
  boost::json::value WebRoomId;  // likewise
  bool Combo = false;
  std::string Content;  // the comment
  std::int64_t LikeCount = 0;
};
BOOST_DESCRIBE_STRUCT(LiveDataModel, (),
                      (Gift, GiftId, GiftName, GiftImg, GiftCount, ComboCount, GroupCount, GroupId,
                       RepeatCount, RepeatEnd, GiftPrice, User, TimeSpan, MsgId, RoomId, WebRoomId,
                       Combo, Content, LikeCount))

// The standard message.
struct LiveMsgModel {
  std::string Platform;  // "Bilibili", "Douyin" or "Kwai"
  std::int64_t Type = 0;
  LiveDataModel Data;
};
BOOST_DESCRIBE_STRUCT(LiveMsgModel, (), (Platform, Type, Data))

// The alternative message: every value is a text, numbers included.
struct ChanRenLiveMsgModel {
  std::string type;  // matched against the Type texts of the message records
  std::string dianzan_num;  // like count
  std::string man_num;      // viewer count
  std::string userid;
  std::string nick;
  std::string nick_emo;  // nickname with emoji
  std::string giftPrice;
  std::string avator;
  std::string content;
  std::string giftId;
  std::string giftCount;
  std::string giftName;
  std::string giftPic;
};
BOOST_DESCRIBE_STRUCT(ChanRenLiveMsgModel, (),
                      (type, dianzan_num, man_num, userid, nick, nick_emo, giftPrice, avator,
                       content, giftId, giftCount, giftName, giftPic))

}  // namespace model
