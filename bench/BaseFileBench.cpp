// BaseFileBench: files walked, read, written and replaced atomically, each
// beside the standard library doing the same work.
//
// Walk: a tree of 10,000 files in 100 folders, every entry visited with its
// type and size, by DirectoryStructureEnumerator (options 34) against
// std::filesystem::recursive_directory_iterator. Read and write: a 64 MB file
// in chunks of 8192 bytes through BaseFile's stream against std::ifstream /
// std::ofstream and fread / fwrite. Atomic: a 4 kB file replaced through
// openForAtomicWrite + close against writing a temporary file and renaming it
// by hand. The files live on /dev/shm (a tmpfs) where it exists, else in the
// system's temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/DirectoryStructureEnumerator.h"
#include "Core/Utility/Text/BaseString.h"

namespace fs = std::filesystem;

namespace {

// These constants size the fixtures, the loops and the checks alike, so a change here carries
// through. The tree has 100 folders of 100 files, which gives 100 * (100 + 1) = 10,100 entries,
// the number both walks must count.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// 64 << 20 is 67,108,864 bytes, exactly 8192 chunks of 8192. Keep it a multiple of kChunk: the
// write loops step by whole chunks, so any other size would make big.bin longer than kBigSize and
// fail the readers' total check.
constexpr uint64_t kBigSize = uint64_t{64} << 20;
constexpr size_t kChunk = 8192;
constexpr size_t kSmallSize = 4096;

const std::string& benchFolder() {
  // A tmpfs where there is one: the disk's writeback would measure the disk.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps two runs at the same time out of each other's files. Only the name is
  // built here; whoever writes into the folder has to create it first.
  static const std::string folder = (base / ("tarvik-file-bench-" + std::to_string(getpid()))).string();
  return folder;
}

const std::string& treeRoot() {
  // The lambda runs on the first call only, and later calls just return the path. main makes that
  // first call, so building the tree is not timed.
  static const std::string root = [] {
    const std::string path = benchFolder() + "/tree";
    for (int folder = 0; folder < kFolders; ++folder) {
      const std::string directory = path + "/folder" + std::to_string(folder);
      fs::create_directories(directory);
      // The unnamed stream is destroyed at the end of the statement, which closes the file before
      // the next one is opened.
      for (int file = 0; file < kFilesPerFolder; ++file) std::ofstream(directory + "/file" + std::to_string(file) + ".dat") << "x";
    }
    return path;
  }();
  return root;
}

const std::string& bigFile() {
  static const std::string path = [] {
    const std::string file = benchFolder() + "/big.bin";
    fs::create_directories(benchFolder());
    // The stream is local to the lambda, so it is flushed and closed before the path reaches a
    // reader.
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(kChunk, 'b');
    for (uint64_t written = 0; written < kBigSize; written += kChunk) out.write(chunk.data(), kChunk);
    return file;
  }();
  return path;
}

BaseString* stringOf(const std::string& text) { return BaseString::stringWithView(text); }

// ---------------------------------------------------------------------------
// Walking a tree
// ---------------------------------------------------------------------------

void BM_TreeWalk_Core(benchmark::State& state) {
  // The characters belong to treeRoot's static string, so the pointer stays valid for the whole
  // benchmark.
  BaseString* root = BaseString::stringWithLiteral(treeRoot().c_str());
  for (auto _ : state) {
    // A pool per iteration keeps autoreleased objects from piling up across iterations, and puts
    // their release inside the measured time.
    BaseAutoreleasePool pool;
    int64_t entries = 0, bytes = 0;
    DirectoryStructureEnumerator* walk = DirectoryStructureEnumerator::enumeratorAtPath(root, 34);
    // A null file ends the walk. Folders are counted too, but only regular files add their length.
    while (BaseFile* file = walk->nextFile()) {
      ++entries;
      if (file->isRegularFile()) bytes += file->length();
    }
    benchmark::DoNotOptimize(bytes);
    if (entries != kFolders * (kFilesPerFolder + 1)) state.SkipWithError("wrong entry count");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_TreeWalk_Core)->Unit(benchmark::kMillisecond);

void BM_TreeWalk_StdFilesystem(benchmark::State& state) {
  const fs::path root = treeRoot();
  for (auto _ : state) {
    int64_t entries = 0, bytes = 0;
    // This iterator visits the folders and files below the root but not the root itself, so the
    // same count of 10,100 applies.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ++entries;
      if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
    }
    benchmark::DoNotOptimize(bytes);
    if (entries != kFolders * (kFilesPerFolder + 1)) state.SkipWithError("wrong entry count");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_TreeWalk_StdFilesystem)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Reading 64 MB in chunks
// ---------------------------------------------------------------------------

void BM_ChunkedRead_Core(benchmark::State& state) {
  BaseString* path = stringOf(bigFile());
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    BaseFile* file = new BaseFile(path, kFileModeRead);
    // length goes in as the room in the chunk and comes back as the bytes read. It is reset to
    // kChunk after each read, so that a short read does not shrink the next request.
    uint64_t total = 0, length = kChunk;
    while (file->readBytes(chunk.data(), length)) total += length, length = kChunk;
    BaseObject::release(file);
    if (total != kBigSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedRead_Core)->Unit(benchmark::kMillisecond);

void BM_ChunkedRead_Ifstream(benchmark::State& state) {
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    std::ifstream in(bigFile(), std::ios::binary);
    // A read that hits the end of the file fails even if it delivered some bytes, so gcount is
    // tested as well to count a partial last chunk. The next read then delivers 0 and ends the
    // loop.
    uint64_t total = 0;
    while (in.read(chunk.data(), kChunk) || in.gcount() > 0) total += static_cast<uint64_t>(in.gcount());
    if (total != kBigSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedRead_Ifstream)->Unit(benchmark::kMillisecond);

void BM_ChunkedRead_Fread(benchmark::State& state) {
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    std::FILE* in = std::fopen(bigFile().c_str(), "rb");
    uint64_t total = 0;
    for (size_t got; (got = std::fread(chunk.data(), 1, kChunk, in)) > 0;) total += got;
    std::fclose(in);
    if (total != kBigSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedRead_Fread)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Writing 64 MB in chunks
// ---------------------------------------------------------------------------

const std::string kWriteChunk(kChunk, 'w');

void BM_ChunkedWrite_Core(benchmark::State& state) {
  // The bench folder is not created here; main's fixtures have already made it.
  BaseString* path = stringOf(benchFolder() + "/written-core.bin");
  for (auto _ : state) {
    BaseFile* file = new BaseFile(path, kFileModeReadWrite);
    for (uint64_t written = 0; written < kBigSize; written += kChunk) file->writeBytes(kWriteChunk.data(), kChunk);
    // close is called explicitly because its result decides whether the iteration counts as
    // failed; release gives no result.
    if (!file->close()) state.SkipWithError("write failed");
    BaseObject::release(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedWrite_Core)->Unit(benchmark::kMillisecond);

void BM_ChunkedWrite_Ofstream(benchmark::State& state) {
  const std::string path = benchFolder() + "/written-ofstream.bin";
  fs::create_directories(benchFolder());
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t written = 0; written < kBigSize; written += kChunk) out.write(kWriteChunk.data(), kChunk);
    // Closing flushes what is still buffered and sets the fail state if that goes wrong. An
    // earlier failed write stays recorded too, so one test of the stream afterwards covers both.
    out.close();
    if (!out) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedWrite_Ofstream)->Unit(benchmark::kMillisecond);

void BM_ChunkedWrite_Fwrite(benchmark::State& state) {
  const std::string path = benchFolder() + "/written-fwrite.bin";
  fs::create_directories(benchFolder());
  for (auto _ : state) {
    std::FILE* out = std::fopen(path.c_str(), "wb+");
    for (uint64_t written = 0; written < kBigSize; written += kChunk) std::fwrite(kWriteChunk.data(), 1, kChunk, out);
    // fclose writes out the last buffered bytes, so a late write error shows up in its result.
    if (std::fclose(out) != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ChunkedWrite_Fwrite)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Replacing a 4 kB file atomically
// ---------------------------------------------------------------------------

const std::string kSmallContent(kSmallSize, 's');

void BM_AtomicWrite_Core(benchmark::State& state) {
  fs::create_directories(benchFolder());
  BaseString* path = stringOf(benchFolder() + "/settings-core.json");
  for (auto _ : state) {
    BaseFile* file = new BaseFile(path, kFileModeQuiet);
    const bool written = file->openForAtomicWrite(false) && file->writeBytes(kSmallContent.data(), kSmallSize);
    // close stands first so that it runs even when opening or writing failed; with the operands
    // swapped, a failed write would skip it.
    if (!file->close() || !written) state.SkipWithError("atomic write failed");
    BaseObject::release(file);
  }
}
BENCHMARK(BM_AtomicWrite_Core)->Unit(benchmark::kMicrosecond);

void BM_AtomicWrite_TempAndRename(benchmark::State& state) {
  fs::create_directories(benchFolder());
  const std::string path = benchFolder() + "/settings-hand.json";
  // The temporary file sits in the target's folder because rename cannot move a file across file
  // systems.
  const std::string temporary = benchFolder() + "/.settings-hand.json.temp";
  for (auto _ : state) {
    std::FILE* out = std::fopen(temporary.c_str(), "wb+");
    const bool written = std::fwrite(kSmallContent.data(), 1, kSmallSize, out) == kSmallSize;
    const bool flushed = std::fflush(out) == 0;
    // The order matters: fclose runs whatever happened before, and rename comes last, so an
    // incompletely written file never replaces the target.
    if (std::fclose(out) != 0 || !written || !flushed || std::rename(temporary.c_str(), path.c_str()) != 0)
      state.SkipWithError("atomic write failed");
  }
}
BENCHMARK(BM_AtomicWrite_TempAndRename)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // This outermost pool must exist before the benchmarks run, since several make strings outside
  // any pool of their own.
  BaseAutoreleasePool pool;
  benchmark::Initialize(&argc, argv);
  // Make the fixtures first and let the system write them out, so that no
  // benchmark pays for another's writeback.
  (void)treeRoot();
  (void)bigFile();
  sync();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code passed in, a failed removal does not throw, and the exit status stays 0.
  std::error_code ignored;
  fs::remove_all(benchFolder(), ignored);
  return 0;
}
