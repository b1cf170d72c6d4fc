// What the platform layer adds to the real Windows API: UTF-8 text over UTF-16, whole-file
// reads and writes of disk files only, threads with an exit event, the 64-bit overloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/file_io.h"
#include "platform/windows/kernel.h"

namespace corvane {
namespace {

using namespace win;

// The process id in the name keeps concurrent runs apart, and the stem keeps the tests apart.
std::string temp_path(const char* stem) {
  return ::testing::TempDir() + "corvane-layer-" + std::to_string(::GetCurrentProcessId()) + "-" +
         stem;
}

TEST(LayerText, Utf8TravelsAsUtf16PairsAndUnpairedBytesSurvive) {
  // U+1F3B5 minus 0x10000 is 0xF3B5. Its top ten bits, 0x3C, give 0xD83C, and its low ten bits,
  // 0x3B5, give 0xDFB5.
  const std::wstring astral = platform::from_utf8("\xF0\x9F\x8E\xB5");  // U+1F3B5
  ASSERT_EQ(astral.size(), 2u);
  EXPECT_EQ(astral[0], L'\xD83C');
  EXPECT_EQ(astral[1], L'\xDFB5');
  EXPECT_EQ(platform::to_utf8(astral.c_str()), "\xF0\x9F\x8E\xB5");
  // U+00E9 takes two UTF-8 bytes and U+20AC takes three.
  EXPECT_EQ(platform::to_utf8(L"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  // A lone high surrogate cannot be carried; bytes that are not UTF-8 come back as they were.
  EXPECT_EQ(platform::to_utf8(L"a\xD83C" L"b"), "a\xEF\xBF\xBD" "b");
  // None of these is well-formed UTF-8: a lone FF, an encoded surrogate (ED caps the second byte
  // at 9F), a cut four-byte sequence and a stray continuation byte. Each byte becomes
  // U+DC80..U+DCFF and is restored.
  for (const std::string bytes : {"\xFF", "\xED\xB3\xBF", "\xF0\x9F\x8E", "x\x80y"}) {
    EXPECT_EQ(platform::to_utf8(platform::from_utf8(bytes).c_str()), bytes);
  }
}

TEST(LayerFiles, WholeReadsRespectTheCapAndWritesTruncate) {
  // The é makes the path go through the UTF-8 to wide conversion.
  const std::string path = temp_path("whole") + "-\xc3\xa9.bin";
  ASSERT_TRUE(platform::write_file_truncate(path, "0123456789", 10));
  // The second, shorter write shows CREATE_ALWAYS truncating. The cap is inclusive: a cap of 3
  // reads all 3 bytes, while a cap of 2 fails and leaves bytes empty.
  ASSERT_TRUE(platform::write_file_truncate(path, "abc", 3));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(platform::read_file(path, 3, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_FALSE(platform::read_file(path, 2, bytes));
  EXPECT_TRUE(bytes.empty());
  // The wide name is the UTF-8 one converted.
  const std::wstring wide = platform::from_utf8(path);
  HANDLE f = win::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::int64_t size = -1;
  EXPECT_TRUE(win::GetFileSizeEx(f, &size));
  EXPECT_EQ(size, 3);
  win::CloseHandle(f);
  ASSERT_TRUE(::DeleteFileW(wide.c_str()));
  // A deleted file, a missing folder and an empty path all fail; the empty path fails before any
  // open is tried.
  EXPECT_FALSE(platform::read_file(path, 100, bytes));
  EXPECT_FALSE(platform::write_file_truncate(temp_path("missing-folder") + "\\x", "a", 1));
  EXPECT_FALSE(platform::read_file("", 100, bytes));
}

TEST(LayerFiles, OnlyDiskFilesOpen) {
  const std::string folder = temp_path("folder");
  ASSERT_TRUE(::CreateDirectoryW(platform::from_utf8(folder).c_str(), nullptr));
  const std::string pipe = "\\\\.\\pipe\\corvane-layer-" + std::to_string(::GetCurrentProcessId());
  // The server handle stays open through the loop so that the pipe name exists.
  HANDLE server = ::CreateNamedPipeW(platform::from_utf8(pipe).c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_NOWAIT, PIPE_UNLIMITED_INSTANCES, 64,
                                     64, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> bytes;
  // A folder, a pipe and the NUL device are each refused for reading and writing.
  for (const std::string& path : {folder, pipe, std::string("NUL")}) {
    EXPECT_FALSE(platform::read_file(path, 100, bytes)) << path;
    EXPECT_FALSE(platform::write_file_truncate(path, "x", 1)) << path;
  }
  ::CloseHandle(server);
  ::RemoveDirectoryW(platform::from_utf8(folder).c_str());
}

TEST(LayerThreads, ExitEventIsSetWhenTheBodyReturns) {
  platform::Thread t;
  HANDLE go = win::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The body blocks on go, so the exit event must still be unset at a zero timeout.
  t.start([go] { win::WaitForSingleObject(go, INFINITE); });
  EXPECT_EQ(win::WaitForSingleObject(t.exit_handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  win::SetEvent(go);
  EXPECT_EQ(win::WaitForSingleObject(t.exit_handle(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  // join closes the exit handle and leaves the thread not joinable.
  t.join();
  EXPECT_FALSE(t.joinable());
  win::CloseHandle(go);
}

TEST(LayerClocks, CountersAgreeWithTheLayersClock) {
  std::int64_t frequency = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  ASSERT_TRUE(win::QueryPerformanceFrequency(&frequency));
  EXPECT_GT(frequency, 0);
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  win::Sleep(20);
  ASSERT_TRUE(win::QueryPerformanceCounter(&b));
  // (b - a) * 1000 / frequency gives milliseconds; at 10 MHz, 200,000 counts is 20 ms. The bound
  // of 15 leaves room for coarse sleep timing.
  EXPECT_GE((b - a) * 1000 / frequency, 15);
  // A count in seconds would fall far below this bound.
  EXPECT_GT(platform::unix_time_ms(), 1'600'000'000'000ull);
}

}  // namespace
}  // namespace corvane
