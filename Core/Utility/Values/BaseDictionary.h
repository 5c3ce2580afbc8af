// BaseDictionary: the keyed collection of the object model.
//
// A hash table from key objects to value objects, both retained, with chains
// pushed at their heads and a bucket count that doubles whenever the count
// exceeds it. The enumeration order (buckets upward, each chain from its head)
// depends only on the keys' hashes and the history of insertions, so it is
// the key order of every text encoding that does not sort the keys.
//
// Threading: only whole-collection traversals (enumeration, allKeys, copy,
// isEqualTo, hash, text encoding) take the optional recursive lock. Code that
// changes a dictionary shared between threads takes the lock itself around
// its changes (BaseCollectionLock, or lock/unlock).
#pragma once

#include <cstdint>
#include <string_view>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"

class BaseDictionary : public BaseObject, public BaseLockableCollection {
 public:
  static constexpr char className[] = "BaseDictionary";

  /// Change codes of key-value sets.
  enum : uint32_t { kChangeInserted = 1, kChangeRemoved = 2, kChangeReplaced = 4, kChangeNone = 8 };

  /// One entry of a literal table for dictionaryWithPairs.
  struct Pair {
    const char* key;
    BaseObject* value;
  };

  /// @name Construction (`new` gives an owned dictionary, `new(AUTORELEASE)` an autoreleased one)
  /// @{
  /// Empty, 8 buckets, no lock.
  BaseDictionary();
  /// Buckets for `capacity` entries: 4 doubled until it is at least the
  /// capacity (0..8 give 8, 9..16 give 16, 17 gives 32). No lock.
  explicit BaseDictionary(uint32_t capacity);
  /// Lockable: with BaseCollectionLocking::WithLock the dictionary gets its
  /// recursive mutex. Owned.
  ///
  /// Example:
  ///   BaseRef<BaseDictionary> shared =
  ///       BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  [[nodiscard]] static BaseDictionary* lockableDictionary(BaseCollectionLocking locking);
  /// A new, empty, autoreleased dictionary.
  [[nodiscard]] static BaseDictionary* dictionary();
  /// A new autoreleased dictionary of the pairs, stored in table order; each
  /// key becomes a string.
  [[nodiscard]] static BaseDictionary* dictionaryWithPairs(const Pair* pairs, uint32_t pairCount);
  /// A new dictionary of `pairCount` pairs, keysAndValues[2i] the key and
  /// keysAndValues[2i + 1] the value of pair i, stored as setObjectForKey
  /// stores them in that order (a repeated key keeps its first key object
  /// and takes the last value; an object that cannot be a key is left out);
  /// owned, no lock. It takes over the one reference the caller held to
  /// each key and value (none of them null), as a reader that has just made
  /// them does, and makes its entries in one allocation, sized for the pairs.
  [[nodiscard]] static BaseDictionary* dictionaryAdoptingPairs(BaseObject* const* keysAndValues, uint32_t pairCount);
  /// @}

  /// @name Virtual operations
  /// @{
  bool isEqualTo(BaseObject* other) override;
  uint32_t hash() override;
  LiteralString getClass() override;
  BaseObject* copy(uint32_t mode) override;
  /// The entries' texts ("key : value", "key:value" when compact) in
  /// enumeration order, or sorted by their text with EncodeSortKeys, joined
  /// by the dictionary syntax of the format, under the lock, annotated as
  /// the format asks; autoreleased. Null for format codes 6 and 7. Keys:
  ///   JSON         always a quoted string (a non-string key's text quoted),
  ///                except identifiers with EncodeExtended
  ///   Lua          identifiers that are no Lua keyword bare, other string
  ///                keys ["..."], other keys [text]
  ///   plist        <key>text</key>, & < > LF CR as entities
  ///   source       a string key as its "..."_S literal, another key as its
  ///                own source expression
  ///   description, text  the key's text as it is
  BaseString* textForFormat(BaseEncodeFormat format) override;
  BaseObject* immutableCopy() override;
  uint32_t _setValueForKeyInternal(BaseObject* value, BaseString* key) override;
  BaseObject* _getValueForKeyInternal(BaseString* key) override;
  void debugInspect() override;
  ~BaseDictionary() override;
  /// @}

  /// @name Reading (no lock). A null dictionary logs "'%@' with NULL" at
  /// Error level and answers as for a missing key; a null key answers as a
  /// missing key.
  /// @{
  [[nodiscard]] static uint32_t count(const BaseDictionary* dictionary) {
    return dictionary ? dictionary->entryCount : 0;
  }
  /// The value (borrowed: not retained, not autoreleased), or null.
  [[nodiscard]] static BaseObject* objectForKey(const BaseDictionary* dictionary, BaseObject* key);
  /// The value under the string key whose text is `key` (borrowed), or null.
  /// Any text will do (a literal, a std::string, bytes in a buffer that is
  /// about to change): the text is compared byte for byte with the string
  /// keys and no string is made. A null text answers as a null key.
  ///
  /// Example:
  ///   std::string name = "alt";
  ///   BaseObject* altitude = BaseDictionary::objectForKey(sample, name);
  [[nodiscard]] static BaseObject* objectForKey(const BaseDictionary* dictionary, const char* key) {
    return key ? objectForKey(dictionary, std::string_view(key))
               : objectForKey(dictionary, static_cast<BaseObject*>(nullptr));
  }
  [[nodiscard]] static BaseObject* objectForKey(const BaseDictionary* dictionary, std::string_view key);
  /// The value as a double (a number's value, a string read as a number),
  /// else `defaultValue`.
  [[nodiscard]] static double doubleForKey(const BaseDictionary* dictionary, BaseObject* key, double defaultValue,
                                           uint8_t quantity = 0);
  /// The value as a string (a string itself, a number's text), else `defaultValue`.
  [[nodiscard]] static BaseString* stringForKey(const BaseDictionary* dictionary, BaseObject* key,
                                                BaseString* defaultValue);
  /// @}

  /// @name Changes (no lock)
  /// @{
  /// Stores the value under the key's immutable copy (a string or number is
  /// its own); a null value removes the key; a null key does nothing.
  void setObjectForKey(BaseObject* value, BaseObject* key);
  /// As the object form, under the string key whose text is `key` (any text:
  /// a new key is a copy of it, made only when the key is not there yet). A
  /// null text does nothing.
  void setObjectForKey(BaseObject* value, const char* key) {
    if (key) setObjectForKey(value, std::string_view(key));
  }
  void setObjectForKey(BaseObject* value, std::string_view key);
  /// Stores a double number with the quantity; NaN removes the key instead.
  void setDoubleForKey(double value, BaseObject* key, uint8_t quantity = 0);
  /// As the object form, under the string key whose text is `key` (any
  /// text, as setObjectForKey takes it). A null text does nothing.
  void setDoubleForKey(double value, const char* key, uint8_t quantity = 0) {
    if (key) setDoubleForKey(value, std::string_view(key), quantity);
  }
  void setDoubleForKey(double value, std::string_view key, uint8_t quantity = 0);
  void removeObjectForKey(BaseObject* key);
  /// Releases every entry; the bucket count stays.
  void removeAllObjects();
  /// @}

  /// A new autoreleased array of the keys in enumeration order, taken under the lock.
  [[nodiscard]] BaseArray* allKeys() const;

  /// @name Enumeration
  /// `for (auto [key, value] : BaseDictionary::enumerate(dictionary))` holds
  /// the lock for the whole loop and yields the entries in enumeration order;
  /// enumerateSorted yields them in the keys' compare order. A null
  /// dictionary enumerates as empty.
  /// @{
  struct Entry {
    BaseObject* key;
    BaseObject* value;
  };
  /// One entry: a chain link of its bucket (the encoders walk the chains too).
  struct Node {
    BaseObject* key;    ///< owned
    BaseObject* value;  ///< owned
    Node* next;
  };
  class Enumeration {
   public:
    class Iterator {
     public:
      Iterator(const BaseDictionary* dictionary, uint32_t bucket, Node* node);
      Entry operator*() const;
      Iterator& operator++();
      bool operator!=(const Iterator& other) const { return node != other.node; }

     private:
      void settle();
      const BaseDictionary* dictionary;
      uint32_t bucket;
      Node* node;
    };
    explicit Enumeration(const BaseDictionary* dictionary);
    ~Enumeration();
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;
    Iterator begin() const { return Iterator(dictionary_, 0, nullptr); }
    Iterator end() const { return Iterator(nullptr, 0, nullptr); }

   private:
    const BaseDictionary* dictionary_;
    uint64_t fingerprint_;  ///< the table's shape at the start, compared at the end (debug builds)
  };
  [[nodiscard]] static Enumeration enumerate(const BaseDictionary* dictionary) { return Enumeration(dictionary); }

  class SortedEnumeration {
   public:
    class Iterator {
     public:
      Iterator(const BaseDictionary* dictionary, BaseArray* keys, uint32_t index)
          : dictionary(dictionary), keys(keys), index(index) {}
      Entry operator*() const;
      Iterator& operator++() {
        ++index;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return index != other.index; }

     private:
      const BaseDictionary* dictionary;
      BaseArray* keys;
      uint32_t index;
    };
    explicit SortedEnumeration(const BaseDictionary* dictionary);
    ~SortedEnumeration();
    SortedEnumeration(const SortedEnumeration&) = delete;
    SortedEnumeration& operator=(const SortedEnumeration&) = delete;
    Iterator begin() const { return Iterator(dictionary_, keys_.get(), 0); }
    Iterator end() const { return Iterator(dictionary_, keys_.get(), BaseArray::count(keys_.get())); }

   private:
    const BaseDictionary* dictionary_;
    BaseRef<BaseArray> keys_;
  };
  [[nodiscard]] static SortedEnumeration enumerateSorted(const BaseDictionary* dictionary) {
    return SortedEnumeration(dictionary);
  }
  /// @}

  /// Appends the text of textForFormat, without annotation, to `writer`;
  /// returns the entry count seen under the lock.
  uint32_t writeText(BaseTextWriter& writer, BaseEncodeFormat format) const;

  /// Number of buckets (tests and diagnostics).
  [[nodiscard]] uint32_t bucketCountOf() const { return bucketCount; }

 private:
  struct LockableTag {};
  BaseDictionary(BaseCollectionLocking locking, LockableTag);
  struct AdoptingTag {};
  /// Empty, with buckets and `pairCount` nodes in `entryBlock`.
  BaseDictionary(uint32_t pairCount, AdoptingTag);
  static BaseDictionary* nullDictionaryCalled(BaseObject* key);
  /// The bucket array's address, the bucket count and the entry count mixed
  /// into one word: what a change of the table's entries changes.
  uint64_t fingerprint() const;
  [[nodiscard]] Node** findNode(BaseObject* key) const;
  /// The link to the node whose key is a string with the text `key`.
  [[nodiscard]] Node** findTextNode(std::string_view key) const;
  /// The stored key with the text `key`, or a new string of it (owned).
  [[nodiscard]] BaseRef<BaseObject> keyForText(std::string_view key) const;
  void insertNew(BaseObject* value, BaseObject* key);
  /// Frees a node that insertNew made; a node of `nodeBlock` stays there.
  void freeNode(Node* node) const;
  /// Frees the bucket array unless it is the start of `entryBlock`.
  void freeBuckets();
  void writeCompactJSON(BaseTextWriter& writer, BaseEncodeFormat format) const;
  void grow();

  Node** buckets = nullptr;  ///< each slot heads a chain, or is null
  uint32_t entryCount = 0;
  uint32_t bucketCount = 0;  ///< a power of two, at least 8
  /// What dictionaryAdoptingPairs makes in one allocation (owned, or null):
  /// the first bucket array, then the nodes of `nodeBlock`, in use up to
  /// `nodeBlockCount`. Freed with the dictionary; a node removed from it is
  /// not reused, and buckets that growth replaces stay in it until then.
  void* entryBlock = nullptr;
  Node* nodeBlock = nullptr;
  uint32_t nodeBlockCount = 0;
};
