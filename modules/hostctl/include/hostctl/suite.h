// The host-controller suite object: lives from suite start to suite close and
// owns the rig's test services, the suite's logger and operator input, the
// stop-on-error setting and the port masks. All code of the module reaches the
// running suite through the module's current-suite pointer; only one suite
// object exists at a time.
#pragma once

#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

class CXhciTestServices;
struct DRIVER_BUFFER;
struct HOST_CONTROLLER_STATE;

// A hub's non-removable port mask (bit n-1: port n), kept from the hub-mask
// step of the suite with the facts that recognise the hub again in a later
// test. The slot id is not among them: slots change from test to test. The
// hub's contexts are not kept either; they die with the test's host state.
struct HUB_MASK_RECORD {
  uint8_t portCount = 0;
  uint32_t speed = 0;
  uint16_t bcdUSB = 0;
  uint8_t rootPortNumber = 0;
  uint8_t hubDepth = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint32_t nonRemovableMask = 0;
};

class KX_EXPORT CXHCITestSuite : public CUsbHelper {
 public:
  // A suite with a zero-filled test context of its own, no services yet.
  CXHCITestSuite();
  ~CXHCITestSuite() override;
  CXHCITestSuite(const CXHCITestSuite&) = delete;
  CXHCITestSuite& operator=(const CXHCITestSuite&) = delete;

  TEST_STATUS ValidatePointers() override;
  CTestServices* GetTestServices() override;
  CXhciTestServices* XhciServices();

  // Logs assertion `id` of the module's table at the level (reduced to its
  // fail, abort and warning bits, fail when none is set). An id outside the
  // table logs a line that says so.
  void LogAssertXHCI(TEST_STATUS level, uint32_t id);

  // The context's logger and operator input slots, which suite start fills.
  KXLogger*& LoggerSlot() { return m_pLoggerSlot; }
  CUserInput*& UserInputSlot() { return m_pUserInputSlot; }
  // Makes `services` the helper's and the context's test services (owned).
  void AdoptTestServices(CXhciTestServices* services);
  // Copies the slots into the test context and binds the helper to them.
  void BindLoggerAndInput();

  // --- Controller access through the current suite (fail: logged at error,
  // then CXHCITestException(0x80000000)) ---
  static uint32_t ReadRegister32(uint32_t space, uint32_t offset);
  static void WriteRegister32(uint32_t space, uint32_t offset, uint32_t value);
  static uint64_t ReadRegister64(uint32_t space, uint32_t offset);
  static void WriteRegister64(uint32_t space, uint32_t offset, uint64_t value);
  // 1 to 4 bytes, little-endian in the low end of the value.
  static uint32_t ReadConfigSpace(uint32_t offset, uint32_t size);
  static void WriteConfigSpace(uint32_t offset, uint32_t size, uint32_t value);
  // Allowed only on a record not yet allocated, with a length and an
  // alignment; returns the physical address.
  static uint64_t AllocateBuffer(DRIVER_BUFFER& buffer, uint32_t length, uint32_t alignment);
  // The range must lie inside the buffer (its offset below the length).
  static void ReadBuffer(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t length, void* destination);
  static void WriteBuffer(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t length, const void* source);
  static void ZeroBuffer(const DRIVER_BUFFER& buffer, uint32_t length);
  // Never throws (owners call it from destructors); a record not allocated,
  // or freed already, is left alone.
  static void FreeBuffer(DRIVER_BUFFER& buffer) noexcept;
  // The interrupter that interrupted, 0xFFFF when the wait timed out.
  static uint16_t WaitForInterrupt(uint32_t timeoutMs);
  static bool IsMessageSignaled();

  HOST_CONTROLLER_STATE* hostState = nullptr;  // the running test's, null between tests
  uint32_t stopOnError = 0;
  uint32_t inaccessibleRootPorts = 0;  // bit n-1: root port n has no connector
  std::vector<HUB_MASK_RECORD> hubMasks;
  // The exposed root ports (keys) a port walk of this run has still to test,
  // by the walk's speed type (SPEED_TYPE); each walk fills its set afresh.
  std::map<uint8_t, std::set<uint32_t>> portsLeftToWalk;

 private:
  KXLogger* m_pLoggerSlot = nullptr;
  CUserInput* m_pUserInputSlot = nullptr;
};

// The module's current suite: published by suite start, cleared by suite close.
KX_EXPORT CXHCITestSuite* CurrentSuite();
KX_EXPORT void SetCurrentSuite(CXHCITestSuite* suite);
