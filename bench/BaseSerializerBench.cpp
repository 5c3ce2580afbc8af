// BaseSerializerBench: the binary serializer writing and reading an object
// graph, beside msgpack-c packing and unpacking the same values.
//
// The graph: an array of 10,000 dictionaries of 10 keys ("k0" ... "k9"),
// whose values are integers, doubles and short strings in turn. Write: the
// whole graph into a reused buffer (the serializer walks our objects; msgpack
// packs the same values from plain records). Read: the bytes back into
// objects (msgpack unpacks into its zone of msgpack_object nodes), and both
// let go of what they read inside the timed loop: msgpack frees its zone,
// our pool releases the graph. The counter "bytes" is the size of one
// serialized graph.
//
// The read floor, BM_SerializeRead_MsgpackToCoreFloor: msgpack's unpack,
// then the same Core objects built from its nodes with the cheapest public
// factories (owned strings and numbers, integers shared as every number
// factory shares them, arrays and dictionaries adopting what was made for
// them, each key text made once per graph as our reader does), then the
// graph released. What any reader that produces Core objects pays at least,
// beside msgpack-c's own parse.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/BaseSerializerCore.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

using Core::AUTORELEASE;

namespace {

constexpr int kDictionaries = 10000;
constexpr int kKeys = 10;

// One value of the graph, as plain data for msgpack.
struct Value {
  enum Kind { Integer, Real, Text } kind;
  int64_t integer;
  double real;
  std::string text;
};

Value valueAt(int dictionary, int key) {
  switch (key % 3) {
    case 0: return {Value::Integer, dictionary * 31 + key, 0, {}};
    case 1: return {Value::Real, 0, dictionary * 0.25 + key, {}};
    default: return {Value::Text, 0, 0, "v" + std::to_string(dictionary % 1000) + "-" + std::to_string(key)};
  }
}

const std::vector<std::vector<Value>>& plainGraph() {
  static const std::vector<std::vector<Value>> graph = [] {
    std::vector<std::vector<Value>> records(kDictionaries);
    for (int d = 0; d < kDictionaries; ++d)
      for (int k = 0; k < kKeys; ++k) records[static_cast<std::size_t>(d)].push_back(valueAt(d, k));
    return records;
  }();
  return graph;
}

const char* const kKeyNames[kKeys] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};

// The same graph as Core objects (owned, made once).
BaseArray* objectGraph() {
  static BaseArray* graph = [] {
    BaseAutoreleasePool pool;
    auto* array = new BaseArray();
    for (const std::vector<Value>& record : plainGraph()) {
      BaseDictionary* dictionary = BaseDictionary::dictionary();
      for (int k = 0; k < kKeys; ++k) {
        const Value& value = record[static_cast<std::size_t>(k)];
        BaseObject* object = nullptr;
        if (value.kind == Value::Integer) object = BaseNumber::numberWithValue(value.integer);
        else if (value.kind == Value::Real) object = BaseNumber::numberWithValue(value.real);
        else object = BaseString::stringWithView(value.text);
        dictionary->setObjectForKey(object, kKeyNames[k]);
      }
      array->addObject(dictionary);
    }
    return array;
  }();
  return graph;
}

void packGraph(msgpack_packer* packer) {
  const auto& graph = plainGraph();
  msgpack_pack_array(packer, graph.size());
  for (const std::vector<Value>& record : graph) {
    msgpack_pack_map(packer, kKeys);
    for (int k = 0; k < kKeys; ++k) {
      msgpack_pack_str_with_body(packer, kKeyNames[k], 2);
      const Value& value = record[static_cast<std::size_t>(k)];
      if (value.kind == Value::Integer) msgpack_pack_int64(packer, value.integer);
      else if (value.kind == Value::Real) msgpack_pack_double(packer, value.real);
      else msgpack_pack_str_with_body(packer, value.text.data(), value.text.size());
    }
  }
}

// Both writers start from an empty buffer of their library in every
// iteration and grow it as they go.
void BM_SerializeWrite_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  BaseArray* graph = objectGraph();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto buffer = BaseRef<BaseMutableBuffer>::adopt(new BaseMutableBuffer());
    auto serializer = BaseRef<BaseSerializerCore>::adopt(new BaseSerializerCore(buffer.get(), nullptr));
    serializer->appendSerializableObject(graph);
    benchmark::DoNotOptimize(BaseBuffer::bytesOf(buffer.get()));
    bytes = BaseBuffer::lengthOf(buffer.get());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeWrite_Core)->Unit(benchmark::kMillisecond);

void BM_SerializeWrite_Msgpack(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    packGraph(&packer);
    benchmark::DoNotOptimize(buffer.data);
    bytes = buffer.size;
    msgpack_sbuffer_destroy(&buffer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeWrite_Msgpack)->Unit(benchmark::kMillisecond);

void BM_SerializeRead_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  (new (AUTORELEASE) BaseSerializerCore(buffer, nullptr))->appendSerializableObject(objectGraph());
  auto* serializer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
  for (auto _ : state) {
    buffer->setOffset(0);
    BaseAutoreleasePool readPool;  // frees the graph read at the end of the iteration
    BaseObject* graph = serializer->unserializeObjectFromIO();
    if (BaseArray::count(static_cast<BaseArray*>(graph)) != kDictionaries) state.SkipWithError("graph not read");
  }
  state.counters["bytes"] = static_cast<double>(BaseBuffer::lengthOf(buffer));
}
BENCHMARK(BM_SerializeRead_Core)->Unit(benchmark::kMillisecond);

// The graph as msgpack-c packs it; the caller destroys the buffer.
msgpack_sbuffer packedGraph() {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
  packGraph(&packer);
  return buffer;
}

// Unpacks the graph into `unpacked` (initialised; the caller destroys it).
bool unpackGraph(const msgpack_sbuffer& buffer, msgpack_unpacked* unpacked) {
  std::size_t offset = 0;
  return msgpack_unpack_next(unpacked, buffer.data, buffer.size, &offset) == MSGPACK_UNPACK_SUCCESS &&
         unpacked->data.type == MSGPACK_OBJECT_ARRAY && unpacked->data.via.array.size == kDictionaries;
}

void BM_SerializeRead_Msgpack(benchmark::State& state) {
  msgpack_sbuffer buffer = packedGraph();
  for (auto _ : state) {
    msgpack_unpacked unpacked;
    msgpack_unpacked_init(&unpacked);
    if (!unpackGraph(buffer, &unpacked)) state.SkipWithError("graph not unpacked");
    msgpack_unpacked_destroy(&unpacked);  // frees the zone
  }
  state.counters["bytes"] = static_cast<double>(buffer.size);
  msgpack_sbuffer_destroy(&buffer);
}
BENCHMARK(BM_SerializeRead_Msgpack)->Unit(benchmark::kMillisecond);

// Builds Core objects from msgpack nodes, each owned by the caller. The keys
// of one graph are made once each: a key text met before gives the string
// made for it, retained.
class CoreBuilder {
 public:
  CoreBuilder() = default;
  CoreBuilder(const CoreBuilder&) = delete;
  CoreBuilder& operator=(const CoreBuilder&) = delete;
  ~CoreBuilder() {
    for (BaseString* key : keys) BaseObject::release(key);
  }

  BaseObject* build(const msgpack_object& node) {
    switch (node.type) {
      case MSGPACK_OBJECT_POSITIVE_INTEGER:
        return BaseNumber::newNumberWithValue(NumberValue::ofInteger(static_cast<int64_t>(node.via.u64)));
      case MSGPACK_OBJECT_NEGATIVE_INTEGER: return BaseNumber::newNumberWithValue(NumberValue::ofInteger(node.via.i64));
      case MSGPACK_OBJECT_FLOAT64: return BaseNumber::newNumberWithValue(NumberValue::ofDouble(node.via.f64));
      case MSGPACK_OBJECT_STR: return BaseString::newStringWithBytes(node.via.str.ptr, node.via.str.size);
      case MSGPACK_OBJECT_ARRAY: {
        std::vector<BaseObject*> elements;
        elements.reserve(node.via.array.size);
        for (uint32_t i = 0; i < node.via.array.size; ++i) elements.push_back(build(node.via.array.ptr[i]));
        return BaseArray::arrayAdoptingObjects(elements.data(), node.via.array.size);
      }
      case MSGPACK_OBJECT_MAP: {
        BaseObject* pairs[2 * kKeys];
        const uint32_t count = node.via.map.size;
        if (count > kKeys) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
          pairs[2 * i] = key(node.via.map.ptr[i].key.via.str);
          pairs[2 * i + 1] = build(node.via.map.ptr[i].val);
        }
        return BaseDictionary::dictionaryAdoptingPairs(pairs, count);
      }
      default: return nullptr;
    }
  }

 private:
  BaseObject* key(const msgpack_object_str& text) {
    const std::string_view wanted(text.ptr, text.size);
    for (BaseString* known : keys)
      if (BaseString::view(known) == wanted) return BaseObject::retain(known);
    BaseString* made = BaseString::newStringWithBytes(text.ptr, text.size);
    keys.push_back(BaseObject::retain(made));
    return made;
  }

  std::vector<BaseString*> keys;  ///< one reference each
};

void BM_SerializeRead_MsgpackToCoreFloor(benchmark::State& state) {
  BaseAutoreleasePool pool;
  msgpack_sbuffer buffer = packedGraph();
  for (auto _ : state) {
    msgpack_unpacked unpacked;
    msgpack_unpacked_init(&unpacked);
    BaseObject* graph = nullptr;
    if (unpackGraph(buffer, &unpacked)) {
      CoreBuilder builder;
      graph = builder.build(unpacked.data);
    }
    msgpack_unpacked_destroy(&unpacked);
    if (BaseArray::count(static_cast<BaseArray*>(graph)) != kDictionaries) state.SkipWithError("graph not built");
    BaseObject::release(graph);
  }
  state.counters["bytes"] = static_cast<double>(buffer.size);
  msgpack_sbuffer_destroy(&buffer);
}
BENCHMARK(BM_SerializeRead_MsgpackToCoreFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
