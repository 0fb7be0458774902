// The named fields of a port status word, their comparison and the dump of
// one port's word.
#include "sshubtests/port_status.h"

#include <cstdio>

namespace sshub {

// Holds a port status word as a table of field objects and turns such words into text. The
// CPortStatusField constructor fills the table slot by slot, and Slot() is the bounds check on it.
// ComparePortStatus builds one object per word and hands both to ComparePortStatusFields, which
// walks the slots in step and logs the values that differ. PortStatusText works apart from this
// table: it cuts the bits straight out of the word, at positions that depend on the kind of port.
CBitfieldBase::~CBitfieldBase() = default;

std::string CPortStatusField::GetPortConnectionName() { return "PORT_CONNECTION"; }
std::string CPortStatusField::GetPortEnabledName() { return "PORT_ENABLED"; }
std::string CPortStatusField::GetPortOvercurrentName() { return "PORT_OVERCURRENT"; }
std::string CPortStatusField::GetPortResetName() { return "PORT_RESET"; }
std::string CPortStatusField::GetPortLinkStateName() { return "PORT_LINK_STATE"; }
std::string CPortStatusField::GetPortPowerName() { return "PORT_POWER"; }
std::string CPortStatusField::GetPortSpeedName() { return "PORT_SPEED"; }
std::string CPortStatusField::GetChangePortConnectionName() { return "C_PORT_CONNECTION"; }
std::string CPortStatusField::GetChangePortOvercurrentName() { return "C_PORT_OVERCURRENT"; }
std::string CPortStatusField::GetChangePortResetName() { return "C_PORT_RESET"; }
std::string CPortStatusField::GetChangeBhPortResetName() { return "C_BH_PORT_RESET"; }
std::string CPortStatusField::GetChangePortLinkStateName() { return "C_PORT_LINK_STATE"; }
std::string CPortStatusField::GetChangePortConfigErrorName() { return "C_PORT_CONFIG_ERROR"; }

// The numbers are table slots, not bit positions: the link state has slot 4 here, while
// PortStatusText reads a hub's link state from bit 5 upwards. Two objects can be compared slot by
// slot because each is filled in this same order.
CPortStatusField::CPortStatusField(uint32_t word, const std::string& label) : m_word(word), m_label(label) {
  AddBitfield<PortConnection>(0);
  AddBitfield<PortEnabled>(1);
  AddBitfield<PortOvercurrent>(2);
  AddBitfield<PortReset>(3);
  AddBitfield<PortLinkState>(4);
  AddBitfield<PortPower>(5);
  AddBitfield<PortSpeed>(6);
  AddBitfield<ChangePortConnection>(7);
  AddBitfield<ChangePortOvercurrent>(8);
  AddBitfield<ChangePortReset>(9);
  AddBitfield<ChangeBhPortReset>(10);
  AddBitfield<ChangePortLinkState>(11);
  AddBitfield<ChangePortConfigError>(12);
}

CPortStatusField::~CPortStatusField() = default;

// Hands out the owning pointer by reference so that the slot can be filled in place; assigning to
// a filled slot deletes the field it held.
std::unique_ptr<CBitfieldBase>& CPortStatusField::Slot(size_t slot) {
  if (slot >= kSlots) {
    throw KXRunTimeException(
        "Code mistake: port status bitfield out of range in CPortStatusField::AddBitfield()... This should never "
        "happen!");
  }
  return m_fields[slot];
}

void ComparePortStatusFields(checkkit::CheckLog& log, const CPortStatusField& first, const CPortStatusField& second) {
  for (size_t slot = 0; slot < CPortStatusField::kSlots; ++slot) {
    const CBitfieldBase* a = first.Field(slot);
    const CBitfieldBase* b = second.Field(slot);
    // A slot that is empty on either side is skipped like an equal one, so only fields present in
    // both words are reported. The name from the first object serves for both, as the same slot
    // holds the same field.
    if (a == nullptr || b == nullptr || a->GetValue() == b->GetValue()) continue;
    const std::string name = a->GetName();
    log.Info("Port status field compare fail:\n%s Port Status field: %s = %u\n%s Port Status field: %s = %u\n",
             first.Label().c_str(), name.c_str(), a->GetValue(), second.Label().c_str(), name.c_str(),
             b->GetValue());
  }
}

void ComparePortStatus(checkkit::CheckLog& log, uint32_t firstWord, const std::string& firstLabel, uint32_t secondWord,
                       const std::string& secondLabel) {
  const CPortStatusField first(firstWord, firstLabel);
  const CPortStatusField second(secondWord, secondLabel);
  ComparePortStatusFields(log, first, second);
}

std::string PortStatusText(PortKind kind, uint32_t word) {
  // Shifts the field down to bit 0 and masks it to its width, which must stay below 32 for the
  // shift to be defined. With word 0x2A0, bits(5, 4) gives 0x15 & 0xF = 5; bit 9 is cut off by the
  // mask.
  const auto bits = [word](unsigned at, unsigned width) { return (word >> at) & ((1u << width) - 1); };
  char text[256];
  switch (kind) {
    case PortKind::XhciRoot:
      // The change bits of a root port sit elsewhere than those of a hub port: connect change is
      // bit 17 here and bit 16 in the two hub layouts.
      std::snprintf(text, sizeof text,
                    "XHCI HOST PORT: 0x%08X\n - Status:  CCS=%u, PED=%u, PLS=%u\n - Change:  CSC=%u, PEC=%u, PLC=%u",
                    word, bits(0, 1), bits(1, 1), bits(5, 4), bits(17, 1), bits(18, 1), bits(22, 1));
      break;
    case PortKind::SuperSpeedHub:
      std::snprintf(text, sizeof text,
                    "Enhanced SS HUB PORT: 0x%08X\n - Status:  Connect=%u, Enable=%u, LinkState=%u\n - Change:  "
                    "Connect=%u, LinkState=%u",
                    word, bits(0, 1), bits(1, 1), bits(5, 4), bits(16, 1), bits(22, 1));
      break;
    case PortKind::Usb2Hub:
      std::snprintf(text, sizeof text,
                    "USB 2 HUB PORT: 0x%08X\n - Status:  Connect=%u, Enable=%u, Suspend=%u\n - Change:  Connect=%u, "
                    "Enable=%u, Suspend=%u",
                    word, bits(0, 1), bits(1, 1), bits(2, 1), bits(16, 1), bits(17, 1), bits(18, 1));
      break;
  }
  return text;
}

}  // namespace sshub
