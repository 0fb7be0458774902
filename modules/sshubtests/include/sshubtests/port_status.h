// The port status word of a downstream hub port (wPortStatus in the low 16
// bits, wPortChange in the high 16) seen field by field: the 13 named fields,
// the comparison of two words that logs every field that differs, and the
// one-record text of a port's status for the three kinds of port the hub
// tests meet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <checkkit/check_log.h>
#include <corekit/exceptions.h>
#include <platform/export.h>

namespace sshub {

// One named field of a status word.
struct KX_EXPORT CBitfieldBase {
  virtual std::string GetName() const = 0;
  // The field's bits, shifted down to bit 0.
  virtual unsigned int GetValue() const = 0;
  virtual ~CBitfieldBase();
};

// A field of `Width` bits at `Offset` of the whole word it holds.
template <std::string (*Name)(), typename Word, unsigned Offset, unsigned Width>
struct CBitfield final : CBitfieldBase {
  static_assert(Offset + Width <= 32 && Width >= 1 && Width < 32);
  explicit CBitfield(Word word) : m_word(word) {}
  std::string GetName() const override { return Name(); }
  unsigned int GetValue() const override {
    return static_cast<unsigned int>((m_word >> Offset) & ((Word{1} << Width) - 1));
  }

 private:
  Word m_word;
};

class KX_EXPORT CPortStatusField {
 public:
  static constexpr size_t kSlots = 13;

  // Fills the 13 slots with the fields of `word`, slot 0 first.
  CPortStatusField(uint32_t word, const std::string& label);
  ~CPortStatusField();
  CPortStatusField(const CPortStatusField&) = delete;
  CPortStatusField& operator=(const CPortStatusField&) = delete;

  // Builds the field over the stored word and places it in `slot`, deleting
  // what was there; a slot outside the 13 throws KXRunTimeException.
  template <typename Field>
  void AddBitfield(size_t slot) {
    Slot(slot).reset(new Field(m_word));
  }

  const CBitfieldBase* Field(size_t slot) const { return slot < kSlots ? m_fields[slot].get() : nullptr; }
  const std::string& Label() const { return m_label; }
  uint32_t Word() const { return m_word; }

 private:
  static std::string GetPortConnectionName();
  static std::string GetPortEnabledName();
  static std::string GetPortOvercurrentName();
  static std::string GetPortResetName();
  static std::string GetPortLinkStateName();
  static std::string GetPortPowerName();
  static std::string GetPortSpeedName();
  static std::string GetChangePortConnectionName();
  static std::string GetChangePortOvercurrentName();
  static std::string GetChangePortResetName();
  static std::string GetChangeBhPortResetName();
  static std::string GetChangePortLinkStateName();
  static std::string GetChangePortConfigErrorName();

 public:
  // The 13 fields, in slot order.
  using PortConnection = CBitfield<&GetPortConnectionName, unsigned int, 0, 1>;
  using PortEnabled = CBitfield<&GetPortEnabledName, unsigned int, 1, 1>;
  using PortOvercurrent = CBitfield<&GetPortOvercurrentName, unsigned int, 3, 1>;
  using PortReset = CBitfield<&GetPortResetName, unsigned int, 4, 1>;
  using PortLinkState = CBitfield<&GetPortLinkStateName, unsigned int, 5, 4>;
  using PortPower = CBitfield<&GetPortPowerName, unsigned int, 9, 1>;
  using PortSpeed = CBitfield<&GetPortSpeedName, unsigned int, 10, 3>;
  using ChangePortConnection = CBitfield<&GetChangePortConnectionName, unsigned int, 16, 1>;
  using ChangePortOvercurrent = CBitfield<&GetChangePortOvercurrentName, unsigned int, 19, 1>;
  using ChangePortReset = CBitfield<&GetChangePortResetName, unsigned int, 20, 1>;
  using ChangeBhPortReset = CBitfield<&GetChangeBhPortResetName, unsigned int, 21, 1>;
  using ChangePortLinkState = CBitfield<&GetChangePortLinkStateName, unsigned int, 22, 1>;
  using ChangePortConfigError = CBitfield<&GetChangePortConfigErrorName, unsigned int, 23, 1>;

 private:
  std::unique_ptr<CBitfieldBase>& Slot(size_t slot);

  std::array<std::unique_ptr<CBitfieldBase>, kSlots> m_fields;
  uint32_t m_word = 0;
  std::string m_label;
};

// One info record per field whose values differ, slot 0 first: "Port status
// field compare fail:", then each label with the field's name and value.
KX_EXPORT void ComparePortStatusFields(checkkit::CheckLog& log, const CPortStatusField& first,
                                       const CPortStatusField& second);
KX_EXPORT void ComparePortStatus(checkkit::CheckLog& log, uint32_t firstWord, const std::string& firstLabel,
                                 uint32_t secondWord, const std::string& secondLabel);

// The kinds of port whose status word a dump can describe.
enum class PortKind : uint8_t { XhciRoot, Usb2Hub, SuperSpeedHub };
// The dump of one port's status word (PORTSC for a root port).
KX_EXPORT std::string PortStatusText(PortKind kind, uint32_t word);

}  // namespace sshub
