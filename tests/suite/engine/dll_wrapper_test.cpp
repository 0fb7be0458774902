// The module loader: which names are loaded from where, load failures with
// their codes and texts, exports, ownership of the loaded module.
#include "engine_fixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

namespace enginetest {
namespace {

struct NameCase {
  const char16_t* name;
  uint32_t error;  // 0: loads
};

class ModuleNameTest : public testing::TestWithParam<NameCase> {};

// A name is the loader's: a plain one is found beside the program, one with
// a folder (either separator) from the current folder, one without an
// extension takes ".dll".
TEST_P(ModuleNameTest, NamesLoadAsTheLoaderTakesThem) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(CDLLWrapper::ProgramFolder());
  CDLLWrapper module(GetParam().name);
  std::filesystem::current_path(before);
  EXPECT_EQ(module.GetErrorCode(), GetParam().error) << module.GetDiagnostic().c_str();
  EXPECT_EQ(module.IsValid(), GetParam().error == 0);
  EXPECT_EQ(module.GetDiagnostic().empty(), GetParam().error == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ModuleNameTest,
    testing::Values(NameCase{u"KxFixtureModule.dll", 0}, NameCase{u"KxFixtureModule.DLL", 0},
                    NameCase{u"KxFixtureModule.so", 0}, NameCase{u"KxFixtureModule", 0},
                    NameCase{u"../bin/KxFixtureModule.dll", 0}, NameCase{u"..\\bin\\KxFixtureModule", 0},
                    NameCase{u"./KxFixtureModule.dll", 0},
                    NameCase{u"sub/KxFixtureModule.dll", KX_ERROR_MOD_NOT_FOUND},
                    NameCase{u"C:\\Tests\\KxFixtureModule.dll", KX_ERROR_MOD_NOT_FOUND},
                    NameCase{u"KxFixtureModule.bin", KX_ERROR_MOD_NOT_FOUND},
                    NameCase{u"NoSuchModule.dll", KX_ERROR_MOD_NOT_FOUND}));

TEST(ModuleLoad, AnAbsolutePathLoadsAsItStands) {
  const std::string path = CDLLWrapper::ProgramFolder() + "/KxFixtureModule.dll";
  CDLLWrapper module(W(path));
  EXPECT_TRUE(module.IsValid()) << module.GetDiagnostic().c_str();
  EXPECT_NE(module.GetFunction(u"Fix_NoArgs"), nullptr);
}

TEST(ModuleLoad, ANameHoldingANulIsRefused) {
  const std::u16string name(u"KxFixtureModule\0.dll", 20);
  CDLLWrapper module(name);
  EXPECT_FALSE(module.IsValid());
  EXPECT_EQ(module.GetErrorCode(), KX_ERROR_INVALID_NAME);
}

TEST(ModuleLoad, NullOrEmptyNameTriesNothing) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    CDLLWrapper module(name, false);
    EXPECT_FALSE(module.IsValid());
    EXPECT_EQ(module.GetErrorCode(), 0u);
    EXPECT_TRUE(module.GetDiagnostic().empty());
    EXPECT_EQ(module.GetFunction("Fix_NoArgs"), nullptr);
  }
}

TEST(ModuleLoad, ResolvesBesideTheProgramOrFromTheCurrentFolder) {
  std::string path, diagnostic;
  uint32_t error = 1;
  ASSERT_TRUE(CDLLWrapper::ResolveModulePath(u"Tests.dll", path, error, diagnostic));
  EXPECT_EQ(path, CDLLWrapper::ProgramFolder() + "/Tests.so");
  EXPECT_EQ(error, 0u);
  ASSERT_TRUE(CDLLWrapper::ResolveModulePath(u"mods\\Tests", path, error, diagnostic));
  EXPECT_EQ(path, (std::filesystem::current_path() / "mods/Tests.so").string());
  ASSERT_TRUE(CDLLWrapper::ResolveModulePath(u"/opt/x/Tests.Dll", path, error, diagnostic));
  EXPECT_EQ(path, "/opt/x/Tests.so");
  // A name whose only dot starts it has an extension: none is added.
  ASSERT_TRUE(CDLLWrapper::ResolveModulePath(u".mod", path, error, diagnostic));
  EXPECT_EQ(path, CDLLWrapper::ProgramFolder() + "/.mod");
}

TEST(ModuleLoad, AFileThatIsNoModuleIsReported) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kx-engine-broken-module";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Broken.so") << "not a shared object";
  CDLLWrapper::SetProgramFolderForTesting(folder.string());
  CDLLWrapper module(u"Broken.dll");
  CDLLWrapper::SetProgramFolderForTesting("");
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(module.IsValid());
  EXPECT_EQ(module.GetErrorCode(), KX_ERROR_BAD_EXE_FORMAT);
  EXPECT_NE(std::string(module.GetDiagnostic().c_str()).find("could not be loaded"), std::string::npos);
}

TEST(ModuleLoad, MissingExportIsNullAndTheModuleStays) {
  CDLLWrapper module(kFixtureModule);
  ASSERT_TRUE(module.IsValid());
  EXPECT_EQ(module.GetFunction(u"Fix_NotThere"), nullptr);
  EXPECT_NE(module.GetFunction(u"Fix_NoArgs"), nullptr);
  EXPECT_TRUE(module.IsValid());
}

// Each load has its own serial, so that an address kept from one load is
// never taken for another's; nothing held has none.
TEST(ModuleLoad, EveryLoadHasItsOwnSerial) {
  CDLLWrapper first(kFixtureModule);
  CDLLWrapper second(kFixtureModule);
  EXPECT_NE(first.LoadSerial(), 0u);
  EXPECT_NE(second.LoadSerial(), 0u);
  EXPECT_NE(first.LoadSerial(), second.LoadSerial());
  const uint64_t serial = first.LoadSerial();
  void* const function = first.GetFunction(u"Fix_NoArgs");
  ASSERT_NE(function, nullptr);
  CDLLWrapper moved(std::move(first));
  EXPECT_EQ(moved.LoadSerial(), serial);
  EXPECT_EQ(moved.GetFunction(u"Fix_NoArgs"), function);
  EXPECT_EQ(first.LoadSerial(), 0u);  // NOLINT(bugprone-use-after-move): a moved wrapper holds nothing
  EXPECT_EQ(first.GetFunction(u"Fix_NoArgs"), nullptr);  // NOLINT(bugprone-use-after-move): nor finds anything
  EXPECT_EQ(CDLLWrapper(u"NoSuchModule.dll").LoadSerial(), 0u);
}

bool Loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(ModuleLoad, MovedModuleIsReleasedOnce) {
  const std::string path = CDLLWrapper::ProgramFolder() + "/KxFixtureModule.so";
  ASSERT_FALSE(Loaded(path)) << "another holder keeps the fixture module loaded";
  {
    CDLLWrapper first(kFixtureModule);
    CDLLWrapper second(std::move(first));
    EXPECT_FALSE(first.IsValid());
    EXPECT_TRUE(second.IsValid());
    {
      CDLLWrapper third(kFixtureModule);  // a second reference
    }
    EXPECT_TRUE(Loaded(path));
    // Assigning over a wrapper releases what it held before.
    CDLLWrapper fourth(kFixtureModule);
    fourth = std::move(second);
    EXPECT_TRUE(Loaded(path));
  }
  EXPECT_FALSE(Loaded(path));
}

// A name counts only where the module or a library of the program folder
// defines it: the handle's search also reaches the C library, whose functions
// a suite must never call.
struct ExportScopeCase {
  const char* label;
  const char16_t* module;
  const char* name;
  bool found;
};

class ExportScopeTest : public testing::TestWithParam<ExportScopeCase> {};

TEST_P(ExportScopeTest, OnlyTheModuleAndTheProgramFolderCount) {
  CDLLWrapper module(GetParam().module);
  ASSERT_TRUE(module.IsValid()) << module.GetDiagnostic().c_str();
  // The raw lookup reaches every name of these cases: the rule decides.
  ASSERT_NE(dlsym(module.GetModule(), GetParam().name), nullptr);
  EXPECT_EQ(CDLLWrapper::FindExport(module.GetModule(), GetParam().name) != nullptr, GetParam().found);
  // Asked again, narrow or wide, the module answers from what it found the
  // first time: a refused name stays refused.
  const std::string narrow = GetParam().name;
  const std::u16string wide(narrow.begin(), narrow.end());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(module.GetFunction(GetParam().name) != nullptr, GetParam().found) << round;
    EXPECT_EQ(module.GetFunction(wide) != nullptr, GetParam().found) << round;
  }
  EXPECT_EQ(module.GetFunction(wide), module.GetFunction(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExportScopeTest,
    testing::Values(ExportScopeCase{"OwnTest", u"KxFixtureModule.dll", "Fix_NoArgs", true},
                    ExportScopeCase{"System", u"KxFixtureModule.dll", "system", false},
                    ExportScopeCase{"Abort", u"KxFixtureModule.dll", "abort", false},
                    ExportScopeCase{"Exit", u"KxFixtureModule.dll", "exit", false},
                    ExportScopeCase{"Printf", u"KxFixtureModule.dll", "printf", false},
                    ExportScopeCase{"ReexportedSuiteStart", u"KxFixtureReexport.dll", "KxFixture_StartSuite", true},
                    ExportScopeCase{"ReexportingModulesOwn", u"KxFixtureReexport.dll", "KxFixtureReexport_Own", true}),
    [](const testing::TestParamInfo<ExportScopeCase>& info) { return std::string(info.param.label); });

TEST(ModuleLoad, ExportLookupWithoutAModuleOrANameFindsNothing) {
  EXPECT_EQ(CDLLWrapper::FindExport(nullptr, "malloc"), nullptr);
  CDLLWrapper module(kFixtureModule);
  EXPECT_EQ(CDLLWrapper::FindExport(module.GetModule(), nullptr), nullptr);
  EXPECT_EQ(CDLLWrapper::FindExport(module.GetModule(), ""), nullptr);
}

TEST_F(EngineTest, LoadFailureShownWhenAsked) {
  CDLLWrapper module(u"NoSuchModule.dll", true);
  const auto boxes = m_Window->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "DLL Load Error");
  EXPECT_EQ(boxes[0].icon, EMessageBoxIcon::Error);
  EXPECT_EQ(boxes[0].text.rfind("Couldn't load NoSuchModule.dll.\n\nLoad failed with error 126: ", 0), 0u)
      << boxes[0].text;
}

}  // namespace
}  // namespace enginetest
