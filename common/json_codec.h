// JSON record codec: decodes JSON text into plain structs described with
// BOOST_DESCRIBE_STRUCT, and encodes them back as compact JSON.
// Any task may call it concurrently; it owns nothing but the per-type key
// tables, built once on first use and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11.hpp>

#include "common/status.h"

namespace common {

// Deepest nesting of arrays and objects a document may have. Deeper text is
// reported as not well-formed, so neither the parser nor the walks below
// (which recurse once per level) can exhaust a task's stack.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Decoding rules, shared by the configuration file and every message record:
// - keys match field names without regard to ASCII letter case; unknown keys
//   are ignored; of keys that match the same field, the last one wins;
// - a missing key or null leaves the field at zero (0, false, "", empty list);
// - a value of the wrong JSON type leaves that one field (or list element) at
//   zero, the rest is still applied, and the first such error is returned.
//   Integers take JSON numbers written without fraction or exponent that fit
//   the field ("1.0" and "1e3" are wrong types, as is 2^63); doubles take any
//   finite number;
// - text that is not well-formed JSON (including nesting deeper than
//   kJsonMaxDepth) leaves `out` untouched and returns an error;
// - a leading UTF-8 byte order mark is skipped;
// - invalid UTF-8 inside strings is repaired, each bad byte becoming U+FFFD,
//   without an error: a single mangled byte in a viewer's nickname must not
//   cost the whole message, and the encoder can always write valid JSON;
// - likewise a \u escape of a lone UTF-16 surrogate (a nickname cut in the
//   middle of an emoji) decodes to U+FFFD; a proper pair stays one character.
template <class T>
Status DecodeJson(std::string_view text, T& out);

// Same rules, for a document already parsed (for instance the `Datas` of an
// envelope). `out` is reset to zero first.
template <class T>
Status DecodeJsonValue(const boost::json::value& value, T& out);

// Compact JSON, fields in declaration order, keys as declared (see
// COMMON_JSON_KEYS). Strings with invalid UTF-8 are written repaired, and
// non-finite doubles as null, so the output is always valid JSON.
template <class T>
std::string EncodeJson(const T& in);

// The record as a JSON value (same keys as EncodeJson), for fields that hold
// any JSON value.
template <class T>
boost::json::value ToJsonValue(const T& in);

// One explicit JSON key for one field.
struct JsonKey {
  std::string_view field;
  std::string_view key;
};

}  // namespace common

// Declares, beside a described record and in its namespace, the JSON keys of
// the fields whose key is not their name; unlisted fields keep their names.
//   COMMON_JSON_KEYS(UserInfo, {"Score", "score"}, {"Uid", "uid"})
#define COMMON_JSON_KEYS(Type, ...)                                   \
  [[maybe_unused]] inline constexpr auto common_json_keys(const Type*) { \
    return std::to_array<::common::JsonKey>({__VA_ARGS__});           \
  }

#include "common/json_codec_impl.h"
