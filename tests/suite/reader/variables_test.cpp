// Suite variables: the literal syntax, the type acceptance table, value and
// reference getters with their messages, validate-only reporting, the
// diagnostic text and the list's guard against concurrent use.
#include <planreader/reader/Variables.h>

#include <corekit/exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reader_fixture.h"

using readertest::MessageOf;
using readertest::N;
using readertest::W;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// Checks suite variables on two levels: CVariable on its own, for parsing, width, diagnostic text
// and typed stores, and CVariableList, the static list that finds variables by name and hands out
// values or addresses. Tests fill the list with AddVariable and read it back through getters,
// which try the text as a literal first and check the type of a variable they find. The list and
// the validate-only flag are global, so the fixture resets them around each test. Under
// validate-only, failed type and Define checks become output lines instead of exceptions.
class VariablesTest : public readertest::ReaderTest {};

struct LiteralCase {
  const char* type;
  const char* value;
  // Compared with all 64 bits of the value, so BYTE "-1" giving 0xFF also shows that the bits
  // above the type's width are zero.
  uint64_t expected;
};

class LiteralTest : public VariablesTest, public testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralTest, ValueTextGivesTheValueCutToTheTypesWidth) {
  const LiteralCase& c = GetParam();
  const CVariable variable(W(c.type), W(c.value), false);
  EXPECT_EQ(variable.Value(), c.expected) << c.type << " \"" << c.value << "\"";
}

// Worked rows: 300 is 0x12C, and its low byte 0x2C is 44. A leading 0 means octal, so "010" is 8
// and "08" is no number. The whole text must be a literal: "1e3" gives 0, not 1. BOOL is not cut
// but reduced to 0 or 1, so "5" gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, LiteralTest,
    testing::Values(LiteralCase{"LONG", " 12 ", 12}, LiteralCase{"LONG", "0x1F", 31}, LiteralCase{"LONG", "0X1f", 31},
                    LiteralCase{"LONG", "010", 8}, LiteralCase{"LONG", "08", 0}, LiteralCase{"LONG", "1e3", 0},
                    LiteralCase{"LONG", "0x", 0}, LiteralCase{"LONG", "", 0}, LiteralCase{"LONG", "abc", 0},
                    LiteralCase{"LONG", "TrUe", 1}, LiteralCase{"LONG", "nUlL", 0}, LiteralCase{"LONG", "FALSE", 0},
                    // Blanks are trimmed for numbers only: " true" is no literal.
                    LiteralCase{"LONG", " true", 0}, LiteralCase{"BYTE", "-1", 0xFF},
                    LiteralCase{"LONGLONG", "-1", ~0ull}, LiteralCase{"BYTE", "300", 44},
                    LiteralCase{"SHORT", "0x12345", 0x2345}, LiteralCase{"LONG", "0x1FFFFFFFF", 0xFFFFFFFF},
                    LiteralCase{"BOOL", "5", 1}, LiteralCase{"BOOL", "0", 0},
                    LiteralCase{"PVOID", "0xFFFFFFFFFFFF", 0xFFFFFFFFFFFFull},
                    // Too large for 64 bits: all bits set, no error.
                    LiteralCase{"LONGLONG", "123456789012345678901234567890", ~0ull}));

TEST_F(VariablesTest, TypeTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariable(u"long", u"1", false); }),
            "Unrecognized Variable Type: long");
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariable(u"", u"1", false); }), "Unrecognized Variable Type: ");
  // Every type must survive the way to its name and back. For ePVOID the returned true carries the
  // check, as parsed already starts with that value.
  for (int32_t type = ePVOID; type <= eLONGLONG; ++type) {
    EDataType parsed = ePVOID;
    ASSERT_TRUE(DataTypeFromName(GetDataTypeName(static_cast<EDataType>(type)), parsed));
    EXPECT_EQ(parsed, type);
  }
  // A number outside the enumeration gives an empty name and does not throw.
  EXPECT_EQ(GetDataTypeName(static_cast<EDataType>(6)), u"");
}

// Rows: expected type; columns: variable type, in EDataType order.
constexpr bool kAccepts[6][6] = {
    /* PVOID    */ {true, true, true, true, true, false},
    /* BOOL     */ {false, true, false, false, false, false},
    /* BYTE     */ {false, true, true, false, false, false},
    /* SHORT    */ {false, true, true, true, false, false},
    /* LONG     */ {true, true, true, true, true, false},
    /* LONGLONG */ {true, true, true, true, true, true},
};

TEST_F(VariablesTest, ValueGettersFollowTheAcceptanceTable) {
  const char* names[] = {"PVOID", "BOOL", "BYTE", "SHORT", "LONG", "LONGLONG"};
  // Each variable is named after its type, so one index selects both. None of these names is a
  // literal; a literal would be taken before the list is searched.
  for (int actual = 0; actual < 6; ++actual) AddVariable(names[actual], names[actual], "1");
  using Getter = void (*)(const std::u16string&);
  // The position is the expected type, in the same order as names and the rows of kAccepts; all
  // three must be changed together. The lambdas drop the results so that getters with different
  // return types fit one pointer type.
  const Getter getters[6] = {
      [](const std::u16string& n) { CVariableList::GetPVoid(n); },
      [](const std::u16string& n) { CVariableList::GetBool(n); },
      [](const std::u16string& n) { CVariableList::GetByte(n); },
      [](const std::u16string& n) { CVariableList::GetShort(n); },
      [](const std::u16string& n) { CVariableList::GetLong(n); },
      [](const std::u16string& n) { CVariableList::GetLonglong(n); },
  };
  for (int expected = 0; expected < 6; ++expected) {
    for (int actual = 0; actual < 6; ++actual) {
      const std::u16string name = W(names[actual]);
      // The rule and the getters are checked against the same cell. Expected 2 and actual 4, a
      // LONG read as BYTE, is false in the table, so GetByte must throw "Variable 'LONG' not of
      // type 'BYTE'."
      EXPECT_EQ(CVariableList::TypeAccepts(static_cast<EDataType>(expected), static_cast<EDataType>(actual)),
                kAccepts[expected][actual]);
      if (kAccepts[expected][actual]) {
        EXPECT_NO_THROW(getters[expected](name)) << names[expected] << " of " << names[actual];
      } else {
        EXPECT_EQ(MessageOf<CTestSuiteException>([&] { getters[expected](name); }),
                  std::string("Variable '") + names[actual] + "' not of type '" + names[expected] + "'.");
      }
    }
  }
}

TEST_F(VariablesTest, GettersPreferLiteralsAndReadTheTypesWidth) {
  AddVariable("7", "LONG", "99");
  AddVariable("b", "BYTE", "0xFF");
  AddVariable("l", "LONG", "0x12345678");
  AddVariable("flag", "BOOL", "true");
  EXPECT_EQ(CVariableList::GetByte(u"7"), 7);  // a literal wins over a variable of that name
  // Narrower variables are widened with zeros: the BYTE 0xFF reads as 255, not as a negative
  // number.
  EXPECT_EQ(CVariableList::GetLong(u"b"), 255u);
  EXPECT_EQ(CVariableList::GetShort(u"b"), 255u);
  EXPECT_EQ(CVariableList::GetLonglong(u"l"), 0x12345678u);
  EXPECT_EQ(CVariableList::GetPVoid(u"l"), reinterpret_cast<void*>(uintptr_t{0x12345678}));
  EXPECT_TRUE(CVariableList::GetBool(u"flag"));
  EXPECT_TRUE(CVariableList::GetBool(u"TRUE"));
  EXPECT_EQ(CVariableList::GetByte(u"0x1FF"), 0xFF);  // literals are cut to the getter's width
  // Only literals are cut to the getter's width. A variable of a wider type is refused, so no bits
  // of it get lost unnoticed.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetByte(u"l"); }),
            "Variable 'l' not of type 'BYTE'.");
  // With its leading blank the text is no literal and is looked up as a name, blank included;
  // hence the two blanks in the message.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetLong(u" true"); }), "No such variable:  true");
}

TEST_F(VariablesTest, ReferenceGettersCheckTypeAndDefine) {
  AddVariable("b", "BYTE", "1");
  AddVariable("d", "LONG", "1", /*isDefine=*/true);
  AddVariable("l", "LONG", "5");
  const std::string typeMessage = MessageOf<CTestSuiteException>([] { CVariableList::GetBoolRef(u"b"); });
  EXPECT_EQ(typeMessage, "Variable 'b' not of type 'BOOL'");  // ends with the quote, no full stop
  // A Define can be read but gives out no address, so nothing can write to it through a pointer.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetLongRef(u"d"); }),
            "Can't take a reference to a DEFINE variable: d");
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetLongRef(u"none"); }), "No such variable: none");
  EXPECT_EQ(CVariableList::GetLong(u"d"), 1u);  // a Define is read like any variable

  // A test function writes through the address; later calls read it, and
  // adding variables never moves it.
  uint32_t* address = CVariableList::GetLongRef(u"l");
  // A hundred additions make a container that relocates its elements likely to do so, which would
  // leave the address taken above dangling.
  for (int i = 0; i < 100; ++i) AddVariable(("x" + std::to_string(i)).c_str(), "LONG", "0");
  EXPECT_EQ(address, CVariableList::GetLongRef(u"l"));
  *address = 0xCAFE;
  EXPECT_EQ(CVariableList::GetLong(u"l"), 0xCAFEu);
}

TEST_F(VariablesTest, ListOperationsAndTheirMessages) {
  AddVariable("Name", "LONG", "1");
  AddVariable("name", "LONG", "2");  // names differ in case: two variables
  EXPECT_EQ(CVariableList::GetLong(u"Name"), 1u);
  EXPECT_EQ(CVariableList::GetLong(u"name"), 2u);
  // The name alone decides: a second "name" is refused although its type differs from the first.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { AddVariable("name", "BYTE", "3"); }),
            "Variable already exists:  name");
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetVariable(u"nope"); }),
            "Variable does not exist:  nope");
  // GetConfig searches by m_ConfigType, not by name, and returns null when nothing matches.
  // GetVariable returns a reference to the stored variable, so the assignment below changes the
  // list itself and the search then finds that same object.
  EXPECT_EQ(CVariableList::GetConfig(u"DEBUG_MODE"), nullptr);
  CVariableList::GetVariable(u"name").m_ConfigType = u"DEBUG_MODE";
  EXPECT_EQ(CVariableList::GetConfig(u"DEBUG_MODE"), &CVariableList::GetVariable(u"name"));

  // Without a value attribute the variable starts at 0. A missing type, in contrast, is handled as
  // an empty type text and throws, as the last check shows.
  CVariableList::AddLocal({{u"name", u"noValue"}, {u"type", u"SHORT"}});
  EXPECT_EQ(CVariableList::GetShort(u"noValue"), 0u);
  CVariableList::AddDefine({{u"name", u"def"}, {u"type", u"BYTE"}, {u"value", u"0x10"}});
  EXPECT_TRUE(CVariableList::GetVariable(u"def").m_IsDefine);
  // The type is judged before the name: a taken name with a bad type reports the type.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::AddLocal({{u"name", u"def"}, {u"type", u"WORD"}}); }),
            "Unrecognized Variable Type: WORD");
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::AddLocal({{u"name", u"x"}}); }),
            "Unrecognized Variable Type: ");
}

// Unlike GetLong, an unknown name gives 0 here and no exception, so a misspelt variable passes
// silently. A variable that exists must still be readable as LONG: BYTE is, LONGLONG is not.
TEST_F(VariablesTest, ExtractValueReadsVariablesAsLongAndAnythingElseAsLiteralOrZero) {
  AddVariable("count", "BYTE", "9");
  AddVariable("wide", "LONGLONG", "1");
  EXPECT_EQ(CVariableList::ExtractValue(u"count"), 9u);
  EXPECT_EQ(CVariableList::ExtractValue(u"0x10"), 16u);
  EXPECT_EQ(CVariableList::ExtractValue(u"-1"), 0xFFFFFFFFu);
  EXPECT_EQ(CVariableList::ExtractValue(u"nobody"), 0u);
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::ExtractValue(u"wide"); }),
            "Variable 'wide' not of type 'LONG'.");
}

TEST_F(VariablesTest, ValidateOnlyTurnsCheckMessagesIntoOutputLines) {
  AddVariable("l", "LONG", "7");
  AddVariable("d", "LONG", "1", true);
  // Set after the variables are in place; from here on the checks write to the output buffer that
  // TakeOutput empties below.
  CAppState::SetOnlyValidate(true);
  EXPECT_EQ(CVariableList::GetByte(u"l"), 7);  // the mismatch is reported, the value handed out
  EXPECT_NE(CVariableList::GetLongRef(u"d"), nullptr);
  // A missing variable gives the line and still the exception.
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { CVariableList::GetLong(u"missing"); }),
            "Variable does not exist:  missing");
  // The lines come in the order of the calls. For the missing variable the line and the exception
  // have different wording: "No such variable: " here, "Variable does not exist:  " in the
  // exception.
  EXPECT_EQ(TakeOutput(),
            "Variable 'l' not of type 'BYTE'.\r\n"
            "Can't take a reference to a DEFINE variable: d\r\n"
            "No such variable: missing\r\n");
}

TEST_F(VariablesTest, DiagnosticTextPerType) {
  struct Case {
    const char* type;
    const char* value;
    const char* text;
  };
  // Hex digits are padded to the type's width, two for BYTE and eight for LONG, and the decimal
  // number is unsigned, so LONG "-1" shows 4294967295. PVOID has sixteen digits without prefix or
  // decimal form.
  const Case cases[] = {
      {"BYTE", "0x2C", "BYTE: 0x2C (44)"},
      {"BOOL", "1", "BOOL: TRUE"},
      {"BOOL", "0", "BOOL: FALSE"},
      {"SHORT", "0xBEEF", "SHORT: 0xBEEF (48879)"},
      {"LONG", "10", "LONG: 0x0000000A (10)"},
      {"LONG", "-1", "LONG: 0xFFFFFFFF (4294967295)"},
      {"LONGLONG", "-1", "LONGLONG: 0xFFFFFFFFFFFFFFFF (18446744073709551615)"},
      {"PVOID", "0x1234", "PVOID: 0000000000001234"},
  };
  for (const Case& c : cases) {
    CVariable variable(W(c.type), W(c.value), false);
    // Receives a pointer to text that the test does not free; it is read while the variable still
    // exists.
    const char16_t* text = nullptr;
    variable.GetDiagnosticString(&text, false);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(N(text), c.text);
  }
  CVariable variable(u"BYTE", u"1", false);
  const char16_t* text = nullptr;
  variable.GetDiagnosticString(&text, true);
  EXPECT_THAT(N(text), MatchesRegex("BYTE: 0x01 \\(1\\), addr=[0-9A-F]{16}"));
  char expectedAddress[32];
  // Formats the address of the value in the same way, sixteen upper-case digits, so the ending
  // proves that the text shows ValueAddress and not just some address.
  std::snprintf(expectedAddress, sizeof(expectedAddress), "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(variable.ValueAddress())));
  EXPECT_THAT(N(text), EndsWith(expectedAddress));
}

TEST_F(VariablesTest, StoreTypedWritesOnlyTheTypesWidth) {
  CVariable variable(u"SHORT", u"0", false);
  // SetValue fills all 64 bits even for a SHORT. StoreTyped then replaces only the low 16:
  // 0xABCDEF is cut to 0xCDEF and the upper 48 bits keep their ones pattern.
  variable.SetValue(0x1111111111111111ull);
  variable.StoreTyped(0xABCDEF);
  EXPECT_EQ(variable.Value(), 0x111111111111CDEFull);
}

// The run thread reads variables while the GUI thread may read a new suite:
// the list's own structure must never be seen half-changed.
TEST_F(VariablesTest, ConcurrentReadersAndWritersKeepTheListSound) {
  // Must be in the list before the reader starts: GetLong throws for an unknown name, and an
  // exception leaving a std::thread ends the whole process.
  AddVariable("shared", "LONG", "5");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> wrongValues{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Wrong values are only counted here and judged after the join, on the test's own thread.
      if (CVariableList::GetLong(u"shared") != 5u) ++wrongValues;
      (void)CVariableList::VariableExists(u"w100");
    }
  });
  for (int i = 0; i < 2000; ++i) AddVariable(("w" + std::to_string(i)).c_str(), "BYTE", "1");
  // Has to come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(wrongValues.load(), 0u);
  EXPECT_TRUE(CVariableList::VariableExists(u"w1999"));
}

}  // namespace
