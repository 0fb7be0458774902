// What happens behind the main dialog's buttons.
#include <workbench/ProgramController.h>

#include <workbench/DUTInfoDlg.h>
#include <workbench/DialogLogic.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/views/DocDisplay.h>
#include <planreader/views/DocOutput.h>
#include <planreader/views/qt/ListBoxFilterable.h>
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/IniArgs.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/file_pickers.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

namespace {

constexpr const char* kNotSavedSentence =
    "The test output has not been saved. You can copy the contents of this output window into an editor that "
    "supports Rich Text Format, such as Wordpad or Microsoft Word.";
constexpr const char16_t* kNoSuitesEntry = u"<<No Test Suites found>>";
constexpr const char16_t* kSpecificationFilter =
    u"Test Specifications (*.pdf)|*.pdf|App Info (*.rtf)|*.rtf|All Files (*.*)|*.*||";
constexpr int64_t kShellSuccessAbove = 32;
constexpr uint32_t kAbortSettleMs = 200;
constexpr uint32_t kRunThreadOutOfMemory = 14;
// The longest line of a suite file the validation failure quotes, and how
// many lines it reads to find it.
constexpr size_t kMaxSourceLineChars = 512;
constexpr int32_t kMaxSourceLineNumber = 1000000;

CMessageBoxSpec Box(std::u16string text, std::u16string caption, EMessageBoxIcon icon) {
  CMessageBoxSpec box;
  box.text = std::move(text);
  box.caption = std::move(caption);
  box.icon = icon;
  return box;
}

std::u16string U16(std::string_view text) { return Utf8ToUtf16(text); }

COutputBuffer* OutputBufferOf(CWorkbenchDlg& dialog) {
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  return buffer != nullptr ? buffer : dialog.Output().GetOutputBuffer();
}

// The red text on yellow the dialog shows for an exception (or a caption
// alone). Only the output buffer is touched, so the run thread may call it.
void ShowExceptionText(COutputBuffer* buffer, const char* what, std::u16string_view caption) {
  if (buffer == nullptr) return;
  buffer->AddVerbose(std::string_view(ExceptionOutputText(what, caption)), 0, ExceptionOutputFormat());
}

// Text written in a format of its own; the output's format afterwards is the
// one before.
bool IsWhiteSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

std::u16string TrimWhiteSpace(std::u16string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsWhiteSpace(text[begin])) ++begin;
  while (end > begin && IsWhiteSpace(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

// The line a validation error points at, for the failure text; empty when it
// cannot be read. Reads at most a bounded number of lines and characters.
std::string SourceLine(const std::filesystem::path& file, int32_t line) {
  if (line <= 0 || line > kMaxSourceLineNumber) return std::string();
  std::ifstream in(file, std::ios::binary);
  std::string text;
  for (int32_t current = 1; in && current <= line; ++current) {
    text.clear();
    char c = 0;
    while (in.get(c) && c != '\n') {
      if (text.size() < kMaxSourceLineChars) text.push_back(c);
    }
    if (!in && current < line) return std::string();
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Renames without ever replacing a file that is already there.
bool RenameNoReplace(const std::string& from, const std::string& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = errno;
  if (error != EINVAL && error != ENOSYS) return false;
  // A file system without the no-replace form: check first, then rename.
  std::error_code exists;
  if (std::filesystem::exists(to, exists)) {
    error = EEXIST;
    return false;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

// The suite files of a folder, in byte order of their names.
std::vector<std::u16string> SuiteFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".kxtests") continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    names.push_back(path.filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(U16(name));
  return files;
}

}  // namespace

// What one run keeps from its start to its end.
struct CProgramController::RunContext {
  ERunType runType = RUN_TYPE_COMPLIANCE;
  std::u16string description;  // as typed; the field is disabled during the run
  std::u16string suiteName;    // the engine's name of the suite
  bool certificationMode = false;
  COutputBuffer* buffer = nullptr;
  std::unique_ptr<CTestSuiteLog> log;
};

CProgramController::CProgramController(CProgramControllerOptions options) : m_Options(std::move(options)) {
  if (m_Options.desktop == nullptr) m_pOwnDesktop = std::make_unique<CQtDesktopService>();
}

CProgramController::~CProgramController() {
  // Shutdown should have ended the run while the dialog existed; as a last
  // resort the thread is not left running behind a freed controller.
  if (m_RunThread.Joinable()) {
    AbandonMessageBoxWaits();
    m_RunThread.Join();
  }
}

IDesktopService& CProgramController::Desktop() {
  return m_Options.desktop != nullptr ? *m_Options.desktop : *m_pOwnDesktop;
}

const CIniArgs* CProgramController::IniArgs(CWorkbenchDlg& dialog) const {
  if (dialog.Settings().iniArgs != nullptr) return dialog.Settings().iniArgs;
  return CAppState::HasIniArgs() ? &CAppState::GetIniArgs() : nullptr;
}

std::optional<int64_t> CProgramController::OtherMessage(CWorkbenchDlg&, uint32_t, uint64_t, int64_t) {
  return std::nullopt;
}

// ---- suite list ----

bool CProgramController::IsSuiteListed(CWorkbenchDlg& dialog, const std::u16string& fileName) {
  if (fileName.empty()) return false;
  const CIniArgs* ini = IniArgs(dialog);
  std::u16string product;
  bool loadAll = false;
  if (ini != nullptr) {
    const std::string* value = nullptr;
    if (ini->GetCmdLineArg("Tarkel", "productname", value) && value != nullptr) product = U16(*value);
    bool flag = false;
    loadAll = ini->GetArg("Tarkel", "LoadAll", flag) && flag;
  }
  CDOMDocTestSuite* document = dialog.SuiteDocument();
  if (document == nullptr) return false;
  try {
    return document->CanLoadDoc(fileName.c_str(), product.c_str(), loadAll || product.empty());
  } catch (const KXComError&) {
    return false;  // the XML layer failed on this file: it is not listed
  }
}

void CProgramController::FillSuiteList(CWorkbenchDlg& dialog) {
  CListBoxFilterable& list = dialog.SuiteList();
  dialog.Tree().SetDirtyFlag(false);
  list.ResetContent();

  std::error_code error;
  const std::vector<std::u16string> files = SuiteFilesIn(std::filesystem::current_path(error));
  if (!files.empty()) dialog.EnableSuiteControls(true);
  const int32_t filterIndex = dialog.SelectedFilterIndex();
  const KXCustomConfiguration* configuration = CAppState::CustomConfiguration();
  CDOMDocTestSuite* document = dialog.SuiteDocument();
  for (const std::u16string& fileName : files) {
    if (!IsSuiteListed(dialog, fileName)) continue;
    const std::u16string name = fileName.substr(0, fileName.rfind(u'.'));
    // The filter check works on the document the listing check just loaded.
    bool add = false;
    const CFilter* filter = nullptr;
    if (configuration != nullptr && !configuration->TestSuiteFilters().Empty() && filterIndex >= 0) {
      filter = configuration->TestSuiteFilters().Filter(static_cast<uint64_t>(filterIndex));
    }
    if (filter != nullptr && (filter->Unrestricted() || !filter->HideUnfiltered())) {
      add = true;
    } else {
      add = list.FilterAllows(document, fileName, filterIndex);
    }
    if (!add) continue;
    const int32_t index = list.AddString(name);
    list.SetItemStatus(document, index, filterIndex);
  }

  if (list.GetCount() == 0) {
    list.AddString(kNoSuitesEntry);
    dialog.EnableSuiteControls(false);
    return;
  }
  list.SetCurSel(0);  // quietly: the selection is handled right here
  SelectSuite(dialog, 0);
}

void CProgramController::SuiteSelected(CWorkbenchDlg& dialog, int32_t index) { SelectSuite(dialog, index); }

void CProgramController::SelectSuite(CWorkbenchDlg& dialog, int32_t index) {
  dialog.CloseTestInfoWindow(true);
  CListBoxFilterable& list = dialog.SuiteList();
  if (index >= 0 && index < list.GetCount()) {
    dialog.Tree().SetDirtyFlag(false);
    dialog.Tree().ResetDisplay();
    LoadSuite(dialog, list.GetText(index) + u".kxtests");
  }
  dialog.ApplySuiteAdmission(list.GetItemFilterStatus(index) == 0);
  // A suite that could not be loaded cannot run, admitted or not.
  if (!m_SuiteLoaded) dialog.SetRunEnabled(false);
}

void CProgramController::LoadSuite(CWorkbenchDlg& dialog, const std::u16string& fileName) {
  bool loaded = false;
  if (dialog.SuiteDocument() != nullptr) {
    dialog.Engine().SetCurrentXMLFileName(fileName);
    try {
      ValidateSuiteFile(dialog, fileName);
      loaded = true;
    } catch (const KXDOMDocException& error) {
      OutputBufferOf(dialog)->AddItem(error.what(), CFormatInfo(KXColor{255, 0, 0, 255}, KX_TEXT_BOLD));
    }
  }
  m_SuiteLoaded = loaded;
  m_SuiteLogFileName = dialog.Engine().GetLogFileName();
  dialog.SetRunEnabled(loaded);
  dialog.SelectRunType(CAppState::GetRunType());
  dialog.SetRunningState(false);
  dialog.Output().Update();
}

void CProgramController::ValidateSuiteFile(CWorkbenchDlg& dialog, const std::u16string& fileName) {
  CDOMDocTestSuite* document = dialog.SuiteDocument();
  if (document == nullptr) throw KXDOMDocException("Cannot find XML parser.");
  std::string failure;
  CAppState::SupportsPromptStateChange(false);
  dialog.Display().Clear();
  dialog.Output().Clear();
  const std::string listedName = Utf16ToUtf8(fileName);
  const uint32_t version = document->XMLVersion();
  dialog.Output().AppendLine("Validating \"" + listedName + "\" with MSXML Version " + std::to_string(version) + "...",
                             nullptr);

  // The folder the program started in decides, not the current one.
  std::filesystem::path path(listedName);
  if (!path.is_absolute()) {
    const char16_t* start = CAppState::InitialWorkingDirectory();
    if (start != nullptr) path = std::filesystem::path(Utf16ToUtf8(start)) / path;
  }
  try {
    if (document->ValidateDoc(path)) {
      dialog.Output().AppendLine("Validation succeeded!", nullptr);
      if (!document->ParseDoc()) failure = "Unable to parse root node.\r\n";
    } else {
      const CDOMParseError* error = document->DOMError().get();
      const int32_t line = error != nullptr ? error->Line() : 0;
      failure = "Validation failed on " + listedName + "\r\nMSXML Version " + std::to_string(version) +
                "\r\n=====================" + "\r\nReason: " + (error != nullptr ? Utf16ToUtf8(error->Reason()) : "") +
                "\r\nSource: " + SourceLine(path, line) + "\r\nLine: " + std::to_string(line) + "\r\n";
    }
  } catch (const KXComError& error) {
    document->FailedLoadCleanup();
    dialog.Display().Clear();  // nothing of a half-read suite stays in the tree
    char code[16];
    std::snprintf(code, sizeof(code), "%08" PRIx32, error.Error());
    throw KXDOMDocException(std::string("COM ERROR\r\n\tCode = ") + code + "\r\n\tCode meaning = " +
                            error.MessageOrCode() + "\tSource = " + "\r\n\tDescription = " + error.ErrorMessage() +
                            "\r\n");
  } catch (...) {
    document->FailedLoadCleanup();
    dialog.Display().Clear();
    throw;
  }
  if (!failure.empty()) {
    dialog.Display().Clear();
    throw KXDOMDocException(failure);
  }
}

// ---- runs ----

bool CProgramController::RunThreadActive() const { return m_RunThread.Joinable(); }

void CProgramController::RunButton(CWorkbenchDlg& dialog) {
  if (m_ShuttingDown) return;
  CUIUpdate::GetUIUpdate(dialog.Sink());
  if (dialog.AbortPending() || !dialog.SuiteAdmitted()) return;
  if (!dialog.IsRunning() && !m_SuiteLoaded) return;  // nothing loaded to run
  {
    std::lock_guard<std::mutex> lock(m_PathLock);
    m_ReportPath.clear();  // worked out again at the end of the run
  }
  if (dialog.IsRunning()) {
    dialog.SetAbortPending(true);
    ConfirmAbort(dialog);
    return;
  }
  if (RunThreadActive()) return;  // the last run is still finishing
  StartRun(dialog);
}

void CProgramController::StartRun(CWorkbenchDlg& dialog) {
  dialog.CloseTestInfoWindow(true);
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (CAppState::InCertificationMode()) {
    const CDUTInfo* info = CAppState::DUTInfo();
    if (info == nullptr || !info->DUTExists()) {
      ui->UpdateUI(true, false);
      dialog.MessageBoxes().Show(Box(u"No Device Under Test:  Please click on the Device Info button and add the "
                                     u"Test ID Number, the test date and the test room.",
                                     u"No DUT", EMessageBoxIcon::Error));
      return;
    }
  }

  ui->SetCursor(KXCursor::AppStarting);
  dialog.Tree().ResetDisplay();
  dialog.Output().Clear();
  dialog.SetRunningState(true);

  auto context = std::make_shared<RunContext>();
  context->runType = dialog.RunType();
  context->description = dialog.DescriptionText();
  context->suiteName = dialog.Engine().GetLogFileName();
  context->certificationMode = CAppState::InCertificationMode();
  context->buffer = OutputBufferOf(dialog);

  {
    std::lock_guard<std::mutex> lock(m_PathLock);
    m_LastRunResult.clear();  // none until this run ends
  }
  m_RunEnded.Reset();
  m_RunThreadEnded = false;
  m_WorkerKnown = true;
  try {
    m_RunThread = kx::platform::Thread("engine run", [this, &dialog, context] { RunSuiteThreadProc(dialog, context); });
  } catch (...) {
    m_WorkerKnown = false;
    m_RunThreadEnded = true;
    m_RunEnded.Set();
    ui->ResetCursor();
    dialog.SetRunningState(false);
    throw;
  }
}

void CProgramController::RunSuiteThreadProc(CWorkbenchDlg& dialog, std::shared_ptr<RunContext> context) {
  uint32_t exitCode = 0;
  try {
    exitCode = RunSuite(dialog, *context);
  } catch (...) {
    // RunSuite reports everything itself; nothing leaves the thread.
  }
  try {
    EndOfRun(dialog, *context);
  } catch (...) {
  }
  m_LastExitCode = exitCode;
  m_RunThreadEnded = true;
  // Last: the GUI thread leaves the running state and joins this thread,
  // which has nothing left that waits for the GUI thread.
  dialog.RunOnGuiThread([this, &dialog] { FinishRunOnGuiThread(dialog); });
  m_RunEnded.Set();
}

uint32_t CProgramController::RunSuite(CWorkbenchDlg& dialog, RunContext& context) {
  COutputBuffer* buffer = context.buffer;
  try {
    {
      std::lock_guard<std::mutex> lock(m_PathLock);
      m_LogDirectory.clear();
    }
    // The device under test, as the registry has it now (a copy: the GUI
    // thread reloads the application's record when it redraws its label).
    std::u16string deviceText;
    std::optional<CDUTInfo> device;
    if (context.certificationMode && CAppState::DUTInfo() != nullptr) {
      device = *CAppState::DUTInfo();
      device->Load();
      deviceText = device->TID();
      if (!device->TestBed().empty()) deviceText += u" " + device->TestBed();
      deviceText += u" " + device->RoomNumber();
    }
    const std::string* applicationName = CAppState::ApplicationName();
    context.log = std::make_unique<CTestSuiteLog>(
        Utf16ToUtf8(context.suiteName).c_str(), applicationName != nullptr ? applicationName->c_str() : "",
        Utf16ToUtf8(deviceText).c_str(), dialog.Engine().SuiteContainsTest(), CAppState::AppTitle().c_str());
    CAppState::TestSuiteLog(context.log.get());
    if (device && device->DUTExists()) {
      context.log->DUTInfoExists(true);
      context.log->DUTInfoTID(device->TID().c_str());
      context.log->DUTInfoRoomNumber(device->RoomNumber().c_str());
      context.log->DUTInfoTestBed(device->TestBed().c_str());
      context.log->DUTInfoComments(device->Comments().c_str());
    }
    {
      std::lock_guard<std::mutex> lock(m_PathLock);
      m_LogDirectory = context.log->GetLogDirectoryName().c_str();
    }
    if (m_Options.runSuite) {
      m_Options.runSuite(dialog.Engine(), context.runType, context.log.get());
    } else {
      dialog.Engine().CallTree(context.runType, context.log.get());
    }
  } catch (const std::bad_alloc& error) {
    ShowExceptionText(buffer, error.what(), u"bad_alloc");
    return kRunThreadOutOfMemory;
  } catch (const KXComError& error) {
    const KXDOMDocException carried(error.MessageOrCode());
    ShowExceptionText(buffer, carried.what(), u"_com_error");
  } catch (const CTestSuiteException& error) {
    ShowExceptionText(buffer, error.what(), u"TestSuiteException");
  } catch (const KXParseTreeException& error) {
    ShowExceptionText(buffer, error.what(), u"ParseTreeException");
  } catch (const std::filesystem::filesystem_error& error) {
    ShowExceptionText(buffer, error.what(), u"filesystem_error");
  } catch (const std::exception& error) {
    ShowExceptionText(buffer, error.what(), u"exception");
  } catch (...) {
    ShowExceptionText(buffer, nullptr, u"Unexpected exception caught.");
  }
  return 0;
}

void CProgramController::EndOfRun(CWorkbenchDlg& dialog, RunContext& context) {
  dialog.SetReportExists(true);
  CAppState::ClearMessageToFilter();
  CAppState::ClearMessageToFilter();
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  try {
    ui->UpdateUI(true, false);
  } catch (...) {
    // An abort noticed here changes nothing: the run is over.
  }
  try {
    SaveRunReport(context);
  } catch (const std::bad_alloc&) {
  }
  {
    std::lock_guard<std::mutex> lock(m_PathLock);
    m_LastRunResult = context.log ? context.log->RunResult() : std::string();
  }
  CAppState::TestSuiteLog(nullptr);
  context.log.reset();
  m_WorkerKnown = false;
  dialog.SetAbortPending(false);
  try {
    ui->ResetCursor();
  } catch (...) {
  }
}

void CProgramController::FinishRunOnGuiThread(CWorkbenchDlg& dialog) {
  JoinRunThread();
  dialog.EndRunState();
}

void CProgramController::JoinRunThread() {
  if (m_RunThread.Joinable()) m_RunThread.Join();
}

void CProgramController::WaitForRunThread() {
  // The run thread's forced refreshes wait for this thread: keep handling
  // events until it has ended. In virtual time the pause between passes is
  // none: a logical wait here would wait for a clock that stands still while
  // a message the run thread sent waits for this thread.
  const uint32_t pauseMs = kx::platform::IsVirtualTime() ? 0 : 10;
  while (!m_RunEnded.Wait(0)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    m_RunEnded.Wait(pauseMs);
  }
  JoinRunThread();
}

bool CProgramController::ConfirmAbort(CWorkbenchDlg& dialog) {
  if (!dialog.IsRunning() || !RunThreadActive() || !m_WorkerKnown.load()) {
    // Nothing to ask (the suite is being aborted already, or the run is
    // ending): the click is done with. A pending flag left set here, after
    // the run thread cleared it on its way out, would refuse every later Run.
    dialog.SetAbortPending(false);
    return true;
  }
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  const bool singleTest = ui->AbortFunctionOnly();
  CMessageBoxSpec question = Box(singleTest ? u"Cancel test?" : u"Cancel test suite?", u"", EMessageBoxIcon::Question);
  question.buttons = EMessageBoxButtons::YesNo;
  question.defaultButton = EMessageBoxAnswer::No;
  if (dialog.MessageBoxes().Show(question) != EMessageBoxAnswer::Yes) {
    ui->AbortFunction(false);
    ui->AbortFunctionOnly(false);
    dialog.SetAbortPending(false);
    return false;
  }

  if (!singleTest) m_WorkerKnown = false;  // a second abort while the run ends does nothing
  COutputBuffer* buffer = OutputBufferOf(dialog);
  buffer->AddItem(singleTest ? "Exiting test at user request.\r\n" : "Exiting test suite at user request.\r\n",
                  CFormatInfo(KXColor{238, 0, 0, 255}, true, KX_TEXT_MEDIUM));
  const bool stopping = !singleTest || CAppState::FunctionIsExecuting();
  if (stopping) {
    buffer->SetDefaultFormatInfo();
    ui->UpdateUI(false, false);
    ui->AbortFunction(true);
    dialog.Engine().Cancel();
  }
  // The abort is raised before an open prompt is closed: the call the close
  // wakes already finds its run aborted, and never reads the closed prompt
  // as a refusal of its own.
  if (CUserInput* input = CAppState::UserInput()) input->TerminateDialog();
  if (stopping) kx::platform::SleepMs(kAbortSettleMs);
  dialog.SetAbortPending(false);
  return true;
}

bool CProgramController::QueryClose(CWorkbenchDlg& dialog) {
  if (m_ShuttingDown) return false;
  if (!dialog.IsRunning() && !RunThreadActive()) return true;
  if (dialog.AbortPending()) return false;
  if (m_WorkerKnown.load()) {
    // The run must end before its dialog goes: ask, as Abort would.
    CMessageBoxSpec question = Box(u"Cancel test suite?", u"", EMessageBoxIcon::Question);
    question.buttons = EMessageBoxButtons::YesNo;
    question.defaultButton = EMessageBoxAnswer::No;
    dialog.SetAbortPending(true);
    const bool yes = dialog.MessageBoxes().Show(question) == EMessageBoxAnswer::Yes;
    dialog.SetAbortPending(false);
    if (!yes) return false;
  }
  Shutdown(dialog);
  return true;
}

void CProgramController::Shutdown(CWorkbenchDlg& dialog) {
  if (!RunThreadActive()) return;
  m_ShuttingDown = true;
  try {
    if (!m_RunEnded.IsSet()) {
      m_WorkerKnown = false;
      CUIUpdate::GetUIUpdate()->AbortFunction(true);
      dialog.Engine().Cancel();
      // After the abort is raised, as in ConfirmAbort.
      if (CUserInput* input = CAppState::UserInput()) input->TerminateDialog();
      AbandonMessageBoxWaits();
    }
    WaitForRunThread();
  } catch (...) {
    m_ShuttingDown = false;
    throw;
  }
  m_ShuttingDown = false;
}

// ---- reports ----

std::string CProgramController::LogDirectory() const {
  std::lock_guard<std::mutex> lock(m_PathLock);
  return m_LogDirectory;
}

std::string CProgramController::ReportPath() const {
  std::lock_guard<std::mutex> lock(m_PathLock);
  return m_ReportPath;
}

std::string CProgramController::ViewerPath() const {
  std::lock_guard<std::mutex> lock(m_PathLock);
  return m_ViewerPath;
}

std::string CProgramController::LastRunResult() const {
  std::lock_guard<std::mutex> lock(m_PathLock);
  return m_LastRunResult;
}

std::u16string CProgramController::BuildReportName(const std::u16string& description, const std::u16string& suiteName,
                                                   const std::string* reportNamePart, const std::string& dateStamp) {
  std::string head;
  if (!description.empty()) {
    std::string safe = Utf16ToUtf8(description);
    CTestSuiteLog::SanitizeFileName(safe);
    head = safe + " - ";
  }
  std::string suite = Utf16ToUtf8(suiteName);
  CTestSuiteLog::SanitizeFileName(suite);
  head += suite;
  if (reportNamePart != nullptr) head += *reportNamePart;
  // However long the suite's name, the report keeps a name the file system
  // accepts.
  return U16(CTestSuiteLog::FitFileName(head, " - " + dateStamp + ".html"));
}

void CProgramController::SaveRunReport(RunContext& context) {
  const std::string logDirectory = LogDirectory();
  if (logDirectory.empty() || !context.log) {
    ShowExceptionText(context.buffer,
                      nullptr, U16(std::string("Log directory does not exist.\n\n") + kNotSavedSentence));
    return;
  }
  std::string oldPath = ReportPath();
  if (oldPath.empty()) {
    oldPath = (std::filesystem::path(logDirectory) / std::filesystem::path(context.log->GetReportFilePath()).filename())
                  .string();
  }
  const std::string* part = CAppState::ReportNamePart();
  const std::optional<std::string> reportNamePart = part != nullptr ? std::optional<std::string>(*part) : std::nullopt;
  const std::u16string newName =
      BuildReportName(context.description, context.suiteName, reportNamePart ? &*reportNamePart : nullptr,
                      context.log->GetLogFileNameDateStamp().c_str());
  const std::string newPath = (std::filesystem::path(logDirectory) / Utf16ToUtf8(newName)).string();

  int error = 0;
  std::error_code exists;
  const bool sameFile = oldPath == newPath && std::filesystem::exists(oldPath, exists);
  if (sameFile || RenameNoReplace(oldPath, newPath, error)) {
    // The viewer follows the report only once it really has its new name.
    std::lock_guard<std::mutex> lock(m_PathLock);
    m_ReportPath = newPath;
    m_ViewerPath = newPath;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_PathLock);
    m_ReportPath = oldPath;
    m_ViewerPath = oldPath;  // the report as it is still named
  }
  ShowExceptionText(context.buffer, nullptr,
                    U16("INTERNAL ERROR: Unable to rename log file \"" + oldPath + "\" to \"" + newPath + "\"\n\n" +
                        kNotSavedSentence));
}

void CProgramController::LaunchReportViewer(CWorkbenchDlg& dialog) {
  const int64_t status = ShellOpen(Desktop(), ViewerPath());
  if (status > kShellSuccessAbove) return;
  dialog.MessageBoxes().Show(Box(U16("An error occured while displaying the report. (status = " +
                                     std::to_string(status) + ")"),
                                 u"Report Viewer Error", EMessageBoxIcon::Error));
}

void CProgramController::OpenReportsDirectory(CWorkbenchDlg& dialog) {
  if (CAppState::DUTInfo() == nullptr) {
    CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
    dialog.MessageBoxes().Show(Box(u"Couldn't get DUT info", u"", EMessageBoxIcon::Error));
    return;
  }
  const CSafeString* folder = CTestSuiteLog::GetStemDirectory();
  if (folder == nullptr) {
    std::u16string text = u"ERROR: Unable to open Reports Directory. (<NULL> Reports Directory name)";
    if (!dialog.ReportExists()) {
      text += u"\n\nNo test suite has completed. You must run at least one test suite before opening the Reports "
              u"Directory.";
    }
    dialog.MessageBoxes().Show(Box(text, u"", EMessageBoxIcon::Error));
    return;
  }
  if (ShellOpen(Desktop(), folder->c_str()) <= kShellSuccessAbove) {
    dialog.MessageBoxes().Show(Box(u"Unable to open reports folder.", u"Folder Error", EMessageBoxIcon::Error));
  }
}

void CProgramController::ReadTestSpecification(CWorkbenchDlg& dialog) {
  PromptFileNames* chosen = nullptr;
  // The picker leaves the working folder alone: the suite list reads it.
  if (!SelectMultipleFiles(chosen, kSpecificationFilter, u"Open one or more files", /*changeDirectory=*/false) ||
      chosen == nullptr) {
    return;
  }
  std::vector<std::string> files;
  for (const CSafeString& file : *chosen) files.emplace_back(file.c_str());  // the picker's list is reused
  for (const std::string& file : files) {
    if (ShellOpen(Desktop(), file) > kShellSuccessAbove) continue;
    dialog.MessageBoxes().Show(Box(u"Unable to open document", u"Document Open Error", EMessageBoxIcon::Error));
  }
}

// ---- device under test ----

void CProgramController::DeviceInfo(CWorkbenchDlg& dialog) {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (!CAppState::InCertificationMode()) {
    OutputBufferOf(dialog)->AddVerbose(
        std::string_view("Warning:  Clicked on Device Info button, but we're not in Certification Mode."), 0,
        KX_RGB(255, 0, 0));
    ui->UpdateUI(true, false);
    return;
  }
  CDUTInfo info;
  info.Load();
  bool accepted = false;
  if (m_Options.editDeviceInfo) {
    accepted = m_Options.editDeviceInfo(&dialog, info);
  } else {
    CDUTInfoDlg editor(info, &dialog);
    accepted = editor.exec() == QDialog::Accepted;
  }
  if (accepted) {
    info.Save();
    CAppState::DUTInfo(info);
  }
  ShowDeviceInfoLabel(dialog, info);
  ui->UpdateUI(true, false);
}

void CProgramController::RefreshDeviceInfoLabel(CWorkbenchDlg& dialog) {
  if (!CAppState::InCertificationMode()) return;
  CDUTInfo* info = CAppState::DUTInfo();
  if (info == nullptr) return;
  info->Load();
  ShowDeviceInfoLabel(dialog, *info);
}

void CProgramController::ShowDeviceInfoLabel(CWorkbenchDlg& dialog, const CDUTInfo& info) {
  if (!CAppState::InCertificationMode()) return;
  if (info.DUTExists()) {
    std::u16string text = u"TID: " + info.TID();
    if (!info.TestBed().empty()) {
      text += u" (TestBed: " + info.TestBed() + u", Room: " + info.RoomNumber() + u")";
    } else {
      text += u" (Room: " + info.RoomNumber() + u")";
    }
    dialog.SetDeviceInfoLabel(text, CFormatInfo(KX_TEXT_BOLD));
  } else {
    dialog.SetDeviceInfoLabel(u"<enter device info>", CFormatInfo(KXColor{191, 63, 63, 255}));
  }
}

void CProgramController::DescriptionChanged(CWorkbenchDlg&, const std::u16string& text) {
  CAppState::AlternateTestName(Utf16ToUtf8(TrimWhiteSpace(text)));
}
