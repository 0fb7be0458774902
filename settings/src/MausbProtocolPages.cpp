// The protocol constants page and the hub-under-test page.
#include <rigprefs/MausbPages.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace rigprefs {
namespace {

using Protocol = CMAUSBProtocolConstantsDlg;

// One tip for each group of constants. AddToolTips picks among them by an entry's reset button, so
// the table needs no tip column of its own.
constexpr const char* kResponseTimeTip = "See Table 70 of the MAUSB 1.0a specification";
constexpr const char* kDelayTip = "See Tables 70 and 73 of the MAUSB 1.0a specification";
constexpr const char* kRetryTip = "See Table 71 of the MAUSB 1.0a specification";

// The hub-under-test page's settings with their value names: one list, so
// that loading and saving cannot fall out of step.
template <typename Visit>
void VisitHubUnderTestSettings(CMAUSBHubUnderTestParamsDlg& page, Visit visit) {
  // The names are the registry value names, so renaming one would lose the setting already stored
  // under it. The HUT suffix matters: the protocol page stores aBulkTransferRetries and its four
  // companions under the same key, and without the suffix the two pages would overwrite each
  // other's counts.
  visit("aBulkTransferRetriesHUT", page.m_BulkTransferRetries);
  visit("aControlTransferRetriesHUT", page.m_ControlTransferRetries);
  visit("aInterruptTransferRetriesHUT", page.m_InterruptTransferRetries);
  visit("aManagementRetriesHUT", page.m_ManagementRetries);
  visit("aTransferSetupRetriesHUT", page.m_TransferSetupRetries);
  visit("SendsGetPortBWReq", page.m_SendsGetPortBWReq);
}

}  // namespace

// ---- protocol constants ----------------------------------------------------------------

const std::array<Protocol::Constant, Protocol::kCount>& Protocol::Constants() {
  // The order is part of the contract. An entry's position is also its index in m_Values, and
  // BuildControls refers to entries by number: 0 and 1 are the response times, 2 to 10 the delays,
  // 11 to 15 the retries. Moving an entry would put its edit beside another constant's label. Edit
  // IDs do not follow the order (1093 comes after 1095), so they must be looked up here and cannot
  // be calculated from the index.
  static const std::array<Constant, kCount> constants{{
      {"aManagementResponseTime", 1099, 5, IDC_SET_DEFAULT},
      {"aTransferResponseTime", 1100, 10, IDC_SET_DEFAULT},
      {"aDataChannelDelayTCP", 1087, 100, IDC_SET_SUGGESTED},
      {"aManagementChannelDelayTCP", 1088, 100, IDC_SET_SUGGESTED},
      {"aMaxIsochLinkDelayTCP", 1089, 100, IDC_SET_SUGGESTED},
      {"aDataChannelDelayUDP", 1090, 100, IDC_SET_SUGGESTED},
      {"aManagementChannelDelayUDP", 1091, 100, IDC_SET_SUGGESTED},
      {"aMaxIsochLinkDelayUDP", 1092, 100, IDC_SET_SUGGESTED},
      {"aDataChannelDelaySNAP", 1094, 25, IDC_SET_SUGGESTED},
      {"aManagementChannelDelaySNAP", 1095, 25, IDC_SET_SUGGESTED},
      {"aMaxIsochLinkDelaySNAP", 1093, 25, IDC_SET_SUGGESTED},
      {"aBulkTransferRetries", 1106, 5, IDC_SET_MINIMUM},
      {"aControlTransferRetries", 1107, 5, IDC_SET_MINIMUM},
      {"aInterruptTransferRetries", 1108, 3, IDC_SET_MINIMUM},
      {"aManagementRetries", 1111, 4, IDC_SET_MINIMUM},
      {"aTransferSetupRetries", 1112, 4, IDC_SET_MINIMUM},
  }};
  return constants;
}

CMAUSBProtocolConstantsDlg::CMAUSBProtocolConstantsDlg()
    : CSettingsPage(IDD, QStringLiteral("MAUSB Protocol Settings")) {
  AddEdition("MAUSBKX");
  // From construction on, m_Values holds the table's initial numbers, the same ones the reset
  // buttons restore.
  for (size_t i = 0; i < kCount; ++i) m_Values[i] = Constants()[i].initial;
}

// The labels are written out by hand while the edits take their ID and value from the table by
// index, so a label and the index beside it must be changed together.
void CMAUSBProtocolConstantsDlg::BuildControls() {
  auto* column = new QVBoxLayout(this);
  // One index selects both the edit's ID and its m_Values element, so the two cannot be mismatched
  // at a call.
  auto edit = [this](QWidget* parent, size_t index) {
    return MakeNumberEdit(parent, Constants()[index].editId, true, m_Values[index]);
  };
  auto label = [](QWidget* parent, int id, const char* text) {
    return MakeControl<QLabel>(parent, id, QString::fromUtf8(text));
  };
  // The button's control ID doubles as the name of its group: a click hands it to ResetGroup,
  // which resets the entries whose resetButton equals it. A further group therefore needs only a
  // new ID in the table and a button made here. Passing this page as the connection's context ends
  // the connection when the page is destroyed.
  auto button = [this](QWidget* parent, int id, const char* text) {
    auto* b = MakeControl<QPushButton>(parent, id, QString::fromUtf8(text));
    connect(b, &QPushButton::clicked, this, [this, id] { ResetGroup(id); });
    return b;
  };

  auto* response = new QGroupBox(QStringLiteral("Response Times"), this);
  auto* responseGrid = new QGridLayout(response);
  responseGrid->addWidget(label(response, 1097, "aManagementResponseTime"), 0, 0, Qt::AlignRight);
  responseGrid->addWidget(edit(response, 0), 0, 1);
  responseGrid->addWidget(label(response, 1101, "ms"), 0, 2);
  responseGrid->addWidget(label(response, 1098, "aTransferResponseTime"), 1, 0, Qt::AlignRight);
  responseGrid->addWidget(edit(response, 1), 1, 1);
  responseGrid->addWidget(label(response, 1118, "ms"), 1, 2);
  // Column 3 holds no widget and takes the spare width, which keeps the fields together on the
  // left and moves the button in column 4 to the right edge. The two groups below do the same with
  // their column 4.
  responseGrid->setColumnStretch(3, 1);
  responseGrid->addWidget(button(response, IDC_SET_DEFAULT, "Set to Default"), 0, 4);
  column->addWidget(response);

  auto* media = MakeControl<QGroupBox>(this, 1096, QStringLiteral("Media Specific (all values in milliseconds)"));
  auto* mediaGrid = new QGridLayout(media);
  mediaGrid->addWidget(label(media, 1084, "TCP/IP"), 0, 1, Qt::AlignCenter);
  mediaGrid->addWidget(label(media, 1085, "UDP/IP"), 0, 2, Qt::AlignCenter);
  mediaGrid->addWidget(label(media, 1086, "SNAP"), 0, 3, Qt::AlignCenter);
  mediaGrid->addWidget(label(media, 1081, "aDataChannelDelay"), 1, 0, Qt::AlignRight);
  mediaGrid->addWidget(label(media, 1082, "aManagementChannelDelay"), 2, 0, Qt::AlignRight);
  mediaGrid->addWidget(label(media, 1083, "aMaxIsochLinkDelay"), 3, 0, Qt::AlignRight);
  // Rows: data channel, management channel, maximum isochronous link delay;
  // columns: the three media (entries 2 to 10 of the table, medium by medium).
  for (size_t medium = 0; medium < 3; ++medium) {
    // For UDP/IP (medium 1) and the isochronous link delay (row 2) the index is 2 + 1 * 3 + 2 = 7,
    // which is aMaxIsochLinkDelayUDP, placed at grid row 3, column 2. The + 1 on both positions
    // leaves room for the headings. With the medium as the outer loop, the edits are created
    // column by column, and Qt's default tab order follows creation.
    for (size_t row = 0; row < 3; ++row) {
      mediaGrid->addWidget(edit(media, 2 + medium * 3 + row), static_cast<int>(row) + 1, static_cast<int>(medium) + 1);
    }
  }
  mediaGrid->setColumnStretch(4, 1);
  mediaGrid->addWidget(button(media, IDC_SET_SUGGESTED, "Set to Suggested"), 2, 5);
  column->addWidget(media);

  auto* retries = MakeControl<QGroupBox>(this, 1102, QStringLiteral("Retries"));
  auto* retryGrid = new QGridLayout(retries);
  retryGrid->addWidget(label(retries, 1103, "aBulkTransferRetries"), 0, 0, Qt::AlignRight);
  // Entries 11 to 13 go down the left pair of columns, 14 and 15 down the right pair.
  retryGrid->addWidget(edit(retries, 11), 0, 1);
  retryGrid->addWidget(label(retries, 1104, "aControlTransferRetries"), 1, 0, Qt::AlignRight);
  retryGrid->addWidget(edit(retries, 12), 1, 1);
  retryGrid->addWidget(label(retries, 1105, "aInterruptTransferRetries"), 2, 0, Qt::AlignRight);
  retryGrid->addWidget(edit(retries, 13), 2, 1);
  retryGrid->addWidget(label(retries, 1109, "aManagementRetries"), 0, 2, Qt::AlignRight);
  retryGrid->addWidget(edit(retries, 14), 0, 3);
  retryGrid->addWidget(label(retries, 1110, "aTransferSetupRetries"), 1, 2, Qt::AlignRight);
  retryGrid->addWidget(edit(retries, 15), 1, 3);
  retryGrid->setColumnStretch(4, 1);
  retryGrid->addWidget(button(retries, IDC_SET_MINIMUM, "Set to Minimum"), 1, 5);
  column->addWidget(retries);
  column->addStretch(1);
}

void CMAUSBProtocolConstantsDlg::DoDataExchange(CDataExchange& dx) {
  // The pairing of ID and element must be the one BuildControls uses, otherwise a number typed in
  // one field would end up in another constant.
  for (size_t i = 0; i < kCount; ++i) DDX_Text(dx, Constants()[i].editId, m_Values[i]);
}

void CMAUSBProtocolConstantsDlg::LoadSettings() {
  const std::string key = MausbKey();
  // This touches only the members, not the edits. The value name and the element share an index,
  // so a new table entry is loaded and saved without a change here.
  for (size_t i = 0; i < kCount; ++i) ReadRegistry(key, Constants()[i].valueName, m_Values[i]);
}

void CMAUSBProtocolConstantsDlg::SaveSettings() {
  const std::string key = MausbKey();
  // Values are written whether or not they were changed. After a save the registry holds an
  // explicit number for each constant, and a later change to the table's initial values does not
  // alter what was stored.
  for (size_t i = 0; i < kCount; ++i) WriteRegistry(key, Constants()[i].valueName, m_Values[i]);
}

void CMAUSBProtocolConstantsDlg::AddToolTips() {
  for (const Constant& constant : Constants()) {
    // The last branch catches whatever is neither default nor suggested, so an entry with a new
    // reset button would get the retry tip until a case is added for it.
    const char* tip = constant.resetButton == IDC_SET_DEFAULT     ? kResponseTimeTip
                      : constant.resetButton == IDC_SET_SUGGESTED ? kDelayTip
                                                                  : kRetryTip;
    SetToolTip(constant.editId, QString::fromUtf8(tip));
  }
  // The buttons are not table entries of their own, so the loop above does not reach them and
  // their tips are set one by one.
  SetToolTip(IDC_SET_DEFAULT, QStringLiteral("Reset to values as defined in Table 70 of the MAUSB 1.0a specification"));
  SetToolTip(IDC_SET_SUGGESTED, QStringLiteral("Reset to suggested values as defined in Tables 70 and 73 of the MAUSB "
                                               "1.0a specification"));
  SetToolTip(IDC_SET_MINIMUM,
             QStringLiteral("Reset to minimum values as defined in Table 71 of the MAUSB 1.0a specification"));
}

void CMAUSBProtocolConstantsDlg::ResetGroup(int button) {
  // Collects the result over the whole group, so that the page is marked once at the end and only
  // if some number really moved.
  bool changed = false;
  for (size_t i = 0; i < kCount; ++i) {
    const Constant& constant = Constants()[i];
    if (constant.resetButton != button) continue;
    // Taken before the assignment, since afterwards the old number is gone and the comparison
    // below would always find equality.
    const int32_t before = m_Values[i];
    m_Values[i] = constant.initial;
    // The edit's change notification finds the member already at the new value.
    SetControlText(constant.editId, QString::number(m_Values[i]));
    changed = changed || before != constant.initial;
  }
  // With retries 7, 5, 3, 4, 4 the minimum button changes only the first, to 5, and marks the
  // page; a second click finds nothing different and leaves the mark alone. False is never passed,
  // because edits in other groups may still be waiting to be saved.
  if (changed) SetModified(true);
}

// ---- hub under test ------------------------------------------------------------------------

CMAUSBHubUnderTestParamsDlg::CMAUSBHubUnderTestParamsDlg() : CSettingsPage(IDD, QStringLiteral("MAUSB HUT Params")) {
  AddEdition("MAUSBKX");
}

void CMAUSBHubUnderTestParamsDlg::BuildControls() {
  auto* column = new QVBoxLayout(this);
  auto* retries = MakeControl<QGroupBox>(this, 1158, QStringLiteral("Retries"));
  auto* grid = new QGridLayout(retries);
  // The edit goes into the column after its label, so neighbouring pairs must start two columns
  // apart, as 0 and 2 do below. The member is taken by reference so that MakeNumberEdit receives
  // the page's own field and not a copy made for this call.
  auto row = [&](int labelId, const char* text, int editId, int32_t& member, int r, int c) {
    grid->addWidget(MakeControl<QLabel>(retries, labelId, QString::fromUtf8(text)), r, c, Qt::AlignRight);
    grid->addWidget(MakeNumberEdit(retries, editId, true, member), r, c + 1);
  };
  row(1159, "aBulkTransferRetries", IDC_BULK_RETRIES, m_BulkTransferRetries, 0, 0);
  row(1163, "aControlTransferRetries", IDC_CONTROL_RETRIES, m_ControlTransferRetries, 1, 0);
  row(1167, "aInterruptTransferRetries", IDC_INTERRUPT_RETRIES, m_InterruptTransferRetries, 2, 0);
  row(1161, "aManagementRetries", IDC_MANAGEMENT_RETRIES, m_ManagementRetries, 0, 2);
  row(1165, "aTransferSetupRetries", IDC_TRANSFER_SETUP_RETRIES, m_TransferSetupRetries, 1, 2);
  grid->setColumnStretch(4, 1);
  column->addWidget(retries);
  column->addWidget(MakeCheck(this, IDC_SENDS_GET_PORT_BW, QStringLiteral("Sends GetPortBWReq Packets"),
                              m_SendsGetPortBWReq));
  column->addStretch(1);
}

void CMAUSBHubUnderTestParamsDlg::DoDataExchange(CDataExchange& dx) {
  // These IDs must match the ones BuildControls gave the same members. This page has no table to
  // tie them together, so a new setting needs a line here, one in BuildControls and one in
  // VisitHubUnderTestSettings.
  DDX_Text(dx, IDC_BULK_RETRIES, m_BulkTransferRetries);
  DDX_Text(dx, IDC_CONTROL_RETRIES, m_ControlTransferRetries);
  DDX_Text(dx, IDC_INTERRUPT_RETRIES, m_InterruptTransferRetries);
  DDX_Text(dx, IDC_MANAGEMENT_RETRIES, m_ManagementRetries);
  DDX_Text(dx, IDC_TRANSFER_SETUP_RETRIES, m_TransferSetupRetries);
  DDX_Check(dx, IDC_SENDS_GET_PORT_BW, m_SendsGetPortBWReq);
}

void CMAUSBHubUnderTestParamsDlg::LoadSettings() {
  const std::string key = MausbKey();
  // The generic parameter lets each member keep its own type when ReadRegistry is chosen, and the
  // reference makes the value read land in the page itself.
  VisitHubUnderTestSettings(*this, [&](const char* name, auto& value) { ReadRegistry(key, name, value); });
}

void CMAUSBHubUnderTestParamsDlg::SaveSettings() {
  const std::string key = MausbKey();
  VisitHubUnderTestSettings(*this, [&](const char* name, auto& value) { WriteRegistry(key, name, value); });
}

void CMAUSBHubUnderTestParamsDlg::AddToolTips() {
  // Only the kind of retry differs between the five tips: "bulk transfer" replaces %1 and gives
  // "The number of bulk transfer retries the Host Under Test will send."
  auto retriesTip = [](const char* what) {
    return QStringLiteral("The number of %1 retries the Host Under Test will send.\nSee Table 71 of the MAUSB 1.0a "
                          "specification.")
        .arg(QString::fromUtf8(what));
  };
  SetToolTip(IDC_BULK_RETRIES, retriesTip("bulk transfer"));
  SetToolTip(IDC_CONTROL_RETRIES, retriesTip("control transfer"));
  SetToolTip(IDC_INTERRUPT_RETRIES, retriesTip("interrupt transfer"));
  SetToolTip(IDC_MANAGEMENT_RETRIES, retriesTip("management packet"));
  SetToolTip(IDC_TRANSFER_SETUP_RETRIES, retriesTip("transfer setup"));
  SetToolTip(IDC_SENDS_GET_PORT_BW,
             QStringLiteral("If checked, then the Host Under Test has the ability to send GetPortBWReq packets."));
}

}  // namespace rigprefs
