// Process-wide table shared by many tasks: values are replaced whole, never handed out by
// reference, so a reader always sees a complete value. Any task may call any method.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace common {

template <class K, class V>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void set(const K& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  bool erase(const K& key) {
    std::unique_lock lock(mu_);
    return map_.erase(key) > 0;
  }

  // Returns the stored value, creating it with make() first when missing (one winner on a race).
  template <class Make>
  V get_or_create(const K& key, Make make) {
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key);
    if (inserted) it->second = make();
    return it->second;
  }

  // Read-modify-write of one entry in one step: fn(std::optional<V>&) may set, change or reset it.
  // fn runs under the table's lock: keep it short and free of I/O.
  template <class Fn>
  void update(const K& key, Fn fn) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    std::optional<V> value;
    if (it != map_.end()) value = std::move(it->second);
    fn(value);
    if (value) {
      map_.insert_or_assign(key, std::move(*value));
    } else if (it != map_.end()) {
      map_.erase(key);
    }
  }

  // Visits every entry under the read lock: fn must not call back into this table.
  template <class Fn>
  void for_each(Fn fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : map_) fn(k, v);
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V> map_;  // guarded by mu_
};

}  // namespace common
