// Internals of json_codec.h: the type dispatch of the decoder and encoder and
// the per-type key tables. Included by json_codec.h only; callers use the
// functions declared there. The tables are built once (thread-safe static
// initialisation) and read-only afterwards.
#pragma once

#include <bitset>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::json_detail {

// Where a value sits in the document: a chain of stack frames, turned into
// text ("SerialSettings[0].KeyBoardLinkages[2].Type") only for the first error.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view key;  // used when !is_index
  std::size_t index = 0;
  bool is_index = false;
};

// Collects the first decoding error of one call; later ones are dropped.
class Errors {
 public:
  void WrongType(const PathNode& at, std::string_view expected,
                 const boost::json::value& got);
  void OutOfRange(const PathNode& at);
  bool any() const { return !first_.empty(); }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// Parses `text` (a leading byte order mark skipped) into `out`, allocating
// from `storage`. Depth is capped at kJsonMaxDepth; invalid UTF-8 is kept
// as raw bytes and repaired where values are copied out.
Status ParseDocument(std::string_view text, boost::json::storage_ptr storage,
                     boost::json::value& out);

// Assigns `in` to `out`, each byte that is not part of valid UTF-8 becoming U+FFFD.
void AssignRepairedUtf8(std::string& out, std::string_view in);
// Deep copy on the default allocator with every string and key repaired.
boost::json::value CopyRepaired(const boost::json::value& in);
// True when `key` equals `lower` (already lower case) ignoring ASCII case.
bool KeyEqualsLower(std::string_view key, std::string_view lower);
std::string ToLowerAscii(std::string_view text);

void AppendString(std::string& out, std::string_view text);
void AppendInteger(std::string& out, long long number);
void AppendUnsigned(std::string& out, unsigned long long number);
void AppendDouble(std::string& out, double number);
void AppendValue(std::string& out, const boost::json::value& value);
boost::json::value ParseEncoded(std::string_view text);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class>
inline constexpr bool kUnsupported = false;

// Only declared so that the call below is looked up by argument-dependent
// lookup in the record's own namespace.
void common_json_keys() = delete;

template <class T>
constexpr auto ExplicitKeys() {
  if constexpr (requires { common_json_keys(static_cast<const T*>(nullptr)); }) {
    return common_json_keys(static_cast<const T*>(nullptr));
  } else {
    return std::array<JsonKey, 0>{};
  }
}

template <template <class...> class L, class... D>
constexpr bool NamesAField(L<D...>, std::string_view field) {
  return ((std::string_view(D::name) == field) || ...);
}

template <class T>
constexpr bool ExplicitKeysNameFields() {
  for (const JsonKey& k : ExplicitKeys<T>()) {
    if (!NamesAField(Members<T>{}, k.field)) return false;
  }
  return true;
}

template <class T>
constexpr std::string_view KeyOf(std::string_view field) {
  for (const JsonKey& k : ExplicitKeys<T>()) {
    if (k.field == field) return k.key;
  }
  return field;
}

template <class T>
void DecodeValue(T& out, const boost::json::value& in, Errors& errors,
                 const PathNode& at);
template <class T>
void EncodeValue(std::string& out, const T& in);

// Per record type: the lower-cased keys to match, the encoded `"Key":`
// prefixes, and one decode and one reset entry per field.
template <class T>
struct RecordTable {
  static_assert(ExplicitKeysNameFields<T>(),
                "COMMON_JSON_KEYS names a field the record does not have");
  static constexpr std::size_t kFields = boost::mp11::mp_size<Members<T>>::value;
  using Apply = void (*)(T&, const boost::json::value&, Errors&, const PathNode&);
  using Reset = void (*)(T&);

  std::array<std::string, kFields> lower_keys;
  std::array<std::string, kFields> prefixes;  // `"Key":`, with a leading comma after the first
  std::array<Apply, kFields> apply{};
  std::array<Reset, kFields> reset{};

  static const RecordTable& Get() {
    static const RecordTable table = Build();
    return table;
  }

  // Index of the field `key` names, or -1. Keys usually come in declaration
  // order, so the field after the previous match is tried first.
  int Find(std::string_view key, std::size_t hint) const {
    if (hint < kFields && KeyEqualsLower(key, lower_keys[hint])) return int(hint);
    for (std::size_t i = 0; i < kFields; ++i) {
      if (KeyEqualsLower(key, lower_keys[i])) return int(i);
    }
    return -1;
  }

 private:
  static RecordTable Build() {
    RecordTable t;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kFields>>([&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      using D = boost::mp11::mp_at_c<Members<T>, i>;
      const std::string_view key = KeyOf<T>(D::name);
      t.lower_keys[i] = ToLowerAscii(key);
      if (i > 0) t.prefixes[i].push_back(',');  // not = ",": a false GCC 12 -Wrestrict alarm
      AppendString(t.prefixes[i], key);
      t.prefixes[i] += ':';
      t.apply[i] = [](T& rec, const boost::json::value& v, Errors& e, const PathNode& at) {
        DecodeValue(rec.*D::pointer, v, e, at);
      };
      t.reset[i] = [](T& rec) { rec.*D::pointer = {}; };
    });
    return t;
  }
};

template <class T>
void DecodeRecord(T& out, const boost::json::object& in, Errors& errors,
                  const PathNode& at) {
  const RecordTable<T>& table = RecordTable<T>::Get();
  std::bitset<RecordTable<T>::kFields + 1> seen;
  std::size_t hint = 0;
  for (const auto& member : in) {
    const int found = table.Find(member.key(), hint);
    if (found < 0) continue;
    const auto i = std::size_t(found);
    // A repeated key replaces what the earlier one set: last wins.
    if (seen[i]) table.reset[i](out);
    seen[i] = true;
    hint = i + 1;
    const PathNode node{&at, member.key()};
    table.apply[i](out, member.value(), errors, node);
  }
}

template <class I>
void DecodeInteger(I& out, const boost::json::value& in, Errors& errors,
                   const PathNode& at) {
  out = 0;
  if (in.is_int64()) {
    if (std::in_range<I>(in.get_int64())) out = I(in.get_int64());
    else errors.OutOfRange(at);
  } else if (in.is_uint64()) {
    if (std::in_range<I>(in.get_uint64())) out = I(in.get_uint64());
    else errors.OutOfRange(at);
  } else if (in.is_double() && !(std::abs(in.get_double()) < 0x1p63)) {
    errors.OutOfRange(at);  // digits beyond 64 bits parse as a double
  } else {
    errors.WrongType(at, "integer", in);
  }
}

template <class F>
void DecodeFloating(F& out, const boost::json::value& in, Errors& errors,
                    const PathNode& at) {
  out = 0;
  double number = 0;
  if (in.is_double()) number = in.get_double();
  else if (in.is_int64()) number = double(in.get_int64());
  else if (in.is_uint64()) number = double(in.get_uint64());
  else return errors.WrongType(at, "number", in);
  if (number - number != 0) return errors.OutOfRange(at);  // inf or nan
  out = F(number);
}

template <class V>
void DecodeArray(V& out, const boost::json::value& in, Errors& errors,
                 const PathNode& at) {
  out.clear();
  if (!in.is_array()) return errors.WrongType(at, "list", in);
  const boost::json::array& items = in.get_array();
  out.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PathNode node{&at, {}, i, true};
    DecodeValue(out[i], items[i], errors, node);
  }
}

template <class T>
void DecodeValue(T& out, const boost::json::value& in, Errors& errors,
                 const PathNode& at) {
  if (in.is_null()) {
    out = T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    out = in.is_bool() && in.get_bool();
    if (!in.is_bool()) errors.WrongType(at, "boolean", in);
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(out, in, errors, at);
  } else if constexpr (std::is_floating_point_v<T>) {
    DecodeFloating(out, in, errors, at);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.clear();
    if (in.is_string()) AssignRepairedUtf8(out, in.get_string());
    else errors.WrongType(at, "text", in);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = CopyRepaired(in);
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>,
                  "use std::vector<int> for a list of flags");
    DecodeArray(out, in, errors, at);
  } else if constexpr (Described<T>) {
    if (in.is_object()) return DecodeRecord(out, in.get_object(), errors, at);
    out = T{};
    errors.WrongType(at, "record", in);
  } else {
    static_assert(kUnsupported<T>, "field type has no JSON form");
  }
}

template <class T>
void EncodeRecord(std::string& out, const T& in) {
  const RecordTable<T>& table = RecordTable<T>::Get();
  out += '{';
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<RecordTable<T>::kFields>>(
      [&](auto index) {
        constexpr std::size_t i = decltype(index)::value;
        using D = boost::mp11::mp_at_c<Members<T>, i>;
        out += table.prefixes[i];
        EncodeValue(out, in.*D::pointer);
      });
  out += '}';
}

template <class T>
void EncodeValue(std::string& out, const T& in) {
  if constexpr (std::is_same_v<T, bool>) {
    out += in ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInteger(out, in);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUnsigned(out, in);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, double(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, in);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    AppendValue(out, in);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i > 0) out += ',';
      EncodeValue(out, in[i]);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    EncodeRecord(out, in);
  } else {
    static_assert(kUnsupported<T>, "field type has no JSON form");
  }
}

}  // namespace common::json_detail

namespace common {

template <class T>
Status DecodeJsonValue(const boost::json::value& value, T& out) {
  json_detail::Errors errors;
  out = T{};
  json_detail::DecodeValue(out, value, errors, json_detail::PathNode{});
  return errors.any() ? Status::Error(errors.first()) : Status::OK();
}

template <class T>
Status DecodeJson(std::string_view text, T& out) {
  // The parsed tree lives only for this call; a monotonic arena makes
  // building and dropping it nearly free.
  unsigned char first_block[4096];
  boost::json::monotonic_resource arena(first_block, sizeof first_block);
  boost::json::value document(&arena);  // same arena, so the parse result moves in
  Status parsed = json_detail::ParseDocument(text, &arena, document);
  if (!parsed.ok()) return parsed;
  return DecodeJsonValue(document, out);
}

template <class T>
std::string EncodeJson(const T& in) {
  std::string out;
  json_detail::EncodeValue(out, in);
  return out;
}

template <class T>
boost::json::value ToJsonValue(const T& in) {
  return json_detail::ParseEncoded(EncodeJson(in));
}

}  // namespace common
