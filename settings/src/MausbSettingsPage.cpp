/*
 * Keeps the general MAUSB settings page in step with the registry, and supplies the registry key
 * and container ID helpers it works with. Building the controls comes first, because loading
 * already checks one of the alignment buttons; loading must precede InitControls, which matches
 * the stored version text against the list and displays the ID. Plain fields travel through
 * DoDataExchange, while the alignment and the container ID live only in members that the click
 * handlers change. Saving writes those members, but takes the version text straight from the list.
 */
#include <rigprefs/MausbPages.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

namespace rigprefs {
namespace {

constexpr const char* kProtocolVersion = "MAUSBProtocolVersion";
constexpr const char* kIsochPayloadAlignment = "IsochPayloadAlignment";
constexpr const char* kRootHubUuid = "RootHubUUID";
constexpr const char* kRefuseSleepRequests = "RefuseSleepRequests";
constexpr const char* kLinkSleepCapability = "LinkSleepCapability";
constexpr const char* kMaxUsbTransferSize = "MaxUSBTransferSize";
constexpr const char* kUseDefaultMaxUsbTransferSize = "UseDefaultMaxUSBTransferSize";
// These are the numbers stored in the registry as well as the ones held in
// m_IsochPayloadAlignment, so changing them would alter the meaning of saved settings.
constexpr int32_t kByteAligned = 1;
constexpr int32_t kDwordAligned = 4;

// Returns true only once the whole buffer is filled. On failure the first part may already have
// been overwritten, so callers should pass a buffer they can discard, as CreateRandomId does.
bool FillRandom(uint8_t* bytes, size_t count) {
  size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than requested. If 16 are wanted and 10 arrive, the next
    // round asks for 6 at offset 10.
    const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything; that is no real failure, so
      // the same request is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// The pages share this one key, so a value name must be unique across them and not just within its
// own page.
std::string MausbKey() {
  std::string key;
  MakeProductKey(key, "MAUSBKX");
  return key;
}

// A nil ID stands for "none assigned yet": loading replaces it and saving does not write it.
bool IsNilId(const ContainerId& id) {
  for (const uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

bool CreateRandomId(ContainerId& id) {
  // Built in a local first, so that id keeps its previous contents if the random source fails.
  ContainerId fresh{};
  if (!FillRandom(fresh.data(), fresh.size())) return false;
  // Version 4 in the high nibble of Data3 (little-endian: byte 7), variant
  // 10xx in the first byte of Data4.
  fresh[7] = static_cast<uint8_t>((fresh[7] & 0x0F) | 0x40);
  // The masks keep the random low bits and force the high ones: 0xAB in byte 7 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF. Byte 8 is therefore at least 0x80, so a generated ID can never be
  // nil.
  fresh[8] = static_cast<uint8_t>((fresh[8] & 0x3F) | 0x80);
  id = fresh;
  return true;
}

QString FormatContainerId(const ContainerId& id) {
  // The first three fields are stored low byte first and must be reassembled: bytes 33 22 11 00
  // print as 00112233. The remaining eight print in storage order. The casts come before the
  // shifts because a plain uint8_t is promoted to int, where a top byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  const uint32_t data1 = static_cast<uint32_t>(id[0]) | (static_cast<uint32_t>(id[1]) << 8) |
                         (static_cast<uint32_t>(id[2]) << 16) | (static_cast<uint32_t>(id[3]) << 24);
  const unsigned data2 = static_cast<unsigned>(id[4] | (id[5] << 8));
  const unsigned data3 = static_cast<unsigned>(id[6] | (id[7] << 8));
  // The result has 32 digits, four hyphens and two braces, 38 characters plus the terminator, so
  // it fits.
  char text[50];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, id[8],
                id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return QString::fromLatin1(text);
}

CMAUSBSettingsDlg::CMAUSBSettingsDlg() : CSettingsPage(IDD, QStringLiteral("MAUSB Settings")) {
  AddEdition("MAUSBKX");
}

void CMAUSBSettingsDlg::BuildControls() {
  auto* grid = new QGridLayout(this);
  grid->addWidget(MakeControl<QLabel>(this, IDC_PROTOCOL_LABEL, QStringLiteral("MAUSB Protocol Version")), 0, 0);
  auto* protocol = MakeControl<QComboBox>(this, IDC_PROTOCOL_VERSION);
  grid->addWidget(protocol, 1, 0);

  // The maximum transfer size controls stay hidden: only their values count.
  auto* useDefault = MakeCheck(this, IDC_USE_DEFAULT_MAX_TRANSFER, QStringLiteral("Use Default Max USB Transfer Size"),
                               m_UseDefaultMaxUSBTransferSize);
  auto* maxLabel = MakeControl<QLabel>(this, IDC_MAX_TRANSFER_LABEL, QStringLiteral("Max USB Transfer Size"));
  QLineEdit* maxTransfer = MakeNumberEdit(this, IDC_MAX_TRANSFER, true, m_MaxUSBTransferSize);
  for (QWidget* w : {static_cast<QWidget*>(useDefault), static_cast<QWidget*>(maxLabel),
                     static_cast<QWidget*>(maxTransfer)}) {
    // Hiding is what keeps these out of view. The enabled state is changed again later by
    // InitControls and EnableMaxTransfer, which do not show them.
    w->setEnabled(false);
    w->hide();
  }
  grid->addWidget(useDefault, 1, 1);
  grid->addWidget(maxLabel, 2, 1);
  grid->addWidget(maxTransfer, 2, 2);

  auto* alignment = MakeControl<QGroupBox>(this, IDC_ALIGNMENT_GROUP, QStringLiteral("Isochronous Payload Alignment"));
  auto* alignmentRow = new QHBoxLayout(alignment);
  // Both buttons have the group box as parent, which is what makes Qt treat them as mutually
  // exclusive.
  auto* byteAligned = MakeControl<QRadioButton>(alignment, IDC_ALIGN_BYTE, QStringLiteral("BYTE"));
  auto* dwordAligned = MakeControl<QRadioButton>(alignment, IDC_ALIGN_DWORD, QStringLiteral("DWORD"));
  alignmentRow->addWidget(byteAligned);
  alignmentRow->addWidget(dwordAligned);
  alignmentRow->addStretch(1);
  grid->addWidget(alignment, 3, 0);

  auto* container = MakeControl<QGroupBox>(this, IDC_CONTAINER_GROUP, QStringLiteral("Root Hub Container ID"));
  auto* containerRow = new QHBoxLayout(container);
  auto* idDisplay = MakeEdit(container, IDC_CONTAINER_ID, false);
  // The ID cannot be typed; it changes only through the button beside it, so no text ever has to
  // be parsed back into bytes.
  idDisplay->setEnabled(false);
  idDisplay->setMinimumWidth(300);
  auto* newId = MakeControl<QPushButton>(container, IDC_NEW_ID, QStringLiteral("New ID"));
  containerRow->addWidget(idDisplay);
  containerRow->addWidget(newId);
  grid->addWidget(container, 4, 0, 1, 3);

  grid->addWidget(MakeCheck(this, IDC_REFUSE_SLEEP, QStringLiteral("Refuse Sleep Requests"), m_RefuseSleepRequests), 5,
                  0);
  grid->addWidget(MakeCheck(this, IDC_LINK_SLEEP, QStringLiteral("Link Sleep Capability"), m_LinkSleepCapability), 6,
                  0);
  grid->setRowStretch(7, 1);
  grid->setColumnStretch(3, 1);

  // The clicked signal comes from the user and not from setChecked, so selecting the loaded
  // alignment in LoadSettings does not run this handler.
  connect(byteAligned, &QRadioButton::clicked, this, [this] { AlignmentClicked(kByteAligned); });
  connect(dwordAligned, &QRadioButton::clicked, this, [this] { AlignmentClicked(kDwordAligned); });
  connect(newId, &QPushButton::clicked, this, [this] { NewContainerId(); });
  // Unlike clicked, this signal also fires for changes made by the program, such as InitControls
  // adding the first item to the empty list.
  connect(protocol, &QComboBox::currentIndexChanged, this, [this] { CheckModified(m_ProtocolVersionIndex); });
  connect(useDefault, &QCheckBox::clicked, this, [this] { EnableMaxTransfer(); });
}

void CMAUSBSettingsDlg::DoDataExchange(CDataExchange& dx) {
  // Only the list position is exchanged here; its text is dealt with in InitControls and
  // SaveSettings. The alignment and the container ID are absent because their members are already
  // current after a click.
  DDX_CBIndex(dx, IDC_PROTOCOL_VERSION, m_ProtocolVersionIndex);
  DDX_Check(dx, IDC_REFUSE_SLEEP, m_RefuseSleepRequests);
  DDX_Check(dx, IDC_LINK_SLEEP, m_LinkSleepCapability);
  DDX_Text(dx, IDC_MAX_TRANSFER, m_MaxUSBTransferSize);
  DDX_Check(dx, IDC_USE_DEFAULT_MAX_TRANSFER, m_UseDefaultMaxUSBTransferSize);
}

void CMAUSBSettingsDlg::LoadSettings() {
  const std::string key = MausbKey();
  ReadRegistry(key, kProtocolVersion, m_ProtocolVersion);

  int32_t alignment = kByteAligned;
  ReadRegistry(key, kIsochPayloadAlignment, alignment);
  // Anything but 4 is taken as byte alignment, so a stored 2 or 8 becomes 1 and is saved back as
  // 1. Exactly one of the two buttons can then be checked.
  m_IsochPayloadAlignment = alignment == kDwordAligned ? kDwordAligned : kByteAligned;
  Control<QRadioButton>(m_IsochPayloadAlignment == kDwordAligned ? IDC_ALIGN_DWORD : IDC_ALIGN_BYTE)->setChecked(true);

  // A missing or nil ID gets a new one, stored at once (even if the sheet is cancelled).
  ReadRegistryBinary(key, kRootHubUuid, static_cast<uint32_t>(m_ContainerId.size()), m_ContainerId.data());
  if (IsNilId(m_ContainerId)) {
    ContainerId fresh{};
    if (CreateRandomId(fresh)) m_ContainerId = fresh;
    WriteRegistryBinary(key, kRootHubUuid, static_cast<uint32_t>(m_ContainerId.size()), m_ContainerId.data());
  }

  ReadRegistry(key, kRefuseSleepRequests, m_RefuseSleepRequests);
  ReadRegistry(key, kLinkSleepCapability, m_LinkSleepCapability);
  ReadRegistry(key, kMaxUsbTransferSize, m_MaxUSBTransferSize);
  ReadRegistry(key, kUseDefaultMaxUsbTransferSize, m_UseDefaultMaxUSBTransferSize);
}

void CMAUSBSettingsDlg::InitControls() {
  auto* protocol = Control<QComboBox>(IDC_PROTOCOL_VERSION);
  // The list must have its entries before the stored text can be looked up in it.
  protocol->addItem(QStringLiteral("MAUSB 1.0a"));
  if (!m_ProtocolVersion.isEmpty()) {
    // The list's search ignores letter case.
    const int found = protocol->findText(m_ProtocolVersion, Qt::MatchFixedString);
    // Text that is not in the list leaves the index as it was.
    if (found >= 0) m_ProtocolVersionIndex = found;
  }
  // Must come before UpdateData below, because the exchange covers the list's position too and
  // adding the first item has already selected entry 0.
  protocol->setCurrentIndex(m_ProtocolVersionIndex);
  // Remembered so that the page starts out as modified only if the exchange itself changed this
  // flag. Otherwise SetModified receives false, and filling the list does not count as an edit.
  const int32_t useDefault = m_UseDefaultMaxUSBTransferSize;
  UpdateData(true);
  SetModified(useDefault != m_UseDefaultMaxUSBTransferSize);
  const bool editable = m_UseDefaultMaxUSBTransferSize == 0;
  EnableControl(IDC_MAX_TRANSFER, editable);
  EnableControl(IDC_MAX_TRANSFER_LABEL, editable);
  ShowContainerId();
}

void CMAUSBSettingsDlg::SaveSettings() {
  const std::string key = MausbKey();
  auto* protocol = Control<QComboBox>(IDC_PROTOCOL_VERSION);
  // The version is stored as text, not as a position, so entries can be added or reordered without
  // changing what a saved value means. With nothing selected an empty string is written.
  WriteRegistry(key, kProtocolVersion, protocol->currentIndex() >= 0 ? protocol->currentText() : QString());
  WriteRegistry(key, kIsochPayloadAlignment, m_IsochPayloadAlignment);
  // A nil ID is skipped so that it cannot replace one already in the registry.
  if (!IsNilId(m_ContainerId)) {
    WriteRegistryBinary(key, kRootHubUuid, static_cast<uint32_t>(m_ContainerId.size()), m_ContainerId.data());
  }
  WriteRegistry(key, kRefuseSleepRequests, m_RefuseSleepRequests);
  WriteRegistry(key, kLinkSleepCapability, m_LinkSleepCapability);
  WriteRegistry(key, kMaxUsbTransferSize, m_MaxUSBTransferSize);
  WriteRegistry(key, kUseDefaultMaxUsbTransferSize, m_UseDefaultMaxUSBTransferSize);
}

void CMAUSBSettingsDlg::AddToolTips() {
  SetToolTip(IDC_PROTOCOL_VERSION, QStringLiteral("Select the MAUSB Protocol for the MA USB device. Currently, only "
                                                  "MAUSB Version 1.0a is supported."));
  // This control and the size field are hidden by BuildControls, so their tips can appear only if
  // that changes.
  SetToolTip(IDC_USE_DEFAULT_MAX_TRANSFER,
             QStringLiteral("If checked, then use the default value for Max USB Transfer Size. The Max USB Transfer "
                            "Size field below is ignored."));
  SetToolTip(IDC_MAX_TRANSFER, QStringLiteral("The size of the largest USB transfer that the Dock can handle."));
  SetToolTip(IDC_ALIGN_DWORD, QStringLiteral("If checked, then MA USB device transmits and expects to receive "
                                             "DWORD-aligned isochronous payload."));
  SetToolTip(IDC_ALIGN_BYTE, QStringLiteral("If checked, then MA USB device transmits and expects to receive "
                                            "byte-aligned isochronous payload."));
  SetToolTip(IDC_NEW_ID, QStringLiteral("Generate a new Container ID for the Dock, and for all integrated devices."));
  SetToolTip(IDC_REFUSE_SLEEP, QStringLiteral("If checked, then respond to every SleepReq with REQUEST_DENIED."));
  SetToolTip(IDC_LINK_SLEEP, QStringLiteral("If checked, then MA USB device has Link Sleep capability."));
}

void CMAUSBSettingsDlg::ShowContainerId() { SetControlText(IDC_CONTAINER_ID, FormatContainerId(m_ContainerId)); }

void CMAUSBSettingsDlg::NewContainerId() {
  const ContainerId before = m_ContainerId;
  ContainerId fresh{};
  // If no random bytes are available, the old ID stays in the member and on display, and the page
  // is not marked. A new one reaches the registry only through SaveSettings, unlike the ID created
  // while loading.
  if (CreateRandomId(fresh)) {
    m_ContainerId = fresh;
    ShowContainerId();
  }
  if (m_ContainerId != before) {
    UpdateData(true);
    SetModified(true);
  }
}

void CMAUSBSettingsDlg::AlignmentClicked(int32_t alignment) {
  if (!Notifying()) return;
  // DoDataExchange does not touch the alignment, so the comparison below reflects this click
  // alone: going from 1 to 4 gives true.
  const int32_t before = m_IsochPayloadAlignment;
  m_IsochPayloadAlignment = alignment;
  UpdateData(true);
  SetModified(m_IsochPayloadAlignment != before);
}

void CMAUSBSettingsDlg::EnableMaxTransfer() {
  // Reads the member and not the check box, so the member must already hold the new state when
  // this runs. Zero means a size of one's own applies; InitControls uses the same rule for the
  // starting state.
  const bool editable = m_UseDefaultMaxUSBTransferSize == 0;
  EnableControl(IDC_MAX_TRANSFER, editable);
  EnableControl(IDC_MAX_TRANSFER_LABEL, editable);
}

}  // namespace rigprefs
