// The port numbers and advanced TCP dialogs of the media page.
#include <rigprefs/MausbPages.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace rigprefs {
namespace {

constexpr uint32_t kHighestPort = 65535;

// OK and Cancel, named by their IDs.
void AddOkCancel(QDialog* dialog, QVBoxLayout* column, std::function<void()> onOk) {
  auto* buttons = new QDialogButtonBox(dialog);
  auto* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  // The names are numbers as text, like those of the other controls, so the buttons can be found
  // by ID in the same way.
  ok->setObjectName(QStringLiteral("1"));
  cancel->setObjectName(QStringLiteral("2"));
  ok->setDefault(true);
  // A click just runs the callback, because the box's accepted signal is not connected. The dialog
  // therefore stays open unless the callback itself calls accept().
  QObject::connect(ok, &QPushButton::clicked, dialog, std::move(onOk));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  column->addWidget(buttons);
}

}  // namespace

// Gives 0 for text that holds no usable port, and callers treat 0 as "no port". Digits are read
// from the start up to the first other character: "9001" gives 9001, "80x" gives 80, "x80" and
// "000" give 0.
uint32_t ParsePortNumber(const QString& text) {
  bool anyNonZero = false;
  for (const QChar c : text) anyNonZero = anyNonZero || (c >= u'1' && c <= u'9');
  if (text.isEmpty() || !anyNonZero) return 0;
  uint32_t port = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') break;
    port = port * 10 + static_cast<uint32_t>(c.unicode() - u'0');
    // Checking after each digit also keeps the sum from overflowing: it is at most 65535 before
    // the next step, so it cannot exceed 655359. "65536" gives 0 and is not cut down to a nearby
    // port.
    if (port > kHighestPort) return 0;
  }
  return port;
}

// ---- port numbers ------------------------------------------------------------------

CPortNumbersDialog::CPortNumbersDialog(QWidget* parent, const QString& caption, TcpPortTable* table)
    : QDialog(parent), m_pTable(table) {
  setWindowTitle(caption);
  auto* column = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  column->addLayout(grid);
  for (int row = 0; row < kRows; ++row) {
    grid->addWidget(MakeControl<QLabel>(this, LabelId(row), QStringLiteral("Port Number")), row, 0);
    QLineEdit* edit = MakeEdit(this, PortEditId(row), true);
    edit->setToolTip(QStringLiteral("Enter a TCP port number."));
    edit->setToolTipDuration(30000);
    grid->addWidget(edit, row, 1);
    auto* list = MakeControl<QComboBox>(this, ListId(row));
    for (const char* name : kPacketTypeNames) list->addItem(QString::fromUtf8(name));
    list->setCurrentIndex(0);
    // A row starts without a port, so its type list is locked on the first entry until a port is
    // entered.
    list->setEnabled(false);
    list->setToolTip(
        QStringLiteral("Enter the types of packets you will send on this port.\nIf you set it to Default, then all "
                       "packets that aren't set by other ports will be set on this port."));
    list->setToolTipDuration(30000);
    grid->addWidget(list, row, 2);
  }
  AddOkCancel(this, column, [this] { OnOK(); });

  // The table can be shorter or longer than the dialog. Entries past kRows are not shown, and OnOK
  // rebuilds the table from the rows alone.
  const int shown = std::min<int>(static_cast<int>(m_pTable->size()), kRows);
  for (int row = 0; row < shown; ++row) ShowPortRow(PortEditId(row), ListId(row), row);
  // Connected after the rows are filled, so filling does not run OnPortChanged; ShowPortRow
  // enables the list itself for that reason. The IDs are copied into the lambda, as the loop
  // variables do not outlive the pass.
  for (int row = 0; row < kRows; ++row) {
    const int editId = PortEditId(row);
    const int listId = ListId(row);
    connect(findChild<QLineEdit*>(QString::number(editId)), &QLineEdit::textChanged, this,
            [this, editId, listId] { OnPortChanged(editId, listId); });
  }
}

void CPortNumbersDialog::ShowPortRow(int editId, int listId, int row) {
  const TcpPortEntry& entry = (*m_pTable)[static_cast<size_t>(row)];
  // An unused entry leaves its row as the constructor made it: empty edit, locked list.
  if (entry.port == 0) return;
  findChild<QLineEdit*>(QString::number(editId))->setText(QString::number(entry.port));
  auto* list = findChild<QComboBox*>(QString::number(listId));
  // The list is shifted by one against the stored type, because its first entry stands for type
  // -1: -1 selects index 0 and type 2 selects index 3. A type with no entry leaves nothing
  // selected.
  list->setCurrentIndex(entry.packetType + 1 >= 0 && entry.packetType + 1 < list->count() ? entry.packetType + 1 : -1);
  list->setEnabled(true);
}

TcpPortEntry CPortNumbersDialog::ReadPortRow(int editId, int listId) const {
  TcpPortEntry entry;
  entry.port = ParsePortNumber(findChild<QLineEdit*>(QString::number(editId))->text());
  // Undoes the shift made in ShowPortRow: index 0 becomes -1, index 3 becomes 2.
  entry.packetType = findChild<QComboBox*>(QString::number(listId))->currentIndex() - 1;
  return entry;
}

// Runs on every change of the port text. Once the text no longer gives a port, the type goes back
// to the first entry, so an empty row is read as port 0 with type -1 and not with a leftover type.
void CPortNumbersDialog::OnPortChanged(int editId, int listId) {
  auto* list = findChild<QComboBox*>(QString::number(listId));
  if (ParsePortNumber(findChild<QLineEdit*>(QString::number(editId))->text()) == 0) {
    list->setCurrentIndex(0);
    list->setEnabled(false);
  } else {
    list->setEnabled(true);
  }
}

void CPortNumbersDialog::OnOK() {
  // The caller's table is changed here and nowhere else in the dialog, so Cancel leaves it as it
  // was. Afterwards it has exactly kRows entries; the empty rows remain as port 0, which
  // WritePortTable skips when saving.
  m_pTable->clear();
  for (int row = 0; row < kRows; ++row) m_pTable->push_back(ReadPortRow(PortEditId(row), ListId(row)));
  accept();
}

// ---- advanced TCP settings -------------------------------------------------------------

CAdvancedTCPSettingsDlg::CAdvancedTCPSettingsDlg(QWidget* parent, AdvancedTcpSettings* settings)
    : QDialog(parent),
      m_SendDelay(settings->sendDelay),
      m_SoSndBuf(settings->soSndBuf),
      m_SoRcvBuf(settings->soRcvBuf),
      m_TcpNoDelay(settings->tcpNoDelay != 0 ? 1 : 0),
      m_UseDefaultSoSndBuf(settings->useDefaultSoSndBuf),
      m_UseDefaultSoRcvBuf(settings->useDefaultSoRcvBuf),
      m_pSettings(settings) {
  setWindowTitle(QStringLiteral("Advanced TCP Settings"));
  auto* column = new QVBoxLayout(this);
  auto* delayRow = new QHBoxLayout;
  auto* delayLabel = MakeControl<QLabel>(this, IDC_SEND_DELAY_LABEL, QStringLiteral("Send Delay (in ms)"));
  delayLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  delayRow->addWidget(delayLabel);
  delayRow->addWidget(MakeEdit(this, IDC_SEND_DELAY, true));
  delayRow->addStretch(1);
  column->addLayout(delayRow);

  auto* options = MakeControl<QGroupBox>(this, IDC_SOCKET_GROUP, QStringLiteral("Socket Options"));
  auto* grid = new QGridLayout(options);
  auto* defaultSnd = MakeControl<QCheckBox>(options, IDC_DEFAULT_SNDBUF, QStringLiteral("Use Default SO_SNDBUF"));
  grid->addWidget(defaultSnd, 0, 0, 1, 2);
  grid->addWidget(MakeControl<QLabel>(options, IDC_SNDBUF_LABEL, QStringLiteral("SO_SNDBUF")), 1, 0);
  grid->addWidget(MakeEdit(options, IDC_SNDBUF, true), 1, 1);
  auto* defaultRcv = MakeControl<QCheckBox>(options, IDC_DEFAULT_RCVBUF, QStringLiteral("Use Default SO_RCVBUF"));
  grid->addWidget(defaultRcv, 2, 0, 1, 2);
  grid->addWidget(MakeControl<QLabel>(options, IDC_RCVBUF_LABEL, QStringLiteral("SO_RCVBUF")), 3, 0);
  grid->addWidget(MakeEdit(options, IDC_RCVBUF, true), 3, 1);
  grid->addWidget(MakeControl<QCheckBox>(options, IDC_NODELAY, QStringLiteral("TCP_NODELAY")), 4, 0, 1, 2);
  grid->setColumnStretch(2, 1);
  column->addWidget(options);
  AddOkCancel(this, column, [this] { OnOK(); });

  const std::pair<int, const char*> tips[] = {
      {IDC_SEND_DELAY, "The amount of time the Dock will wait before sending an MAUSB packet."},
      {IDC_DEFAULT_SNDBUF, "If checked, the Dock will ignore the value in the SO_SNDBUF field and use the default value."},
      {IDC_SNDBUF, "The size of the Socket send buffer. If this is an invalid value, then the Dock will use the default "
                   "value."},
      {IDC_DEFAULT_RCVBUF, "If checked, the Dock will ignore the value in the SO_RCVBUF field and use the default value."},
      {IDC_RCVBUF, "The size of the Socket receive buffer. If this is an invalid value, then the Dock will use the "
                   "default value."},
      {IDC_NODELAY, "If checked, the Dock disables the Nagle Algorithm for send coalescing."},
  };
  // The tips go to edits and check boxes alike, hence the lookup as QWidget. Each ID in the table
  // must belong to a control created above, because the result is used without a test.
  for (const auto& [id, tip] : tips) {
    auto* w = findChild<QWidget*>(QString::number(id));
    w->setToolTip(QString::fromUtf8(tip));
    w->setToolTipDuration(30000);
  }

  // The controls must show the members first, and EnableBuffers then works from the same members.
  // The handlers come last and need the exchange before EnableBuffers, which would otherwise act
  // on the state before the click.
  UpdateData(false);
  EnableBuffers();
  connect(defaultSnd, &QCheckBox::clicked, this, [this] {
    UpdateData(true);
    EnableBuffers();
  });
  connect(defaultRcv, &QCheckBox::clicked, this, [this] {
    UpdateData(true);
    EnableBuffers();
  });
}

// Moves the six values between the controls and this dialog's own members, not the caller's
// settings: to the members when save is true, to the controls when it is false. False means that a
// text could not be converted.
bool CAdvancedTCPSettingsDlg::UpdateData(bool save) {
  CDataExchange dx{*this, save};
  DDX_Text(dx, IDC_SEND_DELAY, m_SendDelay);
  DDX_Text(dx, IDC_SNDBUF, m_SoSndBuf);
  DDX_Text(dx, IDC_RCVBUF, m_SoRcvBuf);
  DDX_Check(dx, IDC_NODELAY, m_TcpNoDelay);
  DDX_Check(dx, IDC_DEFAULT_SNDBUF, m_UseDefaultSoSndBuf);
  DDX_Check(dx, IDC_DEFAULT_RCVBUF, m_UseDefaultSoRcvBuf);
  return !dx.failed;
}

// Each size edit and its label are usable just while the matching "use default" flag is 0. The
// size stays in its member while greyed, so clearing the box brings it back into use.
void CAdvancedTCPSettingsDlg::EnableBuffers() {
  for (const int id : {IDC_SNDBUF, IDC_SNDBUF_LABEL}) {
    findChild<QWidget*>(QString::number(id))->setEnabled(m_UseDefaultSoSndBuf == 0);
  }
  for (const int id : {IDC_RCVBUF, IDC_RCVBUF_LABEL}) {
    findChild<QWidget*>(QString::number(id))->setEnabled(m_UseDefaultSoRcvBuf == 0);
  }
}

void CAdvancedTCPSettingsDlg::OnOK() {
  if (!UpdateData(true)) return;  // the dialog stays open
  // The caller's settings are written after the whole exchange has succeeded, so they take over
  // either the complete set or nothing.
  m_pSettings->sendDelay = m_SendDelay;
  m_pSettings->soSndBuf = m_SoSndBuf;
  m_pSettings->useDefaultSoSndBuf = m_UseDefaultSoSndBuf;
  m_pSettings->soRcvBuf = m_SoRcvBuf;
  m_pSettings->useDefaultSoRcvBuf = m_UseDefaultSoRcvBuf;
  m_pSettings->tcpNoDelay = m_TcpNoDelay;
  accept();
}

}  // namespace rigprefs
