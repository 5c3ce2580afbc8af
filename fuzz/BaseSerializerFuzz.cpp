// BaseSerializerFuzz: the binary serializer's reader over the input.
//
// The input is a stream of object records, read one after the other until
// one reads as none. Every object read is written again, and what was
// written must read back: the writer only writes what the reader accepts.
// The records are read twice, from the buffer itself (whose bytes the
// reader takes straight out of its storage) and through a filter over it
// (stream calls), and both reads must give the same objects.
// Lengths, counts and nesting come from the input, so this also runs the
// reader's refusal of sizes the data cannot hold and of deep nesting. File
// records land in a private folder of the fuzz process, emptied after each
// input.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/BaseSerializerCore.h"
#include "Core/Utility/IO/StoragePaths.h"
#include "fuzz/FuzzSupport.h"
#include "tests/Support/TestGraphs.h"

namespace {

// The objects of the input, read through a filter over a buffer of it.
std::vector<BaseRef<BaseObject>> readThroughStreamCalls(const uint8_t* data, size_t size) {
  std::vector<BaseRef<BaseObject>> objects;
  BaseAutoreleasePool pool;
  auto* stream = new (Core::AUTORELEASE) IOFilter(new (Core::AUTORELEASE) BaseMutableBuffer(data, size));
  auto* reader = new (Core::AUTORELEASE) BaseSerializerCore(stream, nullptr);
  while (BaseObject* object = reader->unserializeObjectFromIO()) objects.push_back(BaseRef<BaseObject>::share(object));
  return objects;
}

// The folder received files go to: made once, under the system's temporary
// folder, with a name drawn for the process.
BaseString* receivingFolder() {
  static BaseString* folder = [] {
    BaseAutoreleasePool pool;
    const std::string path = std::string(BaseString::view(BaseFile::temporaryDirectory())) + "tarvik-serializer-fuzz-" +
                             std::to_string(std::random_device{}());
    BaseString* made = BaseObject::retain(BaseString::stringWithView(path));
    BaseFile::createDirectoryAtPath(made, true);
    StoragePaths::setPathForKey(made, BaseString::stringWithLiteral(Core::kStoragePathTemp));
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::logIntoNothing();
  BaseString* folder = receivingFolder();
  std::vector<BaseRef<BaseObject>> throughStream = readThroughStreamCalls(data, size);
  BaseFile::removeDirectoryContents(folder);
  {
    BaseAutoreleasePool pool;
    std::size_t index = 0;
    auto* stream = new (Core::AUTORELEASE) BaseMutableBuffer(data, size);
    auto* reader = new (Core::AUTORELEASE) BaseSerializerCore(stream, nullptr);
    // Every record takes at least two bytes, so this ends.
    for (BaseObject* object = reader->unserializeObjectFromIO(); object; object = reader->unserializeObjectFromIO()) {
      BaseAutoreleasePool objectPool;
      FuzzSupport::check(index < throughStream.size() && TestSupport::sameGraph(object, throughStream[index].get(), true),
                         "a buffer read in place gives what its stream calls give");
      ++index;
      auto* written = new (Core::AUTORELEASE) BaseMutableBuffer();
      if (!object->encode(written, Core::EncodeBinary)) continue;  // an object the writer cannot take back (a file gone)
      auto* again = new (Core::AUTORELEASE) BaseSerializerCore(written, nullptr);
      FuzzSupport::check(again->unserializeObjectFromIO() != nullptr, "what the writer wrote reads back");
    }
    FuzzSupport::check(index == throughStream.size(), "a buffer read in place gives as many objects as its stream calls");
  }
  BaseFile::removeDirectoryContents(folder);
  return 0;
}
