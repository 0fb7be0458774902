/*
 * Represents one host controller: it owns the root port objects, the device tree and the host id
 * string, and passes hardware requests on to the interface object. Root ports are built once in
 * the constructor, while the tree is thrown away and rebuilt by each enumeration. Without an
 * interface the forwarding calls return kInvalidInterface and no ports are created.
 */
#include <rigservices/host_controller.h>

#include "internal.h"

#include <rigservices/device_node.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_host_port.h>

#include <platform/clock.h>

#include <algorithm>
#include <vector>

using namespace rigservices;

CHostController::CHostController(CTSInterface* iface, uint32_t rootPortCount)
    : m_pInterface(iface), m_RootPortCount(std::min<uint32_t>(rootPortCount, kMaxRootPorts)) {
  if (m_pInterface != nullptr) CreateRootPorts();
}

// Creates the ports first and then matches each against the rows from the interface, which say
// which port numbers belong to which USB revision. A port that no row covers keeps its default
// version and is not marked SuperSpeed.
void CHostController::CreateRootPorts() {
  std::vector<_PortListStruct> rows;
  m_pInterface->Get20And30PortAssignments(rows);
  uint32_t usb2 = 0, usb30 = 0, usb31 = 0, usb32 = 0;
  for (uint32_t i = 0; i < m_RootPortCount; ++i) {
    // The port receives the address of m_pTopology rather than its value, since the tree behind
    // that pointer is replaced on enumeration.
    auto* port = new CXHCIHostPort(m_pInterface, &m_pTopology, static_cast<unsigned char>(i + 1));
    m_RootPorts[i] = port;
    const uint32_t number = i + 1;
    for (const _PortListStruct& row : rows) {
      const uint32_t first = row.compatiblePortOffset;
      // Port numbers count from 1 and the range is half open: offset 5 with count 4 covers ports 5
      // to 8.
      if (number < first || number >= first + row.compatiblePortCount) continue;
      port->SetMajorVersion(row.majorRevision);
      port->SetMinorVersion(row.minorRevision);
      if (row.majorRevision == 2) ++usb2;
      if (row.majorRevision == 3) {
        port->SetSuperSpeed(true);
        if (row.minorRevision == 0) {
          ++usb30;
        } else if (row.minorRevision == 1) {
          ++usb31;
        } else {
          ++usb32;
        }
      }
    }
    GuiTraceF(5, "CHostController init: Host port: %u, speed: %s\n", number,
              port->IsSuperSpeed() ? "SuperSpeed" : "High");
  }
  GuiTraceF(5, "Host port count:  %u 2.0  %u 3.0  %u 3.1  %u 3.2\n", usb2, usb30, usb31, usb32);
  m_bSuperSpeedPlusPorts = usb31 != 0 || usb32 != 0;
}

CHostController::~CHostController() {
  // Set before the first delete so that GetHostPort returns null from here on instead of a port
  // being torn down.
  m_bDestroying = true;
  for (uint32_t i = 0; i < m_RootPortCount; ++i) {
    delete m_RootPorts[i];
    m_RootPorts[i] = nullptr;
  }
  DeleteTopology();
  // The string from GetHostControllerID is owned here and released with delete[], so it has to
  // come from new[].
  delete[] m_pHostID;
}

void CHostController::DeleteTopology() {
  delete m_pTopology;
  m_pTopology = nullptr;
}

RETURN_CODE CHostController::AfterEnumeration(RETURN_CODE result, uint8_t embeddedHub) {
  if (result < 0) DeleteTopology();  // a partial tree is not kept
  m_bEmbeddedHub = embeddedHub != 0;
  return result;
}

// The old tree goes first, even when the call then fails for want of an interface. Node pointers
// taken from an earlier enumeration are invalid once this is called.
RETURN_CODE CHostController::Enumerate(bool flag) {
  DeleteTopology();
  if (m_pInterface == nullptr) return kInvalidInterface;
  kx::platform::SleepMs(kEnumerationSettleMs);
  uint8_t embeddedHub = 0;
  const RETURN_CODE result = m_pInterface->Enumerate(m_RootPortCount, &m_pTopology, &embeddedHub, flag);
  return AfterEnumeration(result, embeddedHub);
}

RETURN_CODE CHostController::EnumerateNoEnum() {
  DeleteTopology();
  if (m_pInterface == nullptr) return kInvalidInterface;
  kx::platform::SleepMs(kEnumerationSettleMs);
  uint8_t embeddedHub = 0;
  const RETURN_CODE result = m_pInterface->EnumerateNoEnum(m_RootPortCount, &m_pTopology, &embeddedHub);
  return AfterEnumeration(result, embeddedHub);
}

// Searches below the node, not the node itself: first its direct children, then each child's
// subtree. GetNext takes no position, so the list keeps its own cursor; the recursion is harmless
// to this loop because it walks the child's list, not this one.
CDeviceNode* CHostController::Find(CDeviceNode* node, uint32_t address) {
  if (node == nullptr || node->GetChildren() == nullptr) return nullptr;
  CDeviceNodeList* children = node->GetChildren();
  if (CDeviceNode* found = children->FindByAddress(static_cast<int32_t>(address)); found != nullptr) return found;
  for (CDeviceNode* child = children->GetFirst(); child != nullptr; child = children->GetNext()) {
    if (child->GetChildren() == nullptr) continue;
    if (CDeviceNode* found = Find(child, address); found != nullptr) return found;
  }
  return nullptr;
}

CHostPort* CHostController::GetHostPort(uint32_t port) const {
  if (m_bDestroying || port == 0 || port > m_RootPortCount) return nullptr;
  return m_RootPorts[port - 1];
}

const char* CHostController::GetHostID() {
  // Fetched on first use and kept. A null answer is not remembered as such, so the next call asks
  // again.
  if (m_pHostID == nullptr && m_pInterface != nullptr) m_pHostID = m_pInterface->GetHostControllerID();
  return m_pHostID;
}

// Generates forwarders whose names must match the interface's methods exactly.
#define KX_FORWARD(name)                                              \
  RETURN_CODE CHostController::name() {                               \
    return m_pInterface != nullptr ? m_pInterface->name() : kInvalidInterface; \
  }
KX_FORWARD(EnableAsynchAdvanceInterrupt)
KX_FORWARD(DisableAsynchAdvanceInterrupt)
KX_FORWARD(EnableFLRollOverInterrupt)
KX_FORWARD(DisableFLRollOverInterrupt)
KX_FORWARD(StartAsyncList)
KX_FORWARD(StopAsyncList)
KX_FORWARD(StartPeriodicList)
KX_FORWARD(StopPeriodicList)
#undef KX_FORWARD

RETURN_CODE CHostController::GlobalReset() { return m_pInterface != nullptr ? m_pInterface->HCReset() : kInvalidInterface; }
RETURN_CODE CHostController::ReadConfigSpace(uint32_t offset, uint32_t length, unsigned char* data) {
  return m_pInterface != nullptr ? m_pInterface->ReadConfigSpace(offset, length, data) : kInvalidInterface;
}
RETURN_CODE CHostController::WriteConfigSpace(uint32_t offset, uint32_t length, unsigned char* data) {
  return m_pInterface != nullptr ? m_pInterface->WriteConfigSpace(offset, length, data) : kInvalidInterface;
}
RETURN_CODE CHostController::ReadRegister(tagRegSelector selector, uint32_t& value) {
  return m_pInterface != nullptr ? m_pInterface->ReadRegister(selector, value) : kInvalidInterface;
}
RETURN_CODE CHostController::WriteRegister(tagRegSelector selector, uint32_t value) {
  return m_pInterface != nullptr ? m_pInterface->WriteRegister(selector, value) : kInvalidInterface;
}
RETURN_CODE CHostController::ReadRegisterUL(tagRegSelector selector, uint32_t& value) {
  // Seeded with the caller's value, so a read that stores nothing, as with no interface, leaves
  // that value unchanged.
  uint32_t word = value;
  const RETURN_CODE result = ReadRegister(selector, word);
  value = word;
  return result;
}
