// BaseEncodingBench: the bridge's reply, encodeToString(sample, EncodeJSON | EncodeCompact) of the
// lockable 17-key sample dictionary, and a larger document (1,000
// dictionaries of 10 keys), beside RapidJSON's Writer and nlohmann::json's
// dump writing the very same bytes.
//
// The peers write numbers in their shortest form and integral doubles with a
// ".0"; the values are chosen so that this is also "%.15g" (non-integral,
// at most 15 digits), and each benchmark checks once that all three texts
// are equal before it measures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"

#include "bench/BenchSample.h"

using Core::EncodeCompact;
using Core::EncodeJSON;
using Core::asNumber;
using Core::asString;
using Core::encodeToString;
using Core::stringWithFormat;

namespace {

using BenchSample::kKeys;
using BenchSample::kValues;

/// An entry as the peers write it: a key and a number or a text.
struct Entry {
  std::string key;
  // Written whenever text is empty, so an entry with an empty text would come out as a number.
  double number = 0;
  std::string text;  ///< used when not empty
};
using Document = std::vector<std::vector<Entry>>;  ///< objects, each a list of entries

/// The entries of a dictionary in its enumeration order, the order our text has.
std::vector<Entry> entriesOf(BaseDictionary* dictionary) {
  std::vector<Entry> entries;
  // The peers must write the keys in this same order, since the texts are compared byte for byte.
  for (auto [key, value] : BaseDictionary::enumerate(dictionary)) {
    Entry entry;
    entry.key = BaseString::bytesAt(static_cast<BaseString*>(key), 0);
    // Whatever is not a string is taken as a number, and the result of asNumber is used unchecked,
    // so the dictionary may hold only these two kinds.
    if (BaseString* text = asString(value)) entry.text = BaseString::bytesAt(text, 0);
    else entry.number = asNumber(value)->doubleValue();
    entries.push_back(entry);
  }
  return entries;
}

// Writes one complete object into a writer the caller owns, so it serves both as a whole document
// and as an element between StartArray and EndArray.
template <class Writer>
void writeObject(Writer& writer, const std::vector<Entry>& entries) {
  writer.StartObject();
  for (const Entry& entry : entries) {
    writer.Key(entry.key.data(), static_cast<rapidjson::SizeType>(entry.key.size()));
    if (entry.text.empty()) writer.Double(entry.number);
    else writer.String(entry.text.data(), static_cast<rapidjson::SizeType>(entry.text.size()));
  }
  writer.EndObject();
}

// Without asArray the objects follow each other with no brackets or commas from an array around
// them, so the document should then hold exactly one object.
std::string rapidJSONText(const Document& document, bool asArray) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  if (asArray) writer.StartArray();
  for (const auto& object : document) writeObject(writer, object);
  if (asArray) writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ordered_json keeps the insertion order; the default json type sorts its keys, and the text would
// no longer match ours.
nlohmann::ordered_json nlohmannObject(const std::vector<Entry>& entries) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const Entry& entry : entries) {
    if (entry.text.empty()) object[entry.key] = entry.number;
    else object[entry.key] = entry.text;
  }
  return object;
}

// The explicit length copies the whole text without looking for a terminating zero.
std::string textOf(BaseString* string) {
  return std::string(BaseString::bytesAt(string, 0), BaseString::length(string));
}

/// The bridge's sample dictionary: lockable, the 17 keys stored in its order.
BaseRef<BaseDictionary> makeSample() {
  BaseRef<BaseDictionary> sample =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  // One lock covers all the stores and is given up when the function returns.
  BaseCollectionLock hold(sample.get());
  for (size_t i = 0; i < std::size(kKeys); ++i) sample->setDoubleForKey(kValues[i], kKeys[i]);
  return sample;
}

/// 1,000 dictionaries of 10 keys: nine numbers and a name each.
BaseRef<BaseArray> makeLargeDocument() {
  // The loop below runs to a literal 9, so this list and that bound must change together. As an
  // example of the values, i = 2 and k = 3 store 3 + 30.75 + 0.0625 = 33.8125 under gs.
  static const char* const keys[] = {"lat", "lon", "alt", "gs", "tc", "vs", "hdg", "ts", "sq"};
  BaseRef<BaseArray> array = BaseRef<BaseArray>::adopt(new BaseArray(1000));
  for (int i = 0; i < 1000; ++i) {
    // A pool per round keeps the temporaries of 1,000 rounds from piling up. The array's own
    // reference carries each dictionary past the end of its round.
    BaseAutoreleasePool pool;
    BaseDictionary* object = BaseDictionary::dictionary();
    // Quarters and halves plus a sixteenth: never integral, always short.
    for (int k = 0; k < 9; ++k) object->setDoubleForKey(i * 1.5 + k * 10.25 + 0.0625, keys[k]);
    object->setObjectForKey(stringWithFormat("flight %d", i), "name");
    array->addObject(object);
  }
  return array;
}

// Guards the peer benchmarks: on a difference it marks the run as failed and returns false, and
// the callers then pass over both their loop and the throughput figure.
bool sameTexts(benchmark::State& state, const std::string& ours, const std::string& peer) {
  if (ours == peer) return true;
  // Only the first 200 characters of each text are shown, so a later difference is reported but
  // not visible in the message.
  state.SkipWithError(("texts differ:\n" + ours.substr(0, 200) + "\n" + peer.substr(0, 200)).c_str());
  return false;
}

// ---------------------------------------------------------------------------
// The bridge's reply
// ---------------------------------------------------------------------------

void BM_SampleReply_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseDictionary> heldSample = makeSample();
  BaseDictionary* sample = heldSample.get();
  for (auto _ : state) {
    // Frees each reply within its iteration, so the time includes the release, just as the peers
    // destroy their buffer or string every time.
    BaseAutoreleasePool reply;
    benchmark::DoNotOptimize(encodeToString(sample, EncodeJSON | EncodeCompact));
  }
}
BENCHMARK(BM_SampleReply_Core);

void BM_SampleReply_RapidJSON(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseDictionary> heldSample = makeSample();
  BaseDictionary* sample = heldSample.get();
  // Built before the loop, so that reading the dictionary is not charged to RapidJSON.
  const Document document = {entriesOf(sample)};
  if (sameTexts(state, textOf(encodeToString(sample, EncodeJSON | EncodeCompact)), rapidJSONText(document, false))) {
    for (auto _ : state) {
      // A new buffer each time makes the peer pay for its memory on every reply; a reused one
      // would keep its capacity.
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      writeObject(writer, document[0]);
      benchmark::DoNotOptimize(buffer.GetString());
    }
  }
}
BENCHMARK(BM_SampleReply_RapidJSON);

void BM_SampleReply_Nlohmann(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseDictionary> heldSample = makeSample();
  BaseDictionary* sample = heldSample.get();
  // The tree is ready before timing starts, so the loop measures dump alone.
  const nlohmann::ordered_json object = nlohmannObject(entriesOf(sample));
  if (sameTexts(state, textOf(encodeToString(sample, EncodeJSON | EncodeCompact)), object.dump())) {
    for (auto _ : state) benchmark::DoNotOptimize(object.dump());
  }
}
BENCHMARK(BM_SampleReply_Nlohmann);

// ---------------------------------------------------------------------------
// 1,000 dictionaries of 10 keys
// ---------------------------------------------------------------------------

Document documentOf(BaseArray* array) {
  // Keeps the order of the array, which the comparison of the texts relies on.
  Document document;
  for (BaseObject* object : BaseArray::enumerate(array)) document.push_back(entriesOf(static_cast<BaseDictionary*>(object)));
  return document;
}

void BM_LargeDocument_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseArray> heldArray = makeLargeDocument();
  BaseArray* array = heldArray.get();
  for (auto _ : state) {
    BaseAutoreleasePool reply;
    benchmark::DoNotOptimize(encodeToString(array, EncodeJSON | EncodeCompact));
  }
  // The array is encoded once more only to learn its length. This happens after the loop has
  // ended, so it is not timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(BaseString::length(encodeToString(array, EncodeJSON | EncodeCompact))));
}
BENCHMARK(BM_LargeDocument_Core);

void BM_LargeDocument_RapidJSON(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseArray> heldArray = makeLargeDocument();
  BaseArray* array = heldArray.get();
  const Document document = documentOf(array);
  // Serves twice: as the text to compare with and, once the two are equal, as the byte count of
  // the peer.
  const std::string ours = textOf(encodeToString(array, EncodeJSON | EncodeCompact));
  if (sameTexts(state, ours, rapidJSONText(document, true))) {
    for (auto _ : state) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      // The array is written directly here, because rapidJSONText would add a copy into a
      // std::string to the measured time.
      writer.StartArray();
      for (const auto& object : document) writeObject(writer, object);
      writer.EndArray();
      benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ours.size()));
  }
}
BENCHMARK(BM_LargeDocument_RapidJSON);

void BM_LargeDocument_Nlohmann(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseArray> heldArray = makeLargeDocument();
  BaseArray* array = heldArray.get();
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  // The range-for keeps the temporary document alive until the loop ends, and push_back leaves
  // json with its own objects.
  for (const auto& object : documentOf(array)) json.push_back(nlohmannObject(object));
  const std::string ours = textOf(encodeToString(array, EncodeJSON | EncodeCompact));
  if (sameTexts(state, ours, json.dump())) {
    for (auto _ : state) benchmark::DoNotOptimize(json.dump());
    // Reached only when the texts are equal, so our size is also the number of bytes each dump
    // produces.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ours.size()));
  }
}
BENCHMARK(BM_LargeDocument_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
