// The bench as a driver installer sees it: its controllers as catalogue
// entries, its "version" text, and one controller bound under a path of the
// installer's choosing.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/sim_driver.h>

#include <drvchannel/driver_handles.h>

#include <gtest/gtest.h>

namespace {

const char* const kTwoControllers = R"({
  "version": "2.1.0",
  "controllers": [
    { "name": "first", "pciVendorId": "0x7A5C", "pciDeviceId": 3, "ports": [ { "protocol": "usb2" } ] },
    { "name": "second", "pciDeviceId": 4, "ports": [ { "protocol": "usb3" } ] } ] })";

uint32_t InstancesSeen() {
  CDriverHandles handles(rigsim::TestDriverInterfaceGuid(), true);
  return handles.GetNoOfControllers();
}

TEST(BenchCatalogue, ListsEachControllerWithItsPciIdsAndVersion) {
  rigsim::Bench bench(rigsim::ParseBenchText(kTwoControllers, "two.json", "."));
  EXPECT_EQ(bench.Version(), "2.1.0");
  const std::vector<rigsim::BenchCatalogueEntry> entries = bench.CatalogueEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].controller, 0u);
  EXPECT_EQ(entries[0].pciVendorId, 0x7A5C);
  EXPECT_EQ(entries[0].pciDeviceId, 3);
  EXPECT_EQ(entries[0].pciClass, 0x0C0330u);
  EXPECT_EQ(entries[0].location, "Simulated bench");
  EXPECT_EQ(entries[1].name, "second");
  EXPECT_TRUE(rigsim::Bench(rigsim::ParseBenchText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ] })", "v.json", "."))
                  .Version()
                  .empty());
}

TEST(BenchCatalogue, RegistersOneControllerUnderTheGivenPath) {
  rigsim::Bench bench(rigsim::ParseBenchText(kTwoControllers, "two.json", "."));
  EXPECT_FALSE(bench.Register(2, "PCI\\X\\2", "none"));  // no such controller
  EXPECT_FALSE(bench.Register(0, "", "empty path"));
  ASSERT_TRUE(bench.Register(1, "PCI\\VEN_7A5C&DEV_0004\\KXSIM_1", "second"));
  EXPECT_FALSE(bench.Register(1, "PCI\\VEN_7A5C&DEV_0004\\KXSIM_1", "second"));  // path taken
  EXPECT_EQ(bench.InstancePaths(), std::vector<std::string>{"PCI\\VEN_7A5C&DEV_0004\\KXSIM_1"});
  EXPECT_EQ(InstancesSeen(), 1u);
  EXPECT_FALSE(bench.Register());  // partly registered: not the whole bench
  bench.Unregister();
  EXPECT_EQ(InstancesSeen(), 0u);
  ASSERT_TRUE(bench.Register());
  EXPECT_FALSE(bench.Register(0, "PCI\\late", "first"));  // registered whole already
  EXPECT_EQ(InstancesSeen(), 2u);
}

}  // namespace
