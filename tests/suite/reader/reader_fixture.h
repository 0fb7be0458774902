// Shared set-up of the suite reader tests: an application state, an output
// buffer behind the UI-update object whose lines the tests read back, an
// empty variable list, and helpers for wide text.
#pragma once

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <planreader/reader/Variables.h>
#include <platform/utf.h>

#include <gtest/gtest.h>

#include <string>

namespace readertest {

inline std::u16string W(std::string_view text) { return kx::platform::Utf8ToUtf16(text); }
inline std::string N(std::u16string_view text) { return kx::platform::Utf16ToUtf8(text); }

class ReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    // The front end installs the output window's format; trace lines need it.
    COutputBuffer::InitializeDefaultFormatInfo(CHARFORMAT2A{});
    CAppState::SetOnlyValidate(false);
    CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(&m_output);
    CVariableList::Clear();
  }

  void TearDown() override {
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    CAppState::SetOnlyValidate(false);
    CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
    CVariableList::Clear();
  }

  // Everything written to the output window since the last call, as UTF-8.
  std::string TakeOutput() {
    std::string text;
    std::unique_ptr<COutputItemTable> items = m_output.GetText();
    if (!items) return text;
    for (const COutputItem& item : *items) {
      if (!item.HasText()) continue;
      std::u16string piece = *item.m_pText;
      if (!piece.empty() && piece.back() == u' ') piece.pop_back();  // the buffer's insertion blank
      text += N(piece);
    }
    return text;
  }

  static void AddVariable(const char* name, const char* type, const char* value, bool isDefine = false) {
    CVariableList::AddVariable(W(name), CVariable(W(type), W(value), isDefine));
  }

  COutputBuffer m_output;
};

// Runs `action` and returns the message of the exception of type E it
// throws; fails the test when it throws nothing or something else.
template <class E, class Action>
std::string MessageOf(Action&& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    return "<other exception>";
  }
  ADD_FAILURE() << "no exception";
  return "<no exception>";
}

}  // namespace readertest
