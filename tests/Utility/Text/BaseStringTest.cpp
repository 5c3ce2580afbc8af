// Tests of strings: storage kinds and the literal table, the UTF-8 decoder's
// defect classes, UTF-16 in both directions, lowercasing, hashing and
// comparison, combining and splitting, the path helpers and the growth rule
// of mutable strings.
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Log/BaseLog.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

using Core::base_detail::UTF8Defect;

// Every test runs inside its own pool, since most results are autoreleased.
class BaseStringTest : public TestSupport::PoolTest {};

// The length -1 means "up to the NUL", so a text with embedded NUL bytes has to go through the
// std::string overload below. The result is autoreleased, and the caller therefore needs an open
// pool.
BaseString* make(const char* text) {
  return BaseString::stringWithBytes(text, -1);
}

// Passes the size explicitly, so NUL bytes inside the text are kept. std::string("a\0b", 3) gives
// a string of length 3, where the overload above would stop after 'a'.
BaseString* make(const std::string& text) {
  return BaseString::stringWithBytes(text.data(), static_cast<int64_t>(text.size()));
}

// Copies up to the first 0 unit, so a buffer of a mutable string can be compared even after the
// string has changed. The pointer must be terminated and not null.
std::u16string unitsOf(const char16_t* units) {
  return std::u16string(units);
}

// Raises the log threshold for one scope, so that the warning call sites run.
class VerboseLog {
 public:
  // The exchange stores the verbose level and hands back the old one in a single step. The
  // destructor restores it on any way out of the scope, including the early return of a failed
  // ASSERT, so later tests see the level they expect.
  VerboseLog() : saved(BaseLogLevel.exchange(kBaseLogVerbose)) {}
  ~VerboseLog() { BaseLogLevel.store(saved); }

 private:
  int32_t saved;
};

// ---------------------------------------------------------------------------
// Making strings and storage kinds
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, StringWithBytesCopiesIntoOneAutoreleasedBlock) {
  // An array and not a pointer to a literal, because the source is changed below. Once it reads
  // "jello", a string that still says "hello" must hold its own bytes.
  char source[] = "hello";
  const std::size_t entriesBefore = pool.entryCount();
  BaseString* string = BaseString::stringWithBytes(source, 5);
  source[0] = 'j';
  EXPECT_EQ(BaseString::view(string), "hello");
  EXPECT_EQ(BaseString::byteAt(string, 5), 0) << "the text ends with a NUL";
  EXPECT_EQ(BaseString::storageOf(string), BaseString::InlineStorage);
  // The text sits right behind the fields, in the object's own allocation.
  EXPECT_EQ(BaseString::bytesAt(string, 0), reinterpret_cast<const char*>(string) + sizeof(BaseString));
  // A single new entry shows that the text has no autoreleased buffer of its own: releasing the
  // object is enough to free both.
  EXPECT_EQ(pool.entryCount(), entriesBefore + 1);
  EXPECT_EQ(BaseObject::retainCountOf(string), 1u);
  EXPECT_FALSE(string->isMutable());
}

// The owned form is the same string, but the caller's to release: no pool
// entry; and its empty string is the shared literal, held once more.
TEST_F(BaseStringTest, NewStringWithBytesIsTheSameStringOwnedByTheCaller) {
  const std::size_t entriesBefore = pool.entryCount();
  // adopt takes over the reference it is given without retaining, which is why the count below is
  // 1. The text is six bytes long, with a NUL as the fourth, so the explicit length decides and
  // not the first NUL.
  BaseRef<BaseString> string = BaseRef<BaseString>::adopt(BaseString::newStringWithBytes("hel\0lo", 6));
  EXPECT_EQ(BaseString::view(string.get()), std::string_view("hel\0lo", 6));
  EXPECT_EQ(BaseString::byteAt(string.get(), 6), 0) << "the text ends with a NUL";
  EXPECT_EQ(BaseString::bytesAt(string.get(), 0), reinterpret_cast<const char*>(string.get()) + sizeof(BaseString));
  EXPECT_EQ(BaseObject::retainCountOf(string.get()), 1u);
  EXPECT_EQ(pool.entryCount(), entriesBefore);
  EXPECT_TRUE(string->isEqual(BaseString::stringWithBytes("hel\0lo", 6)));
  EXPECT_EQ(string->hash(), BaseString::stringWithBytes("hel\0lo", 6)->hash());

  // The BaseRef gives back one reference at the end of the scope. The call must therefore have
  // retained the shared literal. Otherwise this release would take the reference that belongs to
  // the literal table.
  BaseRef<BaseString> empty = BaseRef<BaseString>::adopt(BaseString::newStringWithBytes("xyz", 0));
  EXPECT_EQ(empty.get(), BaseString::stringWithBytes("", 0));
}

TEST_F(BaseStringTest, LengthConventionCountsNegativeLengthsFromTheNul) {
  struct Case {
    int64_t length;
    const char* expected;
  };
  // A negative length n stands for the measured length plus n plus 1, with 0 as the floor. For
  // "abc", -1 gives 3, -2 gives 3 - 2 + 1 = 2, -4 gives 0, and -100 is held at 0 instead of
  // wrapping around.
  const Case cases[] = {{-1, "abc"}, {-2, "ab"}, {-4, ""}, {-100, ""}, {2, "ab"}, {0, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(BaseString::view(BaseString::stringWithBytes("abc", c.length)), c.expected) << "length " << c.length;
  }
  // An explicit length keeps embedded NUL bytes.
  EXPECT_EQ(BaseString::length(BaseString::stringWithBytes("a\0b", 3)), 3u);
}

TEST_F(BaseStringTest, EmptyAndNullInputsGiveTheSharedEmptyLiteralOrNull) {
  BaseString* first = BaseString::stringWithBytes("xyz", 0);
  BaseString* second = BaseString::stringWithBytes("", -1);
  // The pointers are compared, not the texts. A count of 0 ignores the bytes "xyz", and a measured
  // empty text takes the same way out, so both calls answer one object.
  EXPECT_EQ(first, second);
  EXPECT_EQ(BaseString::storageOf(first), BaseString::LiteralStorage);
  EXPECT_EQ(BaseString::length(first), 0u);
  EXPECT_EQ(BaseString::stringWithBytes(nullptr, 3), nullptr);
  EXPECT_EQ(BaseString::stringWithLiteral(nullptr), nullptr);
  EXPECT_EQ(BaseString::stringWithUTF16(nullptr, 3), nullptr);
  EXPECT_EQ(BaseString::length(nullptr), 0u);
}

TEST_F(BaseStringTest, ViewsGoInAndOutWithoutANul) {
  // Bytes with no NUL after them: a copy that read on would leave the view.
  const std::unique_ptr<char[]> bytes(new char[6]{'a', 'b', 'c', 'd', 'e', 'f'});
  // Covers 'b', 'c' and 'd'. The byte behind the view is 'e', so the NUL found at index 3 of the
  // new string can only have been written by the copy.
  const std::string_view middle(bytes.get() + 1, 3);
  BaseString* made = BaseString::stringWithView(middle);
  EXPECT_EQ(BaseString::view(made), "bcd");
  EXPECT_EQ(BaseString::byteAt(made, 3), 0);  // the copy ends in a NUL
  // A default view has a null data pointer, yet it gives the empty literal. This differs from
  // stringWithBytes(nullptr, 3), which gives null: a view counts as empty text and not as missing
  // text.
  EXPECT_EQ(BaseString::stringWithView(std::string_view()), BaseString::stringWithBytes("", 0));
  EXPECT_EQ(BaseString::view(BaseString::stringWithView(std::string("x\0y", 3))), std::string_view("x\0y", 3));
  // The view of a string is its own bytes; null gives an empty view.
  EXPECT_EQ(BaseString::view(made).data(), BaseString::bytesAt(made, 0));
  EXPECT_TRUE(BaseString::view(nullptr).empty());

  // Room for two text bytes makes a buffer of three with the NUL. The first append needs four, so
  // it has to grow the buffer before it copies.
  auto* appended = new (AUTORELEASE) BaseMutableString(uint64_t{2});
  BaseMutableString::appendView(appended, middle);
  BaseMutableString::appendView(appended, std::string_view());
  BaseMutableString::appendView(appended, BaseString::view(appended));  // its own bytes, across a growth
  EXPECT_EQ(BaseString::view(appended), "bcdbcd");
}

TEST_F(BaseStringTest, InlineStringsSurviveDirectDeletionAndTheirFinalRelease) {
  // The additional retain brings the count to 2, but delete pays no heed to the count. The pool
  // still has an entry for the object at that moment and must not release it again when it closes.
  BaseString* deleted = BaseObject::retain(make("deleted directly"));
  delete deleted;  // the pool's entry becomes null and is skipped on close
  BaseRef<BaseString> kept;
  {
    BaseAutoreleasePool inner;
    // share retains, so closing the inner pool takes away the pool's reference and leaves the one
    // held by kept. With adopt the two would claim the same reference, and the string would be
    // gone by the check below.
    kept = BaseRef<BaseString>::share(make("outlives its pool"));
  }
  EXPECT_EQ(BaseString::view(kept.get()), "outlives its pool");
  kept.reset();  // frees the whole block from its start
}

// ---------------------------------------------------------------------------
// Literal strings
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, LiteralsAreSharedPerStaticTextWithoutCopyOrAutorelease) {
  // The array must be static because the literal points at these bytes instead of copying them,
  // and the table keeps the literal beyond this test.
  static const char text[] = "shared literal";
  BaseString* first = BaseString::stringWithLiteral(text);
  const std::size_t entriesBefore = pool.entryCount();
  BaseString* second = BaseString::stringWithLiteral(text);
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.entryCount(), entriesBefore) << "a literal lookup autoreleases nothing";
  EXPECT_EQ(BaseObject::retainCountOf(first), 1u) << "the table keeps the one reference";
  EXPECT_EQ(BaseString::bytesAt(first, 0), text) << "the static text is not copied";
  // sizeof counts the closing NUL of the array as well, which the string's length leaves out.
  EXPECT_EQ(BaseString::length(first), sizeof(text) - 1);
  EXPECT_EQ(BaseString::storageOf(first), BaseString::LiteralStorage);
}

TEST_F(BaseStringTest, EqualTextsAtTwoAddressesAreTwoEqualLiterals) {
  // Two named arrays are distinct objects and so have different addresses, while two equal string
  // literals might be merged into one. The table goes by address, so the result is two objects
  // that are equal by content alone.
  static const char one[] = "twin";
  static const char other[] = "twin";
  BaseString* a = BaseString::stringWithLiteral(one);
  BaseString* b = BaseString::stringWithLiteral(other);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isEqual(b));
}

TEST_F(BaseStringTest, LiteralTableGrowsAndSurvivesRemovals) {
  // Enough texts to grow the table several times; releasing every third
  // literal (a reference nobody owned) removes it from the table, and the
  // others must still be found, each as the same object as before.
  constexpr int kTexts = 2000;
  // Static for the same reason as in the tests above: the literals go on pointing here. Eight
  // bytes are enough for the longest text, "t1999", with its NUL.
  static char texts[kTexts][8];
  std::vector<BaseString*> made(kTexts);
  for (int i = 0; i < kTexts; ++i) {
    std::snprintf(texts[i], sizeof(texts[i]), "t%d", i);
    made[i] = BaseString::stringWithLiteral(texts[i]);
  }
  // Releases indexes 0, 3, 6 and so on up to 1998, which makes 667 literals. The table's reference
  // was the last one, so these objects are destroyed and their pointers in made must not be used
  // from here on.
  for (int i = 0; i < kTexts; i += 3) BaseObject::release(made[i]);
  for (int i = 0; i < kTexts; ++i) {
    BaseString* found = BaseString::stringWithLiteral(texts[i]);
    if (i % 3 != 0) {
      ASSERT_EQ(found, made[i]) << texts[i];
    } else {
      // made[i] points at a destroyed object here, and a new one could even have the same address,
      // so comparing the two would prove nothing. The check is that the new literal refers to the
      // same static text. The line after it shows that the new object has entered the table.
      ASSERT_EQ(BaseString::bytesAt(found, 0), texts[i]) << "remade for " << texts[i];
      ASSERT_EQ(BaseString::stringWithLiteral(texts[i]), found);
    }
  }
}

// There is no pool fixture here, since a pool opened on the main thread would not serve the
// workers: each of them opens its own. The lookups on the main thread after the join need none,
// because a literal lookup autoreleases nothing.
TEST(BaseStringThreads, ConcurrentLiteralLookupsAgreeOnOneObjectPerText) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 300;
  static char texts[kTexts][12];
  for (int i = 0; i < kTexts; ++i) std::snprintf(texts[i], sizeof(texts[i]), "conc%d", i);
  static const char sharedText[] = "read by every thread \xF0\x9F\x98\x80";
  // Each thread writes to its own row, its own counter and its own UTF-16 slot, so the results
  // need no lock. They are read on the main thread after the workers have ended.
  std::vector<std::vector<BaseString*>> seen(kThreads, std::vector<BaseString*>(kTexts, nullptr));
  std::vector<int> changedAnswers(kThreads, 0);
  std::vector<const char16_t*> utf16(kThreads);
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    BaseAutoreleasePool pool;
    // Each thread walks the texts in its own order, so that first uses
    // (writes) and lookups (reads) of the same texts overlap.
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < kTexts; ++k) {
        // Even threads walk upwards, thread 0 from text 0 and thread 2 from 2 * 75 = 150, wrapping
        // at 300. Odd threads walk downwards from 299. The walks therefore meet at different texts
        // in the same round.
        const int i = t % 2 == 0 ? (k + t * 75) % kTexts : kTexts - 1 - k;
        BaseString* literal = BaseString::stringWithLiteral(texts[i]);
        // The first round records what the thread was given, and the later rounds must get the
        // same object. A changed answer is counted and reported after the join, so one fault in
        // the table does not print hundreds of messages.
        if (!seen[t][i]) seen[t][i] = literal;
        if (seen[t][i] != literal) ++changedAnswers[t];
      }
    }
    BaseString* shared = BaseString::stringWithLiteral(sharedText);
    // The threads may ask for the first UTF-16 copy at the same moment. The pointers compared
    // after the join show that they agreed on one buffer. It belongs to the literal, so it stays
    // valid after the pools of the threads have closed.
    utf16[t] = shared->getUTF16();
    EXPECT_EQ(shared->hash(), BaseString::hashBytes(sharedText, -1));
    EXPECT_TRUE(make(sharedText)->isEqual(shared));
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(changedAnswers[t], 0) << "thread " << t;
    for (int i = 0; i < kTexts; ++i) {
      // changedAnswers compares a thread with itself. This compares the threads with one another,
      // because each row is held against the table's present answer.
      ASSERT_EQ(seen[t][i], BaseString::stringWithLiteral(texts[i])) << "thread " << t << " text " << i;
    }
    EXPECT_EQ(utf16[t], utf16[0]) << "one shared UTF-16 copy";
  }
}

TEST(BaseStringThreads, SpinLockKeepsWritersApartAndReadersConsistent) {
  // Writers change two counters together under the write lock; readers must
  // never see them differ under the read lock.
  BaseReadWriteSpinLock lock;
  // Plain integers on purpose: the lock is their sole protection. If two writers got in together,
  // increments could be lost, and if a reader got in between the two increments, it would see the
  // counters differ by one.
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int> torn{0};
  constexpr int kWriters = 2;
  constexpr int kReaders = 2;
  constexpr int kSteps = 20000;
  TestSupport::runOnThreadsAtOnce(kWriters + kReaders, [&](int t) {
    const bool writer = t < kWriters;
    for (int i = 0; i < kSteps; ++i) {
      if (writer) {
        // The write side offers lock and unlock, the names std::lock_guard calls. The read side is
        // taken and given back by hand below, and each lock_shared needs its unlock_shared or the
        // writers would wait for ever.
        std::lock_guard<BaseReadWriteSpinLock> writing(lock);
        ++first;
        ++second;
      } else {
        lock.lock_shared();
        // torn is atomic because several readers can hold the read lock at once, so the lock does
        // not keep them apart from each other.
        if (first != second) torn.fetch_add(1);
        lock.unlock_shared();
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  // Two writers with 20000 steps each must give exactly 40000. A smaller number would mean that
  // two increments overlapped.
  EXPECT_EQ(first, int64_t{kWriters} * kSteps);
}

// ---------------------------------------------------------------------------
// Class identity, equality, comparison, copies
// ---------------------------------------------------------------------------

class DerivedString : public BaseString {
 public:
  // The text is static, so it is passed as literal storage, the kind used for bytes that are not
  // copied. The length 7 leaves out the NUL. The const_cast is needed for the type of the
  // constructor's parameter.
  DerivedString() : BaseString(const_cast<char*>("derived"), 7, LiteralStorage) {}
};

TEST_F(BaseStringTest, BothClassesAnswerTheStringFamilyAndCompareEqual) {
  BaseString* immutable = make("same");
  auto* mutableString = new (AUTORELEASE) BaseMutableString("same", -1);
  EXPECT_TRUE(immutable->isEqual(mutableString));
  EXPECT_TRUE(mutableString->isEqual(immutable));
  EXPECT_TRUE(isEqualObjects(immutable, mutableString));
  // getClass names the family, so the mutable string answers BaseString as well. getRTIClass, used
  // in the next test, names the exact class and tells the two apart.
  EXPECT_EQ(immutable->getClass(), LiteralString(BaseString::className));
  EXPECT_EQ(mutableString->getClass(), LiteralString(BaseString::className));
  EXPECT_TRUE(hasClass(mutableString, LiteralString(BaseString::className)));
  // "sane" has the same length and differs in one byte. "same!" agrees in the first four bytes and
  // is longer. Together they show that both the length and the bytes count.
  EXPECT_FALSE(immutable->isEqual(make("sane")));
  EXPECT_FALSE(immutable->isEqual(make("same!")));
  BaseObject plain;
  EXPECT_FALSE(immutable->isEqual(&plain));
  EXPECT_FALSE(immutable->isEqual(nullptr));
}

TEST_F(BaseStringTest, AsStringAcceptsExactlyTheTwoStringClasses) {
  BaseString* immutable = make("x");
  auto* mutableString = new (AUTORELEASE) BaseMutableString();
  auto* derived = new (AUTORELEASE) DerivedString();
  BaseObject plain;
  EXPECT_EQ(asString(immutable), immutable);
  EXPECT_EQ(asString(mutableString), mutableString);
  // In C++ terms a DerivedString is a BaseString, but asString compares the exact class and does
  // not accept subclasses. Code that goes through asString treats such an object as no string at
  // all.
  EXPECT_EQ(asString(derived), nullptr);
  EXPECT_EQ(asString(&plain), nullptr);
  EXPECT_EQ(asString(nullptr), nullptr);
  EXPECT_EQ(BaseString::view(getRTIClass(mutableString)), "BaseMutableString");
  EXPECT_EQ(BaseString::view(getRTIClass(immutable)), "BaseString");
  EXPECT_EQ(getRTIClass(nullptr), nullptr);
}

TEST_F(BaseStringTest, CompareOrdersByUnsignedBytesUpToTheNul) {
  struct Case {
    const char* a;
    const char* b;
    BaseComparisonResult expected;
  };
  // 0xC3 is 195 when taken as unsigned and sorts after 'z', which is 122. As a signed char it
  // would be -61 and sort first. For "ab" against "abc", the NUL that ends the shorter text is
  // compared with 'c', so a prefix comes first.
  const Case cases[] = {
      {"a", "b", kBaseOrderedAscending},   {"b", "a", kBaseOrderedDescending},
      {"abc", "abc", kBaseOrderedSame},    {"ab", "abc", kBaseOrderedAscending},
      {"\xC3\xA9", "z", kBaseOrderedDescending},  // bytes above 127 sort last
      {"", "a", kBaseOrderedAscending},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make(c.a)->compare(make(c.b)), c.expected) << c.a << " vs " << c.b;
    auto* mutableA = new (AUTORELEASE) BaseMutableString(c.a, -1);
    EXPECT_EQ(mutableA->compare(make(c.b)), c.expected) << "mutable " << c.a << " vs " << c.b;
  }
  // Against another class the base rule holds: "BaseString" sorts after
  // "BaseObject" by bytes, so the string answers ascending.
  BaseObject plain;
  EXPECT_EQ(make("a")->compare(&plain), kBaseOrderedAscending);
  // With the operands swapped the answer has to be the opposite one, or sorting a mix of classes
  // would have no consistent order.
  EXPECT_EQ(plain.compare(make("a")), kBaseOrderedDescending);
}

TEST_F(BaseStringTest, CopiesFollowMutability) {
  BaseString* immutable = make("text");
  // An immutable string can stand for its own copy, since nobody can change it. The count of 2
  // below is the reference from make plus the retain of copy. Both are released by the pool.
  EXPECT_EQ(immutable->copy(0), immutable);
  EXPECT_EQ(BaseObject::retainCountOf(immutable), 2u) << "copy retains and autoreleases";
  EXPECT_EQ(immutable->immutableCopy(), immutable);
  BaseObject* mutableCopy = immutable->mutableCopy();
  ASSERT_NE(mutableCopy, immutable);
  EXPECT_TRUE(mutableCopy->isMutable());
  EXPECT_TRUE(mutableCopy->isEqual(immutable));

  auto* mutableString = static_cast<BaseMutableString*>(mutableCopy);
  // mutableCopy of a string that is already mutable gives the same object, so a change through
  // either pointer shows in both. Whoever needs an independent mutable string has to call copy(0),
  // as below.
  EXPECT_EQ(mutableString->mutableCopy(), mutableString);
  auto* frozen = static_cast<BaseString*>(mutableString->immutableCopy());
  EXPECT_EQ(asString(frozen), frozen);
  EXPECT_FALSE(frozen->isMutable());
  EXPECT_EQ(BaseString::storageOf(frozen), BaseString::InlineStorage);
  // copy keeps the kind of the receiver: mutable here, and a new object, in contrast to the
  // immutable string above. That makes it safe to cast the result to BaseMutableString for the
  // append.
  BaseObject* mutableAgain = mutableString->copy(0);
  EXPECT_NE(mutableAgain, mutableString);
  EXPECT_TRUE(mutableAgain->isMutable());
  // Changing the copy leaves the original alone.
  BaseMutableString::appendByte(static_cast<BaseMutableString*>(mutableAgain), '!');
  EXPECT_EQ(BaseString::view(mutableString), "text");
  EXPECT_EQ(BaseString::view(frozen), "text");
}

// ---------------------------------------------------------------------------
// Hash
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, HashMatchesKnownValues) {
  // The short values can be checked by hand. Start with the length as h, and for each byte b set h
  // to h ^ ((h << 5) + (h >> 2) + b). For "ts" this runs 2, 182, 6102, and for "abc" 3, 194, 6160,
  // 200823. The empty text would stay at 0 this way, but its expected hash is 1.
  struct Case {
    const char* text;
    uint32_t expected;
  };
  // Every byte below 32 bytes of text, a sample of about 32 above (the last:
  // 100 bytes, every fourth).
  const Case cases[] = {
      {"", 1},
      {"a", 128},
      {"abc", 200823},
      {"ts", 6102},
      {"acc_x", 288057802},
      {"0123456789abcde", 1490051177},
      {"BaseDictionary::objectForKey", 1846205238},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABC", 4027346877},
      {"\xff\xfe\x80" "abc\xc3\xa9", 933657043},  // bytes taken as unsigned
      {"#*18?FMT[bipw~&-4;BIPW^elsz\")07>ELSZahov}%,3:AHOV]dkry!(/6=DKRY`gnu|$+29@GNU\\cjqx '.5<CJQX_fmt{#*18?",
       122283342},
  };
  for (const Case& c : cases) {
    // The immutable string, the raw bytes and the mutable string must agree, because strings of
    // both classes can be equal, and equal objects with different hashes would be lost in a hashed
    // collection.
    EXPECT_EQ(make(c.text)->hash(), c.expected) << c.text;
    EXPECT_EQ(BaseString::hashBytes(c.text, -1), c.expected) << c.text;
    EXPECT_EQ((new (AUTORELEASE) BaseMutableString(c.text, -1))->hash(), c.expected) << c.text;
  }
}

TEST_F(BaseStringTest, HashSamplesLongTextsAtAboutThirtyTwoPositions) {
  std::string text(1000, 'x');  // step 1000 / 32 + 1 = 32
  // With a step of 32 the hash reads positions 0, 32, 64 and so on up to 992, which are 32 bytes.
  // Position 1 lies between two of them and can change unnoticed, while position 32 is read.
  const uint32_t base = make(text)->hash();
  std::string unsampled = text;
  unsampled[1] = 'y';
  EXPECT_EQ(make(unsampled)->hash(), base);
  std::string sampled = text;
  sampled[32] = 'y';
  EXPECT_NE(make(sampled)->hash(), base);
  EXPECT_FALSE(make(unsampled)->isEqual(make(text))) << "equal hashes, different bytes";
}

TEST_F(BaseStringTest, MutableHashFollowsTheText) {
  auto* string = new (AUTORELEASE) BaseMutableString("a", -1);
  EXPECT_EQ(string->hash(), 128u);
  BaseMutableString::appendBytes(string, "bc", -1);
  // The same object now holds "abc". A hash remembered from the first call would still be 128, so
  // a mutable string must not answer with an old value.
  EXPECT_EQ(string->hash(), 200823u);
}

// ---------------------------------------------------------------------------
// UTF-8 decoding
// ---------------------------------------------------------------------------

struct DecodeCase {
  const char* bytes;
  uint32_t codePoint;
  // Where the next call goes on. This is part of the contract: a wrong value would swallow a good
  // character after a broken one, or decode the same byte twice.
  uint64_t nextPosition;
  UTF8Defect defect;
  // 64 bits wide because the longest form, led by 0xFF, carries seven continuation bytes with 6
  // bits each, 42 bits in all.
  uint64_t value;           // as the warning names it
  uint64_t sequenceLength;  // as the overlong warning names it
};

// The value of a broken sequence is what had been gathered so far. F0 9F 98 C3 gives 0x1F, then
// 0x1F << 6 | 0x18 = 0x7D8, and stops at C3, which is left at position 3 to start the next
// character. The empty text decodes to 0 and still moves one position on, past the NUL.
const DecodeCase kDecodeCases[] = {
    {"A", 0x41, 1, UTF8Defect::None, 0x41, 1},
    {"", 0, 1, UTF8Defect::None, 0, 1},
    {"\xC3\xA9", 0xE9, 2, UTF8Defect::None, 0xE9, 2},
    {"\xE2\x82\xAC", 0x20AC, 3, UTF8Defect::None, 0x20AC, 3},
    {"\xF0\x9F\x98\x80", 0x1F600, 4, UTF8Defect::None, 0x1F600, 4},
    {"\xED\x9F\xBF", 0xD7FF, 3, UTF8Defect::None, 0xD7FF, 3},
    {"\xEE\x80\x80", 0xE000, 3, UTF8Defect::None, 0xE000, 3},
    {"\xEF\xBF\xBD", 0xFFFD, 3, UTF8Defect::None, 0xFFFD, 3},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, UTF8Defect::None, 0x10FFFF, 4},
    // Stray continuation bytes: skip one byte.
    {"\x80", 0xFFFD, 1, UTF8Defect::Invalid, 0x80, 1},
    {"\xBF", 0xFFFD, 1, UTF8Defect::Invalid, 0xBF, 1},
    // Broken sequences resume at the byte that broke them, the NUL included.
    {"\xC3\x28", 0xFFFD, 1, UTF8Defect::Invalid, 0x03, 1},
    {"\xE2\x82", 0xFFFD, 2, UTF8Defect::Invalid, 0x82, 2},
    {"\xF0\x9F\x98\xC3\xA9", 0xFFFD, 3, UTF8Defect::Invalid, 0x7D8, 3},
    // Overlong forms, up to the eight-byte lead that is always overlong.
    {"\xC0\x80", 0xFFFD, 2, UTF8Defect::Overlong, 0, 2},
    {"\xC1\xBF", 0xFFFD, 2, UTF8Defect::Overlong, 0x7F, 2},
    {"\xE0\x80\xAF", 0xFFFD, 3, UTF8Defect::Overlong, 0x2F, 3},
    {"\xF0\x82\x82\xAC", 0xFFFD, 4, UTF8Defect::Overlong, 0x20AC, 4},
    {"\xF8\x80\x80\x80\x80", 0xFFFD, 5, UTF8Defect::Overlong, 0, 5},
    {"\xFF\x80\x80\x80\x80\x80\x80\x81", 0xFFFD, 8, UTF8Defect::Overlong, 1, 8},
    // Surrogates, values above U+10FFFF, the two reserved values.
    {"\xED\xA0\x80", 0xFFFD, 3, UTF8Defect::Surrogate, 0xD800, 3},
    {"\xED\xBF\xBF", 0xFFFD, 3, UTF8Defect::Surrogate, 0xDFFF, 3},
    {"\xF4\x90\x80\x80", 0xFFFD, 4, UTF8Defect::TooHigh, 0x110000, 4},
    {"\xF8\x88\x80\x80\x80", 0xFFFD, 5, UTF8Defect::TooHigh, 0x200000, 5},
    {"\xFE\x82\x80\x80\x80\x80\x80", 0xFFFD, 7, UTF8Defect::TooHigh, 0x80000000, 7},
    {"\xEF\xBF\xBE", 0xFFFD, 3, UTF8Defect::Reserved, 0xFFFE, 3},
    {"\xEF\xBF\xBF", 0xFFFD, 3, UTF8Defect::Reserved, 0xFFFF, 3},
};

// Failure messages show the bytes as hex escapes.
std::string escaped(const char* bytes) {
  std::string text;
  char piece[8];
  for (const char* byte = bytes; *byte; ++byte) {
    // The cast to uint8_t must come first. Where char is signed, 0xC3 would otherwise widen to
    // 0xFFFFFFC3, and eight digits would be printed and cut off by the buffer.
    std::snprintf(piece, sizeof(piece), "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(*byte)));
    text += piece;
  }
  return text;
}

// GoogleTest finds this function through the type's namespace and uses it to print the parameter.
// Without it a failing case would show up as a dump of the struct's raw memory.
void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << '"' << escaped(c.bytes) << '"';
}

class UTF8DecodeTest : public TestSupport::PoolTestWithParam<DecodeCase> {};

// The inner decoder is called first, because it alone reports the defect. The public one gives
// just the code point and the position, so it is held against the same row afterwards.
TEST_P(UTF8DecodeTest, GivesTheCodePointTheNextPositionAndTheDefect) {
  const DecodeCase& c = GetParam();
  uint64_t position = 0;
  const Core::base_detail::UTF8Decoded decoded = Core::base_detail::decodeUTF8(c.bytes, &position);
  EXPECT_EQ(decoded.codePoint, c.codePoint);
  EXPECT_EQ(position, c.nextPosition);
  EXPECT_EQ(decoded.defect, c.defect);
  // A row without a defect has no warning, so its last two columns are not checked.
  if (c.defect != UTF8Defect::None) {
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.sequenceLength, c.sequenceLength);
  }
  // The public decoder agrees, with its warnings switched on.
  VerboseLog verbose;
  // A fresh position, because the first decoder has already moved the other one.
  uint64_t publicPosition = 0;
  EXPECT_EQ(BaseString::getNextUTF8Code(make(c.bytes), &publicPosition), c.codePoint);
  EXPECT_EQ(publicPosition, c.nextPosition);
}

INSTANTIATE_TEST_SUITE_P(DefectClasses, UTF8DecodeTest, ::testing::ValuesIn(kDecodeCases));

TEST_F(BaseStringTest, DecodingGoesOnAfterEachDefect) {
  BaseString* text = make("a\xC3\x28\xE2\x82\xAC\x80z\xED\xA0\x80!");
  // Seen from the bytes: C3 is broken by '(' and gives one replacement, then '(' itself is
  // decoded. The lone 80 gives one more, and the three bytes of the surrogate ED A0 80 give a
  // single one together. The closing 0 is the end of the text.
  const std::vector<uint32_t> expected = {'a', 0xFFFD, '(', 0x20AC, 0xFFFD, 'z', 0xFFFD, '!', 0};
  std::vector<uint32_t> decoded;
  uint64_t position = 0;
  // The code point 0 is the end signal, so the loop has to decode once before it can test, and the
  // 0 lands in the list. Each step moves forward by at least one byte, so the loop ends even on
  // broken text.
  do {
    decoded.push_back(BaseString::getNextUTF8Code(text, &position));
  } while (decoded.back() != 0);
  EXPECT_EQ(decoded, expected);
  // The text is 12 bytes long and the position ends at 13, one past the NUL. Decoding again from
  // there would read outside the text.
  EXPECT_EQ(position, BaseString::length(text) + 1);
}

// ---------------------------------------------------------------------------
// UTF-16
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, GetUTF16MakesSurrogatePairsAndRepairsDefects) {
  struct Case {
    std::string bytes;
    std::u16string units;
  };
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the unit D83D and its lower ten
  // bits, 0x200, give DE00. A surrogate written in UTF-8 does not pass through as a unit but
  // becomes one U+FFFD.
  const Case cases[] = {
      {"a\xF0\x9F\x98\x80", u"a\xD83D\xDE00"},
      {"\xC3\xA9\xE2\x82\xAC", u"\x00E9\x20AC"},
      {"\xC3\x28", u"\xFFFD("},
      {"\xED\xA0\x80x", u"\xFFFDx"},
      {std::string("a\0b", 3), u"a"},  // an embedded NUL ends the copy
      {"", u""},
  };
  VerboseLog verbose;
  for (const Case& c : cases) {
    // The buffer belongs to the string, and the string is held by the fixture's pool. The pointer
    // therefore stays good to the end of the test, although no variable keeps the string.
    const char16_t* units = make(c.bytes)->getUTF16();
    EXPECT_EQ(unitsOf(units), c.units) << c.bytes;
  }
  const char16_t* units = make("a\xF0\x9F\x98\x80")->getUTF16();
  // Compares eight bytes, the closing 0 unit among them, written as plain numbers so that the
  // check does not depend on how the escapes in the table are read.
  const char16_t expected[] = {0x0061, 0xD83D, 0xDE00, 0x0000};
  EXPECT_EQ(std::memcmp(units, expected, sizeof(expected)), 0);
}

TEST_F(BaseStringTest, ImmutableKeepsItsUTF16CopyMutableRemakesIt) {
  BaseString* immutable = make("abc");
  // Compares two pointers: the second call has to return the buffer made by the first one.
  EXPECT_EQ(immutable->getUTF16(), immutable->getUTF16());
  auto* mutableString = new (AUTORELEASE) BaseMutableString("ab", -1);
  EXPECT_EQ(unitsOf(mutableString->getUTF16()), u"ab");
  // The append makes the earlier UTF-16 buffer out of date, so the next check asks for it again. A
  // pointer from before a change must not be kept.
  BaseMutableString::appendCodePoint(mutableString, 0x1F600);
  EXPECT_EQ(unitsOf(mutableString->getUTF16()), u"ab\xD83D\xDE00");
}

TEST_F(BaseStringTest, StringWithUTF16EncodesAndStopsAtABrokenHighSurrogate) {
  struct Case {
    std::u16string units;
    int64_t count;  // -2: the units' own size
    std::string expected;
  };
  // Encoding is more lenient than decoding. U+FFFF and a lone low surrogate are written out as
  // three bytes, though the decoder would answer U+FFFD for both. A high surrogate without its
  // partner ends the text instead, so "ab" is all that remains before it. The literal is split
  // before 'A' because the letter would otherwise be read as a further hex digit.
  const Case cases[] = {
      {u"A", -2, "A"},
      {u"\x00E9", -2, "\xC3\xA9"},
      {u"\x07FF\x0800", -2, "\xDF\xBF\xE0\xA0\x80"},
      {u"\x20AC\xFFFF", -2, "\xE2\x82\xAC\xEF\xBF\xBF"},
      {u"\xD83D\xDE00", -2, "\xF0\x9F\x98\x80"},
      {u"\xDBFF\xDFFF", -2, "\xF4\x8F\xBF\xBF"},
      {u"ab\xD83D" u"A", -2, "ab"},  // high surrogate followed by 'A'
      {u"x\xD83D", -2, "x"},         // high surrogate as the last unit
      {u"\xDC00z", -2, "\xED\xB0\x80z"},  // a lone low surrogate is kept
      {u"ab", 1, "a"},
      {std::u16string(u"a\0b", 3), -1, "a"},              // negative: up to the 0 unit
      {std::u16string(u"a\0b", 3), 3, std::string("a\0b", 3)},  // counted: the 0 unit is kept
  };
  for (const Case& c : cases) {
    // -2 is a marker of this table and is replaced here by the size. stringWithUTF16 itself sees
    // -1 or a real count.
    const int64_t count = c.count == -2 ? static_cast<int64_t>(c.units.size()) : c.count;
    EXPECT_EQ(BaseString::view(BaseString::stringWithUTF16(c.units.c_str(), count)), c.expected);
  }
}

TEST_F(BaseStringTest, EveryScalarValueRoundTripsThroughUTF16) {
  // All of Unicode except the surrogates and the two reserved values, which
  // the decoder replaces.
  std::u16string units;
  // Starts at 1, because a 0 unit would end the text in getUTF16 and in unitsOf.
  for (uint32_t code = 1; code <= 0x10FFFF; ++code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) continue;
    if (code >= 0x10000) {
      // The highest value shows the ranges: 0x10FFFF less 0x10000 is 0xFFFFF, and its two halves
      // of 0x3FF give DBFF and DFFF, the last unit of each surrogate range.
      units.push_back(static_cast<char16_t>(0xD800 | ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 | ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
  }
  BaseString* string = BaseString::stringWithUTF16(units.c_str(), static_cast<int64_t>(units.size()));
  // EXPECT_TRUE on the comparison instead of EXPECT_EQ, so that a failure does not print two texts
  // of more than two million units.
  EXPECT_TRUE(unitsOf(string->getUTF16()) == units);
}

// ---------------------------------------------------------------------------
// Lowercasing
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, LowercaseReturnsItselfWhenNothingChanges) {
  for (const char* text : {"already lower 123", "", "_/.-"}) {
    BaseString* string = make(text);
    // The pointers are compared: text that is lowercase already must come back as the same object
    // and not as an equal copy.
    EXPECT_EQ(BaseString::lowercaseString(string), string) << text;
  }
}

TEST_F(BaseStringTest, LowercaseMapsCodePointsAndRepairsBadBytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The result can be longer than the text. "A\x80z" has three bytes, but the bad one becomes the
  // three bytes of U+FFFD, which makes five. Code that sizes a buffer by the source length would
  // overrun it.
  const Case cases[] = {
      {"HeLLo World", "hello world"},
      {"ABC\xC3\x89", "abc\xC3\x89"},  // the C locale maps only ASCII
      {"A\x80z", "a\xEF\xBF\xBDz"},
      {"A\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},  // above U+FFFF kept
      {std::string("A\0B", 3), "a"},                // cut at an embedded NUL
  };
  for (const Case& c : cases) {
    BaseString* lowered = BaseString::lowercaseString(make(c.text));
    EXPECT_EQ(BaseString::view(lowered), c.expected) << c.text;
    EXPECT_FALSE(lowered->isMutable());
  }
}

TEST_F(BaseStringTest, LowercaseUsesTheLocalesWideCharacterMapping) {
  // Copied into a std::string because the text returned by setlocale may be overwritten by the
  // next call, and the name is needed to go back.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  // A failed setlocale leaves the locale as it was, so skipping at this point needs no restore.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  // Just a view of an autoreleased string. The fixture's pool stays open to the end of the test,
  // so the bytes are still there for the check below.
  const std::string_view lowered = BaseString::view(BaseString::lowercaseString(make("\xC3\x89T\xC3\x89 \xCE\xA9")));
  // The locale belongs to the whole process, so it goes back as soon as the string is made. Other
  // tests rely on the C locale, in which the accented letter keeps its case.
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(lowered, "\xC3\xA9t\xC3\xA9 \xCF\x89");
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, ByteAccessCountsNegativeIndexesFromTheEnd) {
  BaseString* string = make("abc");
  EXPECT_EQ(BaseString::byteAt(string, 0), 'a');
  // A negative index is added to the length: 3 - 1 = 2 gives 'c', and -3 gives 0, the first byte.
  // The smallest usable index is thus minus the length.
  EXPECT_EQ(BaseString::byteAt(string, -1), 'c');
  EXPECT_EQ(BaseString::bytesAt(string, -3), BaseString::bytesAt(string, 0));
}

TEST_F(BaseStringTest, HasPrefixTakesStringsAndTexts) {
  struct Case {
    const char* text;
    const char* prefix;
    bool expected;
  };
  // The empty prefix fits any text, even the empty one. A prefix longer than the text does not
  // fit, although "ab" agrees with "abc" as far as it goes. The loop runs both overloads on the
  // same rows.
  const Case cases[] = {{"abc", "ab", true}, {"abc", "abc", true}, {"abc", "", true},
                        {"ab", "abc", false}, {"abc", "b", false}, {"", "", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(BaseString::hasPrefix(make(c.text), c.prefix), c.expected) << c.text << " / " << c.prefix;
    EXPECT_EQ(BaseString::hasPrefix(make(c.text), make(c.prefix)), c.expected) << c.text << " / " << c.prefix;
  }
}

TEST_F(BaseStringTest, IsIdentifierAcceptsLettersDigitsAndUnderscores) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The first byte may not be a digit, and the empty text is no identifier. The two bytes of an
  // accented letter are refused as well, since the letters meant here are the ASCII ones.
  const Case cases[] = {{"a", true},    {"_x1", true}, {"Meters2", true}, {"", false},
                        {"1a", false},  {"a-b", false}, {"a b", false},   {"\xC3\xA9", false}};
  for (const Case& c : cases) EXPECT_EQ(BaseString::isIdentifier(make(c.text)), c.expected) << c.text;
  EXPECT_FALSE(BaseString::isIdentifier(nullptr));
}

TEST_F(BaseStringTest, NumberParsingFallsBackToTheDefault) {
  struct IntCase {
    const char* text;
    int32_t expected;
  };
  // Leading blanks and a sign are accepted, and parsing stops at the first byte that does not
  // belong to the number, so " -7 apples" gives -7. -99 occurs in none of the texts, so it can
  // only be the default.
  const IntCase intCases[] = {{"42", 42}, {" -7 apples", -7}, {"+3", 3}, {"x1", -99}, {"", -99}};
  for (const IntCase& c : intCases) EXPECT_EQ(BaseString::intValue(make(c.text), -99), c.expected) << c.text;
  EXPECT_EQ(BaseString::intValue(nullptr, -99), -99);

  struct DoubleCase {
    const char* text;
    double expected;
  };
  // Stricter than intValue in these calls: "1.5x" gives the default and not 1.5. The expected
  // values have exact binary forms, so comparing with EXPECT_EQ is sound.
  const DoubleCase doubleCases[] = {{"1.5", 1.5}, {" -2e3", -2000.0}, {"abc", -1.0}, {"", -1.0}, {"1.5x", -1.0}};
  for (const DoubleCase& c : doubleCases)
    EXPECT_EQ(BaseString::doubleValue(make(c.text), -1.0, 0), c.expected) << c.text;
  EXPECT_EQ(BaseString::doubleValue(nullptr, -1.0, 0), -1.0);
}

// ---------------------------------------------------------------------------
// Combining, replacing, splitting
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, SubstringClampsAndReturnsItselfForTheWhole) {
  struct Case {
    uint64_t from;
    uint64_t to;
    const char* expected;  // null: the string itself
  };
  // The range runs from the first position up to, but not including, the second, and both are held
  // to the length. 2..100 on "hello" becomes 2..5 and gives "llo", 10..20 becomes 5..5 and is
  // empty, and a reversed range such as 3..1 is empty too.
  const Case cases[] = {{0, 5, nullptr}, {0, 100, nullptr}, {1, 3, "el"}, {2, 100, "llo"},
                        {3, 1, ""},      {10, 20, ""},      {0, 0, ""},   {4, 5, "o"}};
  BaseString* string = make("hello");
  for (const Case& c : cases) {
    BaseString* piece = BaseString::substring(string, c.from, c.to);
    if (!c.expected) {
      // A range that covers the whole text makes no copy, so a caller cannot count on getting an
      // object of its own.
      EXPECT_EQ(piece, string) << c.from << ".." << c.to;
    } else {
      EXPECT_EQ(BaseString::view(piece), c.expected) << c.from << ".." << c.to;
    }
  }
}

// Reading outside the text has no defined result; debug builds assert it.
TEST_F(BaseStringTest, DebugBuildsCatchAByteOutsideTheText) {
  if (!TestSupport::kPreconditionsChecked) GTEST_SKIP() << "preconditions are asserted in debug builds";
  // In this style the child process runs the test again from the start instead of forking in the
  // middle. That matters because other tests of this program start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BaseString* text = make("abc");
  EXPECT_EQ(BaseString::byteAt(text, 3), 0);   // the NUL is within
  EXPECT_EQ(BaseString::byteAt(text, -3), 'a');
  // The NUL sits at index 3, so 4 is the first index past it. On the other side -4 would be 3 - 4
  // = -1, one before the text.
  EXPECT_DEATH((void)BaseString::byteAt(text, 4), "index outside the text");
  EXPECT_DEATH((void)BaseString::bytesAt(text, -4), "index outside the text");
}

TEST_F(BaseStringTest, StringByAppendingStringJoinsInOneNewString) {
  EXPECT_EQ(BaseString::view(BaseString::stringByAppendingString(make("ab"), make("cd"))), "abcd");
  EXPECT_EQ(BaseString::view(BaseString::stringByAppendingString(make("ab"), nullptr)), "ab");
  // The left operand is the shared empty literal, so the storage check below makes sure that the
  // literal kind does not carry over to the joined string.
  BaseString* joined = BaseString::stringByAppendingString(make(""), make("x"));
  EXPECT_EQ(BaseString::view(joined), "x");
  EXPECT_EQ(BaseString::storageOf(joined), BaseString::InlineStorage);
}

TEST_F(BaseStringTest, ReplacingOccurrencesScansLeftToRightWithoutOverlaps) {
  struct Case {
    const char* text;
    const char* target;
    const char* replacement;
    const char* expected;
  };
  // For "aaa" with target "aa" the match at 0 is replaced and the scan goes on at 2. The single
  // 'a' left there is no match, which gives "ba" and not "ab". The other rows let the text grow,
  // shrink to nothing and stay the same.
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"}, {"aaa", "aa", "b", "ba"},   {"abc", "x", "y", "abc"},
      {"abab", "ab", "", ""},          {"abc", "abc", "XYZW", "XYZW"}, {"", "a", "b", ""},
      {"xabx", "ab", "ab", "xabx"},    {"path\\to\\x", "\\", "/", "path/to/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseString::view(BaseString::stringByReplacingOccurrences(make(c.text), c.target, c.replacement)),
              c.expected)
        << c.text << " " << c.target << " -> " << c.replacement;
  }
  EXPECT_EQ(BaseString::stringByReplacingOccurrences(nullptr, "a", "b"), nullptr);
  // An empty target would match at each position without using up a byte, so it counts as no match
  // and the text is unchanged.
  EXPECT_EQ(BaseString::view(BaseString::stringByReplacingOccurrences(make("abc"), "", "x")), "abc");
}

TEST_F(BaseStringTest, ReplacingAByteTurnsBackslashesIntoSlashes) {
  EXPECT_EQ(BaseString::view(BaseString::stringByReplacingByte(make("C:\\dir\\file.txt"), '\\', '/')),
            "C:/dir/file.txt");
  EXPECT_EQ(BaseString::view(BaseString::stringByReplacingByte(make(""), '\\', '/')), "");
}

TEST_F(BaseStringTest, ComponentsSplitLeftToRightUpToTheLimit) {
  struct Case {
    const char* text;
    const char* separator;
    uint32_t maxParts;
    std::vector<std::string> pieces;
  };
  constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  // The limit counts pieces and not cuts: with 2, the second piece is the whole rest "b/c". Limits
  // 1 and 0 both leave the text uncut. Otherwise n separators give n + 1 pieces, empty ones
  // included, so "aaaa" cut at 0 and 2 gives three empty pieces. A null or empty separator cuts
  // nothing.
  const Case cases[] = {
      {"a/b/c", "/", 2, {"a", "b/c"}},
      {"a/b/c", "/", kNoLimit, {"a", "b", "c"}},
      {"a/b/c", "/", 1, {"a/b/c"}},
      {"a/b/c", "/", 0, {"a/b/c"}},
      {"abc", "/", kNoLimit, {"abc"}},
      {"", "/", kNoLimit, {""}},
      {"a//b", "/", kNoLimit, {"a", "", "b"}},
      {"/a/", "/", kNoLimit, {"", "a", ""}},
      {"a::b:c", "::", kNoLimit, {"a", "b:c"}},
      {"aaaa", "aa", kNoLimit, {"", "", ""}},
      {"a/b", nullptr, kNoLimit, {"a/b"}},
      {"a/b", "", kNoLimit, {"a/b"}},
  };
  for (const Case& c : cases) {
    BaseString* string = make(c.text);
    BaseTypedArray<BaseString>* array = BaseString::componentsSeparatedByString(string, c.separator, c.maxParts);
    std::vector<std::string> pieces;
    for (uint32_t i = 0; i < BaseArray::count(array); ++i)
      pieces.emplace_back(BaseString::view(BaseTypedArray<BaseString>::objectAtIndex(array, i)));
    EXPECT_EQ(pieces, c.pieces) << c.text << " by " << (c.separator ? c.separator : "(null)");
    // Without a cut the array holds the source string itself and not a copy of it.
    if (c.pieces.size() == 1) {
      EXPECT_EQ(BaseTypedArray<BaseString>::objectAtIndex(array, 0), string) << "a single piece is itself";
    }
  }
  EXPECT_EQ(BaseString::componentsSeparatedByString(nullptr, "/", kNoLimit), nullptr);
}

TEST_F(BaseStringTest, ComponentsOutliveTheSplittingPool) {
  BaseRef<BaseTypedArray<BaseString>> array;
  {
    BaseAutoreleasePool inner;
    // share gives the array a reference that outlasts the inner pool. The source string "x,y" gets
    // no such reference here, so the pieces must not depend on the caller keeping it.
    array = BaseRef<BaseTypedArray<BaseString>>::share(
        BaseString::componentsSeparatedByString(make("x,y"), ",", 0xFFFFFFFFu));
  }
  // The pieces belong to the array alone once the pools are gone.
  ASSERT_EQ(BaseArray::count(array.get()), 2u);
  // A count of 2 would mean that the split left a reference behind which nobody gives back.
  EXPECT_EQ(BaseObject::retainCountOf(BaseTypedArray<BaseString>::objectAtIndex(array.get(), 1)), 1u);
  EXPECT_EQ(BaseString::view(BaseTypedArray<BaseString>::objectAtIndex(array.get(), 1)), "y");
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

struct PathCase {
  const char* path;
  const char* lastComponent;
  // Just the last extension is taken off, so "a.tar.gz" leaves "a.tar".
  const char* lastComponentWithoutExtension;
  // Starts behind the last dot of the last component, so the dot in "dir.x/file" does not count. A
  // dot at the start of that component marks a hidden file and no extension, as in ".profile".
  // "a." has an empty extension, but the dot is still taken off with it.
  const char* extension;
  const char* withoutExtension;
  // Takes off one closing slash, except where the slash is the root itself: "/" and "C:/" stay as
  // they are.
  const char* withoutTrailingSlash;
  // A closing slash goes together with the component before it, so "a/b/" gives "a". The
  // separating slash is dropped even after a root: "/a" gives the empty string and "C:/x.y" gives
  // "C:".
  const char* withoutLastComponent;
};

// A path that ends in a slash has an empty last component. In "a/b/" the name, the extension and
// the name without extension are therefore all empty, and deleting the extension leaves the path
// alone.
const PathCase kPathCases[] = {
    {"a/b/c.txt", "c.txt", "c", "txt", "a/b/c", "a/b/c.txt", "a/b"},
    {"a.tar.gz", "a.tar.gz", "a.tar", "gz", "a.tar", "a.tar.gz", ""},
    {"dir.x/file", "file", "file", "", "dir.x/file", "dir.x/file", "dir.x"},
    {".profile", ".profile", ".profile", "", ".profile", ".profile", ""},
    {"a/.b", ".b", ".b", "", "a/.b", "a/.b", "a"},
    {"a.", "a.", "a", "", "a", "a.", ""},
    {"a/b/", "", "", "", "a/b/", "a/b", "a"},
    {"/", "", "", "", "/", "/", ""},
    {"/a", "a", "a", "", "/a", "/a", ""},
    {"C:/", "", "", "", "C:/", "C:/", "C:"},
    {"C:/x/", "", "", "", "C:/x/", "C:/x", "C:"},
    {"C:/x.y", "x.y", "x", "y", "C:/x", "C:/x.y", "C:"},
    {"file", "file", "file", "", "file", "file", ""},
    {"", "", "", "", "", "", ""},
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << '"' << c.path << '"';
}

class PathTest : public TestSupport::PoolTestWithParam<PathCase> {};

TEST_P(PathTest, HelpersSplitGenericPaths) {
  const PathCase& c = GetParam();
  BaseString* path = make(c.path);
  EXPECT_EQ(BaseString::view(BaseString::lastPathComponent(path, true)), c.lastComponent);
  EXPECT_EQ(BaseString::view(BaseString::lastPathComponent(path, false)), c.lastComponentWithoutExtension);
  EXPECT_EQ(BaseString::view(BaseString::pathExtension(path)), c.extension);
  EXPECT_EQ(BaseString::view(BaseString::stringByDeletingPathExtension(path)), c.withoutExtension);
  EXPECT_EQ(BaseString::view(BaseString::stringByRemovingTrailingSlash(path)), c.withoutTrailingSlash);
  EXPECT_EQ(BaseString::view(BaseString::stringByDeletingLastPathComponent(path)), c.withoutLastComponent);
  // Operations that change nothing hand back the string itself.
  if (std::strcmp(c.withoutTrailingSlash, c.path) == 0) {
    // Compares pointers, where the checks above compare bytes. A copy with the same text would
    // pass there and fail here.
    EXPECT_EQ(BaseString::stringByRemovingTrailingSlash(path), path);
  }
  if (std::strcmp(c.withoutExtension, c.path) == 0) {
    EXPECT_EQ(BaseString::stringByDeletingPathExtension(path), path);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, ::testing::ValuesIn(kPathCases));

TEST_F(BaseStringTest, RemovingAPrefixKeepsTheRest) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* expected;  // null: the string itself
  };
  // A prefix that does not match and an empty prefix both return the string itself. The two cases
  // cannot be told apart by the result. A prefix equal to the whole text leaves the empty string.
  const Case cases[] = {{"/tmp/x", "/tmp/", "x"}, {"/tmp/x", "/var", nullptr}, {"abc", "abc", ""},
                        {"abc", "", nullptr},     {"ab", "abc", nullptr}};
  for (const Case& c : cases) {
    BaseString* string = make(c.text);
    BaseString* rest = BaseString::stringByRemovingPrefix(string, c.prefix);
    if (!c.expected) {
      EXPECT_EQ(rest, string) << c.text << " - " << c.prefix;
    } else {
      EXPECT_EQ(BaseString::view(rest), c.expected) << c.text << " - " << c.prefix;
    }
  }
}

TEST_F(BaseStringTest, AppendingAPathComponentLeavesExactlyOneSlash) {
  struct Case {
    const char* text;
    const char* component;
    const char* expected;
  };
  // A slash is put in when neither side has one, and one is dropped when both do. An empty text
  // gets no slash, so "" + "b" stays relative and "" + "/b" keeps its own. An empty component
  // still adds the slash: "a" + "" gives "a/".
  const Case cases[] = {{"a", "b", "a/b"},   {"a/", "/b", "a/b"}, {"", "b", "b"},   {"a/", "b", "a/b"},
                        {"a", "/b", "a/b"},  {"", "/b", "/b"},    {"a", "", "a/"}, {"C:/", "x", "C:/x"}};
  for (const Case& c : cases) {
    auto* string = new (AUTORELEASE) BaseMutableString(c.text, -1);
    BaseMutableString::appendPathComponent(string, make(c.component));
    EXPECT_EQ(BaseString::view(string), c.expected) << c.text << " + " << c.component;
    BaseString* appended = BaseString::stringByAppendingPathComponent(make(c.text), make(c.component));
    EXPECT_EQ(BaseString::view(appended), c.expected) << c.text << " + " << c.component;
    EXPECT_FALSE(appended->isMutable());
  }
  auto* string = new (AUTORELEASE) BaseMutableString("/x/", -1);
  // The string is its own component, so its bytes are read while it is being extended. "/x/" ends
  // and begins with a slash, one of the two is dropped, and the result has 3 + 2 = 5 bytes.
  BaseMutableString::appendPathComponent(string, string);
  EXPECT_EQ(BaseString::view(string), "/x/x/");
  // Null changes nothing, unlike an empty component, which can add a slash.
  BaseMutableString::appendPathComponent(string, nullptr);
  EXPECT_EQ(BaseString::view(string), "/x/x/");
}

// ---------------------------------------------------------------------------
// Mutable strings
// ---------------------------------------------------------------------------

TEST_F(BaseStringTest, ConstructorsSizeTheBufferForTheText) {
  struct Case {
    BaseMutableString* string;
    const char* text;
    // The size of the whole buffer with the byte for the NUL, so it is one more than the text it
    // can hold: 10 text bytes need 11, and "abc" needs 4.
    uint64_t capacity;
  };
  // The uint64_t and the cast of the null pointer pick the constructor, since a bare 10 or nullptr
  // could fit more than one. A null text counts as empty whatever length is passed with it, and
  // even an empty string has one byte for its NUL.
  const Case cases[] = {
      {new (AUTORELEASE) BaseMutableString(), "", 65},
      {new (AUTORELEASE) BaseMutableString(uint64_t{10}), "", 11},
      {new (AUTORELEASE) BaseMutableString("abc", -1), "abc", 4},
      {new (AUTORELEASE) BaseMutableString(nullptr, 5), "", 1},
      {new (AUTORELEASE) BaseMutableString(make("hello")), "hello", 6},
      {new (AUTORELEASE) BaseMutableString(static_cast<const BaseString*>(nullptr)), "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseString::view(c.string), c.text);
    EXPECT_EQ(BaseMutableString::capacityOf(c.string), c.capacity) << c.text;
    EXPECT_EQ(BaseString::storageOf(c.string), BaseString::HeapStorage);
    EXPECT_EQ(BaseString::byteAt(c.string, static_cast<int64_t>(BaseString::length(c.string))), 0);
  }
}

TEST_F(BaseStringTest, GrowthRuleDoublesSmallStepsAndFitsLargeOnes) {
  struct Case {
    uint64_t textCapacity;
    uint64_t initialLength;
    uint64_t appended;
    uint64_t expectedCapacity;
  };
  // The need is the new length plus the NUL, set against the old buffer. With 15 + 7 bytes the
  // need is 23, below 16 * 1.5 = 24, so the buffer doubles to 32. With 15 + 8 the need is exactly
  // 24, no longer below, and the buffer becomes 24. With 64 the buffer has 65 bytes, and 60 + 10
  // bytes need 71, which doubles it to 130.
  const Case cases[] = {
      {64, 60, 10, 130},  // less than one and a half times: doubles
      {64, 0, 200, 201},  // more: exactly what is needed
      {64, 0, 64, 65},    // still fits
      {64, 64, 1, 130},
      {0, 0, 1, 16},  // never below 16
      {15, 15, 1, 32},
      {15, 15, 7, 32},
      {15, 15, 8, 24},
  };
  for (const Case& c : cases) {
    auto* string = new (AUTORELEASE) BaseMutableString(c.textCapacity);
    // The first length fits into the initial buffer in each row, so no growth happens here, and
    // the capacity checked below comes from the append alone.
    BaseMutableString::setLengthWithFill(string, c.initialLength, 'x');
    BaseMutableString::appendBytes(string, std::string(c.appended, 'y').c_str(), static_cast<int64_t>(c.appended));
    EXPECT_EQ(BaseMutableString::capacityOf(string), c.expectedCapacity)
        << c.textCapacity + 1 << " holding " << c.initialLength << " + " << c.appended;
    EXPECT_EQ(BaseString::length(string), c.initialLength + c.appended);
    EXPECT_EQ(BaseString::view(string), std::string(c.initialLength, 'x') + std::string(c.appended, 'y'));
  }
}

TEST_F(BaseStringTest, CapacityNeverShrinks) {
  auto* string = new (AUTORELEASE) BaseMutableString();
  BaseMutableString::setLengthWithFill(string, 200, 'z');
  // 200 bytes and the NUL need 201, which is more than one and a half times the default 65, so the
  // buffer has grown before the shortening begins. Keeping it lets a string be emptied and filled
  // again without a new allocation.
  const uint64_t grown = BaseMutableString::capacityOf(string);
  BaseMutableString::deleteLastBytes(string, 150);
  BaseMutableString::setBytes(string, "ab", -1);
  BaseMutableString::setLength(string, 1);
  EXPECT_EQ(BaseMutableString::capacityOf(string), grown);
  EXPECT_EQ(BaseString::view(string), "a");
}

TEST_F(BaseStringTest, AppendsKeepTheNulAndCopeWithTheirOwnBytes) {
  auto* string = new (AUTORELEASE) BaseMutableString(uint64_t{4});
  BaseMutableString::appendByte(string, 'a');
  BaseMutableString::appendBytes(string, "bcdef", 3);
  // -2 follows the length rule of stringWithBytes: 3 - 2 + 1 = 2 bytes, "xy". A null text on the
  // next line adds nothing, even with a length of 5.
  BaseMutableString::appendBytes(string, "xyz", -2);
  BaseMutableString::appendBytes(string, nullptr, 5);
  EXPECT_EQ(BaseString::view(string), "abcdxy");
  // Bytes of the string itself, across a growth that moves the buffer.
  BaseMutableString::appendBytes(string, BaseString::bytesAt(string, 0), 6);
  EXPECT_EQ(BaseString::view(string), "abcdxyabcdxy");
  // The string is source and target at once. Twice 12 bytes and the NUL need 25, so the buffer
  // grows while its own bytes are still to be read, and the length must be taken before it
  // changes.
  BaseMutableString::appendString(string, string);
  EXPECT_EQ(BaseString::view(string), "abcdxyabcdxyabcdxyabcdxy");
  BaseMutableString::appendString(string, make("!"));
  BaseObject plain;
  BaseMutableString::appendString(string, &plain);  // not a string: nothing
  EXPECT_EQ(BaseString::view(string), "abcdxyabcdxyabcdxyabcdxy!");
  EXPECT_EQ(BaseString::byteAt(string, static_cast<int64_t>(BaseString::length(string))), 0);
}

TEST_F(BaseStringTest, AppendCodePointWritesUTF8) {
  struct Case {
    uint32_t codePoint;
    const char* expected;
  };
  // 0x7FF is the last value with two bytes, and 0x10FFFF is the last one with a UTF-8 form at all.
  // 0xE9 splits into 3 and 0x29, which become C3 and A9.
  const Case cases[] = {{0x41, "A"},
                        {0xE9, "\xC3\xA9"},
                        {0x7FF, "\xDF\xBF"},
                        {0x20AC, "\xE2\x82\xAC"},
                        {0x1F600, "\xF0\x9F\x98\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                        {0x110000, "\xEF\xBF\xBD"}};  // no UTF-8 form: U+FFFD
  for (const Case& c : cases) {
    auto* string = new (AUTORELEASE) BaseMutableString();
    BaseMutableString::appendCodePoint(string, c.codePoint);
    EXPECT_EQ(BaseString::view(string), c.expected) << std::hex << c.codePoint;
  }
}

TEST_F(BaseStringTest, SettingContentAndLength) {
  auto* string = new (AUTORELEASE) BaseMutableString("hello world", -1);
  // Source and target overlap in one buffer, and the length -1 is measured in it too. The five
  // bytes of "world" must be moved to the front before the NUL is written behind them.
  BaseMutableString::setBytes(string, BaseString::bytesAt(string, 6), -1);  // from itself
  EXPECT_EQ(BaseString::view(string), "world");
  // Returns the buffer so that the caller can fill it directly. The bytes past the old length have
  // no promised content until then, but the NUL at the new end is in place. The pointer is good
  // until the next growth.
  char* buffer = BaseMutableString::setLength(string, 100);
  EXPECT_EQ(BaseString::length(string), 100u);
  EXPECT_EQ(buffer[100], 0);
  std::memset(buffer, 'q', 100);
  EXPECT_EQ(BaseString::view(string), std::string(100, 'q'));
  // This call shortens, so the fill byte is not used. The next one goes from 3 to 5 and writes to
  // the two new bytes alone, leaving the three 'q' in front as they are.
  BaseMutableString::setLengthWithFill(string, 3, '-');
  BaseMutableString::setLengthWithFill(string, 5, '-');
  EXPECT_EQ(BaseString::view(string), "qqq--");
  BaseMutableString::deleteLastBytes(string, 2);
  EXPECT_EQ(BaseString::view(string), "qqq");
  // Deleting 10 bytes from a text of 3 stops at the empty string. Lengths are unsigned, so a plain
  // subtraction would wrap around to a huge value.
  BaseMutableString::deleteLastBytes(string, 10);
  EXPECT_EQ(BaseString::view(string), "");
  EXPECT_EQ(BaseString::byteAt(string, 0), 0);
}

}  // namespace
