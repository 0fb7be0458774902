// The output window on Qt: the pane's texts and formats checked through the
// document's fragments (colour, background, weight, italic), the format the
// next text inherits, the caret, and revisiting a remembered place.
#include <planreader/views/DocOutput.h>
#include <planreader/views/qt/QtOutputControl.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

// Sends text and formats through a CDocOutput pane and its CQtOutputControl into a real QTextEdit,
// then reads the result back from the widget. Runs flattens the document into TextRun entries and
// Find picks one by its text, so a test can check the format that a piece of text ended up with.
// The pane tests call Update before they look at the widget. The last test needs no pane and
// checks the conversion between CHARFORMAT2A and Qt directly. A QApplication must exist before the
// fixture builds its widget.
struct TextRun {
  QString text;
  QTextCharFormat format;
};

// The document's fragments in order (a line break ends a block).
std::vector<TextRun> Runs(const QTextDocument& document) {
  std::vector<TextRun> runs;
  // A fragment is a stretch of equal character format and does not cross a block, so two output
  // lines never share a run, and an empty block adds none.
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid()) runs.push_back(TextRun{fragment.text(), fragment.charFormat()});
    }
  }
  return runs;
}

// Returns the first run that contains the text, or null, so the texts searched for in one test
// must not contain one another. The pointer leads into the vector passed in, which has to outlive
// it unchanged.
const TextRun* Find(const std::vector<TextRun>& runs, const QString& text) {
  for (const TextRun& run : runs) {
    if (run.text.contains(text)) return &run;
  }
  return nullptr;
}

class QtOutput : public testing::Test {
 protected:
  void SetUp() override {
    // A small view, so that the sixty lines of the GotoNext test overflow it and have to scroll.
    edit.resize(400, 200);
    edit.show();
  }
  // The control is given the edit and the pane the control, so the declaration order has to stay:
  // members are built from top to bottom and destroyed in reverse.
  QTextEdit edit;
  CQtOutputControl control{edit};
  CDocOutput pane{control};
};

TEST_F(QtOutput, FormatsMapOntoTheDocument) {
  pane.AppendLine(u"plain", nullptr);
  const CFormatInfo alert(KXColor{255, 0, 0, 255}, KX_TEXT_BOLD);
  pane.AppendLine(u"alert", &alert);
  // Put back after each formatted line, because text appended without a format takes the one in
  // force.
  pane.SetDefaultFormat();
  const CFormatInfo note(KXColor{0, 0, 255, 255}, KXColor{255, 255, 0, 255}, KX_TEXT_MEDIUM, true);
  pane.AppendLine(u"note", &note);
  pane.SetDefaultFormat();
  pane.AppendLine(u"after", nullptr);
  pane.Update();

  // Each AppendLine closes its line, and the document ends in a single space after the last break.
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("plain\nalert\nnote\nafter\n "));
  const std::vector<TextRun> runs = Runs(*edit.document());
  const TextRun* plain = Find(runs, QStringLiteral("plain"));
  const TextRun* red = Find(runs, QStringLiteral("alert"));
  const TextRun* blue = Find(runs, QStringLiteral("note"));
  const TextRun* after = Find(runs, QStringLiteral("after"));
  ASSERT_TRUE(plain && red && blue && after);

  // Plain text may carry no weight property at all, so an unset weight passes as well as one up to
  // normal.
  EXPECT_FALSE(plain->format.hasProperty(QTextFormat::FontWeight) && plain->format.fontWeight() > QFont::Normal);
  EXPECT_EQ(red->format.foreground().color(), QColor(255, 0, 0));
  EXPECT_EQ(red->format.fontWeight(), QFont::Bold);
  EXPECT_EQ(blue->format.foreground().color(), QColor(0, 0, 255));
  EXPECT_EQ(blue->format.background().color(), QColor(255, 255, 0));
  EXPECT_EQ(blue->format.fontWeight(), 500);  // the weight field, not just bold or not
  EXPECT_TRUE(blue->format.fontItalic());
  // The default format put back: no colour of its own, normal weight, no background.
  EXPECT_EQ(after->format.foreground().color(), edit.palette().color(QPalette::Text));
  EXPECT_EQ(after->format.background().style(), Qt::NoBrush);
  EXPECT_EQ(after->format.fontWeight(), QFont::Normal);
  EXPECT_FALSE(after->format.fontItalic());
}

TEST_F(QtOutput, AFormatOnTheLastCharacterCarriesOverToTheNextText) {
  // The logger's pattern: a format item, a text without format, the format
  // before it restored.
  pane.AppendLine(u"before", nullptr);
  const CFormatInfo green(KXColor{0, 128, 0, 255});
  // Brings no text of its own; the next line is appended with a null format and still has to come
  // out green.
  pane.AddFormat(&green);
  pane.AppendLine(u"green line", nullptr);
  pane.SetDefaultFormat();
  pane.AppendLine(u"back to normal", nullptr);
  pane.Update();

  const std::vector<TextRun> runs = Runs(*edit.document());
  const TextRun* colored = Find(runs, QStringLiteral("green line"));
  const TextRun* normal = Find(runs, QStringLiteral("back to normal"));
  ASSERT_TRUE(colored && normal);
  EXPECT_EQ(colored->format.foreground().color(), QColor(0, 128, 0));
  EXPECT_EQ(normal->format.foreground().color(), edit.palette().color(QPalette::Text));
  // The format works forward only, so the line written before it must not turn green.
  const TextRun* before = Find(runs, QStringLiteral("before"));
  ASSERT_TRUE(before);
  EXPECT_NE(before->format.foreground().color(), QColor(0, 128, 0));
}

TEST_F(QtOutput, AnAbsoluteRangeIsFormattedWhereverTheTextWentIn) {
  pane.AppendLine(u"0123456789", nullptr);
  CFormatInfo italic(true, KX_TEXT_NORMAL);
  // Makes the format use m_Range instead of the end of the text, where the caret stands after the
  // append.
  italic.m_ApplyAtEnd = false;
  italic.m_Range = {2, 5};
  pane.AddFormat(&italic);
  pane.Update();
  QTextCursor cursor(edit.document());
  cursor.setPosition(3);
  EXPECT_TRUE(cursor.charFormat().fontItalic());  // the character before position 3
  cursor.setPosition(7);
  EXPECT_FALSE(cursor.charFormat().fontItalic());
}

TEST_F(QtOutput, PositionsCountALineBreakAsOneCharacter) {
  // Three kinds of line break each become one character: six letters, three breaks and the closing
  // space make 10. Counting the first break as two would give 11.
  pane.Append(u"ab\r\ncd\re\nf", nullptr);
  pane.Update();
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("ab\ncd\ne\nf "));
  EXPECT_EQ(control.TextLength(), 10);
  EXPECT_EQ(pane.GetTextEnd().cpMin, 10);
  EXPECT_EQ(control.GetSelection().cpMin, 10);  // the caret followed the output
}

TEST_F(QtOutput, GotoNextPutsTheCaretOnTheNextRememberedPlace) {
  for (int i = 0; i < 60; ++i) pane.AppendLine(u"line of output", nullptr);
  pane.Update();
  // Each line has 14 characters and a break, so 15 starts the second line and 600, which is 40
  // times 15, the forty-first. The lines below that one let it scroll up to the head of the view.
  const std::vector<CHARRANGE> places{{15, 15}, {600, 600}};
  control.SetSelection(CHARRANGE{0, 0});
  ASSERT_TRUE(pane.GotoNext(places));
  EXPECT_EQ(edit.textCursor().position(), 15);
  // The caret stands exactly on 15, so the search must look beyond it or it would stay there.
  ASSERT_TRUE(pane.GotoNext(places));
  EXPECT_EQ(edit.textCursor().position(), 600);
  EXPECT_EQ(control.FirstVisibleLine(), control.LineFromChar(600));  // that line now heads the view
  // No place lies beyond 600, so the search wraps round to the first.
  ASSERT_TRUE(pane.GotoNext(places));
  EXPECT_EQ(edit.textCursor().position(), 15);

  // The caret is off the end now: new output leaves the view alone.
  const int scroll = static_cast<int>(control.GetScrollPosition());
  pane.AppendLine(u"more", nullptr);
  pane.Update();
  EXPECT_EQ(edit.textCursor().position(), 15);
  EXPECT_EQ(control.GetScrollPosition(), scroll);
}

TEST(QtOutputMapping, OnlyTheMaskedPropertiesAreSet) {
  CHARFORMAT2A format{};
  format.cbSize = sizeof format;
  // An empty mask sets nothing, not even the colour passed as the second argument.
  EXPECT_TRUE(CharFormatToQt(format, Qt::black).properties().isEmpty());

  format.dwMask = CFM_BOLD;
  format.dwEffects = CFE_BOLD;
  EXPECT_EQ(CharFormatToQt(format, Qt::black).fontWeight(), QFont::Bold);
  // Replaces the mask, so bold drops out, and without a colour bit the result has no foreground
  // brush.
  format.dwMask = CFM_SIZE | CFM_FACE | CFM_UNDERLINE;
  // A twip is a twentieth of a point, so 240 gives the 12 points expected below.
  format.yHeight = 240;  // twips
  std::snprintf(format.szFaceName, sizeof format.szFaceName, "DejaVu Sans");
  format.dwEffects = CFE_UNDERLINE;
  const QTextCharFormat mapped = CharFormatToQt(format, Qt::black);
  EXPECT_DOUBLE_EQ(mapped.fontPointSize(), 12.0);
  EXPECT_EQ(mapped.fontFamilies().toStringList(), QStringList{QStringLiteral("DejaVu Sans")});
  EXPECT_TRUE(mapped.fontUnderline());
  EXPECT_FALSE(mapped.hasProperty(QTextFormat::ForegroundBrush));

  // The way back: 10 points times 20 gives 200 twips. A QFont has no colour, so the automatic
  // colour flag is expected.
  const CHARFORMAT2A round = DefaultCharFormatOf(QFont(QStringLiteral("DejaVu Sans"), 10));
  EXPECT_EQ(round.yHeight, 200);
  EXPECT_STREQ(round.szFaceName, "DejaVu Sans");
  EXPECT_NE(round.dwEffects & CFE_AUTOCOLOR, 0u);
}

}  // namespace
