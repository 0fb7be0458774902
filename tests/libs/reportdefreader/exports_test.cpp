// The shared library exports its entry points under their plain names.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace {

TEST(ReportDefReaderLibrary, ExportsItsEntryPointsByPlainName) {
  // The library lies beside the test program, in the program folder.
  const std::string path =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/libReportDefReader.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name :
       {"iExtParseDescriptor", "iCookRawData", "iGetFieldInfo", "iGetHeaderInfo", "iGetReportId", "FreeCookie"}) {
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  }
  // The parts inside stay hidden.
  EXPECT_EQ(::dlsym(library, "_ZN9reportdef13UsageTables4LoadEv"), nullptr);
  using Parse = int32_t (*)(void*, const uint8_t*, const uint32_t*, void*, uint32_t*, uint64_t*);
  auto parse = reinterpret_cast<Parse>(::dlsym(library, "iExtParseDescriptor"));
  ASSERT_NE(parse, nullptr);
  const uint8_t descriptor[] = {0xA1, 0x01, 0xC0};
  const uint32_t length = sizeof(descriptor);
  uint32_t capacity = 0;
  EXPECT_EQ(parse(nullptr, descriptor, &length, nullptr, &capacity, nullptr), -1);
  EXPECT_EQ(capacity, 3u);
  ::dlclose(library);
}

}  // namespace
