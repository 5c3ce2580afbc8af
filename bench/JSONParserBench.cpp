// JSONParserBench: reading JSON into a whole tree, beside RapidJSON's
// Document::Parse and nlohmann::json::parse of the very same bytes.
//
// Two texts: the bridge's reply (the compact JSON of the 17-key sample
// dictionary, as a client receives it) and a document of about 1 MB, 1,000
// objects of 10 keys with strings and numbers. Each iteration builds the
// whole tree and frees it again (our objects when the iteration's pool
// closes, the peers' documents when they go out of scope). Each benchmark
// checks once that the text parses before it measures.
//
// The floor beside them is what any reader that gives Core objects pays at
// least: RapidJSON's parse, then the same tree made from its document through
// Core's fastest public constructors (owned strings and numbers adopted by
// collections made at their final size), freed with the iteration's pool.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Encoding/JSONParser.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"

#include "bench/BenchSample.h"

using Core::EncodeCompact;
using Core::EncodeJSON;

namespace {

using BenchSample::kKeys;
using BenchSample::kValues;

/// The bridge's reply text: encodeToString(sample, EncodeJSON | EncodeCompact).
std::string sampleReply() {
  BaseAutoreleasePool pool;
  auto* sample = new (Core::AUTORELEASE) BaseDictionary();
  for (size_t i = 0; i < std::size(kKeys); ++i) sample->setDoubleForKey(kValues[i], kKeys[i]);
  return std::string(BaseString::view(Core::encodeToString(sample, EncodeJSON | EncodeCompact)));
}

/// 1,000 objects of 10 keys: five numbers (integers and fractions) and five
/// texts of 180 bytes, some with escapes; about 1 MB in all.
std::string largeDocument() {
  static const char* const numberKeys[] = {"lat", "lon", "altitude", "groundSpeed", "squawk"};
  static const char* const textKeys[] = {"callsign", "origin", "destination", "route", "remarks"};
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    text += i ? ",{" : "{";
    for (int k = 0; k < 5; ++k) {
      text += "\"" + std::string(numberKeys[k]) + "\":";
      text += k == 4 ? std::to_string(1000 + i) : std::to_string(i * 1.5 + k * 10.25 + 0.0625);
      text += ",";
    }
    for (int k = 0; k < 5; ++k) {
      std::string value = "flight " + std::to_string(i) + (k == 4 ? " \\\"heavy\\\"\\n" : " ");
      while (value.size() < 180) value += "abcdefghij"[value.size() % 10];
      text += "\"" + std::string(textKeys[k]) + "\":\"" + value + (k < 4 ? "\"," : "\"");
    }
    text += "}";
  }
  return text + "]";
}

const std::string& sampleText() {
  static const std::string text = sampleReply();
  return text;
}

const std::string& largeText() {
  static const std::string text = largeDocument();
  return text;
}

/// The text read by our parser (autoreleased), or null.
BaseObject* readWithCore(const std::string& text) {
  auto* parser = new (Core::AUTORELEASE) JSONParser::Parser(BaseString::stringWithView(text), false, 0);
  BaseObject* value = nullptr;
  return parser->scanDocument(&value) ? value : nullptr;
}

bool parsesWithCore(const std::string& text) {
  BaseAutoreleasePool pool;
  return readWithCore(text) != nullptr;
}

void runCore(benchmark::State& state, const std::string& text) {
  BaseAutoreleasePool pool;
  if (!parsesWithCore(text)) return state.SkipWithError("our parser refuses the text");
  BaseString* string = BaseString::stringWithView(text);
  for (auto _ : state) {
    BaseAutoreleasePool iteration;
    auto* parser = new (Core::AUTORELEASE) JSONParser::Parser(string, false, 0);
    BaseObject* value = nullptr;
    benchmark::DoNotOptimize(parser->scanValue(&value));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void runRapidJSON(benchmark::State& state, const std::string& text) {
  rapidjson::Document check;
  if (check.Parse(text.c_str()).HasParseError()) return state.SkipWithError("RapidJSON refuses the text");
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    benchmark::DoNotOptimize(document.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

/// Core objects made from a RapidJSON document, each value an owned
/// reference; the items of the collections being made wait on one stack,
/// kept from document to document.
class CoreTreeBuilder {
 public:
  BaseObject* build(const rapidjson::Value& value) {
    switch (value.GetType()) {
      case rapidjson::kNullType:
        return BaseObject::retain(BaseNull::null());
      case rapidjson::kFalseType:
      case rapidjson::kTrueType:
        return BaseObject::retain(BaseNumber::numberWithValue(value.GetBool()));
      case rapidjson::kStringType:
        return BaseString::newStringWithBytes(value.GetString(), value.GetStringLength());
      case rapidjson::kNumberType:
        return BaseNumber::newNumberWithValue(value.IsInt64() ? NumberValue::ofInteger(value.GetInt64())
                                                              : NumberValue::ofDouble(value.GetDouble(), 0));
      case rapidjson::kArrayType: {
        const std::size_t first = items.size();
        for (const rapidjson::Value& item : value.GetArray()) items.push_back(build(item));
        return adopt(first, BaseArray::arrayAdoptingObjects(items.data() + first, itemCountFrom(first)));
      }
      case rapidjson::kObjectType: {
        const std::size_t first = items.size();
        for (const auto& member : value.GetObject()) {
          items.push_back(build(member.name));
          items.push_back(build(member.value));
        }
        return adopt(first, BaseDictionary::dictionaryAdoptingPairs(items.data() + first, itemCountFrom(first) / 2));
      }
    }
    return nullptr;
  }

 private:
  uint32_t itemCountFrom(std::size_t first) const { return static_cast<uint32_t>(items.size() - first); }
  BaseObject* adopt(std::size_t first, BaseObject* collection) {
    items.resize(first);
    return collection;
  }
  std::vector<BaseObject*> items;
};

/// An owned reference handed to the innermost pool.
BaseObject* autoreleased(BaseObject* owned) {
  BaseObject::retainAutorelease(owned);
  BaseObject::release(owned);
  return owned;
}

void runFloor(benchmark::State& state, const std::string& text) {
  rapidjson::Document check;
  if (check.Parse(text.c_str()).HasParseError()) return state.SkipWithError("RapidJSON refuses the text");
  BaseAutoreleasePool pool;
  CoreTreeBuilder builder;
  if (!Core::isEqualObjects(autoreleased(builder.build(check)), readWithCore(text)))
    return state.SkipWithError("the tree made from RapidJSON's document differs from our parser's");
  for (auto _ : state) {
    BaseAutoreleasePool iteration;
    rapidjson::Document document;
    document.Parse(text.c_str());
    benchmark::DoNotOptimize(autoreleased(builder.build(document)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void runNlohmann(benchmark::State& state, const std::string& text) {
  if (!nlohmann::json::accept(text)) return state.SkipWithError("nlohmann::json refuses the text");
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseSampleReply_Core(benchmark::State& state) { runCore(state, sampleText()); }
void BM_ParseSampleReply_RapidJSON(benchmark::State& state) { runRapidJSON(state, sampleText()); }
void BM_ParseSampleReply_Nlohmann(benchmark::State& state) { runNlohmann(state, sampleText()); }
void BM_ParseSampleReply_Floor(benchmark::State& state) { runFloor(state, sampleText()); }
BENCHMARK(BM_ParseSampleReply_Core);
BENCHMARK(BM_ParseSampleReply_RapidJSON);
BENCHMARK(BM_ParseSampleReply_Floor);
BENCHMARK(BM_ParseSampleReply_Nlohmann);

void BM_ParseLargeDocument_Core(benchmark::State& state) { runCore(state, largeText()); }
void BM_ParseLargeDocument_RapidJSON(benchmark::State& state) { runRapidJSON(state, largeText()); }
void BM_ParseLargeDocument_Nlohmann(benchmark::State& state) { runNlohmann(state, largeText()); }
void BM_ParseLargeDocument_Floor(benchmark::State& state) { runFloor(state, largeText()); }
BENCHMARK(BM_ParseLargeDocument_Core);
BENCHMARK(BM_ParseLargeDocument_RapidJSON);
BENCHMARK(BM_ParseLargeDocument_Floor);
BENCHMARK(BM_ParseLargeDocument_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
