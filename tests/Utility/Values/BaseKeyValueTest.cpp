// Tests of key-value access and observation: key paths read and written
// (with containers made on the way, and the writes that must fail), the change
// kinds of dictionaries, arrays and plain objects, the callback order and the
// sender rules, observers that change their own list or drop the observed
// object from inside a callback, the keys of an object's own data, and many
// threads observing, writing and removing at once (for ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Text/RegExWrapper.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

constexpr uint32_t kNotApplicable = 0xFFFFFFFFu;

class BaseKeyValueTest : public TestSupport::PoolTest {};

BaseString* text(const char* literal) {
  return BaseString::stringWithLiteral(literal);
}

// The compact JSON of an object, "(null)" for none.
std::string jsonOf(BaseObject* object) {
  return object ? TestSupport::textOf(encodeToString(object, EncodeJSON | EncodeCompact)) : "(null)";
}

// {"a": {"b": 1, "list": [10, {"c": "x"}]}, "n": 5, "empty": []}
BaseDictionary* sampleTree() {
  BaseDictionary* inner = BaseDictionary::dictionary();
  inner->setObjectForKey(text("x"), "c");
  BaseArray* list = BaseArray::array();
  list->addObject(BaseNumber::numberWithValue(10));
  list->addObject(inner);
  BaseDictionary* a = BaseDictionary::dictionary();
  a->setObjectForKey(BaseNumber::numberWithValue(1), "b");
  a->setObjectForKey(list, "list");
  BaseDictionary* root = BaseDictionary::dictionary();
  root->setObjectForKey(a, "a");
  root->setObjectForKey(BaseNumber::numberWithValue(5), "n");
  root->setObjectForKey(BaseArray::array(), "empty");
  return root;
}

// An observer that writes down every callback it gets, with the key, the
// value or object passed, the kind and the sender, as one line each.
class Recorder : public BaseObject {
 public:
  explicit Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void observeWillChange(BaseString* key, BaseObject* object, BaseObject* sender) override {
    log->push_back(name + " will " + std::string(BaseString::view(key)) + " on " + labelOf(object) + " from " +
                   labelOf(sender));
  }
  void observeDidChange(BaseString* key, BaseObject* value, uint32_t kind, BaseObject* sender) override {
    log->push_back(name + " did " + std::string(BaseString::view(key)) + " = " + jsonOf(value) + " kind " +
                   std::to_string(kind) + " from " + labelOf(sender));
  }
  // Tests name the objects they pass as senders.
  static inline std::vector<std::pair<BaseObject*, std::string>> labels;
  static std::string labelOf(BaseObject* object) {
    for (auto& [known, label] : labels)
      if (known == object) return label;
    return object ? "?" : "null";
  }

  std::vector<std::string>* log;
  std::string name;
};

// ---------------------------------------------------------------------------
// Key paths
// ---------------------------------------------------------------------------

TEST_F(BaseKeyValueTest, KeyPathsReadTheValueTheyName) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"a.b", "1"},
      {"/a/b", "1"},  // the same key of the same object
      {"n", "5"},
      {"a.list.0", "10"},
      {"a.list.1.c", "\"x\""},
      {"/a/list/1/c", "\"x\""},
      {"a.list", "[10,{\"c\":\"x\"}]"},
      {"a.missing", "(null)"},
      {"missing.b", "(null)"},
      {"a.list.2", "(null)"},   // past the end
      {"a.list.x", "(null)"},   // no index
      {"a.list.-1", "(null)"},  // no index either
      {"", "(null)"},
  };
  BaseDictionary* root = sampleTree();
  for (const Case& c : cases) {
    EXPECT_EQ(jsonOf(BaseObject::getValueForKeyPath(root, text(c.path))), c.expected) << c.path;
  }
  EXPECT_EQ(BaseObject::getValueForKeyPath(nullptr, text("a")), nullptr);
  EXPECT_EQ(jsonOf(BaseObject::getValueForKey(root, text("n"))), "5");
}

TEST_F(BaseKeyValueTest, KeyPathWritesAnswerTheirKindAndLeaveTheTreeAsShown) {
  struct Case {
    const char* path;
    bool createMissing;
    uint32_t expectedKind;
    const char* expectedTree;  // the whole tree afterwards, keys sorted
  };
  const char* const untouched = R"({"a":{"b":1,"list":[10,{"c":"x"}]},"empty":[],"n":5})";
  const Case cases[] = {
      {"n", false, 4, R"({"a":{"b":1,"list":[10,{"c":"x"}]},"empty":[],"n":7})"},
      {"/a/b", false, 4, R"({"a":{"b":7,"list":[10,{"c":"x"}]},"empty":[],"n":5})"},
      {"a.list.1.d", false, 1, R"({"a":{"b":1,"list":[10,{"c":"x","d":7}]},"empty":[],"n":5})"},
      {"a.list.2", false, 1, R"({"a":{"b":1,"list":[10,{"c":"x"},7]},"empty":[],"n":5})"},
      {"new.b", false, kNotApplicable, untouched},
      {"new.b", true, 1, R"({"a":{"b":1,"list":[10,{"c":"x"}]},"empty":[],"n":5,"new":{"b":7}})"},
      {"new.0.b", true, 1, R"({"a":{"b":1,"list":[10,{"c":"x"}]},"empty":[],"n":5,"new":[{"b":7}]})"},
      // A store that fails answers so and keeps nothing: an index past the
      // end, a key of a number, an empty path.
      {"empty.3", false, kNotApplicable, untouched},
      {"empty.3.x", true, kNotApplicable, untouched},
      {"a.list.5.x", true, kNotApplicable, untouched},
      {"n.x", true, kNotApplicable, untouched},
      {"n.x.y", true, kNotApplicable, untouched},
      {"", false, kNotApplicable, untouched},
      {"", true, kNotApplicable, untouched},
  };
  for (const Case& c : cases) {
    BaseDictionary* root = sampleTree();
    EXPECT_EQ(BaseObject::setValueForKeyPath(root, BaseNumber::numberWithValue(7), text(c.path), nullptr,
                                             c.createMissing),
              c.expectedKind)
        << c.path << (c.createMissing ? " creating" : "");
    EXPECT_EQ(TestSupport::textOf(encodeToString(root, EncodeJSON | EncodeCompact | EncodeSortKeys)), c.expectedTree)
        << c.path;
  }
}

TEST_F(BaseKeyValueTest, EmptyPathComponentsAreRefusedAtEveryIndex) {
  BaseDictionary* root = BaseDictionary::dictionary();
  BaseArray* none = BaseArray::array();
  EXPECT_EQ(root->setValueForKeyPathComponents(text("v"), none, 0, nullptr, true), -1);
  EXPECT_EQ(root->setValueForKeyPathComponents(text("v"), nullptr, 0, nullptr, true), -1);
  EXPECT_EQ(BaseDictionary::count(root), 0u);
}

// ---------------------------------------------------------------------------
// Change kinds
// ---------------------------------------------------------------------------

TEST_F(BaseKeyValueTest, ChangeKindsOfEachStore) {
  struct Case {
    const char* name;
    BaseObject* (*make)();
    const char* key;
    bool storeNull;
    uint32_t expectedKind;
  };
  auto dictionaryWithX = []() -> BaseObject* {
    BaseDictionary* d = BaseDictionary::dictionary();
    d->setObjectForKey(text("old"), "x");
    return d;
  };
  auto arrayOfOne = []() -> BaseObject* {
    BaseArray* a = BaseArray::array();
    a->addObject(text("old"));
    return a;
  };
  const Case cases[] = {
      {"dictionary, new key", dictionaryWithX, "y", false, 1},
      {"dictionary, null over a value", dictionaryWithX, "x", true, 2},
      {"dictionary, replaced", dictionaryWithX, "x", false, 4},
      {"dictionary, null where none", dictionaryWithX, "y", true, 8},
      {"array, appended", arrayOfOne, "1", false, 1},
      {"array, removed", arrayOfOne, "0", true, 2},
      {"array, replaced", arrayOfOne, "0", false, 4},
      {"array, null past the end", arrayOfOne, "5", true, 8},
      {"array, past the end", arrayOfOne, "5", false, kNotApplicable},
      {"array, no index", arrayOfOne, "x", false, kNotApplicable},
      {"plain object", [] { return new (AUTORELEASE) BaseObject(); }, "x", false, kNotApplicable},
  };
  for (const Case& c : cases) {
    BaseObject* object = c.make();
    std::vector<std::string> log;
    BaseRef<Recorder> observer = BaseRef<Recorder>::adopt(new Recorder(&log, "o"));
    object->addObserver(observer.get(), text(c.key));
    const uint32_t kind = BaseObject::setValueForKey(object, c.storeNull ? nullptr : text("new"), text(c.key), nullptr);
    EXPECT_EQ(kind, c.expectedKind) << c.name;
    // Will-change reaches the observer always; did-change only for the four
    // kinds its mask 15 holds.
    ASSERT_EQ(log.size(), c.expectedKind == kNotApplicable ? 1u : 2u) << c.name;
    EXPECT_EQ(log[0].rfind("o will ", 0), 0u) << c.name;
  }
}

TEST_F(BaseKeyValueTest, ObjectsThatStoreNothingWarnWithTheirTexts) {
  TestSupport::LogCapture log;
  auto* plain = new (AUTORELEASE) BaseObject();
  EXPECT_EQ(BaseObject::setValueForKey(plain, BaseNumber::numberWithValue(3), text("k"), nullptr), kNotApplicable);
  EXPECT_EQ(BaseObject::getValueForKey(plain, text("k")), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "BaseObject::_setValueForKeyInternal: BaseObject::setValueForKey : abstract "
                             "implementation with value=3 and key=k",
                             "BaseObject::_getValueForKeyInternal: BaseObject::setValueForKey : abstract "
                             "implementation with key=k",
                         }));
}

// ---------------------------------------------------------------------------
// Callbacks and senders
// ---------------------------------------------------------------------------

TEST_F(BaseKeyValueTest, CallbacksComeInRegistrationOrderWithTheSenderRules) {
  struct Case {
    const char* name;
    int sender;  // 0 none, 1 the dictionary, 2 observer "first", 3 another object
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no sender: the dictionary",
       0,
       {"first will x on dict from dict", "second will x on dict from dict", "first did x = 3 kind 1 from dict",
        "second did x = 3 kind 1 from dict"}},
      {"an observer as sender hears nothing",
       2,
       {"second will x on dict from first", "second did x = 3 kind 1 from first"}},
      {"another sender",
       3,
       {"first will x on dict from other", "second will x on dict from other", "first did x = 3 kind 1 from other",
        "second did x = 3 kind 1 from other"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    BaseDictionary* dictionary = BaseDictionary::dictionary();
    BaseRef<Recorder> first = BaseRef<Recorder>::adopt(new Recorder(&log, "first"));
    BaseRef<Recorder> second = BaseRef<Recorder>::adopt(new Recorder(&log, "second"));
    auto* other = new (AUTORELEASE) BaseObject();
    Recorder::labels = {{dictionary, "dict"}, {first.get(), "first"}, {second.get(), "second"}, {other, "other"}};
    dictionary->addObserver(first.get(), text("x"));
    dictionary->addObserver(second.get(), text("x"));
    dictionary->addObserver(second.get(), text("y"));  // another key: never called here
    BaseObject* const senders[] = {nullptr, dictionary, first.get(), other};
    BaseObject::setValueForKey(dictionary, BaseNumber::numberWithValue(3), text("x"), senders[c.sender]);
    EXPECT_EQ(log, c.expected) << c.name;
  }
  Recorder::labels.clear();
}

TEST_F(BaseKeyValueTest, ObserversOfAPathAreRegisteredOnTheObjectItLeadsTo) {
  std::vector<std::string> log;
  BaseDictionary* root = sampleTree();
  BaseRef<Recorder> observer = BaseRef<Recorder>::adopt(new Recorder(&log, "o"));
  BaseObject* a = BaseObject::getValueForKeyPath(root, text("a"));
  Recorder::labels = {{a, "a"}};
  root->addObserver(observer.get(), text("/a/b"));
  root->addObserver(observer.get(), text("missing.b"));  // nothing to register on
  EXPECT_EQ(BaseObject::setValueForKeyPath(root, BaseNumber::numberWithValue(2), text("a.b"), nullptr, false), 4u);
  BaseObject::setValueForKeyPath(root, BaseNumber::numberWithValue(2), text("missing.b"), nullptr, true);
  EXPECT_EQ(log, (std::vector<std::string>{"o will b on a from a", "o did b = 2 kind 4 from a"}));

  // Added twice, called twice; removed, called no more.
  log.clear();
  a->addObserver(observer.get(), text("b"));
  BaseObject::setValueForKey(a, nullptr, text("b"), nullptr);
  EXPECT_EQ(log.size(), 4u);
  log.clear();
  root->removeObserver(observer.get(), text("a.b"));
  BaseObject::setValueForKey(a, BaseNumber::numberWithValue(1), text("b"), nullptr);
  EXPECT_TRUE(log.empty());
  Recorder::labels.clear();
}

TEST_F(BaseKeyValueTest, DestroyedObserversAreSkippedAndAnObjectDoesNotHearItsOwnUnnamedChanges) {
  std::vector<std::string> log;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  BaseRef<Recorder> survivor = BaseRef<Recorder>::adopt(new Recorder(&log, "survivor"));
  {
    BaseRef<Recorder> gone = BaseRef<Recorder>::adopt(new Recorder(&log, "gone"));
    dictionary->addObserver(gone.get(), text("x"));
  }
  dictionary->addObserver(survivor.get(), text("x"));
  dictionary->addObserver(dictionary, text("x"));  // observes itself: a null sender means itself
  BaseObject::setValueForKey(dictionary, text("v"), text("x"), nullptr);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("survivor will", 0), 0u);
}

// ---------------------------------------------------------------------------
// Callbacks that change what is being notified
// ---------------------------------------------------------------------------

// An observer whose will-change callback runs an action once.
class Meddler : public BaseObject {
 public:
  std::function<void()> onWill;
  int willCount = 0;
  int didCount = 0;
  void observeWillChange(BaseString*, BaseObject*, BaseObject*) override {
    ++willCount;
    if (onWill) std::exchange(onWill, nullptr)();
  }
  void observeDidChange(BaseString*, BaseObject*, uint32_t, BaseObject*) override { ++didCount; }
};

TEST_F(BaseKeyValueTest, CallbacksMayChangeTheListOrDropTheObservedObject) {
  BaseRef<Meddler> first = BaseRef<Meddler>::adopt(new Meddler());
  BaseRef<Meddler> second = BaseRef<Meddler>::adopt(new Meddler());
  BaseRef<Meddler> added = BaseRef<Meddler>::adopt(new Meddler());

  // Removes itself and adds another observer while the first notification runs:
  // this change goes on with the observers it started with.
  BaseRef<BaseDictionary> dictionary = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
  dictionary->addObserver(first.get(), text("x"));
  dictionary->addObserver(second.get(), text("x"));
  first->onWill = [&] {
    dictionary->removeObserver(first.get(), text("x"));
    for (int i = 0; i < 40; ++i) dictionary->addObserver(added.get(), text("x"));  // the list grows and moves
  };
  EXPECT_EQ(BaseObject::setValueForKey(dictionary.get(), text("v"), text("x"), nullptr), 1u);
  EXPECT_EQ(first->willCount, 1);
  EXPECT_EQ(second->willCount, 1);
  EXPECT_EQ(added->willCount, 0);  // added after will-change took its observers

  EXPECT_EQ(added->didCount, 40);
  EXPECT_EQ(first->didCount, 0);

  // Releases the last other reference to the observed object: the call still
  // completes on a live object and frees it afterwards.
  BaseDictionary* observed = dictionary.take();
  observed->addObserver(second.get(), text("y"));
  second->onWill = [observed] { BaseObject::release(observed); };
  EXPECT_EQ(BaseObject::setValueForKey(observed, text("v"), text("y"), nullptr), 1u);
  EXPECT_EQ(second->didCount, 2);
}

// An observer that gives up the last reference to itself from its callback
// and, as it goes, removes itself from what it observed.
class SelfReleasingObserver : public BaseObject {
 public:
  SelfReleasingObserver(BaseDictionary* observed, bool* destroyed) : observed(observed), destroyed(destroyed) {}
  ~SelfReleasingObserver() override {
    observed->removeObserver(this, BaseString::stringWithLiteral("x"));
    *destroyed = true;
  }
  void observeDidChange(BaseString*, BaseObject*, uint32_t, BaseObject*) override { BaseObject::release(this); }
  BaseDictionary* observed;
  bool* destroyed;
};

TEST_F(BaseKeyValueTest, AnObserverMayReleaseItselfFromItsCallback) {
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  bool destroyed = false;
  auto* observer = new SelfReleasingObserver(dictionary, &destroyed);  // its one reference is its own to drop
  dictionary->addObserver(observer, text("x"));
  // The notification holds the observer through its callback; the destructor
  // runs once the notification is done, outside every lock it took.
  EXPECT_EQ(BaseObject::setValueForKey(dictionary, text("v"), text("x"), nullptr), 1u);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(BaseObject::setValueForKey(dictionary, text("w"), text("x"), nullptr), 4u);
}

// An observer that writes its callbacks and its end into a shared log.
class MortalObserver : public BaseObject {
 public:
  MortalObserver(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  ~MortalObserver() override { log->push_back(name + " ends"); }
  void observeWillChange(BaseString*, BaseObject*, BaseObject*) override {
    log->push_back(name + " will");
    if (onWill) std::exchange(onWill, nullptr)();
  }
  void observeDidChange(BaseString*, BaseObject*, uint32_t, BaseObject*) override { log->push_back(name + " did"); }
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> onWill;
};

// An observer whose last other reference goes between the will-change and
// the did-change is not told of the change, and ends when that reference goes
// or right after the store, never after a did-change callback.
TEST_F(BaseKeyValueTest, ObserversLetGoBeforeTheDidChangeAreNotCalledForIt) {
  struct Case {
    const char* name;
    bool releasedByTheStore;  // else by the first observer's will-change callback
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"released from a callback", false, {"first will", "second will", "second ends", "first did"}},
      {"released by the store it observes", true, {"first will", "second will", "second ends", "first did"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    BaseRef<BaseDictionary> dictionary = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
    BaseRef<MortalObserver> first = BaseRef<MortalObserver>::adopt(new MortalObserver(&log, "first"));
    auto* second = new MortalObserver(&log, "second");  // owned by the case, then by the dictionary
    dictionary->addObserver(first.get(), text("x"));
    dictionary->addObserver(second, text("x"));
    if (c.releasedByTheStore) {
      dictionary->setObjectForKey(second, "x");  // the dictionary holds the only other reference
      BaseObject::release(second);
    } else {
      first->onWill = [second] { BaseObject::release(second); };
    }
    EXPECT_EQ(BaseObject::setValueForKey(dictionary.get(), text("v"), text("x"), nullptr),
              c.releasedByTheStore ? 4u : 1u)
        << c.name;
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

// A change made from a will-change callback of the same key is notified
// whole inside the outer one; the outer did-change tells the outer value.
TEST_F(BaseKeyValueTest, AChangeOfTheSameKeyFromACallbackIsNotifiedWithin) {
  std::vector<std::string> log;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  BaseRef<Recorder> recorder = BaseRef<Recorder>::adopt(new Recorder(&log, "r"));
  BaseRef<Meddler> meddler = BaseRef<Meddler>::adopt(new Meddler());
  Recorder::labels = {{dictionary, "dict"}};
  dictionary->addObserver(meddler.get(), text("x"));
  dictionary->addObserver(recorder.get(), text("x"));
  meddler->onWill = [dictionary] { BaseObject::setValueForKey(dictionary, text("inner"), text("x"), nullptr); };
  EXPECT_EQ(BaseObject::setValueForKey(dictionary, text("outer"), text("x"), nullptr), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"r will x on dict from dict", "r did x = \"inner\" kind 1 from dict",
                                           "r will x on dict from dict", "r did x = \"outer\" kind 4 from dict"}));
  EXPECT_EQ(meddler->willCount, 2);
  EXPECT_EQ(meddler->didCount, 2);
  Recorder::labels.clear();
}

// A class whose will-change tells no one: its did-change still finds the
// observers itself.
class SilentBeforeChange : public BaseDictionary {
 public:
  void willChangeValueForKey(BaseString*, BaseObject*, BaseObject*) override {}
};

TEST_F(BaseKeyValueTest, AnOverriddenWillChangeLeavesTheDidChangeItsObservers) {
  std::vector<std::string> log;
  BaseRef<SilentBeforeChange> dictionary = BaseRef<SilentBeforeChange>::adopt(new SilentBeforeChange());
  BaseRef<Recorder> recorder = BaseRef<Recorder>::adopt(new Recorder(&log, "r"));
  Recorder::labels = {{dictionary.get(), "dict"}};
  dictionary->addObserver(recorder.get(), text("x"));
  EXPECT_EQ(BaseObject::setValueForKey(dictionary.get(), text("v"), text("x"), nullptr), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"r did x = \"v\" kind 1 from dict"}));
  Recorder::labels.clear();
}

// ---------------------------------------------------------------------------
// The object's own data
// ---------------------------------------------------------------------------

TEST_F(BaseKeyValueTest, KeysOfTheObjectsOwnDataAreNotObserved) {
  TestSupport::LogCapture capture("%F: %m", kBaseLogWarning);
  std::vector<std::string> log;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  WeakRefObject* weak = BaseObject::getWeakReference(dictionary);
  BaseRef<Recorder> observer = BaseRef<Recorder>::adopt(new Recorder(&log, "o"));
  for (const char* key : {"_WeakReference", "regexp", "/_WeakReference"}) {
    dictionary->addObserver(observer.get(), text(key));
  }
  auto line = [](const char* key) {
    return "BaseObject::addObserver: the key " + std::string(key) + " holds the object's own data and is not observed";
  };
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{line("_WeakReference"), line("regexp"), line("_WeakReference")}));
  // A stored value of that name is an ordinary key of the dictionary: its
  // change reads the weak reference's entry without taking it for a list.
  EXPECT_EQ(BaseObject::setValueForKey(dictionary, text("v"), text("_WeakReference"), nullptr), 1u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(WeakRefObject::get(weak), dictionary);
  EXPECT_EQ(BaseObject::getWeakReference(dictionary), weak);
}

TEST_F(BaseKeyValueTest, RemovingAllObserversKeepsARegularExpressionCache) {
  std::vector<std::string> log;
  BaseString* pattern = BaseString::stringWithView("(a+)b");
  RegExWrapper* compiled = RegExWrapper::regexp(pattern);
  ASSERT_NE(compiled, nullptr);
  BaseRef<Recorder> observer = BaseRef<Recorder>::adopt(new Recorder(&log, "o"));
  pattern->addObserver(observer.get(), text("x"));
  pattern->removeAllObservers();
  EXPECT_EQ(RegExWrapper::regexp(pattern), compiled);  // not compiled anew
  EXPECT_EQ(TestSupport::textOf(BaseTypedArray<BaseString>::objectAtIndex(
                RegExWrapper::componentsMatchingRegex(text("xaab"), pattern), 1)),
            "aa");
}

TEST_F(BaseKeyValueTest, RemovingAllObserversKeepsTheWeakReference) {
  std::vector<std::string> log;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  WeakRefObject* weak = BaseObject::getWeakReference(dictionary);
  BaseRef<Recorder> observer = BaseRef<Recorder>::adopt(new Recorder(&log, "o"));
  dictionary->addObserver(observer.get(), text("x"));
  dictionary->addObserver(observer.get(), text("y"));
  dictionary->removeAllObservers();
  BaseObject::setValueForKey(dictionary, text("v"), text("x"), nullptr);
  BaseObject::setValueForKey(dictionary, text("v"), text("y"), nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(BaseObject::getWeakReference(dictionary), weak);
  EXPECT_EQ(WeakRefObject::get(weak), dictionary);
  // Observing works again afterwards.
  dictionary->addObserver(observer.get(), text("x"));
  BaseObject::setValueForKey(dictionary, nullptr, text("x"), nullptr);
  EXPECT_EQ(log.size(), 2u);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Counts callbacks from any thread.
class CountingObserver : public BaseObject {
 public:
  explicit CountingObserver(std::atomic<uint64_t>* calls) : calls(calls) {}
  void observeWillChange(BaseString*, BaseObject*, BaseObject*) override { calls->fetch_add(1); }
  void observeDidChange(BaseString*, BaseObject*, uint32_t, BaseObject*) override { calls->fetch_add(1); }
  std::atomic<uint64_t>* calls;
};

// Writers change a shared lockable dictionary under its lock; the other
// threads add observers (new ones, which then die, and long-lived ones),
// remove them and clear all of them, for a bounded time.
TEST(BaseKeyValueThreads, ObservingWritingAndRemovingAtOnce) {
  BaseAutoreleasePool pool;
  BaseRef<BaseDictionary> shared =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> writes{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  constexpr int kThreadCount = 6;
  constexpr int kMaxRounds = 20000;
  BaseString* const keys[] = {text("a"), text("b"), text("c")};
  TestSupport::runOnThreadsAtOnce(kThreadCount, [&](int t) {
    BaseAutoreleasePool threadPool;
    BaseRef<CountingObserver> steady = BaseRef<CountingObserver>::adopt(new CountingObserver(&calls));
    for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < deadline; ++round) {
      BaseAutoreleasePool roundPool;
      BaseString* key = keys[(round + t) % 3];
      if (t % 2 == 0) {
        BaseCollectionLock lock(shared.get());
        BaseObject::setValueForKey(shared.get(), round % 5 ? BaseNumber::numberWithValue(round) : nullptr, key,
                                   nullptr);
        writes.fetch_add(1);
      } else {
        {
          BaseRef<CountingObserver> shortLived = BaseRef<CountingObserver>::adopt(new CountingObserver(&calls));
          shared->addObserver(shortLived.get(), key);
        }
        shared->addObserver(steady.get(), key);
        if (round % 3 == 0) shared->removeObserver(steady.get(), key);
        if (round % 97 == 0) shared->removeAllObservers();
      }
    }
  });
  EXPECT_GT(writes.load(), 0u);
  shared->removeAllObservers();
  const uint64_t before = calls.load();
  BaseObject::setValueForKey(shared.get(), text("v"), text("a"), nullptr);
  EXPECT_EQ(calls.load(), before);  // every list gone
}

}  // namespace
