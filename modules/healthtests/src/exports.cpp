// The descriptor tests the suite engine calls by name. Each validates its
// context, starts under its title, prepares the configuration, reads what it
// examines and hands it to its checks; the result is the logger's verdict on
// the running status.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <benchcore/Logger.h>
#include <medexchange/MedExchange.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>

#include "healthtests/communication_tests.h"
#include "healthtests/descriptor_tests.h"
#include "healthtests/endpoints.h"
#include "healthtests/exports.h"
#include "healthtests/feature_tests.h"
#include "healthtests/preamble_tests.h"

using namespace phdc;

namespace {

// Two frames carry all but two of the exported tests: RunBlockTest for checks that need nothing
// but a copied configuration block, and RunCommunicatingTest for bodies that talk to the device.
// Both begin with StartWithBlock; the device descriptor test and the data status error test spell
// out their own sequence. A RunningStatus takes the result of the pointer validation, then of the
// preparation and the checks, and is handed to StopTest. ContextInterface turns one interface's
// endpoints into callables, so a body never handles the context or the endpoint pointers itself.
constexpr unsigned int kStartPauseMs = 1000;

// The configuration block of an index, copied out of the block the read
// hands out (which is released here); false when it could not be read.
bool ReadConfiguration(CXhciHelper& helper, uint8_t index, std::vector<uint8_t>& bytes) {
  _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
  // Bound to the pointer's address while it is still null, so whatever the read stores there is
  // covered on both returns, a block handed out with a failing code included.
  CMallocMemCleanup release(&block);
  const RETURN_CODE rc = helper.GetFullConfigDescriptor(index, &block);
  // Emptied before the result is judged, so a false return never leaves the caller with
  // descriptors from an earlier read.
  bytes.clear();
  if (!ResultOk(rc) || block == nullptr) return false;
  const auto* first = reinterpret_cast<const uint8_t*>(block);
  // wTotalLength counts the configuration descriptor together with the interface, endpoint and
  // class descriptors behind it, so a total of 60 copies 60 bytes and not just the leading 9.
  bytes.assign(first, first + block->wTotalLength);
  return true;
}

// The title is cut at 255 characters by vsnprintf, which still ends it with a zero. The attribute
// lets the compiler check literal formats, but a title that comes through StartWithBlock is no
// literal there, so it must contain one %d for the index and no other conversion.
[[gnu::format(printf, 2, 3)]] void StartUnderTitle(KXLogger* logger, const char* format, ...) {
  std::array<char, 256> title{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(title.data(), title.size(), format, args);
  va_end(args);
  logger->StartTest(title.data(), kStartPauseMs);
}

// The start every frame shares once the pointers are checked: the title, the
// configuration prepared and its block read. False when the test cannot go
// on; the status says why.
bool StartWithBlock(tagKX_IOPTRS* context, CXhciHelper& helper, KXLogger* logger, PhdcLog& log,
                    RunningStatus& status, uint8_t deviceState, uint8_t index, const char* title,
                    std::vector<uint8_t>& block) {
  // The logger and the context are used only after validation passed. Otherwise neither the title
  // nor the preparation runs, and the caller's status stays as it was for the mask test below.
  if (status.Passes()) {
    StartUnderTitle(logger, title, index);
    status.Set(PhdcHelper_PrepareConfiguration(context, deviceState, index));
  }
  // Either of the top two bits ends the start: 0x80000000 and 0x40000000 both leave something
  // under the mask, while 0x00000001 leaves zero and goes on to the read.
  if ((status.Value() & 0xC0000000u) != 0) return false;
  if (ReadConfiguration(helper, index, block)) return true;
  log.Error("Error getting Configuration Descriptor\n");
  log.AssertUsb2(4);
  status.Fail();
  return false;
}

using BlockChecks = void (*)(PhdcLog&, RunningStatus&, std::span<uint8_t>);

// The frame of the tests that examine the configuration block alone.
TEST_STATUS RunBlockTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t index, const char* title,
                         BlockChecks checks) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  // Validation fills the three pointers through their addresses. They start as null so that a
  // logger that was not obtained can be told apart at the end, and the log is built only after
  // this line because it needs the filled pointer.
  RunningStatus status(KXDevice_ValidatePointers(context, &services, &device, &logger));
  LoggerPhdcLog log(logger);
  std::vector<uint8_t> block;
  if (StartWithBlock(context, helper, logger, log, status, deviceState, index, title, block)) checks(log, status, block);
  // StopTest runs whenever there is a logger, even if the start was given up, so a failed
  // preparation or read still gets a verdict from the status. Without a logger the test is
  // reported as aborted.
  return logger != nullptr ? logger->StopTest(status.Value()) : TEST_STATUS_ABORT;
}

// The endpoints a communicating test holds for one PHDC interface, released
// on every way out.
class ContextInterface {
 public:
  ContextInterface(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device, const uint8_t* interface,
                   uint16_t remaining)
      : m_context(context), m_logger(logger), m_device(device), m_interface(interface), m_remaining(remaining) {}
  // A copy would hold the same three endpoints and release them a second time, and the callables
  // made by Services point back at this one object.
  ContextInterface(const ContextInterface&) = delete;
  ContextInterface& operator=(const ContextInterface&) = delete;
  ~ContextInterface() { Release(); }

  // Callables here capture this, so the returned set must not outlive the object. The endpoint
  // pointers are null until openBulk and openInterrupt fill them, so a body has to open endpoints
  // before it asks for the pipes, reads the interrupt endpoint or clears the halt.
  InterfaceServices Services() {
    InterfaceServices s;
    s.classFunction = [this](uint8_t& capable) {
      return PhdcHelper_FindClassFunctionDescriptor(m_context, m_interface, m_remaining, &capable);
    };
    s.dataFormat = [this](uint8_t& is11073) {
      return PhdcHelper_Check11073DataFormat(m_context, m_interface, m_remaining, &is11073);
    };
    // Out comes before in here, while EndpointExchange below takes in before out. Both have the
    // same pointer type, so the compiler would not notice a swap.
    s.openBulk = [this] { return PhdcHelper_FindBulkEndPoints(m_context, m_interface, m_remaining, &m_out, &m_in); };
    s.openInterrupt = [this](bool& found) {
      const RETURN_CODE rc = PhdcHelper_SetupInterruptEndPoint(m_context, m_logger, m_device, m_interface,
                                                               m_remaining, 1, &m_interrupt);
      // Whether an endpoint came back is reported apart from the code, so the body gets both facts
      // and can decide what a missing endpoint means for its test.
      found = m_interrupt != nullptr;
      return rc;
    };
    s.pipes = [this] { return EndpointExchange(m_context, m_in, m_out); };
    s.readInterrupt = [this](uint8_t* buffer, uint32_t& length) {
      return PhdcHelper_WaitForInterruptData(m_context, m_interrupt, buffer, &length);
    };
    s.release = [this] { Release(); };
    s.requests = DeviceSender(m_device);
    s.pause = [](uint32_t ms) { delayms(ms); };
    s.clearOutHalt = [this] { return PhdcHelper_ClearEndPointHalt(m_device, m_out); };
    // Stores the new value and returns the old one, so a second call with the returned value
    // restores the endpoint: with 1 stored, passing 2 returns 1, and passing that 1 back returns
    // 2. Without an out endpoint the argument itself comes back and nothing is changed.
    s.swapOutLatency = [this](uint8_t bit) {
      if (m_out == nullptr) return bit;
      return std::exchange(m_out->m_LatencyReliability, bit);
    };
    return s;
  }

 private:
  // Runs from the release callable and again from the destructor. Setting the pointers to null
  // keeps the second run from handing over endpoints that were already released.
  void Release() {
    PhdcHelper_ReleaseEndPoint(m_in);
    PhdcHelper_ReleaseEndPoint(m_out);
    PhdcHelper_ReleaseEndPoint(m_interrupt);
    m_in = m_out = m_interrupt = nullptr;
  }

  tagKX_IOPTRS* m_context;
  KXLogger* m_logger;
  CDevice* m_device;
  const uint8_t* m_interface;
  uint16_t m_remaining;
  CPHDCEndPoint* m_out = nullptr;
  CPHDCEndPoint* m_in = nullptr;
  CPHDCEndPoint* m_interrupt = nullptr;
};

using CommunicatingBody = RETURN_CODE (*)(PhdcLog&, RunningStatus&, const InterfaceServices&, uint8_t);

// The frame of the tests that talk to the device: the walk over the PHDC
// interfaces between the message library's start and release, and the
// device enumerated again on every way out, so nothing a test switched on
// or left halted reaches the next one. A test that only sends requests on
// endpoint 0 (`exchanges` false) does neither.
TEST_STATUS RunCommunicatingTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t index, const char* title,
                                 CommunicatingBody body, bool exchanges = true) {
  bool started11073 = false;
  TEST_STATUS verdict = TEST_STATUS_ABORT;
  {
    CXhciHelper helper(context);
    CXhciTestServices* services = nullptr;
    CDevice* device = nullptr;
    KXLogger* logger = nullptr;
    RunningStatus status(KXDevice_ValidatePointers(context, &services, &device, &logger));
    LoggerPhdcLog log(logger);
    std::vector<uint8_t> block;
    if (StartWithBlock(context, helper, logger, log, status, deviceState, index, title, block)) {
      WalkInterfaceResults(
          log, status, block,
          [&](const uint8_t* interface, uint16_t remaining) {
            // Lives for one interface: the destructor releases the endpoints when the body has
            // returned, so neither the next interface nor the enumeration after the walk finds
            // them still held.
            ContextInterface held(context, logger, device, interface, remaining);
            // Hides the frame's CXhciTestServices pointer of the same name. It is declared after
            // held and therefore destroyed before it, which its captured pointers need.
            InterfaceServices services = held.Services();
            // Byte 4 of a configuration descriptor is bNumInterfaces; byte 2 of an interface
            // descriptor, read on the next line, is bInterfaceNumber. The count lets a body name
            // an interface the device does not have.
            services.interfaces = FieldAt(block.data(), WalkLength(block), 4);
            return body(log, status, services, FieldAt(interface, remaining, 2));
          },
          [&] {
            if (!exchanges) return;
            (void)IEEE20601_Initialize(nullptr);
            // Remembers that the library was started, so a run that ends before the walk reaches
            // this hook does not release what it never initialized.
            started11073 = true;
          });
    }
    if (started11073) (void)IEEE20601_Release(nullptr);
    // Cleanup comes before the verdict, but its results are discarded, so a failing release or
    // enumeration does not change the status the body left.
    if (exchanges) (void)PhdcHelper_ReEnumerate(context);
    if (logger != nullptr) verdict = logger->StopTest(status.Value());
  }
  return verdict;
}

}  // namespace

KX_EXTERN_C TEST_STATUS PHDC_StandardDescriptorsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                     uint8_t configurationIndex) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = KXDevice_ValidatePointers(context, &services, &device, &logger);
  // No StopTest on this way out, because StartTest has not run yet. The caller gets the validation
  // code itself, not TEST_STATUS_ABORT as from the shared frames.
  if ((validation & 0xC0000000u) != 0) {
    if (logger != nullptr) LoggerPhdcLog(logger).AbortLine("KX_PTRS validation failed.");
    return validation;
  }
  LoggerPhdcLog log(logger);
  StartUnderTitle(logger, "PHDC Standard USB Descriptors Test (Configuration Index %d)",
                  configurationIndex);
  // The device descriptor is read whatever the preparation returned; that result waits in the
  // status and reaches StopTest at the end.
  RunningStatus status(PhdcHelper_PrepareConfiguration(context, deviceState, configurationIndex));
  _USB_DEVICE_DESCRIPTOR record{};
  const RETURN_CODE read = KXCommon_GetDeviceDescriptor(record, device, 18);
  // A standard device descriptor is 18 bytes long. A returned count of 17 has bit 30 clear and is
  // below 18, so the test stops here; 18 goes on to the checks.
  const bool readWhole = (static_cast<uint32_t>(read) & 0x40000000u) != 0 || read >= 18;
  if (!readWhole) {
    log.AssertUsb2At(TEST_STATUS_ABORT, 2);
    // The short read was logged but not put in the status, which still holds just the result of
    // the preparation, so the status is not passed on here.
    return logger->StopTest();
  }
  std::array<uint8_t, 18> bytes{};
  // Bounded by both sizes, so neither the record nor the array is overrun if the structure is not
  // exactly 18 bytes. Bytes that are not copied stay zero.
  std::memcpy(bytes.data(), &record, std::min(bytes.size(), sizeof record));
  // The configuration is read only if this check allows it; otherwise the status as the check left
  // it decides the verdict.
  if (CheckPhdcDeviceDescriptor(log, status, bytes)) {
    std::vector<uint8_t> block;
    if (!ReadConfiguration(helper, configurationIndex, block)) {
      log.AbortLine("Error getting Configuration Descriptor\n");
      log.AssertUsb2(4);
    } else {
      // Byte 4 of the device descriptor is bDeviceClass. It is handed over separately because the
      // configuration block does not contain it.
      CheckStandardInterfaces(log, status, bytes[4], block);
    }
  }
  return logger->StopTest(status.Value());
}

KX_EXTERN_C TEST_STATUS PHDC_ClassFunctionDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                         uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Class-defined function descriptors Test (Configuration Index %d)", CheckClassFunctionDescriptors);
}

// The check receives the whole block in one call instead of one interface at a time, so it can
// look at the interfaces together.
KX_EXTERN_C TEST_STATUS PHDC_MultipleFunctionsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                   uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Multiple Healthcare functions Test (Configuration Index %d)", CheckMultipleFunctions);
}

KX_EXTERN_C TEST_STATUS PHDC_ValidDataMessagingFormats(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC Data and Messaging Formats (Configuration Index %d)",
                      CheckDataMessagingFormats);
}

KX_EXTERN_C TEST_STATUS PHDC_Valid11073FuncExtDescTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC 11073 Function Extension descriptor(Configuration Index %d)",
                      CheckFunctionExtensions);
}

KX_EXTERN_C TEST_STATUS PHDC_Valid11073DevSpecsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                    uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC 11073 Device Specializations(Configuration Index %d)",
                      CheckDeviceSpecializations);
}

KX_EXTERN_C TEST_STATUS PHDC_IntEPLatencyRelTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                 uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Interrupt Endpoint Latency Reliability Test (Configuration Index %d)", CheckInterruptLatency);
}

KX_EXTERN_C TEST_STATUS PHDC_BulkEPLatencyRelTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                  uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Bulk Endpoint Latency Reliability Test (Configuration Index %d)", CheckBulkLatency);
}

KX_EXTERN_C TEST_STATUS PHDC_LatencyRelWithoutMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                                   uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Endpoint Latency Reliability Without Meta Data Preamble Test (Configuration Index %d)",
                      CheckLatencyWithoutPreamble);
}

// The last parameter keeps its default of true, so the message library is started for the walk and
// the device is enumerated again afterwards. The other communicating tests do the same unless they
// pass false.
KX_EXTERN_C TEST_STATUS PHDC_BulkEPCommTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Basic communication on bulk endpoints Test (Configuration Index %d)", BulkCommunication);
}

KX_EXTERN_C TEST_STATUS PHDC_IntEPCommTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " PHDC Interrupt Endpoint communication Test (Configuration Index %d)",
                              InterruptCommunication);
}

KX_EXTERN_C TEST_STATUS PHDC_GetDataStatusRequestTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                      uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Valid Get Data Request data Test (Configuration Index %d)", DataStatusExchange);
}

// Has its own sequence because DataStatusErrors takes a request sender and the interface count
// instead of an InterfaceServices. No endpoint is opened here, the message library is not started
// and the device is not enumerated again.
KX_EXTERN_C TEST_STATUS PHDC_GetDataStatusErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                     uint8_t configurationIndex) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  RunningStatus status(KXDevice_ValidatePointers(context, &services, &device, &logger));
  LoggerPhdcLog log(logger);
  if (status.Passes()) {
    StartUnderTitle(logger, " Verify Invalid Get Data Status request errors(Configuration Index %d)",
                    configurationIndex);
    status.Set(PhdcHelper_PrepareConfiguration(context, deviceState, configurationIndex));
  }
  // Reached with a failed validation as well, in which case the title and the preparation were
  // skipped; the mask keeps the device from being used then.
  if ((status.Value() & 0xC0000000u) == 0) {
    std::vector<uint8_t> block;
    if (!ReadConfiguration(helper, configurationIndex, block)) {
      log.Error("Error getting Configuration Descriptor\n");
      log.AssertUsb2(4);
      status.Fail();
    } else {
      // Taken once before the walk, since bNumInterfaces belongs to the configuration and is the
      // same for each interface. The sender is likewise shared by reference across the walk.
      const uint8_t interfaces = FieldAt(block.data(), WalkLength(block), 4);
      const RequestSender send = DeviceSender(device);
      WalkInterfaceResults(log, status, block, [&](const uint8_t* interface, uint16_t remaining) {
        return DataStatusErrors(log, status, send, FieldAt(interface, remaining, 2), interfaces);
      });
    }
  }
  return logger != nullptr ? logger->StopTest(status.Value()) : TEST_STATUS_ABORT;
}

KX_EXTERN_C TEST_STATUS PHDC_MetaDataDisabledByDefaultTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                           uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify that Meta-Data message is OFF by default(Configuration Index %d)",
                              MetaDataOffByDefault);
}

KX_EXTERN_C TEST_STATUS PHDC_NoMetaDataWhenDisabledTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                        uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify Meta-Data Preamble is not sent when feature is disabled(Configuration Index %d)",
                              NoMetaDataWhenCleared);
}

KX_EXTERN_C TEST_STATUS PHDC_NoMetaDataPreambleIntEPTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                         uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " PHDC No Meta Data Preamble On Interrupt Endpoint Test (Configuration Index %d)",
                              NoPreambleOnInterrupt);
}

// The body switches the preamble feature on and off again. Should it stop while the feature is
// still on, the enumeration in the frame comes after the body's own cleanup.
KX_EXTERN_C TEST_STATUS PHDC_SetClearFeatureRequestTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify SET/CLEAR Feature requests (Configuration Index %d)",
                              SetClearFeatureRequest);
}

// Passes false because the body needs nothing but the class function descriptor and two requests
// on endpoint 0.
KX_EXTERN_C TEST_STATUS PHDC_SetClearFeatureNotSupportedTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify SET/CLEAR Feature request responses when Meta-Data Preamble feature is not supported(Configuration Index %d)",
                              SetClearFeatureNotSupported, false);
}

// Each refused request is followed by an exchange of object data over the bulk pipes, so this test
// needs the message library even though it is about control requests.
KX_EXTERN_C TEST_STATUS PHDC_SetFeatureErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify Invalid Set Feature request errors(Configuration Index %d)",
                              SetFeatureErrors);
}

KX_EXTERN_C TEST_STATUS PHDC_ClearFeatureErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify Invalid Clear Feature request errors(Configuration Index %d)",
                              ClearFeatureErrors);
}

// One request on endpoint 0 is all the body sends, and its return code ends the walk after the
// first interface, so there is nothing to start or to undo.
KX_EXTERN_C TEST_STATUS PHDC_InvalidClassRequestTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify Invalid class request(Configuration Index %d)",
                              InvalidClassRequest, false);
}

KX_EXTERN_C TEST_STATUS PHDC_ValidMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " PHDC Valid Meta-Data Preamble Test (Configuration Index %d)",
                              ValidMetaDataPreamble);
}

KX_EXTERN_C TEST_STATUS PHDC_ValidNumTransfersTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " PHDC Valid NumTransfers in Meta-Data Test (Configuration Index %d)",
                              ValidNumTransfers);
}

// A halted bulk endpoint stays halted until the halt is cleared or the device is configured anew.
// Tests that provoke a STALL therefore rely on the enumeration at the end of the frame and must
// not pass false.
KX_EXTERN_C TEST_STATUS PHDC_StallOnMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify STALL when no expected Meta-Data Preamble is received (Configuration Index %d)",
                              StallOnMissingPreamble);
}

KX_EXTERN_C TEST_STATUS PHDC_StallOnInvalidLatencyRelValueTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify STALL on an invalid QoS Latency Reliability value(Configuration Index %d)",
                              StallOnInvalidLatency);
}

KX_EXTERN_C TEST_STATUS PHDC_StallOnInvalidNumTransfersTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify STALL on an invalid NumTransfers value(Configuration Index %d)",
                              StallOnZeroTransfers);
}

KX_EXTERN_C TEST_STATUS PHDC_MetaDataMsgAfterStallTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex) {
  return RunCommunicatingTest(context, deviceState, configurationIndex,
                              " Verify Meta-Data is received after STALL is cleared(Configuration Index %d)",
                              MessagesAfterStall);
}
