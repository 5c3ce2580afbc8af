// Key-value observation and reflective calls beside their plain C++ peers:
// setValueForKey on a dictionary with one observer against a
// std::unordered_map store followed by a std::function call, and a call by
// name with two arguments through the class registry against a virtual call
// through a std::function table keyed by name.
//
// Each has a third case, a floor: the plain peer plus only what the object
// model makes any implementation do. An observed write holds the observed
// object and the observer (both reference-counted; the observer is reached
// through a weak reference) for the call: four atomic count operations. A
// call by name returns its result as an object: an integer result is the
// process-wide shared number of that value, autoreleased into the caller's
// pool. Core's ratio to the floor is what is left to gain.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "Core/IO/BaseRPC.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace {

// ---------------------------------------------------------------------------
// setValueForKey with one observer
// ---------------------------------------------------------------------------

class CountingObserver : public BaseObject {
 public:
  void observeDidChange(BaseString*, BaseObject*, uint32_t kind, BaseObject*) override { changes += kind; }
  uint64_t changes = 0;
};

void BM_SetValueOneObserver_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  BaseRef<BaseDictionary> dictionary = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
  BaseRef<CountingObserver> observer = BaseRef<CountingObserver>::adopt(new CountingObserver());
  BaseString* key = BaseString::stringWithLiteral("alt");
  dictionary->addObserver(observer.get(), key);
  BaseNumber* values[] = {BaseNumber::numberWithValue(1), BaseNumber::numberWithValue(2)};
  uint32_t round = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BaseObject::setValueForKey(dictionary.get(), values[++round & 1], key, nullptr));
  }
  benchmark::DoNotOptimize(observer->changes);
}
BENCHMARK(BM_SetValueOneObserver_Core);

void BM_SetValueOneObserver_UnorderedMapFunction(benchmark::State& state) {
  std::unordered_map<std::string, int64_t> store;
  uint64_t changes = 0;
  std::function<void(const std::string&, int64_t, uint32_t)> observer = [&changes](const std::string&, int64_t,
                                                                                  uint32_t kind) { changes += kind; };
  const std::string key = "alt";
  const int64_t values[] = {1, 2};
  uint32_t round = 0;
  for (auto _ : state) {
    const int64_t value = values[++round & 1];
    auto [place, inserted] = store.try_emplace(key, value);
    if (!inserted) place->second = value;
    observer(key, value, inserted ? 1 : 4);
  }
  benchmark::DoNotOptimize(changes);
}
BENCHMARK(BM_SetValueOneObserver_UnorderedMapFunction);

void BM_SetValueOneObserver_HeldFloor(benchmark::State& state) {
  BaseAutoreleasePool outer;
  BaseRef<BaseDictionary> dictionary = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
  BaseRef<CountingObserver> target = BaseRef<CountingObserver>::adopt(new CountingObserver());
  std::unordered_map<std::string, int64_t> store;
  std::function<void(const std::string&, int64_t, uint32_t)> observer =
      [&target](const std::string&, int64_t, uint32_t kind) {
        BaseObject::retain(target.get());
        target->observeDidChange(nullptr, nullptr, kind, nullptr);
        BaseObject::release(target.get());
      };
  const std::string key = "alt";
  const int64_t values[] = {1, 2};
  uint32_t round = 0;
  for (auto _ : state) {
    BaseObject::retain(dictionary.get());
    const int64_t value = values[++round & 1];
    auto [place, inserted] = store.try_emplace(key, value);
    if (!inserted) place->second = value;
    observer(key, value, inserted ? 1 : 4);
    BaseObject::release(dictionary.get());
  }
  benchmark::DoNotOptimize(target->changes);
}
BENCHMARK(BM_SetValueOneObserver_HeldFloor);

// ---------------------------------------------------------------------------
// A call by name with two arguments
// ---------------------------------------------------------------------------

class Adder : public BaseObject {
 public:
  static constexpr char className[] = "Adder";
  virtual int64_t add(int64_t a, int64_t b) { return a + b + offset; }
  int64_t offset = 1;
};

BaseObject* adderAdd(Adder* self, int64_t a, int64_t b) {
  return BaseNumber::numberWithValue(self->add(a, b));
}

void BM_CallByNameTwoArguments_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  BaseRef<BaseRPC::Registry> registry = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
  BaseRPC::registerMethod(registry.get(), BaseRPC::ClassInfo<Adder>::make(), "int add(int a, int b)",
                          BaseRPC::instanceMethod<Adder, &adderAdd>(), 0);
  BaseRef<Adder> adder = BaseRef<Adder>::adopt(new Adder());
  BaseRef<BaseArray> arguments = BaseRef<BaseArray>::adopt(new BaseArray());
  arguments->addObject(BaseNumber::numberWithValue(20));
  arguments->addObject(BaseNumber::numberWithValue(21));
  BaseString* name = BaseString::stringWithLiteral("add");
  for (auto _ : state) {
    BaseAutoreleasePool pool;
    benchmark::DoNotOptimize(registry->call(adder.get(), name, arguments.get()));
  }
}
BENCHMARK(BM_CallByNameTwoArguments_Core);

// The peer's loop; `boxed` adds what the object model asks of a result.
void runFunctionTable(benchmark::State& state, bool boxed) {
  BaseAutoreleasePool outer;
  std::unordered_map<std::string, std::function<int64_t(Adder*, int64_t, int64_t)>> table;
  table["add"] = [](Adder* self, int64_t a, int64_t b) { return self->add(a, b); };
  table["sub"] = [](Adder* self, int64_t a, int64_t b) { return self->add(a, -b); };
  BaseRef<Adder> adder = BaseRef<Adder>::adopt(new Adder());
  const std::string name = "add";
  int64_t a = 20;
  for (auto _ : state) {
    if (boxed) {
      BaseAutoreleasePool pool;
      benchmark::DoNotOptimize(BaseNumber::numberWithValue(table.find(name)->second(adder.get(), a, 21)));
    } else {
      benchmark::DoNotOptimize(table.find(name)->second(adder.get(), a, 21));
    }
    benchmark::ClobberMemory();
  }
}

void BM_CallByNameTwoArguments_FunctionTable(benchmark::State& state) {
  runFunctionTable(state, false);
}
BENCHMARK(BM_CallByNameTwoArguments_FunctionTable);

void BM_CallByNameTwoArguments_BoxedFloor(benchmark::State& state) {
  runFunctionTable(state, true);
}
BENCHMARK(BM_CallByNameTwoArguments_BoxedFloor);

}  // namespace

BENCHMARK_MAIN();
