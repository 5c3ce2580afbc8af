// Tests of the class registry and method reflection: the entries that
// signatures give (names, counts, defaults, flags), signatures that are not
// registered, the published methods of Core's classes called through the
// shared registry, defaults filling missing arguments, and wrong calls that
// must be refused before anything runs (a receiver of another class, too few
// or too many arguments, an argument of the wrong type).
#include "Core/IO/BaseRPC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Encoding/BaseMD5.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseDate.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

class BaseRPCTest : public TestSupport::PoolTest {};

BaseString* text(const char* literal) {
  return BaseString::stringWithLiteral(literal);
}

// A null pointer gives "(null)", which no JSON text equals, so a check can tell a missing object
// from a BaseNull, which is written as JSON null. Compact encoding keeps the expected texts free
// of spaces, as in [3,true,null].
std::string jsonOf(BaseObject* object) {
  return object ? TestSupport::textOf(encodeToString(object, EncodeJSON | EncodeCompact)) : "(null)";
}

// Keeps the items in call order. JSON null is passed as BaseNull::null(), and an empty list gives
// an empty array, which the calls below accept for a method without parameters just as they accept
// a null pointer.
BaseArray* arguments(std::initializer_list<BaseObject*> items) {
  BaseArray* array = BaseArray::array();
  for (BaseObject* item : items) array->addObject(item);
  return array;
}

// A class of the tests' own whose methods write down what they receive.
class Probe : public BaseObject {
 public:
  // The registry name of a constructor is built from the class name: the signature "Probe(double
  // seconds)" is filed as "new Probe".
  static constexpr char className[] = "Probe";
  std::vector<std::string> calls;
};

// This and the next functions exist for their parameter lists: a thunk is made from the function's
// type, and its parameter count has to agree with the signature it is registered with. The tests
// that use them register them without calling them, so the null results are not looked at.
BaseObject* probe0(Probe*) {
  return nullptr;
}
BaseObject* probe1(Probe*, BaseObject*) {
  return nullptr;
}
BaseObject* probe2(Probe*, BaseObject*, BaseObject*) {
  return nullptr;
}
BaseObject* probe4(Probe*, BaseObject*, BaseObject*, BaseObject*, BaseObject*) {
  return nullptr;
}
// Takes no Probe first, unlike the functions above: classMethod wraps functions that run without a
// receiver.
BaseObject* probeStatic0() {
  return nullptr;
}
// Takes a plain double, so its thunk fits a signature with one numeric parameter. The new object
// is handed to the autorelease pool, which leaves the caller nothing to release.
BaseObject* probeNew1(double) {
  return new (AUTORELEASE) Probe();
}
// Writes each argument as the thunk converted it.
BaseObject* probeRecord(Probe* self, BaseString* name, BaseObject* sender, bool flag, int count) {
  // The name is written raw but the sender as JSON, so a string sender appears in quotes: name c
  // with sender me gives c sender="me". A null pointer and a BaseNull both come out as null here,
  // so the text does not show which of the two the thunk passed.
  self->calls.push_back(std::string(BaseString::view(name)) + " sender=" + (sender ? jsonOf(sender) : "null") +
                        " flag=" + (flag ? "true" : "false") + " count=" + std::to_string(count));
  // Doubling the count makes the result depend on the converted argument: the default 3 comes back
  // as 6, a passed 7 as 14.
  return BaseNumber::numberWithValue(count * 2);
}

// Writes down the messages the notification center delivers to it.
class Listener : public BaseObject {
 public:
  // Records the message and whether there was a sender at all; the dictionary is ignored, so a
  // test cannot learn from this class what data was delivered.
  void receiveMessage(BaseString* message, BaseDictionary*, BaseObject* sender) override {
    heard.push_back(std::string(BaseString::view(message)) + " from " + (sender ? "someone" : "null"));
  }
  std::vector<std::string> heard;
};

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

TEST_F(BaseRPCTest, SignaturesGiveTheirEntries) {
  struct Case {
    const char* signature;
    // Thunks of instance and of class methods share this type, so one table can hold both; which
    // kind a thunk is must still agree with the signature.
    BaseRPC::MethodThunk<Probe> thunk;
    uint32_t flags;
    const char* name;
    uint8_t parameterCount;
    uint8_t requiredCount;
    const char* defaults;  // JSON of defaultValues, "(null)" for none
    bool isClassMethod;
  };
  using BaseRPC::classMethod;
  using BaseRPC::instanceMethod;
  // In each row the required count plus the number of defaults is the parameter count, since
  // defaults belong to the last parameters. For f that is 1 + 3 = 4: a has no default, and b, c
  // and d give [3,true,null]. Spaces around "=" and next to "*" vary on purpose of the table's
  // coverage and must not change the name or the counts.
  const Case cases[] = {
      {"Probe(double seconds)", classMethod<Probe, &probeNew1>(), 4096, "new Probe", 1, 1, "(null)", true},
      {"static Probe* sharedInstance()", classMethod<Probe, &probeStatic0>(), 4096, "sharedInstance", 0, 0, "(null)",
       true},
      {"void notify(BaseString* message, BaseDictionary*data, BaseObject*sender=null, BaseObject*fromDelegate=null)",
       instanceMethod<Probe, &probe4>(), 0, "notify", 4, 2, "[null,null]", false},
      {"void notifyOnMainThread(BaseString* message, BaseDictionary*data, BaseObject*sender, bool "
       "waitUntilDone=false)",
       instanceMethod<Probe, &probe4>(), 0, "notifyOnMainThread", 4, 3, "[false]", false},
      {"void retain()", instanceMethod<Probe, &probe0>(), 0, "retain", 0, 0, "(null)", false},
      {"bool isEqual(BaseObject* otherObject)", instanceMethod<Probe, &probe1>(), 0, "isEqual", 1, 1, "(null)", false},
      {"int f(int a, int b = 3, bool c=true, BaseObject* d = null)", instanceMethod<Probe, &probe4>(), 2, "f", 4, 1,
       "[3,true,null]", false},
      // A default is read by the JSON parser: a comma inside it ends nothing.
      {"void g(BaseString* s = \"a, b\", BaseObject* list=[1, 2])", instanceMethod<Probe, &probe2>(), 0, "g", 2, 0,
       "[\"a, b\",[1,2]]", false},
  };
  for (const Case& c : cases) {
    // A fresh registry for each row, so that index 0 under the name below can hold nothing but the
    // entry this row registered.
    BaseRef<BaseRPC::Registry> registry = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
    BaseRPC::MethodEntry* entry =
        BaseRPC::registerMethod(registry.get(), BaseRPC::ClassInfo<Probe>::make(), c.signature, c.thunk, c.flags);
    ASSERT_NE(entry, nullptr) << c.signature;
    // Looks the entry up by the name derived from the signature and compares pointers: the
    // registry must hand out the very entry that registerMethod returned, not a copy.
    EXPECT_EQ(BaseArray::objectAtIndex(registry->entriesNamed(text(c.name)), 0), entry) << c.signature;
    EXPECT_EQ(TestSupport::textOf(entry->signature), c.signature);
    EXPECT_EQ(entry->parameterCount, c.parameterCount) << c.signature;
    EXPECT_EQ(entry->requiredCount, c.requiredCount) << c.signature;
    EXPECT_EQ(jsonOf(entry->defaultValues), c.defaults) << c.signature;
    EXPECT_EQ(entry->isClassMethod, c.isClassMethod) << c.signature;
    // Registration adds 0x101 to the flags passed in: 0 becomes 0x101, 2 becomes 0x103 and 4096
    // (0x1000) becomes 0x1101.
    EXPECT_EQ(entry->flags, c.flags | 0x101u) << c.signature;
    EXPECT_EQ(entry->reserved, nullptr);
  }
}

// A signature and its thunk are checked against each other at registration, so a mismatch shows up
// there and not in a later call. A refusal gives nullptr, logs an error and leaves the registry as
// it was.
TEST_F(BaseRPCTest, SignaturesThatDoNotFitAreNotRegistered) {
  struct Case {
    const char* signature;
    BaseRPC::MethodThunk<Probe> thunk;
  };
  using BaseRPC::classMethod;
  using BaseRPC::instanceMethod;
  // Each row breaks one rule: text without a parameter list, two declared parameters for a
  // function that takes one, a class method's thunk under a signature that is not static, the
  // reverse of that, and a default that is not JSON.
  const Case cases[] = {
      {"no method here", instanceMethod<Probe, &probe0>()},
      {"void twoParameters(BaseObject* a, BaseObject* b)", instanceMethod<Probe, &probe1>()},
      {"void notStatic()", classMethod<Probe, &probeStatic0>()},
      {"static Probe* shared()", instanceMethod<Probe, &probe0>()},
      {"void badDefault(BaseObject* a=@)", instanceMethod<Probe, &probe1>()},
  };
  for (const Case& c : cases) {
    // The capture is made anew for each row, so an error logged for an earlier row cannot satisfy
    // the check at the end of this one.
    TestSupport::LogCapture log("%F", kBaseLogError);
    BaseRef<BaseRPC::Registry> registry = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
    EXPECT_EQ(BaseRPC::registerMethod(registry.get(), BaseRPC::ClassInfo<Probe>::make(), c.signature, c.thunk, 0),
              nullptr)
        << c.signature;
    // Looks at the table itself, because a null result alone would not rule out a name filed
    // before the refusal.
    EXPECT_EQ(BaseDictionary::count(registry->methods), 0u) << c.signature;
    EXPECT_FALSE(log.lines().empty()) << c.signature;
  }
}

TEST_F(BaseRPCTest, OneNameKeepsItsEntriesInRegistrationOrder) {
  BaseRPC::Registry* shared = BaseRPC::Registry::shared();
  // Later calls must give the same object, since entries and pointers taken from the shared
  // registry are compared across calls in these tests.
  ASSERT_EQ(BaseRPC::Registry::shared(), shared);
  BaseArray* appends = shared->entriesNamed(text("appendString"));
  // Stops the test on another count, because index 1 is read below. Publishing appendString for a
  // further class of Core changes this number, and the order checked here follows the order in
  // which Core registers its classes.
  ASSERT_EQ(BaseArray::count(appends), 2u);
  auto classOf = [&](uint32_t i) {
    return TestSupport::textOf(static_cast<BaseRPC::MethodEntry*>(BaseArray::objectAtIndex(appends, i))
                                   ->classInfo->getName());
  };
  EXPECT_EQ(classOf(0), "BaseMutableBuffer");
  EXPECT_EQ(classOf(1), "BaseMD5");
}

// Classes of the tests' own derived from Probe, each with its own m0.
template <int Number>
class LaterProbe : public Probe {
 public:
  // All instantiations carry the same class name although they are different C++ types. The name
  // therefore cannot tell them apart, and a choice made by name alone would mix up their m0
  // answers.
  static constexpr char className[] = "LaterProbe";
};

// The answer is part of the function's type, so the number a call returns shows which registered
// function ran.
template <int Answer>
BaseObject* probeAnswer(Probe*) {
  return BaseNumber::numberWithValue(Answer);
}
// Answers from 101 to 105 for the classes used below, which cannot be confused with the 0 to 5 of
// Probe's own methods.
template <int Number>
BaseObject* laterProbeAnswer(LaterProbe<Number>*) {
  return BaseNumber::numberWithValue(100 + Number);
}

template <int Number>
void registerLaterProbe(BaseRPC::Registry* registry) {
  BaseRPC::registerMethod(registry, BaseRPC::ClassInfo<LaterProbe<Number>>::make(), "int m0()",
                          BaseRPC::instanceMethod<LaterProbe<Number>, &laterProbeAnswer<Number>>(), 0);
}

// Calls by name are answered by the entry the registry holds now, for the
// receiver's class and the name's text, whatever calls came before them on
// this thread: from registries made one after another that file the names
// with other methods (the one before still alive, or gone), with receivers of
// several classes in turn, and with more names and classes than a thread
// remembers choices, each name made anew for each call.
TEST_F(BaseRPCTest, EachCallByNameFindsTheEntryOfItsRegistryClassAndName) {
  using BaseRPC::instanceMethod;
  // The function at index i answers i; which name reaches it is decided anew in each round.
  const BaseRPC::MethodThunk<Probe> answers[] = {
      instanceMethod<Probe, &probeAnswer<0>>(), instanceMethod<Probe, &probeAnswer<1>>(),
      instanceMethod<Probe, &probeAnswer<2>>(), instanceMethod<Probe, &probeAnswer<3>>(),
      instanceMethod<Probe, &probeAnswer<4>>(), instanceMethod<Probe, &probeAnswer<5>>(),
  };
  constexpr int kNameCount = 6;
  const char* const signatures[kNameCount] = {"int m0()", "int m1()", "int m2()", "int m3()", "int m4()", "int m5()"};
  // Receiver 0 is a plain Probe, receiver n a LaterProbe<n>, whose m0 answers 100 + n.
  const BaseRef<Probe> receivers[] = {
      BaseRef<Probe>::adopt(new Probe()),          BaseRef<Probe>::adopt(new LaterProbe<1>()),
      BaseRef<Probe>::adopt(new LaterProbe<2>()), BaseRef<Probe>::adopt(new LaterProbe<3>()),
      BaseRef<Probe>::adopt(new LaterProbe<4>()), BaseRef<Probe>::adopt(new LaterProbe<5>()),
  };
  // Has to match the length of the receivers list above, which also fixes the meaning of index r:
  // the class LaterProbe<r>, or Probe for 0. The receivers outlive all rounds, so the same objects
  // meet every registry.
  constexpr int kReceiverCount = 6;
  BaseRef<BaseRPC::Registry> previous;  // lives on through the next round, which must not use its entries
  // Round 0's registry is kept through round 1 and dropped at its end, when round 1's takes its
  // place in previous. From round 2 on there is thus one older registry alive and at least one
  // gone, whose address a new registry may be given.
  for (int round = 0; round < 4; ++round) {
    // Odd rounds file name i with the method answering 5 - i.
    const bool swapped = round % 2 == 1;
    BaseRef<BaseRPC::Registry> registry = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
    // A LaterProbe is also a Probe, so two m0 entries fit such a receiver. These are filed before
    // Probe's own m0, and the calls below expect the derived class's answer.
    registerLaterProbe<1>(registry.get());
    registerLaterProbe<2>(registry.get());
    registerLaterProbe<3>(registry.get());
    registerLaterProbe<4>(registry.get());
    registerLaterProbe<5>(registry.get());
    for (int i = 0; i < kNameCount; ++i) {
      // In an odd round m0 gets the function answering 5 and m5 the one answering 0; in an even
      // round m0 answers 0 and m5 answers 5.
      BaseRPC::registerMethod(registry.get(), BaseRPC::ClassInfo<Probe>::make(), signatures[i],
                              answers[swapped ? kNameCount - 1 - i : i], 0);
    }
    // Each (name, receiver) right after each other one (so that two a thread
    // remembers in one place follow each other), forwards and then
    // backwards: a round begins with the calls the round before ended with.
    std::vector<std::pair<int, int>> kinds;
    // Six names times six receivers give 36 kinds of call.
    for (int i = 0; i < kNameCount; ++i) {
      for (int r = 0; r < kReceiverCount; ++r) kinds.emplace_back(i, r);
    }
    std::vector<std::pair<int, int>> calls;
    // Each kind is paired with each other one and with itself: 36 * 36 pairs are 2592 calls, or
    // 5184 in the two passes of a round.
    for (const auto& first : kinds) {
      for (const auto& second : kinds) {
        calls.push_back(first);
        calls.push_back(second);
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t step = 0; step < calls.size(); ++step) {
        // The backward pass ends with calls[0], m0 on receiver 0, and the next round's forward
        // pass begins with the same call. Round 0 answers it with 0 and round 1 with 5, so a
        // choice remembered from the old registry would show at once.
        const auto [i, r] = calls[pass == 0 ? step : calls.size() - 1 - step];
        // Drained after each step, so the name and the result do not outlive it. A later name with
        // another text may then lie at the same address, which a lookup that compared string
        // pointers would take for the old name.
        BaseAutoreleasePool pool;
        BaseString* name = BaseString::stringWithView("m" + std::to_string(i));  // a new string each time
        // Only m0 is overridden by the derived classes, and swapping does not touch those entries.
        // So m0 on receiver 3 gives 103 in every round, while m2 on receiver 3 uses Probe's method
        // and gives 2 in even rounds and 5 - 2 = 3 in odd ones.
        const int expected = r > 0 && i == 0 ? 100 + r : swapped ? kNameCount - 1 - i : i;
        EXPECT_EQ(jsonOf(registry->call(receivers[r].get(), name, nullptr)), std::to_string(expected))
            << "round " << round << ", m" << i << " on receiver " << r;
      }
    }
    previous = std::move(registry);
  }
}

TEST_F(BaseRPCTest, PublishedEntriesCarryTheirFlags) {
  struct Case {
    const char* className;
    const char* method;
    uint32_t flags;
  };
  // The 0x1000 bit is not a mark of class methods as such: listRelativeTreeFiles is called as a
  // class method further down and has 0x101, while the constructors and sharedInstance here have
  // 0x1101.
  const Case cases[] = {
      {"BaseObject", "toString", 0x101},          {"BaseDate", "new BaseDate", 0x1101},
      {"BaseDate", "getYear", 0x101},             {"BaseMutableBuffer", "new BaseMutableBuffer", 0x1101},
      {"BaseMD5", "new BaseMD5", 0x1101},         {"NotificationCenter", "sharedInstance", 0x1101},
      {"NotificationCenter", "notify", 0x101},    {"StoragePaths", "listRelativeTreeFiles", 0x101},
  };
  for (const Case& c : cases) {
    // Looks up by class name and method name together, so an equal method name in another class
    // does not matter here.
    BaseRPC::MethodEntry* entry = BaseRPC::Registry::shared()->methodNamed(text(c.className), text(c.method));
    ASSERT_NE(entry, nullptr) << c.className << " " << c.method;
    EXPECT_EQ(entry->flags, c.flags) << c.className << " " << c.method;
  }
}

// castObject answers nullptr both for an object of another class and for a null pointer, so its
// result alone does not say which of the two it was given.
TEST_F(BaseRPCTest, ClassInfoCastsOnlyObjectsOfItsClass) {
  auto* buffers = BaseRPC::ClassInfo<BaseBuffer>::make();
  auto* any = BaseRPC::ClassInfo<BaseObject>::make();
  auto* mutableBuffer = new (AUTORELEASE) BaseMutableBuffer();
  auto* date = new (AUTORELEASE) BaseDate(0);
  EXPECT_EQ(buffers->castObject(mutableBuffer), mutableBuffer);  // a subclass is one
  EXPECT_EQ(buffers->castObject(date), nullptr);
  EXPECT_EQ(buffers->castObject(nullptr), nullptr);
  // BaseObject accepts objects of derived classes, but a null pointer is still no object, even for
  // the root class.
  EXPECT_EQ(any->castObject(date), date);
  EXPECT_EQ(any->castObject(nullptr), nullptr);
  EXPECT_EQ(TestSupport::textOf(buffers->getName()), "BaseBuffer");
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

TEST_F(BaseRPCTest, PublishedMethodsAreCallableThroughTheSharedRegistry) {
  BaseRPC::Registry* registry = BaseRPC::Registry::shared();
  auto* mutableText = new (AUTORELEASE) BaseMutableString();
  BaseMutableString::appendView(mutableText, "abc");
  // 2026-12-24T00:00:00Z
  auto* date = new (AUTORELEASE) BaseDate(1798070400.0);
  struct Case {
    BaseObject* receiver;
    const char* method;
    BaseArray* arguments;
    const char* expected;
  };
  // The expected texts are JSON, so a string result is quoted ("12") and a number is not (2026).
  // getClass and getRTIClass differ for a mutable string: the first names BaseString, the second
  // the actual class. isEqual compares text and not class, and a BaseNull argument is an ordinary
  // unequal object, not a wrong call.
  const Case cases[] = {
      {BaseNumber::numberWithValue(12), "toString", nullptr, "\"12\""},
      {mutableText, "getClass", nullptr, "\"BaseString\""},
      {mutableText, "getRTIClass", nullptr, "\"BaseMutableString\""},
      {mutableText, "isEqual", arguments({text("abc")}), "true"},
      {mutableText, "isEqual", arguments({mutableText}), "true"},
      {mutableText, "isEqual", arguments({text("abd")}), "false"},
      {mutableText, "isEqual", arguments({BaseNull::null()}), "false"},
      {date, "getYear", arguments({}), "2026"},
  };
  for (const Case& c : cases) {
    // Starts as true so that the check below proves the call wrote false itself; a call that left
    // the flag alone would fail.
    bool refused = true;
    BaseObject* result = registry->call(c.receiver, text(c.method), c.arguments, &refused);
    EXPECT_FALSE(refused) << c.method;
    EXPECT_EQ(jsonOf(result), c.expected) << c.method;
  }

  bool refused = true;
  // A constructor is called as a class method named "new" plus the class. 86400 seconds are one
  // day after the start of 1970, so the year is 1970 whatever the time zone.
  BaseObject* made = registry->callClassMethod(text("BaseDate"), text("new BaseDate"),
                                               arguments({BaseNumber::numberWithValue(86400.0)}), &refused);
  ASSERT_FALSE(refused);
  ASSERT_NE(dynamic_cast<BaseDate*>(made), nullptr);
  EXPECT_EQ(static_cast<BaseDate*>(made)->getYear(), 1970);

  BaseObject* nanDate =
      registry->callClassMethod(text("BaseDate"), text("new BaseDate"), arguments({BaseNull::null()}), &refused);
  ASSERT_FALSE(refused);
  ASSERT_NE(dynamic_cast<BaseDate*>(nanDate), nullptr);
  // JSON null is accepted for a double parameter and ends up as NaN seconds. An int parameter
  // differs: the refusal test expects null to be turned down there.
  EXPECT_TRUE(std::isnan(static_cast<BaseDate*>(nanDate)->getSeconds()));

  // StoragePaths publishes class methods only; a key that names no safe
  // folder lists nothing (and changes no stored path).
  BaseObject* home = registry->callClassMethod(text("StoragePaths"), text("userHomeDirectory"), nullptr, &refused);
  EXPECT_FALSE(refused);
  EXPECT_NE(asString(home), nullptr);
  BaseObject* files = registry->callClassMethod(text("StoragePaths"), text("listRelativeTreeFiles"),
                                                arguments({text("..")}), &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(jsonOf(files), "{}");
  // The setter is looked up but not called, so this test leaves the home directory as it is.
  ASSERT_NE(registry->methodNamed(text("StoragePaths"), text("setUserHomeDirectory")), nullptr);

  // The center's notify reaches an observer of the message; the defaults
  // give a null sender.
  BaseRef<NotificationCenter> center = BaseRef<NotificationCenter>::adopt(new NotificationCenter());
  BaseRef<Listener> listener = BaseRef<Listener>::adopt(new Listener());
  center->addObserver(listener.get(), text("kPing"));
  // Passes two arguments and leaves the rest to defaults. The listener is checked right after the
  // call, so notify must have delivered the message before it returned.
  registry->call(center.get(), text("notify"), arguments({text("kPing"), BaseDictionary::dictionary()}), &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(listener->heard, (std::vector<std::string>{"kPing from null"}));
  EXPECT_EQ(registry->callClassMethod(text("NotificationCenter"), text("sharedInstance"), nullptr, &refused),
            NotificationCenter::sharedInstance());
  BaseRPC::MethodEntry* onMainThread = registry->methodNamed(text("NotificationCenter"), text("notifyOnMainThread"));
  ASSERT_NE(onMainThread, nullptr);
  // Its sender has no default, unlike that of notify: three arguments are required and one default
  // fills the fourth.
  EXPECT_EQ(onMainThread->requiredCount, 3);
  EXPECT_EQ(jsonOf(onMainThread->defaultValues), "[false]");

  // dynamic_cast turns a null result into nullptr too, so a refused constructor stops at the
  // assertion below just as an object of another class does.
  auto* buffer = dynamic_cast<BaseMutableBuffer*>(
      registry->callClassMethod(text("BaseMutableBuffer"), text("new BaseMutableBuffer"), nullptr, &refused));
  ASSERT_NE(buffer, nullptr);
  // A method without a result gives nullptr, which is also what a refusal gives. The flag is what
  // tells the two apart, so it has to be checked as well.
  EXPECT_EQ(registry->call(buffer, text("appendString"), arguments({text("data")}), &refused), nullptr);
  EXPECT_FALSE(refused);
  EXPECT_EQ(TestSupport::bufferText(buffer), "data");

  auto* md5 = dynamic_cast<BaseMD5*>(registry->callClassMethod(text("BaseMD5"), text("new BaseMD5"), nullptr, &refused));
  ASSERT_NE(md5, nullptr);
  registry->call(md5, text("appendString"), arguments({text("abc")}), &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(TestSupport::textOf(md5->hexDigest()), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321's "abc"

  // The count starts at 1, the reference the pool will release. The retain and release called by
  // name must balance: one release more would destroy the object while the pool still refers to
  // it.
  BaseObject* object = new (AUTORELEASE) BaseObject();
  registry->call(object, text("retain"), nullptr, &refused);
  EXPECT_EQ(BaseObject::retainCountOf(object), 2u);
  registry->call(object, text("release"), nullptr, &refused);
  EXPECT_EQ(BaseObject::retainCountOf(object), 1u);
}

TEST_F(BaseRPCTest, MissingArgumentsTakeTheirDefaults) {
  BaseRef<BaseRPC::Registry> registry = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
  BaseRPC::MethodEntry* entry = BaseRPC::registerMethod(
      registry.get(), BaseRPC::ClassInfo<Probe>::make(),
      "int record(BaseString* name, BaseObject* sender=null, bool flag=false, int count=3)",
      BaseRPC::instanceMethod<Probe, &probeRecord>(), 0);
  ASSERT_NE(entry, nullptr);
  auto* probe = new (AUTORELEASE) Probe();
  struct Case {
    BaseArray* arguments;
    const char* expectedCall;
    const char* expectedResult;
  };
  // One argument is required and up to three are filled in from the end: row c passes three, so
  // just count takes its default 3. Row b passes an explicit null for the sender, which gives the
  // same text as leaving it out.
  const Case cases[] = {
      {arguments({text("a")}), "a sender=null flag=false count=3", "6"},
      {arguments({text("b"), BaseNull::null()}), "b sender=null flag=false count=3", "6"},
      {arguments({text("c"), text("me"), BaseNumber::numberWithValue(true)}), "c sender=\"me\" flag=true count=3",
       "6"},
      {arguments({text("d"), text("me"), BaseNumber::numberWithValue(false), BaseNumber::numberWithValue(7)}),
       "d sender=\"me\" flag=false count=7", "14"},
  };
  for (const Case& c : cases) {
    // The rows share one probe, so its record is emptied first; the comparison with a
    // single-element vector then also shows that the method ran exactly once.
    probe->calls.clear();
    bool refused = true;
    // Calls the entry directly, without a lookup by name, so conversion and defaults are tested
    // apart from the choice of the entry.
    EXPECT_EQ(jsonOf(entry->call(probe, c.arguments, &refused)), c.expectedResult);
    EXPECT_FALSE(refused);
    EXPECT_EQ(probe->calls, std::vector<std::string>{c.expectedCall});
  }
}

TEST_F(BaseRPCTest, WrongCallsAreRefusedBeforeAnythingRuns) {
  BaseRPC::Registry* shared = BaseRPC::Registry::shared();
  // Probe's method goes into a registry of the test's own, which keeps the tests' classes out of
  // the shared one, where other tests count the entries under a name.
  BaseRef<BaseRPC::Registry> own = BaseRef<BaseRPC::Registry>::adopt(new BaseRPC::Registry());
  BaseRPC::MethodEntry* record = BaseRPC::registerMethod(
      own.get(), BaseRPC::ClassInfo<Probe>::make(),
      "int record(BaseString* name, BaseObject* sender=null, bool flag=false, int count=3)",
      BaseRPC::instanceMethod<Probe, &probeRecord>(), 0);
  ASSERT_NE(record, nullptr);
  auto* probe = new (AUTORELEASE) Probe();
  auto* md5 = new (AUTORELEASE) BaseMD5();
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  auto* date = new (AUTORELEASE) BaseDate(0);
  BaseRPC::MethodEntry* bufferAppend = shared->methodNamed(text("BaseMutableBuffer"), text("appendString"));
  BaseRPC::MethodEntry* getYear = shared->methodNamed(text("BaseDate"), text("getYear"));
  ASSERT_NE(bufferAppend, nullptr);
  ASSERT_NE(getYear, nullptr);

  struct Case {
    const char* name;
    // The call is wrapped in a function so that it runs inside the loop below, with the log
    // capture in place, and not while the table is built.
    std::function<BaseObject*(bool*)> call;
  };
  // The rows take three ways in: an entry called directly, a registry call by receiver and name,
  // and a class method call by two names. An entry checks the receiver's class itself: BaseMD5 has
  // an appendString of its own, yet the buffer's entry must not run on an MD5.
  const Case cases[] = {
      {"the buffer's append on an MD5",
       [&](bool* refused) { return bufferAppend->call(md5, arguments({text("x")}), refused); }},
      {"the buffer's append on a date",
       [&](bool* refused) { return bufferAppend->call(date, arguments({text("x")}), refused); }},
      {"an instance method without receiver",
       [&](bool* refused) { return bufferAppend->call(nullptr, arguments({text("x")}), refused); }},
      {"a date's year on a buffer", [&](bool* refused) { return getYear->call(buffer, nullptr, refused); }},
      {"no class has appendString for a date",
       [&](bool* refused) { return shared->call(date, text("appendString"), arguments({text("x")}), refused); }},
      {"an unknown method", [&](bool* refused) { return shared->call(date, text("explode"), nullptr, refused); }},
      {"too many arguments",
       [&](bool* refused) { return getYear->call(date, arguments({BaseNumber::numberWithValue(1)}), refused); }},
      {"too few arguments", [&](bool* refused) { return record->call(probe, nullptr, refused); }},
      {"more than declared, defaults or not",
       [&](bool* refused) {
         // Defaults widen the accepted range downwards, not upwards: record takes one to four
         // arguments, and these are five.
         return record->call(probe,
                             arguments({text("a"), text("b"), BaseNumber::numberWithValue(true),
                                        BaseNumber::numberWithValue(1), BaseNumber::numberWithValue(2)}),
                             refused);
       }},
      {"a number for a string", [&](bool* refused) {
         // The number 5 is not turned into the text "5"; arguments are converted by type and not
         // by how they might be written.
         return record->call(probe, arguments({BaseNumber::numberWithValue(5)}), refused);
       }},
      {"a string for a Boolean", [&](bool* refused) {
         return record->call(probe, arguments({text("a"), BaseNull::null(), text("yes")}), refused);
       }},
      {"null for a number", [&](bool* refused) {
         // An explicit null does not ask for the default: leaving count out would give 3, but null
         // in its place is refused. The null before it passes, because the sender is an object
         // parameter.
         return record->call(probe, arguments({text("a"), BaseNull::null(), BaseNumber::numberWithValue(true),
                                               BaseNull::null()}),
                             refused);
       }},
      {"a string for the buffer's append", [&](bool* refused) {
         return shared->call(buffer, text("appendString"), arguments({BaseNumber::numberWithValue(1)}), refused);
       }},
      {"a string for a date's seconds", [&](bool* refused) {
         // The text "0" is not read as a number, although the same parameter accepts a number or
         // null.
         return shared->callClassMethod(text("BaseDate"), text("new BaseDate"), arguments({text("0")}), refused);
       }},
      {"a constructor of another class", [&](bool* refused) {
         // The constructor is registered, but under BaseDate; the class name given has to match as
         // well as the method name.
         return shared->callClassMethod(text("BaseMD5"), text("new BaseDate"), arguments({}), refused);
       }},
      {"a number for a home directory", [&](bool* refused) {
         return shared->callClassMethod(text("StoragePaths"), text("setUserHomeDirectory"),
                                        arguments({BaseNumber::numberWithValue(1)}), refused);
       }},
      {"a dictionary for a message name", [&](bool* refused) {
         // Two arguments are enough for notify, so the count is right and the type of the first
         // one is what causes the refusal.
         return shared->call(NotificationCenter::sharedInstance(), text("notify"),
                             arguments({BaseDictionary::dictionary(), BaseDictionary::dictionary()}), refused);
       }},
      {"an instance method as class method", [&](bool* refused) {
         return shared->callClassMethod(text("BaseDate"), text("getYear"), nullptr, refused);
       }},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log("%F", kBaseLogError);
    // Starts as false, the opposite of the tests of successful calls, so the flag must be set by
    // the call itself.
    bool refused = false;
    EXPECT_EQ(c.call(&refused), nullptr) << c.name;
    EXPECT_TRUE(refused) << c.name;
    // Exactly one line: a refusal is reported once, even when a call passes through the registry's
    // lookup and then the entry's own checks.
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
  }
  // Nothing ran: no call reached the probe, the buffer or the digest.
  EXPECT_TRUE(probe->calls.empty());
  EXPECT_EQ(BaseBuffer::lengthOf(buffer), 0u);
  // The digest served as a wrong receiver above, so even one appended byte would show in its bit
  // count.
  EXPECT_EQ(md5->absorbedBitCount(), 0u);
}

}  // namespace
