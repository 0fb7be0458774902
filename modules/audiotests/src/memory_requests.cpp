// TD 4.62 and TD 4.59: the Interrupt Enable attribute of every AudioControl
// entity is either supported (default 1, takes 0 and 1, refuses 2) or
// refused throughout; TD 4.59 adds the Memory request to an entity that
// does not exist and checks that the host's INTEN writes raise no interrupt.
#include <algorithm>
#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/memory_requests.h"

namespace uac3 {

// Sends Interrupt Enable requests to the entities of a configuration's AudioControl interfaces and
// judges the answers against one of two patterns. The two test functions at the end build a run
// object and hand WalkEntities a callback that runs one entity's sequence. A run keeps a single
// byte that serves as both the sent and the received value, so an answer must be looked at before
// the next request. After an expected STALL the device has to pass the alive check before the next
// request goes out. A false from any step travels back through the callback and stops the walk.
StatusEndpoint::~StatusEndpoint() = default;

// Names of this file alone (the module is built as one unit).
namespace memory_requests {

using checkkit::DescriptorView;

constexpr uint8_t kFirstEntitySubtype = 0x02;
constexpr uint8_t kLastEntitySubtype = 0x10;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint16_t kNoEntity = 0x6363;  // entity 0x63 on interface 0x63
// Compared for equality in InterruptCheck: this one status means that the endpoint stayed silent.
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);

// Both ends count: subtypes 0x02 and 0x10 pass, 0x01 and 0x11 do not.
bool IsEntity(const DescriptorView& d) {
  return d.U8(2) >= kFirstEntitySubtype && d.U8(2) <= kLastEntitySubtype;
}

// The INTEN requests of one entity, through the one byte the test keeps.
class Inten {
 public:
  // Keeps references to both arguments, so the services and the byte must outlive this object.
  Inten(const RequestServices& device, uint8_t& value) : m_device(device), m_value(value) {}

  RETURN_CODE Get(uint16_t wIndex) { return Send(wIndex, true); }
  // Overwrites the shared byte, so after a Set, Value() gives the byte sent and not an answer of
  // the device. Callers check the status of Get before they trust Value().
  RETURN_CODE Set(uint16_t wIndex, uint8_t value) {
    m_value = value;
    return Send(wIndex, false);
  }
  uint8_t Value() const { return m_value; }

 private:
  // Builds a one-byte class request to the interface recipient. Both directions use the same byte
  // as buffer, which is how the answer to a Get reaches Value().
  RETURN_CODE Send(uint16_t wIndex, bool in) {
    tagTS_CONTROL_REQUEST r{};
    r.recipient = kRecipientInterface;
    r.requestType = kClassType;
    r.direction = in ? 1 : 0;
    r.bRequest = kRequestInterruptEnable;
    r.wValue = 0;
    r.wIndex = wIndex;
    if (in) {
      r.pInBuffer = &m_value;
      r.inLength = 1;
    } else {
      r.pOutBuffer = &m_value;
      r.outLength = 1;
    }
    // Without a perform function no request is made and kUnexpectedValue stands in for the status.
    return m_device.perform ? m_device.perform(r) : kUnexpectedValue;
  }

  const RequestServices& m_device;
  uint8_t& m_value;
};

// The walk both tests share: every entity of every AudioControl interface's
// header block, in order. `visit` returns false when the test ends.
template <class Visit>
void WalkEntities(Uac3Log& log, std::span<const uint8_t> set, Visit visit) {
  // The set is split as a whole because the header is looked up as the item after the interface
  // descriptor, by index.
  const std::vector<DescriptorView> items = checkkit::SplitDescriptors(set).items;
  for (size_t i = 0; i < items.size(); ++i) {
    const DescriptorView& d = items[i];
    // Alternate settings are not told apart: two descriptors of one AudioControl interface would
    // be walked one after the other.
    if (d.Type() != kInterfaceType || d.Length() < 9 || d.U8(6) != kAudioControlSubclass) continue;
    // The header must follow the interface descriptor directly. The bound on i + 1 covers an
    // interface descriptor that is the last item.
    const bool header =
        i + 1 < items.size() && items[i + 1].Type() == kCsInterfaceType && items[i + 1].U8(2) == kAcHeader;
    // A missing header ends the whole walk, so later interfaces are not visited either.
    if (!header) {
      log.AbortLine("Class specific Header Descriptor is not found.");
      return;
    }
    const AcBlock block = BlockOf(set, items[i + 1].Offset());
    // When visit ends the test, the completeness check below is skipped as well.
    for (const DescriptorView& entity : block.entities)
      if (IsEntity(entity) && !visit(d, entity)) return;
    // The entities that could be read have been tested by now; the row for the cut-off block comes
    // after their results.
    if (!block.complete) {
      log.AssertUac3(141);
      return;
    }
  }
}

// The alive check as a yes/no step: false means the device is gone, the abort line is already
// logged and the caller has to stop.
class Recovery {
 public:
  Recovery(Uac3Log& log, const RequestServices& device, uint8_t index) : m_log(log), m_device(device), m_index(index) {}
  bool operator()() const {
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

 private:
  Uac3Log& m_log;
  const RequestServices& m_device;
  uint8_t m_index;
};

// TD 4.62's sequence of one entity; false when the test ended.
class InterruptEnableRun {
 public:
  InterruptEnableRun(Uac3Log& log, const RequestServices& device, uint8_t index)
      : m_log(log), m_inten(device, m_value), m_recover(log, device, index) {}

  // The first Get picks the pattern: a STALL leads to Unsupported, a value to Supported. Any other
  // failure logs row 297 and leaves this entity. A default other than 1 is logged but the writes
  // are still tried.
  bool Entity(uint16_t wIndex) {
    const RETURN_CODE rc = m_inten.Get(wIndex);
    // The alive check comes first, so nothing more is sent to a device that did not recover.
    if (rc == kStall) return m_recover() && Unsupported(wIndex);
    if (rc < 0) {
      m_log.AssertUac3(297);
      return true;
    }
    if (m_inten.Value() != 1) m_log.AssertUac3(309);
    return Supported(wIndex);
  }

 private:
  // Writes 0, then 1, each with a read-back, and then the illegal 2. A failed write does not skip
  // its read-back as long as the device still answers.
  bool Supported(uint16_t wIndex) {
    if (m_inten.Set(wIndex, 0) < 0 && !RequestFailed()) return false;
    if (!ReadBack(wIndex, 0)) return false;
    if (m_inten.Set(wIndex, 1) < 0 && !RequestFailed()) return false;
    if (!ReadBack(wIndex, 1)) return false;
    // A STALL is the one right answer to 2. Success and other failures alike log both rows below.
    if (m_inten.Set(wIndex, 2) == kStall) return m_recover();
    m_log.AssertUac3(308);
    m_log.AssertUac3(317);
    return true;
  }

  // The result tells whether the test may go on, not whether the value matched: a mismatch logs
  // row 307 and still returns true.
  bool ReadBack(uint16_t wIndex, uint8_t expected) {
    if (m_inten.Get(wIndex) < 0) return RequestFailed();
    if (m_inten.Value() != expected) m_log.AssertUac3(307);
    return true;
  }

  // One failed request logs four rows; the result is true when the device answers again.
  bool RequestFailed() {
    for (uint16_t row : {43, 39, 307, 306}) m_log.AssertUac3(row);
    return m_recover();
  }

  // Every request must STALL.
  bool Unsupported(uint16_t wIndex) {
    // Step 0 sets 0, step 1 reads, step 2 sets 2. An answer other than a STALL logs row 297 and
    // the next step follows without an alive check.
    for (int step = 0; step < 3; ++step) {
      const RETURN_CODE rc = step == 1 ? m_inten.Get(wIndex) : m_inten.Set(wIndex, step == 0 ? 0 : 2);
      if (rc != kStall) {
        m_log.AssertUac3(297);
      } else if (!m_recover()) {
        return false;
      }
    }
    return true;
  }

  Uac3Log& m_log;
  // Declared before m_inten, which holds a reference to it; members are initialised in this order.
  uint8_t m_value = 0;
  Inten m_inten;
  Recovery m_recover;
};

// TD 4.59's run: the Memory request, then each entity's sequence.
class MemoryRun {
 public:
  // The services are held by reference, also inside m_inten and m_recover, so they must outlive
  // the run.
  MemoryRun(Uac3Log& log, const MemoryRequestServices& device, std::span<const uint8_t> set, uint8_t index)
      : m_log(log), m_device(device), m_set(set), m_inten(device.requests, m_value),
        m_recover(log, device.requests, index) {}

  void Run() {
    if (!MemoryToNoEntity()) return;
    WalkEntities(m_log, m_set, [this](const DescriptorView& interface, const DescriptorView& entity) {
      return Entity(interface, entity);
    });
  }

 private:
  // Any status but a STALL logs row 572. The alive check follows in both cases and decides whether
  // the entities are walked.
  bool MemoryToNoEntity() {
    tagTS_CONTROL_REQUEST r{};
    uint8_t byte = 0;
    r.recipient = kRecipientInterface;
    r.requestType = kClassType;
    r.direction = 1;
    r.bRequest = kRequestMem;
    r.wValue = 0x0001;
    r.wIndex = kNoEntity;
    r.pInBuffer = &byte;
    r.inLength = 1;
    const RETURN_CODE rc = m_device.requests.perform ? m_device.requests.perform(r) : kUnexpectedValue;
    if (rc == kStall)
      m_log.Info("The device responded correctly with a STALL.");
    else
      m_log.AssertUac3(572);
    return m_recover();
  }

  // Like the TD 4.62 sequence but with rows 575 and 576, and followed by the interrupt check.
  bool Entity(const DescriptorView& interface, const DescriptorView& entity) {
    // The entity ID goes into the high byte: ID 0x05 gives 0x0500.
    const uint16_t wIndex = static_cast<uint16_t>(entity.U8(3) << 8);  // interface 0
    const RETURN_CODE rc = m_inten.Get(wIndex);
    if (rc == kStall) return m_recover() && Unsupported(wIndex);
    if (rc < 0) {
      m_log.AssertUac3(297);
      return true;
    }
    if (m_inten.Value() != 1) m_log.AssertUac3(576);
    if (!WriteAndRead(wIndex, 0) || !WriteAndRead(wIndex, 1)) return false;
    if (m_inten.Set(wIndex, 2) != kStall)
      m_log.AssertUac3(575);
    else if (!m_recover())
      return false;
    // Offset 4 of an interface descriptor is bNumEndpoints. Unless it is exactly 1, the entity is
    // done without an interrupt check.
    return interface.U8(4) != 1 || InterruptCheck(entity);
  }

  // A failed write still gets its read-back if the device recovers, so one call can log row 575
  // twice. False means the device was lost.
  bool WriteAndRead(uint16_t wIndex, uint8_t value) {
    if (m_inten.Set(wIndex, value) < 0) {
      m_log.AssertUac3(575);
      if (!m_recover()) return false;
    }
    if (m_inten.Get(wIndex) < 0) {
      m_log.AssertUac3(575);
      return m_recover();
    }
    if (m_inten.Value() != value) m_log.AssertUac3(575);
    return true;
  }

  // Reached after a STALL and a passed alive check: set 0, get and set 2 must all STALL too.
  bool Unsupported(uint16_t wIndex) {
    for (int step = 0; step < 3; ++step) {
      const RETURN_CODE rc = step == 1 ? m_inten.Get(wIndex) : m_inten.Set(wIndex, step == 0 ? 0 : 2);
      if (rc != kStall) {
        m_log.AssertUac3(297);
      } else if (!m_recover()) {
        return false;
      }
    }
    return true;
  }

  // The first endpoint descriptor after the entity must be the interrupt
  // endpoint, and the writes above must not have raised an interrupt.
  bool InterruptCheck(const DescriptorView& entity) {
    // Splitting starts at the entity, so endpoints of earlier interfaces are not found. The clamp
    // keeps the offset inside the set, as subspan requires.
    const std::vector<DescriptorView> rest =
        checkkit::SplitDescriptors(m_set.subspan(std::min(m_set.size(), entity.Offset()))).items;
    const auto endpoint = std::find_if(rest.begin(), rest.end(),
                                       [](const DescriptorView& d) { return d.Type() == kEndpointType; });
    // The low two bits of bmAttributes hold the transfer type. A missing or different endpoint is
    // logged, but the walk goes on to the next entity.
    if (endpoint == rest.end() || (endpoint->U8(3) & 0x03) != kInterruptTransfer) {
      m_log.Error("Interrupt Endpoint is not present but it is shown in standard audio control descriptor.");
      return true;
    }
    if (!m_device.newStatusEndpoint) {
      m_log.AbortLine("Unable to setup Interrupt endpoint.");
      return false;
    }
    const uint8_t address = endpoint->U8(2);
    const uint16_t maxPacketSize = endpoint->U16(4);
    const uint8_t interval = endpoint->U8(6);
    // Made for this one check and released on each way out, including the failures below.
    std::unique_ptr<StatusEndpoint> pipe = m_device.newStatusEndpoint(address);
    // Bit 7 makes it an IN endpoint whatever the descriptor says: 0x03 and 0x83 both give 0x83.
    pipe->Configure(static_cast<uint8_t>((address & 0x0F) | 0x80), maxPacketSize);
    if (pipe->SetBInterval(interval) < 0) {
      m_log.AbortLine("Unable to set interval for endpoint.");
      return false;
    }
    if (pipe->CommitChanges() < 0) {
      m_log.AbortLine("Unable to setup Interrupt endpoint.");
      return false;
    }
    if (pipe->Open() < 0) {
      m_log.AbortLine("Unable to Open Interrupt endpoint.");
      return false;
    }
    std::vector<uint8_t> message(maxPacketSize);
    // Data and any other failure both count against the device; a timeout is the pass.
    if (pipe->Read(message, interval) != kTimeout) {
      m_log.AssertUac3(591);
      return true;
    }
    return m_recover();
  }

  Uac3Log& m_log;
  const MemoryRequestServices& m_device;
  std::span<const uint8_t> m_set;
  uint8_t m_value = 0;
  Inten m_inten;
  Recovery m_recover;
};

}  // namespace memory_requests

void InterruptEnableTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                         uint8_t configurationIndex) {
  // Created once and captured by reference, so the same byte and alive check serve all entities.
  memory_requests::InterruptEnableRun run(log, device, configurationIndex);
  memory_requests::WalkEntities(log, set, [&run](const checkkit::DescriptorView& interface,
                                                 const checkkit::DescriptorView& entity) {
    // Entity ID in the high byte, interface number in the low one: entity 0x05 on interface 0x01
    // gives 0x0501.
    return run.Entity(static_cast<uint16_t>(entity.U8(3) << 8 | interface.U8(2)));
  });
}

void MemoryRequestTest(Uac3Log& log, const MemoryRequestServices& device, std::span<const uint8_t> set,
                       uint8_t configurationIndex) {
  memory_requests::MemoryRun(log, device, set, configurationIndex).Run();
}

}  // namespace uac3
