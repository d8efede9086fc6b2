// What the fuzz targets check beyond "no crash, no sanitizer report": properties that must hold
// for every input. A broken one aborts, which libFuzzer reports as a crash and saves the input.
// Included by each target; owns nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "common/json_codec.h"

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Equal values, but for doubles, which Boost.JSON 1.81 does not always read correctly rounded: the
// same digits (even the shortest form of a double, as the encoder writes it) may come back a unit
// in the last place apart, depending on where in the text they stand; and 0e400 reads as NaN.
inline bool SameDocument(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return (std::isnan(x) && std::isnan(y)) || x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!SameDocument(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !SameDocument(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

// Whatever a record decoded to, writing it and reading it back must give the same record: the
// encoder writes only what the decoder takes, repaired texts stay repaired, and numbers survive.
template <class T>
void CheckRoundTrip(const T& decoded) {
  const std::string once = common::EncodeJson(decoded);
  T again;
  const common::Status status = common::DecodeJson(once, again);
  if (!status.ok()) std::fprintf(stderr, "re-decoding failed: %s\n%s\n", status.message().c_str(), once.c_str());
  FUZZ_CHECK(status.ok());
  const std::string twice = common::EncodeJson(again);
  if (twice == once) return;
  // Only doubles may differ, and only in their last digits.
  boost::json::monotonic_resource pool;
  const bool same = SameDocument(boost::json::parse(once, &pool), boost::json::parse(twice, &pool));
  if (!same) std::fprintf(stderr, "written:   %s\nread back: %s\n", once.c_str(), twice.c_str());
  FUZZ_CHECK(same);
}

}  // namespace fuzz
