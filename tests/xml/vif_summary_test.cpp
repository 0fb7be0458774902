// CVIFSummary: which device and hub files fit, the texts they give, the
// display name, and the types that are refused.
#include <string>

#include <gtest/gtest.h>

#include <benchcore/xml/VIFSummary.h>
#include <corekit/exceptions.h>

#include "XmlTestSupport.h"

namespace {

using xmltest::TempFolder;

// One component with the given fields, each "Name=value" (value attribute).
std::string VifWith(std::initializer_list<const char*> fields, int components = 1) {
  std::string text = "<?xml version=\"1.0\"?>\n<VIF xmlns=\"urn:orvane:tarkel:VendorInfoFile\">\n";
  for (int component = 0; component < components; ++component) {
    text += "<Component>";
    for (const std::string field : fields) {
      // Splits at the first equals sign: Connector_Type=2 becomes an element Connector_Type with
      // value 2. Without a sign, find gives npos and npos + 1 wraps to 0, so the whole text would
      // serve as both name and value. Nothing is escaped, so values must be plain attribute text.
      const std::size_t equals = field.find('=');
      const std::string name = field.substr(0, equals);
      text += "<" + name + " value=\"" + field.substr(equals + 1) + "\"/>";
    }
    text += "</Component>\n";
  }
  return text + "</VIF>\n";
}

// A file and what its summary must say. For a file that does not fit, connector and speed are
// empty and port is 0.
struct SummaryCase {
  const char* what;
  EUsbType type;
  std::string file;
  bool valid;
  const char* connector;
  const char* speed;
  uint32_t port;
};

// Google Test builds a new fixture for each case, so the cases do not share m_folder although they
// write the same file name.
class VifSummaryTest : public testing::TestWithParam<SummaryCase> {
 protected:
  TempFolder m_folder;
};

TEST_P(VifSummaryTest, FitsTheRoleOrStaysInvalid) {
  const SummaryCase& c = GetParam();
  const std::string path = m_folder.Write("Product.xml", c.file).string();
  // A file that does not fit must not throw: the constructor finishes and keeps the type, so
  // callers have to ask IsValid before they use the other values.
  const CVIFSummary summary(c.type, path.c_str());
  EXPECT_EQ(summary.UsbType(), c.type);
  EXPECT_EQ(summary.IsValid(), c.valid);
  EXPECT_STREQ(summary.ConnectType().c_str(), c.connector);
  EXPECT_STREQ(summary.Speed().c_str(), c.speed);
  EXPECT_EQ(summary.PortNumber(), c.port);
  EXPECT_STREQ(summary.Path().c_str(), c.valid ? path.c_str() : "");
  EXPECT_STREQ(summary.Display().c_str(), c.valid ? "Product" : "");
}

// A device reads Device_Speed and a hub Host_Speed. Speeds 0 to 4 and connectors 0 to 2 have
// texts; speed 5 and connector 3 are refused. A device cannot be type-A, and on type-C its role
// field must be present and true. The port limit of a type-B hub depends on the speed: 20 is
// refused at USB 3 while 200 passes at USB 2, and 0 is refused. A type-A hub keeps port 20 even at
// USB 3.
INSTANTIATE_TEST_SUITE_P(
    Roles, VifSummaryTest,
    testing::Values(
        SummaryCase{"device type-A", eUsbDevice, VifWith({"Connector_Type=0", "Device_Speed=0"}), false, "", "", 0},
        SummaryCase{"device type-B", eUsbDevice, VifWith({"Connector_Type=1", "Device_Speed=1"}), true, "Type-B",
                    "USB 3 gen 1x1", 0},
        SummaryCase{"device type-C that is a device", eUsbDevice,
                    VifWith({"Connector_Type=2", "Device_Speed=4", "Type_C_Can_Act_As_Device=true"}), true, "Type-C",
                    "USB 3 gen 2x2", 0},
        SummaryCase{"device type-C that is no device", eUsbDevice,
                    VifWith({"Connector_Type=2", "Device_Speed=4", "Type_C_Can_Act_As_Device=false"}), false, "", "",
                    0},
        SummaryCase{"device type-C without the role field", eUsbDevice,
                    VifWith({"Connector_Type=2", "Device_Speed=0"}), false, "", "", 0},
        SummaryCase{"hub type-B, USB 3, port 12", eUsbHub,
                    VifWith({"Connector_Type=1", "Host_Speed=1", "Hub_Port_Number=12"}), true, "Type-B",
                    "USB 3 gen 1x1", 12},
        SummaryCase{"hub type-B, USB 3, port 20", eUsbHub,
                    VifWith({"Connector_Type=1", "Host_Speed=1", "Hub_Port_Number=20"}), false, "", "", 0},
        SummaryCase{"hub type-B, USB 2, port 200", eUsbHub,
                    VifWith({"Connector_Type=1", "Host_Speed=0", "Hub_Port_Number=200"}), true, "Type-B", "USB 2", 200},
        SummaryCase{"hub type-B, port 0", eUsbHub,
                    VifWith({"Connector_Type=1", "Host_Speed=0", "Hub_Port_Number=0"}), false, "", "", 0},
        SummaryCase{"hub type-A, port out of range", eUsbHub,
                    VifWith({"Connector_Type=0", "Host_Speed=2", "Hub_Port_Number=20"}), true, "Type-A",
                    "USB 3 gen 2x1", 20},
        SummaryCase{"hub type-C host on a hub", eUsbHub,
                    VifWith({"Connector_Type=2", "Host_Speed=3", "Hub_Port_Number=99", "Type_C_Can_Act_As_Host=1",
                             "Type_C_Port_On_Hub=1"}),
                    true, "Type-C", "USB 3 gen 1x2", 99},
        SummaryCase{"connector outside the table", eUsbDevice, VifWith({"Connector_Type=3", "Device_Speed=0"}), false,
                    "", "", 0},
        SummaryCase{"connector not a number", eUsbDevice, VifWith({"Connector_Type=C", "Device_Speed=0"}), false, "",
                    "", 0},
        SummaryCase{"speed outside the table", eUsbDevice, VifWith({"Connector_Type=1", "Device_Speed=5"}), false, "",
                    "", 0},
        SummaryCase{"two components with a connector each", eUsbDevice,
                    VifWith({"Connector_Type=1", "Device_Speed=0"}, 2), false, "", "", 0},
        SummaryCase{"not a vendor info file", eUsbDevice, "<VIF/>", false, "", "", 0}));

TEST(VifSummaryTypeTest, HostAndUnknownTypesAreRefused) {
  try {
    // The test creates no file at this path, so the refusal has to come from the type and not from
    // a file's content.
    CVIFSummary summary(eUsbHost, "/tmp/host.xml");
    FAIL() << "no exception";
  } catch (const KXRunTimeException& error) {
    EXPECT_STREQ(error.what(), "CVIFSummary::InitializeHost: Not implemented yet: path = /tmp/host.xml");
  }
  try {
    CVIFSummary summary(static_cast<EUsbType>(3), "/tmp/any.xml");
    FAIL() << "no exception";
  } catch (const KXRunTimeException& error) {
    EXPECT_STREQ(error.what(), "<Unknown USB Type: 3>");
  }
}

TEST(VifSummaryTypeTest, MissingFileGivesAnInvalidSummary) {
  // Goes through the char16_t constructor. A missing file gives an invalid summary, not an
  // exception, and the path passed in is not kept.
  const CVIFSummary summary(eUsbDevice, u"/nonexistent/folder/device.xml");
  EXPECT_FALSE(summary.IsValid());
  EXPECT_STREQ(summary.Path().c_str(), "");
}

TEST(VifSummaryTypeTest, CopiesAndClear) {
  TempFolder folder;
  const std::string path =
      folder.Write("hub.txt", VifWith({"Connector_Type=1", "Host_Speed=1", "Hub_Port_Number=3"})).string();
  CVIFSummary summary(eUsbHub, path.c_str());
  ASSERT_TRUE(summary.IsValid());
  EXPECT_STREQ(summary.Display().c_str(), "hub");
  // Taken before Clear, so the later checks on `copy` show that clearing the source does not reach
  // it.
  const CVIFSummary copy(summary);
  summary.Clear();
  EXPECT_FALSE(summary.IsValid());
  EXPECT_STREQ(summary.Speed().c_str(), "");
  // Clear leaves the port number and the type as they were, so a port of 3 does not mean that the
  // summary is valid.
  EXPECT_EQ(summary.PortNumber(), 3u);
  EXPECT_EQ(summary.UsbType(), eUsbHub);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_STREQ(copy.ConnectType().c_str(), "Type-B");
  summary = copy;
  EXPECT_STREQ(summary.Path().c_str(), path.c_str());
}

TEST(VifSummaryTypeTest, DisplayTextDropsFolderAndOneKnownEnding) {
  // Both slash styles end the folder part, whatever the platform. One ending is removed, so
  // a.txt.xml keeps its .txt, and Hub.XML shows that upper case is accepted. A name that is
  // nothing but .xml stays whole, and a path that ends in a backslash gives empty text.
  const struct {
    const char* path;
    const char* display;
  } cases[] = {
      {"C:\\VIFs\\Hub.XML", "Hub"},      {"C:/VIFs/x.xml", "x"},       {"/home/user/VIFs/Dock.xml", "Dock"},
      {"a.txt.xml", "a.txt"},            {"notes.txt", "notes"},       {".xml", ".xml"},
      {"C:\\VIFs\\", ""},                {"plain", "plain"},           {"archive.XML.bak", "archive.XML.bak"},
  };
  for (const auto& c : cases) EXPECT_STREQ(CVIFSummary::MakeDisplayText(c.path).c_str(), c.display) << c.path;
}

}  // namespace
