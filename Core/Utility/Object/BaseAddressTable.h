// BaseAddressTable: a hash table keyed by addresses, for the process-wide
// tables of Core (literal strings by text address, checked formats by the
// addresses of their kind list and format).
//
// Open addressing with linear probing on a power-of-two array kept at most
// half full, so a lookup is one multiplication and one or two probes.
// Removal shifts later entries back, so no tombstones are needed. The key
// type says how it hashes and which key marks a free entry:
//
//   struct Key {
//     const char* text;
//     uint64_t mixed() const;        // the hash: its high bits pick the home
//     bool isFree() const;           // true only for the value-initialised key
//     bool operator==(const Key&) const;
//   };
//
// Not synchronised: its owner guards it (a BaseReadWriteSpinLock, reading
// under the shared lock and changing under the exclusive one).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Core {

/// Fibonacci hashing: multiplying by 2^64 / golden ratio mixes every bit of
/// an address into the high bits of the product.
inline constexpr uint64_t kBaseAddressHashFactor = 0x9E3779B97F4A7C15ull;

[[nodiscard]] inline uint64_t baseAddressHash(const void* address) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * kBaseAddressHashFactor;
}

}  // namespace Core

template <class Key, class Value>
class BaseAddressTable {
 public:
  struct Entry {
    Key key{};
    Value value{};
  };

  /// Empty; the first insertion allocates `firstCapacity` entries (a power
  /// of two).
  explicit BaseAddressTable(std::size_t firstCapacity) : firstCapacity(firstCapacity) {}
  BaseAddressTable(const BaseAddressTable&) = delete;
  BaseAddressTable& operator=(const BaseAddressTable&) = delete;

  /// The value stored for the key, or null.
  [[nodiscard]] Value* find(const Key& key) const {
    if (!entries) return nullptr;
    Entry& entry = entries[probe(key)];
    return entry.key.isFree() ? nullptr : &entry.value;
  }

  /// Stores the value under the key unless the key is there already; returns
  /// the stored value and whether it is the new one. Out of memory throws
  /// std::bad_alloc and changes nothing.
  std::pair<Value*, bool> insert(const Key& key, Value&& value) {
    if (!entries || (count + 1) * 2 > capacity) grow();
    Entry& entry = entries[probe(key)];
    if (!entry.key.isFree()) return {&entry.value, false};
    entry.key = key;
    entry.value = std::move(value);
    ++count;
    return {&entry.value, true};
  }

  /// Removes the key's entry when `accept(value)` says so; returns whether
  /// it did. Later entries of the probe run move back into the hole unless
  /// their home lies cyclically within (hole, entry].
  template <class Accept>
  bool removeIf(const Key& key, Accept&& accept) {
    if (!entries) return false;
    std::size_t slot = probe(key);
    if (entries[slot].key.isFree() || !accept(entries[slot].value)) return false;
    const std::size_t mask = capacity - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; !entries[next].key.isFree(); next = (next + 1) & mask) {
      const std::size_t want = home(entries[next].key);
      const bool staysPut = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
      if (staysPut) continue;
      entries[hole] = std::move(entries[next]);
      hole = next;
    }
    entries[hole] = Entry{};
    --count;
    return true;
  }

  /// Calls visit(value) for every stored value, in no particular order.
  template <class Visit>
  void forEach(Visit&& visit) {
    for (std::size_t index = 0; index < capacity; ++index)
      if (!entries[index].key.isFree()) visit(entries[index].value);
  }

  [[nodiscard]] std::size_t size() const { return count; }

 private:
  std::size_t home(const Key& key) const { return static_cast<std::size_t>(key.mixed() >> shift); }

  /// The entry holding the key, or the free entry where it belongs.
  std::size_t probe(const Key& key) const {
    std::size_t index = home(key);
    while (!entries[index].key.isFree() && !(entries[index].key == key)) index = (index + 1) & (capacity - 1);
    return index;
  }

  void grow() {
    const std::size_t oldCapacity = capacity;
    const std::size_t newCapacity = oldCapacity ? oldCapacity * 2 : firstCapacity;
    std::unique_ptr<Entry[]> old = std::move(entries);
    try {
      entries = std::make_unique<Entry[]>(newCapacity);
    } catch (...) {
      entries = std::move(old);
      throw;
    }
    capacity = newCapacity;
    shift = 64 - std::countr_zero(newCapacity);
    for (std::size_t index = 0; index < oldCapacity; ++index)
      if (!old[index].key.isFree()) entries[probe(old[index].key)] = std::move(old[index]);
  }

  std::unique_ptr<Entry[]> entries;
  std::size_t capacity = 0;  ///< a power of two
  int shift = 64;            ///< 64 - log2(capacity)
  std::size_t count = 0;
  std::size_t firstCapacity;
};
