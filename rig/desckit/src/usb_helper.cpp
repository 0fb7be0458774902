/*
 * Ties a test helper to a tagKX_IOPTRS block holding the logger, user input, test services and
 * device, and builds pointer checks, descriptor labels, assertion lines and progress output on
 * top. The block is borrowed and may be null. Services and device are also cached in the helper,
 * so a change made directly in the block reaches the cached copies only through Reinitialize. The
 * main constructor, Reinitialize and SetDevice register the helper with CAppState. Work that needs
 * a device should start with ValidatePointers, which reports what is missing.
 */
#include "desckit/usb_helper.h"

#include <cstdio>
#include <string>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include "desckit/debug_caps.h"
#include "desckit/status_text.h"
#include "internal.h"

namespace {

// A mask for testing results: either bit makes a pointer check count as failed.
constexpr TEST_STATUS kFailOrAbort = TEST_STATUS_FAIL | TEST_STATUS_ABORT;
constexpr RETURN_CODE kStallCode = static_cast<RETURN_CODE>(0x80004008u);
constexpr USBKX_Assertion_Tags kClassCodeAssertion = static_cast<USBKX_Assertion_Tags>(15);

struct ProtocolName {
  uint8_t protocol;
  const char* name;
};

// The initializer_list does not own its elements; they last because the table that holds it has
// static storage.
struct SubClassNames {
  uint8_t interfaceClass;
  uint8_t subClass;
  const char* subClassName;
  std::initializer_list<ProtocolName> protocols;
};

// The classes whose sub-classes and protocols are checked; every other class
// counts as known.
const SubClassNames kSubClassNames[] = {
    {0xE0, 0x01, "(Common class)",
     {{0x01, "(Bluetooth)"}, {0x02, "(UWB Radio Control)"}, {0x03, "(Remote NDIS)"}, {0x04, "(BT-AMP)"}}},
    {0xE0, 0x02, "(Wire Adapter)",
     {{0x01, "(Host Wire Adapter Control/Data)"},
      {0x02, "(Device Wire Adapter Control/Data)"},
      {0x03, "(Device Wire Adapter Isochronous)"}}},
    {0xEF, 0x01, "(Device Sync)", {{0x01, "(Active Sync)"}, {0x02, "(Palm Sync)"}}},
    {0xEF, 0x02, "(Common class)",
     {{0x01, "(Interface Association Descriptor)"}, {0x02, "(Wire Adapter Multifunction Peripheral)"}}},
    {0xEF, 0x03, "(Security)", {{0x01, "(CBAF (Cable-based Association Framework))"}}},
    {0xEF, 0x04, "(Subclass 4)",
     {{0x01, "(RNDIS over Ethernet)"},
      {0x02, "(RNDIS over WiFi)"},
      {0x03, "(RNDIS over WiMAX)"},
      {0x04, "(RNDIS over WWAN)"},
      {0x05, "(RNDIS for Raw IPv4)"},
      {0x06, "(RNDIS for IPv6)"},
      {0x07, "(RNDIS for GPRS)"}}},
    {0xEF, 0x05, "(Subclass 5)",
     {{0x00, "(USB3 Vision Control Interface)"},
      {0x01, "(USB3 Vision Event Interface)"},
      {0x02, "(USB3 Vision Streaming Interface)"}}},
    {0xFE, 0x01, "(Device Firmware Upgrade)", {{0x01, "(Runtime protocol)"}, {0x02, "(DFU mode protocol)"}}},
    {0xFE, 0x02, "(IRDA Bridge device class)", {{0x00, "(IRDA Bridge device Descriptor)"}}},
    {0xFE, 0x03, "(USB Test and Measurement Device)",
     {{0x00, "(USB Test and Measurement Device)"}, {0x01, "(USB Test and Measurement Device (USBTMC USB488))"}}},
};

// Has to agree with kSubClassNames: rows for another class have no effect until it is listed here,
// and a class listed here without rows would fail for every sub-class.
bool ClassIsChecked(uint8_t interfaceClass) {
  return interfaceClass == 0xE0 || interfaceClass == 0xEF || interfaceClass == 0xFE;
}

void WriteLine(KXLogger* logger, TEST_STATUS status, eKXLogVerbosity verbosity, const std::string& text) {
  if (logger) logger->DoWrite(status, verbosity, nullptr, text.c_str());
}

// Leaves empty text alone, so a message never begins with a blank line.
void AppendLineEnd(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

}  // namespace

// ---------------------------------------------------------------- CTestServices

CTestServices::~CTestServices() = default;

// ---------------------------------------------------------------- CUsbHelper

const char* const CUsbHelper::DESCRIPTION_SEPARATOR_C = " // ";
const char* const CUsbHelper::DESCRIPTION_SEPARATOR_TEXT = " : ";

// A null context is accepted and leaves every pointer null; ValidatePointers reports that later.
CUsbHelper::CUsbHelper(tagKX_IOPTRS* context)
    : KXHelper(context ? context->pLogger : nullptr, context ? context->pUserInput : nullptr, true),
      m_pPointers(context),
      m_pTestServices(context ? context->pTestServices : nullptr),
      m_pDevice(context ? context->pDevice : nullptr) {
  // Runs while the object is still under construction, so parts added by a derived class do not
  // exist yet.
  CAppState::SetHelper(this);
}

// Shares the other helper's block instead of duplicating it, and makes no SetHelper call of its
// own.
CUsbHelper::CUsbHelper(const CUsbHelper& other)
    : KXHelper(other),
      m_pPointers(other.m_pPointers),
      m_pTestServices(other.m_pTestServices),
      m_pDevice(other.m_pDevice),
      m_DeferredRegistration(other.m_DeferredRegistration) {}

// Afterwards both helpers use one block: SetDevice on either changes the device in the block for
// both, but only its own cached m_pDevice.
CUsbHelper& CUsbHelper::operator=(const CUsbHelper& other) {
  if (this != &other) {
    KXHelper::operator=(other);
    m_pPointers = other.m_pPointers;
    m_pTestServices = other.m_pTestServices;
    m_pDevice = other.m_pDevice;
    m_DeferredRegistration = other.m_DeferredRegistration;
  }
  return *this;
}

// Only drops the reference; the block and what it points to are not deleted here.
CUsbHelper::~CUsbHelper() { m_pPointers = nullptr; }

// Code that dereferences the result tests it for null first.
KXLogger* CUsbHelper::LineLogger() const { return Log() ? Log() : CAppState::Log(); }

void CUsbHelper::SetUserInput(CUserInput* input, KXLogger* logger) {
  if (m_pPointers) m_pPointers->pUserInput = input;
  KXHelper::SetUserInput(input, logger);
}

// Updates the block as well as the base class, because Reinitialize reads the logger back from the
// block and would otherwise bring back the old one. SetUserInput does the same for the input.
void CUsbHelper::SetLog(KXLogger* logger) {
  if (m_pPointers) m_pPointers->pLogger = logger;
  KXHelper::SetLog(logger);
}

// Reads the block, not the cached copy that CancelTestSuite uses.
CTestServices* CUsbHelper::GetTestServices() { return m_pPointers ? m_pPointers->pTestServices : nullptr; }

void CUsbHelper::CancelTestSuite() {
  // A helper without test services has no I/O to cancel.
  if (m_pTestServices) m_pTestServices->CancelIo(nullptr);
}

// Reloads the helper after the block has changed. The base class and the cached pointers are
// refreshed first, so that the helper is registered with its new state.
void CUsbHelper::Reinitialize() {
  // Makes any SetDevice call during Reinit skip registration, leaving it to the one at the end.
  m_DeferredRegistration = true;
  KXHelper::Reinit(m_pPointers ? m_pPointers->pLogger : nullptr, m_pPointers ? m_pPointers->pUserInput : nullptr);
  m_DeferredRegistration = false;
  m_pTestServices = m_pPointers ? m_pPointers->pTestServices : nullptr;
  m_pDevice = m_pPointers ? m_pPointers->pDevice : nullptr;
  CAppState::SetHelper(this);
}

CDevice* CUsbHelper::GetDevice() const { return m_pPointers ? m_pPointers->pDevice : nullptr; }

// Without a block only the cached pointer changes, and GetDevice still returns null.
void CUsbHelper::SetDevice(CDevice* device) {
  if (m_pPointers) m_pPointers->pDevice = device;
  m_pDevice = device;
  if (!m_DeferredRegistration) CAppState::SetHelper(this);
}

// A failure in the base check returns at once with the abort bit added and no message from here.
// Otherwise the block is required, and so are services and device unless DebugCapNoUsb is on.
TEST_STATUS CUsbHelper::ValidatePointers() {
  TEST_STATUS result = KXHelper::ValidatePointers();
  if (result & kFailOrAbort) return result | TEST_STATUS_ABORT;
  result |= TEST_STATUS_SUCCESS;
  const bool noUsb = DebugCapNoUsb();
  if (m_pPointers && (noUsb || (m_pTestServices && m_pDevice))) return result;

  std::string text = "Critical Test Failure, Cannot continue:\n";
  if (m_pPointers == nullptr) text += "  NULL Test Suite parameters struct.\n";
  if (!noUsb) {
    if (m_pTestServices == nullptr) text += "  No Test Services\n";
    if (m_pDevice == nullptr) text += "  No Device Under Test\n";
  }
  WriteLine(Log(), TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), text);
  (void)CUIUpdate::DoUpdate(true, false);
  // The success bit is set next to the abort bit, so test results against the fail and abort bits
  // and do not take success alone as a pass.
  return result | TEST_STATUS_ABORT | TEST_STATUS_SUCCESS;
}

// For tests that can run without a device: m_pDevice is not examined. Missing services abort even
// with DebugCapNoUsb on, and a base failure is returned unchanged.
TEST_STATUS CUsbHelper::ValidatePointersDUTOptional() {
  TEST_STATUS result = KXHelper::ValidatePointers();
  if (result & kFailOrAbort) return result;
  std::string text = "Critical Test Failure, Cannot continue:\n";
  if (m_pPointers == nullptr) {
    text += "  Invalid KX_PTRS object. Cannot continue.  Exiting.\n";
    result |= TEST_STATUS_ABORT | TEST_STATUS_SUCCESS;
  } else if (m_pTestServices) {
    result |= TEST_STATUS_SUCCESS;
  } else {
    text += "  No Test Services\n";
    result |= TEST_STATUS_ABORT | TEST_STATUS_SUCCESS;
  }
  // A base failure has already returned, so a failure here comes from the branches above and the
  // text names its reason.
  if (result & kFailOrAbort) {
    WriteLine(Log(), TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), text);
    (void)CUIUpdate::DoUpdate(false, false);
  }
  return result;
}

// The outputs are filled even when the check fails, so look at the status before using them.
TEST_STATUS CUsbHelper::ValidatePointers(CTestServices*& services, CDevice*& device, KXLogger*& logger,
                                         CUserInput*& input) {
  services = nullptr;
  device = nullptr;
  logger = nullptr;
  input = nullptr;
  TEST_STATUS result = ValidatePointers();
  logger = Log();
  input = UserInput();
  services = GetTestServices();
  device = m_pPointers ? m_pPointers->pDevice : nullptr;
  result |= (result & kFailOrAbort) ? TEST_STATUS_ABORT : TEST_STATUS_SUCCESS;
  // The call above judged the cached services and device, but these come from the block and may
  // differ, so they are tested again.
  if (logger == nullptr || input == nullptr || (!DebugCapNoUsb() && (services == nullptr || device == nullptr))) {
    result |= TEST_STATUS_ABORT;
  }
  return result;
}

// Adds a line for each missing pointer to the caller's text, which may be null. "Init failed"
// without a device becomes "Init failed", a line end and the device message.
void CUsbHelper::LogValidatePointerFail(TEST_STATUS status, const char* text) {
  std::string message = text ? text : "";
  if (m_pTestServices == nullptr) {
    AppendLineEnd(message);
    message += "Internal error -- NULL TestServices.";
  }
  if (m_pDevice == nullptr) {
    AppendLineEnd(message);
    message += "Internal error -- NULL Device Under Test.";
  }
  KXHelper::LogValidatePointerFail(status, message.c_str());
}

void CUsbHelper::LogAssert(USBKX_Assertion_Tags tag) { LogAssert(TEST_STATUS_FAIL, tag); }

void CUsbHelper::LogAssert(TEST_STATUS status, USBKX_Assertion_Tags tag) {
  DoLogAssert(status, tag, AssertionNumbers_A, AssertionDescriptionStrings, true);
}

void CUsbHelper::DoLogAssert(TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows,
                             const char* const* texts, bool colon) {
  // The helper's own logger: a helper without one has nowhere to log.
  if (KXLogger* logger = Log()) ::LogAssert(*logger, status, tag, rows, texts, colon);
}

// Returns 0x80008008 for null, 0x80000000 for an unknown pair in a checked class, and otherwise 0.
// Class 0xEF with sub-class 0x02 and protocol 0x01 finds both names and passes; protocol 0x09
// finds only the sub-class name, so it logs the assertion and fails.
RETURN_CODE CUsbHelper::HandleInterfaceSubClassAndProtocolNames(_USB_INTERFACE_DESCRIPTOR* interface) {
  if (interface == nullptr) return static_cast<RETURN_CODE>(0x80008008u);
  const uint8_t cls = interface->bInterfaceClass;
  const uint8_t sub = interface->bInterfaceSubClass;
  const uint8_t protocol = interface->bInterfaceProtocol;
  // Empty means not found, which decides both the printed placeholder and the result below.
  const char* subName = "";
  const char* protocolName = "";
  if (ClassIsChecked(cls)) {
    for (const auto& entry : kSubClassNames) {
      if (entry.interfaceClass != cls || entry.subClass != sub) continue;
      subName = entry.subClassName;
      for (const auto& p : entry.protocols) {
        if (p.protocol == protocol) protocolName = p.name;
      }
    }
  }
  KXLogger* logger = LineLogger();
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Interface sub class : %u %s\n", static_cast<unsigned>(sub),
                         *subName ? subName : "<not defined>");
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Interface protocol : %u %s\n", static_cast<unsigned>(protocol),
                         *protocolName ? protocolName : "<not defined>");
  // An unchecked class such as 0x08 also prints "<not defined>" but passes, hence the second class
  // test.
  if (ClassIsChecked(cls) && (*subName == '\0' || *protocolName == '\0')) {
    // Called directly because the member LogAssert uses only Log(), while this logger may be the
    // application's.
    if (logger) ::LogAssert(*logger, TEST_STATUS_FAIL, kClassCodeAssertion, AssertionNumbers_A,
                            AssertionDescriptionStrings, true);
    return static_cast<RETURN_CODE>(0x80000000u);
  }
  return 0;
}

// The reference must be the start of bLength readable bytes, not a copy of the common header
// alone, since the label code reads on past the header.
std::string CUsbHelper::GenerateDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor,
                                                _USB_INTERFACE_DESCRIPTOR* interface) {
  return desckit::DescriptorLabel(reinterpret_cast<const uint8_t*>(&descriptor), descriptor.bLength, interface);
}

std::pair<bool, std::string> CUsbHelper::GenerateUVCDescriptorLabel(const _USB_COMMON_DESCRIPTOR& descriptor,
                                                                    unsigned char subClass) {
  return desckit::UvcDescriptorLabel(reinterpret_cast<const uint8_t*>(&descriptor), descriptor.bLength, subClass);
}

std::pair<bool, std::string> CUsbHelper::GenerateUACDescriptorLabel(const _USB_COMMON_DESCRIPTOR&, unsigned char,
                                                                    unsigned char) {
  return {false, std::string()};
}

// The flag is true even for a descriptor shorter than 3 bytes, which gets the name of type 0.
std::pair<bool, std::string> CUsbHelper::GenerateBOSCapabilityDescriptorLabel(
    const _USB_COMMON_DESCRIPTOR& descriptor) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&descriptor);
  // The capability type lies at offset 2: read it only when bLength covers it.
  return {true, desckit::BosCapabilityName(descriptor.bLength >= 3 ? bytes[2] : 0)};
}

// The low two bits hold the USB transfer type and keep the index within 0 to 3: 0x0D & 0x3 is 1,
// "isoch".
const char* CUsbHelper::GetEpTypeString(const _USB_ENDPOINT_DESCRIPTOR& endpoint) {
  static const char* const kTypes[] = {"control", "isoch", "bulk", "interrupt"};
  return kTypes[endpoint.bmAttributes & 0x3];
}

// Bit 7 gives the direction as seen from the host: 0x81 is "in", 0x02 is "out".
const char* CUsbHelper::GetEpDirString(const _USB_ENDPOINT_DESCRIPTOR& endpoint) {
  return (endpoint.bEndpointAddress & 0x80) ? "in" : "out";
}

bool CUsbHelper::PrintErrorDetail(RETURN_CODE code, TEST_STATUS status) {
  KXLogger* logger = Log();
  // The leading :: is needed, as the plain name would find this member instead of the free
  // function.
  return logger != nullptr && ::PrintErrorDetail(*logger, code, status);
}

// Whichever line is chosen, the detail line follows with the caller's status.
void CUsbHelper::StallExpectedDiagnostic(RETURN_CODE code, TEST_STATUS status) {
  KXLogger* logger = LineLogger();
  if (logger == nullptr) return;
  // Must precede the sign test, because the stall code has its top bit set and is negative too.
  if (code == kStallCode) {
    logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "Request returned a STALL (as expected).");
  } else if (code < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Request was expected to STALL, but failed in another manner. (Status = 0x%08X)",
                           static_cast<unsigned>(code));
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Request was expected to STALL, but succeeded instead. (Status = 0x%08X)",
                           static_cast<unsigned>(code));
  }
  ::PrintErrorDetail(*logger, code, status);
}

// The count starts at 0. With every = 10 and no name, count 8 gives a dot, and count 9 a dot
// followed by " 10 operations".
void CUsbHelper::OutputProgressMarker(unsigned count, unsigned every, const char* name, unsigned verbosity) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    buffer->AddVerbose(std::string_view("."), verbosity, desckit::kTraceColour);
    const unsigned done = count + 1;
    // An `every` of 0 has no multiples: the dot alone.
    if (every != 0 && done % every == 0) {
      // The longest text takes 270 bytes with its terminator: a 10-digit number, 255 bytes of
      // name, two spaces, the "s" and the line end.
      char text[64 + 256];
      std::snprintf(text, sizeof text, " %u %.255s%s\n", done, name ? name : "operation", done == 1 ? "" : "s");
      buffer->AddVerbose(std::string_view(text), verbosity, desckit::kTraceColour);
    }
  }
  (void)CUIUpdate::DoUpdate(false, false);
}

// ---------------------------------------------------------------- GUIDs

CSafeString MakeGUIDString(unsigned data1, unsigned short data2, unsigned short data3, const unsigned char* data4) {
  // Stands in for a null data4, which prints as zeros; otherwise data4 must point to 8 bytes.
  static const unsigned char kZeros[8] = {};
  const unsigned char* d = data4 ? data4 : kZeros;
  // The text has 32 digits, 4 hyphens and 2 braces, so 39 bytes with the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  return CSafeString(text);
}

// A non-null data4 must have 8 readable bytes; with null the body leaves Data4 untouched.
SGuid::SGuid(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t* data4)
    : Data1(data1), Data2(data2), Data3(data3) {
  if (data4) std::copy(data4, data4 + 8, Data4);
}

bool SGuid::operator==(const SGuid& other) const {
  return Data1 == other.Data1 && Data2 == other.Data2 && Data3 == other.Data3 &&
         std::equal(Data4, Data4 + 8, other.Data4);
}

CSafeString SGuid::MakeString() const { return MakeGUIDString(Data1, Data2, Data3, Data4); }
