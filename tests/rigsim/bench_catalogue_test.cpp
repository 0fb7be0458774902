// The bench as a driver installer sees it: its controllers as catalogue
// entries, its "version" text, and one controller bound under a path of the
// installer's choosing; the devices of its file, each made when first named.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/sim_driver.h>

#include <drvchannel/driver_handles.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Two controllers bound one by one are taken away one by one: the other
// keeps its driver instance.
TEST(BenchCatalogue, UnregistersOneControllerByItsPath) {
  rigsim::Bench bench(rigsim::ParseBenchText(kTwoControllers, "two.json", "."));
  ASSERT_TRUE(bench.Register(0, "PCI\\VEN_7A5C&DEV_0003\\KXSIM_0", "first"));
  ASSERT_TRUE(bench.Register(1, "PCI\\VEN_7A5C&DEV_0004\\KXSIM_1", "second"));
  EXPECT_FALSE(bench.Unregister("PCI\\VEN_7A5C&DEV_0004\\KXSIM_9"));  // no such instance
  EXPECT_EQ(InstancesSeen(), 2u);
  EXPECT_TRUE(bench.Unregister("PCI\\VEN_7A5C&DEV_0003\\KXSIM_0"));
  EXPECT_EQ(bench.InstancePaths(), std::vector<std::string>{"PCI\\VEN_7A5C&DEV_0004\\KXSIM_1"});
  EXPECT_EQ(InstancesSeen(), 1u);
  EXPECT_TRUE(bench.IsRegistered());
  EXPECT_FALSE(bench.Unregister("PCI\\VEN_7A5C&DEV_0003\\KXSIM_0")) << "gone already";
  ASSERT_TRUE(bench.Register(0, "PCI\\VEN_7A5C&DEV_0003\\KXSIM_0", "first")) << "its path is free again";
  EXPECT_EQ(InstancesSeen(), 2u);
}

// A bench file with these devices, each a plain device of one interface.
std::string BenchOf(const std::vector<std::pair<std::string, std::string>>& devices, const std::string& plugged = "") {
  std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb2")" +
                     (plugged.empty() ? "" : R"(, "device": ")" + plugged + "\"") +
                     R"( }, { "protocol": "usb2" } ] } ], "devices": {)";
  for (const auto& [name, speed] : devices) {
    if (text.back() == '}') text += ",";
    text += "\"" + name + R"(": { "speed": ")" + speed +
            R"(", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 53 00 01 00 00 00 01",
            "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"] } })";
  }
  return text + "} }";
}

const std::vector<std::pair<std::string, std::string>> kThreeDevices = {
    {"spare", "HS"}, {"plugged", "HS"}, {"other", "FS"}};

// A device the run never names is never made, yet the bench answers for it
// as for any other: listed, its name taken, made once when asked for.
TEST(BenchDevices, EveryDeviceOfTheFileIsThereBeforeItIsNamed) {
  rigsim::Bench bench(rigsim::ParseBenchText(BenchOf(kThreeDevices, "plugged"), "three.json", "."));
  EXPECT_EQ(bench.DeviceNames(), (std::vector<std::string>{"other", "plugged", "spare"}));
  rigsim::Bench twin(rigsim::ParseBenchText(BenchOf(kThreeDevices), "three.json", "."));
  EXPECT_FALSE(bench.AddDevice(twin.Device("spare")));  // never asked for here, its name taken all the same
  rigsim::Bench third(rigsim::ParseBenchText(BenchOf({{"extra", "HS"}}), "extra.json", "."));
  EXPECT_TRUE(bench.AddDevice(third.Device("extra")));
  EXPECT_EQ(bench.DeviceNames(), (std::vector<std::string>{"extra", "other", "plugged", "spare"}));

  const std::shared_ptr<rigsim::DeviceModel> spare = bench.Device("spare");
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->Name(), "spare");
  EXPECT_EQ(spare->Speed(), rigsim::UsbSpeed::High);
  EXPECT_EQ(bench.Device("spare"), spare);  // made once
  EXPECT_EQ(bench.Device("none"), nullptr);
  EXPECT_EQ(bench.Controller(0).PluggedDevice(1), bench.Device("plugged"));
  EXPECT_EQ(bench.Attach(0, 2, "other"), std::nullopt);
  EXPECT_EQ(bench.Controller(0).PluggedDevice(2), bench.Device("other"));
  EXPECT_NE(bench.Attach(0, 2, "missing"), std::nullopt);
}

}  // namespace
