// BaseDictionary: buckets with chains pushed at their heads, growth by
// doubling, the enumeration order that follows from both, typed getters,
// change codes, copies and the locked and sorted enumerations. The table
// holds no format rules: its texts, key spellings included, are written by
// the encoders (Encoding/BaseEncodingValues.cpp).
#include "Core/Utility/Values/BaseDictionary.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Values/BaseNumber.h"

using Core::AUTORELEASE;
using Core::doubleValueOf;
using Core::isEqualObjects;
using Core::kBaseLogError;
using Core::lazySlotInstance;
using Core::stringValueOf;

namespace {

constexpr uint32_t kMinimumBucketCount = 8;
constexpr char kObjectForKeyFunction[] = "BaseDictionary::objectForKey";

BaseObject* makeSharedEmptyDictionary() {
  return new BaseDictionary();
}
constinit LazySlot sharedEmptyDictionarySlot{nullptr, &makeSharedEmptyDictionary};

BaseDictionary::Node** allocateBuckets(uint32_t bucketCount) {
  void* buckets = std::calloc(bucketCount, sizeof(BaseDictionary::Node*));
  if (!buckets) throw std::bad_alloc();
  return static_cast<BaseDictionary::Node**>(buckets);
}

uint32_t bucketCountForCapacity(uint32_t capacity) {
  uint32_t bucketCount = kMinimumBucketCount;
  while (bucketCount < capacity) bucketCount *= 2;
  return bucketCount;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

BaseDictionary::BaseDictionary() : BaseDictionary(0u) {}

BaseDictionary::BaseDictionary(uint32_t capacity)
    : buckets(allocateBuckets(bucketCountForCapacity(capacity))), bucketCount(bucketCountForCapacity(capacity)) {}

BaseDictionary::BaseDictionary(BaseCollectionLocking locking, LockableTag)
    : BaseLockableCollection(locking),
      buckets(allocateBuckets(kMinimumBucketCount)),
      bucketCount(kMinimumBucketCount) {}

BaseDictionary* BaseDictionary::lockableDictionary(BaseCollectionLocking locking) {
  return new BaseDictionary(locking, LockableTag{});
}

BaseDictionary* BaseDictionary::dictionary() {
  return new (AUTORELEASE) BaseDictionary();
}

BaseDictionary* BaseDictionary::dictionaryWithPairs(const Pair* pairs, uint32_t pairCount) {
  BaseDictionary* result = new (AUTORELEASE) BaseDictionary(pairCount);
  for (uint32_t i = 0; i < pairCount; ++i) {
    result->setObjectForKey(pairs[i].value,
                            BaseString::stringWithBytes(pairs[i].key, static_cast<int64_t>(std::strlen(pairs[i].key))));
  }
  return result;
}

// Buckets and nodes in one allocation, the buckets first (zeroed).
BaseDictionary::BaseDictionary(uint32_t pairCount, AdoptingTag) : bucketCount(bucketCountForCapacity(pairCount)) {
  const std::size_t bucketBytes = std::size_t{bucketCount} * sizeof(Node*);
  entryBlock = std::malloc(bucketBytes + std::size_t{pairCount} * sizeof(Node));
  if (!entryBlock) throw std::bad_alloc();
  std::memset(entryBlock, 0, bucketBytes);
  buckets = static_cast<Node**>(entryBlock);
  nodeBlock = reinterpret_cast<Node*>(static_cast<char*>(entryBlock) + bucketBytes);
}

BaseDictionary* BaseDictionary::dictionaryAdoptingPairs(BaseObject* const* keysAndValues, uint32_t pairCount) {
  auto* result = new BaseDictionary(pairCount, AdoptingTag{});
  for (uint32_t i = 0; i < pairCount; ++i) {
    BaseObject* key = keysAndValues[2 * i];
    BaseObject* value = keysAndValues[2 * i + 1];
    if (Node* node = *result->findNode(key)) {
      // A repeated key: the first key object stays, the last value wins.
      BaseObject::release(node->value);
      node->value = value;
      BaseObject::release(key);
      continue;
    }
    BaseObject* storedKey = key->immutableCopy();
    if (!storedKey) {  // arrays, dictionaries and other mutable objects cannot be keys
      BaseObject::release(key);
      BaseObject::release(value);
      continue;
    }
    if (storedKey != key) {
      BaseObject::retain(storedKey);
      BaseObject::release(key);
    }
    // Sized for every pair: the table never grows here.
    Node* node = &result->nodeBlock[result->nodeBlockCount++];
    node->key = storedKey;
    node->value = value;
    Node** head = &result->buckets[storedKey->hash() & (result->bucketCount - 1)];
    node->next = *head;
    *head = node;
    ++result->entryCount;
  }
  return result;
}

BaseDictionary::~BaseDictionary() {
  removeAllObjects();
  freeBuckets();
  std::free(entryBlock);
}

void BaseDictionary::freeBuckets() {
  if (static_cast<void*>(buckets) != entryBlock) std::free(buckets);
}

void BaseDictionary::freeNode(Node* node) const {
  const auto address = reinterpret_cast<uintptr_t>(node);
  const auto blockStart = reinterpret_cast<uintptr_t>(nodeBlock);
  if (address - blockStart < uintptr_t{nodeBlockCount} * sizeof(Node)) return;
  std::free(node);
}

// ---------------------------------------------------------------------------
// Lookup and changes
// ---------------------------------------------------------------------------

// The link that points at the key's node (or the null link at its chain's end).
BaseDictionary::Node** BaseDictionary::findNode(BaseObject* key) const {
  Node** link = &buckets[key->hash() & (bucketCount - 1)];
  while (*link && !isEqualObjects((*link)->key, key)) link = &(*link)->next;
  return link;
}

namespace {

// BaseString::isEqual's rule for a text that is no string object: a string
// key of the same length and hash with the same bytes up to the first NUL.
bool isStringKeyWithText(BaseObject* key, std::string_view text, uint32_t textHash) {
  BaseString* string = Core::asString(key);
  if (!string || BaseString::length(string) != text.size() || string->hash() != textHash) return false;
  const std::string_view stored = BaseString::view(string);
  if (stored == text) return true;
  return stored.substr(0, stored.find('\0')) == text.substr(0, text.find('\0'));
}

}  // namespace

BaseDictionary::Node** BaseDictionary::findTextNode(std::string_view key) const {
  const uint32_t textHash = BaseString::hashBytes(key.data(), static_cast<int64_t>(key.size()));
  Node** link = &buckets[textHash & (bucketCount - 1)];
  while (*link && !isStringKeyWithText((*link)->key, key, textHash)) link = &(*link)->next;
  return link;
}

BaseRef<BaseObject> BaseDictionary::keyForText(std::string_view key) const {
  if (Node* node = *findTextNode(key)) return BaseRef<BaseObject>::share(node->key);
  return BaseRef<BaseObject>::adopt(BaseString::newStringWithBytes(key.data(), key.size()));
}

uint64_t BaseDictionary::fingerprint() const {
  uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buckets));
  mixed = (mixed ^ bucketCount) * 0x9E3779B97F4A7C15ull;
  return (mixed ^ entryCount) * 0x9E3779B97F4A7C15ull;
}

BaseDictionary* BaseDictionary::nullDictionaryCalled(BaseObject* key) {
  BASE_LOG(kBaseLogError, kObjectForKeyFunction, "'%@' with NULL", key);
  return nullptr;
}

BaseObject* BaseDictionary::objectForKey(const BaseDictionary* dictionary, BaseObject* key) {
  if (!dictionary) return nullDictionaryCalled(key);
  if (!key) return nullptr;
  Node* node = *dictionary->findNode(key);
  return node ? node->value : nullptr;
}

BaseObject* BaseDictionary::objectForKey(const BaseDictionary* dictionary, std::string_view key) {
  if (!dictionary) return nullDictionaryCalled(BaseString::stringWithBytes(key.data(), static_cast<int64_t>(key.size())));
  Node* node = *dictionary->findTextNode(key);
  return node ? node->value : nullptr;
}

double BaseDictionary::doubleForKey(const BaseDictionary* dictionary, BaseObject* key, double defaultValue,
                                    uint8_t quantity) {
  return doubleValueOf(objectForKey(dictionary, key), defaultValue, quantity);
}

BaseString* BaseDictionary::stringForKey(const BaseDictionary* dictionary, BaseObject* key, BaseString* defaultValue) {
  return stringValueOf(objectForKey(dictionary, key), defaultValue);
}

void BaseDictionary::setObjectForKey(BaseObject* value, BaseObject* key) {
  if (!key) return;
  if (!value) {
    removeObjectForKey(key);
    return;
  }
  Node* node = *findNode(key);
  if (node) {
    // Replaced in place: the stored key object and the node's position stay.
    BaseObject* previous = node->value;
    node->value = BaseObject::retain(value);
    BaseObject::release(previous);
    return;
  }
  insertNew(value, key);
}

void BaseDictionary::insertNew(BaseObject* value, BaseObject* key) {
  BaseObject* storedKey = key->immutableCopy();
  if (!storedKey) return;  // arrays, dictionaries and other mutable objects cannot be keys
  Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
  if (!node) throw std::bad_alloc();
  node->key = BaseObject::retain(storedKey);
  node->value = BaseObject::retain(value);
  Node** head = &buckets[storedKey->hash() & (bucketCount - 1)];
  node->next = *head;
  *head = node;
  if (++entryCount > bucketCount) grow();
}

// Doubles the buckets and moves every node, walking the old buckets upward
// and each chain from its head, onto the head of its new bucket.
void BaseDictionary::grow() {
  const uint32_t newBucketCount = bucketCount * 2;
  Node** newBuckets = allocateBuckets(newBucketCount);
  for (uint32_t i = 0; i < bucketCount; ++i) {
    Node* node = buckets[i];
    while (node) {
      Node* following = node->next;
      Node** head = &newBuckets[node->key->hash() & (newBucketCount - 1)];
      node->next = *head;
      *head = node;
      node = following;
    }
  }
  freeBuckets();
  buckets = newBuckets;
  bucketCount = newBucketCount;
}

void BaseDictionary::setDoubleForKey(double value, BaseObject* key, uint8_t quantity) {
  if (std::isnan(value)) {
    removeObjectForKey(key);
    return;
  }
  if (!key) return;
  // A dictionary of measurements stores the same keys over and over: a value
  // object that only this dictionary holds takes the new value in place.
  if (Node* node = *findNode(key); node && BaseNumber::reuseIfSoleDouble(node->value, value, quantity)) return;
  setObjectForKey(BaseNumber::numberWithValue(value, quantity), key);
}

void BaseDictionary::setObjectForKey(BaseObject* value, std::string_view key) {
  if (!value && !*findTextNode(key)) return;  // nothing to remove: no key made
  setObjectForKey(value, keyForText(key).get());
}

void BaseDictionary::setDoubleForKey(double value, std::string_view key, uint8_t quantity) {
  setDoubleForKey(value, keyForText(key).get(), quantity);
}

void BaseDictionary::removeObjectForKey(BaseObject* key) {
  if (!key) return;
  // The key may be the stored key itself, which the removal releases.
  BaseObject::retain(key);
  Node** link = findNode(key);
  if (Node* node = *link) {
    *link = node->next;
    --entryCount;
    BaseObject::release(node->key);
    BaseObject::release(node->value);
    freeNode(node);
  }
  BaseObject::release(key);
}

void BaseDictionary::removeAllObjects() {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    Node* node = buckets[i];
    buckets[i] = nullptr;
    while (node) {
      Node* following = node->next;
      BaseObject::release(node->key);
      BaseObject::release(node->value);
      freeNode(node);
      node = following;
    }
  }
  entryCount = 0;
}

BaseArray* BaseDictionary::allKeys() const {
  BaseCollectionLock guard(this);
  BaseArray* keys = new (AUTORELEASE) BaseArray(entryCount);
  for (uint32_t i = 0; i < bucketCount; ++i) {
    for (Node* node = buckets[i]; node; node = node->next) keys->addObject(node->key);
  }
  return keys;
}

// ---------------------------------------------------------------------------
// Virtual operations
// ---------------------------------------------------------------------------

bool BaseDictionary::isEqualTo(BaseObject* other) {
  BaseDictionary* otherDictionary = static_cast<BaseDictionary*>(other);
  BaseCollectionLock guard(this);
  if (entryCount != otherDictionary->entryCount) return false;
  for (uint32_t i = 0; i < bucketCount; ++i) {
    for (Node* node = buckets[i]; node; node = node->next) {
      BaseObject* otherValue = objectForKey(otherDictionary, node->key);
      if (!otherValue || !isEqualObjects(node->value, otherValue)) return false;
    }
  }
  return true;
}

uint32_t BaseDictionary::hash() {
  // XOR does not depend on the order, so the plain walk gives the same
  // result as the sorted one.
  BaseCollectionLock guard(this);
  uint32_t combined = 0;
  for (uint32_t i = 0; i < bucketCount; ++i) {
    for (Node* node = buckets[i]; node; node = node->next) combined ^= node->key->hash() ^ node->value->hash();
  }
  return combined;
}

LiteralString BaseDictionary::getClass() {
  return LiteralString(className);
}

BaseObject* BaseDictionary::copy(uint32_t mode) {
  BaseDictionary* result = new (AUTORELEASE) BaseDictionary(entryCount);
  if (mode > 1) return result;
  BaseCollectionLock guard(this);
  for (uint32_t i = 0; i < bucketCount; ++i) {
    for (Node* node = buckets[i]; node; node = node->next) {
      // A value without a copy (a date, say) is left out: storing null stores nothing.
      result->setObjectForKey(mode == 0 ? node->value->copy(0) : node->value, node->key);
    }
  }
  return result;
}

BaseObject* BaseDictionary::immutableCopy() {
  return nullptr;  // a dictionary cannot be a key
}

uint32_t BaseDictionary::_setValueForKeyInternal(BaseObject* value, BaseString* key) {
  const bool present = key && *findNode(key);
  if (!value) {
    // Removed, as storing null does everywhere else in the dictionary.
    if (!present) return kChangeNone;
    removeObjectForKey(key);
    return kChangeRemoved;
  }
  setObjectForKey(value, key);
  return present ? kChangeReplaced : kChangeInserted;
}

BaseObject* BaseDictionary::_getValueForKeyInternal(BaseString* key) {
  return objectForKey(this, key);
}

void BaseDictionary::debugInspect() {
  BaseAutoreleasePool pool;
  BaseArray* values = new (AUTORELEASE) BaseArray(entryCount);
  for (auto [key, value] : enumerate(this)) values->addObject(value);
  BaseArray* keys = allKeys();
  (void)keys;  // what a debugger would look at; nothing is shown
}

// ---------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------

BaseDictionary::Enumeration::Enumeration(const BaseDictionary* dictionary)
    : dictionary_(dictionary ? dictionary : lazySlotInstance<BaseDictionary>(sharedEmptyDictionarySlot)) {
  dictionary_->lock();
  fingerprint_ = dictionary_->fingerprint();
}

// Changing a dictionary while it is enumerated has no defined result (the
// iterator may walk freed nodes): debug builds catch the change when the
// enumeration ends, as the fingerprint of the table differs.
BaseDictionary::Enumeration::~Enumeration() {
  assert(fingerprint_ == dictionary_->fingerprint() && "a dictionary changed during its enumeration");
  dictionary_->unlock();
}

BaseDictionary::Enumeration::Iterator::Iterator(const BaseDictionary* dictionary, uint32_t bucket, Node* node)
    : dictionary(dictionary), bucket(bucket), node(node) {
  if (dictionary && !node) settle();
}

// Moves to the head of the first non-empty bucket from `bucket` on.
void BaseDictionary::Enumeration::Iterator::settle() {
  while (bucket < dictionary->bucketCount && !dictionary->buckets[bucket]) ++bucket;
  node = bucket < dictionary->bucketCount ? dictionary->buckets[bucket] : nullptr;
}

BaseDictionary::Entry BaseDictionary::Enumeration::Iterator::operator*() const {
  return Entry{node->key, node->value};
}

BaseDictionary::Enumeration::Iterator& BaseDictionary::Enumeration::Iterator::operator++() {
  node = node->next;
  if (!node) {
    ++bucket;
    settle();
  }
  return *this;
}

BaseDictionary::SortedEnumeration::SortedEnumeration(const BaseDictionary* dictionary)
    : dictionary_(dictionary ? dictionary : lazySlotInstance<BaseDictionary>(sharedEmptyDictionarySlot)) {
  dictionary_->lock();
  BaseAutoreleasePool pool;
  keys_ = BaseRef<BaseArray>::share(dictionary_->allKeys());
  keys_->sort();
}

BaseDictionary::SortedEnumeration::~SortedEnumeration() {
  keys_.reset();  // while the dictionary is still locked, as the keys were taken
  dictionary_->unlock();
}

BaseDictionary::Entry BaseDictionary::SortedEnumeration::Iterator::operator*() const {
  BaseObject* key = BaseArray::objectAtIndex(keys, index);
  return Entry{key, objectForKey(dictionary, key)};
}
