// Tests of the serializer's reader thread: objects written on one thread
// reach the delegate on the reader thread, over a loopback socket, in order
// and whole, and the thread ends by itself at the end of the data.
#include "Core/Utility/Threads/BaseSerializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestSocketStream.h"

namespace {

// Keeps what the reader thread hands over, and on which thread.
class CollectingDelegate : public BaseSerializerDelegate {
 public:
  void serializerDidReadObject(BaseObject* object) override {
    std::lock_guard<std::mutex> guard(mutex);
    objects.push_back(BaseRef<BaseObject>::share(object));
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<BaseRef<BaseObject>> objects;
  std::vector<std::thread::id> threads;
};

BaseDictionary* numbered(int index) {
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  dictionary->setObjectForKey(BaseNumber::numberWithValue(index), "index");
  dictionary->setObjectForKey(BaseString::stringWithView("object " + std::to_string(index)), "name");
  return dictionary;
}

TEST(BaseSerializer, TheReaderThreadHandsEveryObjectToTheDelegate) {
  BaseAutoreleasePool pool;
  TestSockets::Handle sending = TestSockets::kNone;
  TestSockets::Handle receiving = TestSockets::kNone;
  ASSERT_TRUE(TestSockets::connectedPair(sending, receiving));
  constexpr int kObjects = 500;

  CollectingDelegate delegate;
  auto reader = BaseRef<BaseSerializer>::adopt(
      new BaseSerializer(new (AUTORELEASE) TestSupport::SocketStream(receiving), &delegate));
  ASSERT_TRUE(reader->startThread());
  EXPECT_TRUE(reader->isRunning());

  std::thread writer([sending] {
    BaseAutoreleasePool writerPool;
    auto* stream = new (AUTORELEASE) TestSupport::SocketStream(sending);
    auto writing = BaseRef<BaseSerializerCore>::adopt(new BaseSerializerCore(stream, nullptr));
    for (int index = 0; index < kObjects; ++index) {
      BaseAutoreleasePool objectPool;
      EXPECT_TRUE(writing->appendSerializableObject(numbered(index)));
    }
    stream->shutdownSending();
  });
  writer.join();

  // The data ends: the thread reads none and ends by itself.
  for (int waited = 0; waited < 2000 && reader->isRunning(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(reader->isRunning());
  std::lock_guard<std::mutex> guard(delegate.mutex);
  ASSERT_EQ(delegate.objects.size(), static_cast<std::size_t>(kObjects));
  for (int index = 0; index < kObjects; ++index) {
    auto* dictionary = static_cast<BaseDictionary*>(delegate.objects[static_cast<std::size_t>(index)].get());
    EXPECT_TRUE(Core::isEqualObjects(dictionary, numbered(index))) << index;
    EXPECT_NE(delegate.threads[static_cast<std::size_t>(index)], std::this_thread::get_id());
  }
}

}  // namespace
