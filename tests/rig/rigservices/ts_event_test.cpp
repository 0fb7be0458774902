// Completion events: waits, status and length, the manual-reset form, and
// that neither an event nor an xHCI interface can be copied (each owns what a
// copy would free twice).
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using namespace rigservices;

static_assert(!std::is_copy_constructible_v<CTSEvent> && !std::is_copy_assignable_v<CTSEvent>,
              "an event owns its platform event and buffers");
static_assert(!std::is_copy_constructible_v<CXHCITSInterface> && !std::is_copy_assignable_v<CXHCITSInterface>,
              "an interface owns its channel and listener");

// Decodes through the base and records what GetStatus asked.
class DecodingInterface : public CXHCITSInterface {
 public:
  // The null argument leaves the interface without a driver, which is enough here: binding an
  // event, signalling it and decoding its status word need none.
  DecodingInterface() : CXHCITSInterface(nullptr) {}
  // Copies the word and leaves it unchanged, so a test can compare what GetStatus was asked about
  // with the code it returned.
  void GetTransferStatus(CTSEvent* event, uint32_t* status) override {
    asked = event;
    seen = *status;
  }
  CTSEvent* asked = nullptr;
  uint32_t seen = 0;
};

TEST(CompletionEvent, UnboundEventHasNoEventAndAStatusOfZero) {
  CTSEvent event;
  *event.GetStatusBuffer() = 0x40000010;
  EXPECT_EQ(event.GetEvent(), nullptr);
  // On a bound event the top byte 0x40 would decode as a stall. The 0 shows that without an
  // interface the word is not decoded.
  EXPECT_EQ(event.GetStatus(true), 0);
  EXPECT_EQ(*event.GetStatusBuffer(), 0x40000010u) << "untouched";
  EXPECT_FALSE(event.CheckForTransactionError());
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(0)), 0x80000000u) << "nothing to wait on";
  // SetEvent reports success as nonzero, so 0 means there was no event to signal.
  EXPECT_EQ(event.SetEvent(), 0);
}

TEST(CompletionEvent, FreshEventTimesOutAndASetOneIsConsumedByTheWait) {
  DecodingInterface iface;
  CTSEvent event(&iface);
  ASSERT_NE(event.GetEvent(), nullptr);
  EXPECT_EQ(event.GetOverlapped()->event, event.GetEvent());
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(0)), 0x80005001u);
  EXPECT_NE(event.SetEvent(), 0);
  // IsSignalled is a wait, not a plain query: it uses up an auto-reset signal, so asking twice
  // gives true, then false.
  EXPECT_TRUE(event.IsSignalled());
  EXPECT_FALSE(event.IsSignalled()) << "auto-reset: the first wait took the signal";
}

TEST(CompletionEvent, ManualResetStaysSignalledUntilReset) {
  DecodingInterface iface;
  CTSEvent event;
  *event.GetStatusBuffer() = 0x77;
  // Unlike Initialize, which zeroes the status word, this leaves it alone, so a value written
  // beforehand survives.
  event.InitializeManualReset(&iface);
  EXPECT_EQ(*event.GetStatusBuffer(), 0x77u) << "the status word keeps its value";
  event.SetEvent();
  EXPECT_EQ(event.WaitOnEvent(0), 0);
  // The second wait is the real check: an auto-reset event would have lost its signal to the first
  // one and would time out here.
  EXPECT_EQ(event.WaitOnEvent(0), 0);
  event.ResetEvent();
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(0)), 0x80005001u);
}

TEST(CompletionEvent, StatusAndLengthComeFromTheStatusWord) {
  DecodingInterface iface;
  CTSEvent event(&iface);
  *event.GetStatusBuffer() = 0x00000123;
  EXPECT_EQ(event.GetLengthTransfered(), 0x123u);
  EXPECT_EQ(event.GetStatus(true), 0x123);
  EXPECT_EQ(iface.asked, &event);
  EXPECT_EQ(iface.seen, 0x123u);
  *event.GetStatusBuffer() = 0x08000004;
  // 0x08000004 splits into the top byte 0x08, whose bit 3 marks a transaction error, and the low
  // 24 bits, which count 4 bytes.
  EXPECT_EQ(event.GetLengthTransfered(), 4u);
  EXPECT_TRUE(event.CheckForTransactionError());
  EXPECT_EQ(static_cast<uint32_t>(event.GetStatus(false)), 0x80004004u);
}

TEST(CompletionEvent, InitializeAgainClearsTheStatusWordAndMakesANewEvent) {
  DecodingInterface iface;
  CTSEvent event(&iface);
  // Signalled before Initialize runs again, so the wait below would succeed if the old signal were
  // carried over.
  event.SetEvent();
  *event.GetStatusBuffer() = 5;
  event.Initialize(&iface);
  EXPECT_EQ(*event.GetStatusBuffer(), 0u);
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(0)), 0x80005001u) << "the new event is not signalled";
}

TEST(XhciInterface, WithoutDriverHandlesItIsInvalidAndHasNoListener) {
  CXHCITSInterface iface(nullptr);
  EXPECT_EQ(static_cast<uint32_t>(iface.IsValid()), 0x80002000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.SelectHostController(0)), 0x80002000u);
  uint32_t value = 0;
  EXPECT_EQ(static_cast<uint32_t>(iface.WaitForInterrupt(0, value)), 0x80000000u);
  EXPECT_EQ(iface.GetHostControllerID(), nullptr);
  uint32_t ports = 99;
  // The return value does not tell a failed read from a good one; only an unchanged preset in
  // ports shows it.
  EXPECT_EQ(iface.GetNumberOfHCPorts(ports), 0) << "always 0";
  EXPECT_EQ(ports, 99u) << "untouched when the read fails";
  EXPECT_EQ(static_cast<uint32_t>(iface.ReadConfigSpace(0, 257, nullptr)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.GetDevNotification(nullptr, nullptr)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.WaitForPortStatusChange(nullptr, nullptr)), 0x80000000u);
  EXPECT_EQ(iface.StackName(), tagTS_STACK_NAME{});
}

TEST(XhciInterface, TestTypeIsOneByteForTheProcess) {
  EXPECT_EQ(getTestType(), 0);
  setTestType('H');
  EXPECT_EQ(getTestType(), 'H');
  // The value outlives the test, so leaving 'H' behind would break the check for 0 above when the
  // tests are repeated in one process.
  setTestType(0);
}

}  // namespace
