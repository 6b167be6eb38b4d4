/*
 * Builds ToolPresentationView inside a real, shown window and checks, for each presentation card
 * kind (generic, terminal, diff, search, read and web), which named child widgets it creates,
 * along with their texts, colours, sizes and what clicking or typing on them does. The Window
 * helper installs a LinkOpener handler that only records URLs, so each test asserts on the opened
 * list instead of opening anything. Presentations are JSON turned into ToolCardInput by input(),
 * and setInput replaces the shown card in place. Tests look children up again after each setInput
 * because the card's widgets can be rebuilt. Several tests also grab rendered pixels or run the
 * accessibility walk over the whole window.
 */
#include "AccessibilityWalk.h"
#include "GuiTestMain.h"

#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/LineBox.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Shared/Theme.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Parses the raw JSON bytes with parseJSON and bundles them with the argument text, an optional
// result and the error flag. With no result given, the call has none.
ToolCardInput input(const QByteArray &presentation, QString arguments = {},
                    std::optional<QString> result = std::nullopt, bool isError = false)
{
    return {parseJSON(presentation), std::move(arguments), std::move(result), isError};
}

// A window with the link action installed, as the main window has it.
struct Window
{
    // Owns the layout and every view shown, so all of them are destroyed with the Window at the
    // end of a test.
    QWidget window;
    QVBoxLayout *layout;
    // The URLs the link action received, in click order. The tests count and compare these to see
    // which clicks opened something.
    QList<QUrl> opened;

    Window()
    {
        layout = new QVBoxLayout(&window);
        // The stretch stays the last layout item, so the views inserted before it stack at the top
        // instead of spreading over the 600-pixel height.
        layout->addStretch();
        // The handler only appends the URL, so no link leaves the test.
        LinkOpener::install(&window, [this](const QUrl &url) {
            opened << url;
            return true;
        });
        // A fixed 640×600 window gives every test the same width, which the height and pixel
        // checks depend on.
        window.resize(640, 600);
    }

    ToolPresentationView *show(ToolCardInput in)
    {
        auto *view = new ToolPresentationView(std::move(in), &window);
        // Inserting at count() - 1 places the view before the trailing stretch.
        layout->insertWidget(layout->count() - 1, view);
        window.show();
        // Returns nullptr when the window never becomes exposed. Every caller follows with
        // QVERIFY(view) to stop there.
        if (!QTest::qWaitForWindowExposed(&window))
            return nullptr;
        return view;
    }
};

// Finds every button named tool-card-file in findChildren order. The tests index them in the order
// of the presentation's entries.
QList<QAbstractButton *> fileButtons(QWidget *view)
{
    return view->findChildren<QAbstractButton *>(u"tool-card-file"_s);
}

} // namespace

class tst_ToolPresentationView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void genericSectionsAndLocations()
    {
        Window w;
        // This JSON has no "card" key, so the generic card is built: rawInput becomes one section,
        // and the text of content becomes another. The third location has only a line number.
        ToolPresentationView *view =
            w.show(input(R"x({"rawInput":{"b":1,"a":"x/y"},"content":[{"type":"text","text":"done"}],)x"
                         R"x("locations":[{"path":"a.txt","line":12},{"path":"/abs/b.txt"},{"line":3}]})x",
                         {}, u"r"_s, true));
        QVERIFY(view);
        QVERIFY(view->findChild<QWidget *>(u"tool-card-generic"_s));
        const auto texts = view->findChildren<AutoHeightTextView *>(u"tool-card-section-text"_s);
        // Exactly two section texts are expected: the raw input shown as JSON, and the content
        // text.
        QCOMPARE(texts.size(), 2);
        QVERIFY(texts[0]->toPlainText().contains(u"x/y"_s));
        QCOMPARE(texts[1]->toPlainText(), u"done"_s);
        // A failed call colours every section, the input included.
        for (auto *t : texts)
            QCOMPARE(t->palette().color(QPalette::Text), Theme::systemRed());
        // At the same width of 400, the section holding the whole rawInput JSON needs more height
        // than the one-word section.
        QVERIFY(texts[0]->heightForWidth(400) > texts[1]->heightForWidth(400)); // whole JSON shown

        const auto buttons = fileButtons(view);
        // Each of the three locations gets a button, including the one with no path.
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(buttons[0]->text(), u"a.txt:12"_s);
        QCOMPARE(buttons[0]->toolTip().contains(u"在侧栏打开"_s), true);
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        // The third location has a line but no path, so clicking it records nothing. That is why
        // the count below is 2 after three clicks.
        QTest::mouseClick(buttons[2], Qt::LeftButton); // no path: nothing
        QCOMPARE(w.opened.size(), 2);
        // A relative path stays a relative URL with that path. An absolute path becomes a
        // local-file URL.
        QVERIFY(w.opened[0].isRelative());
        QCOMPARE(w.opened[0].path(), u"a.txt"_s);
        QCOMPARE(w.opened[1], QUrl::fromLocalFile(u"/abs/b.txt"_s));

        // Keyboard reaches and presses a location too.
        buttons[1]->setFocus();
        // Space on the focused button activates it like a click, which brings the count to 3.
        QTest::keyClick(buttons[1], Qt::Key_Space);
        QCOMPARE(w.opened.size(), 3);
        // The problem list is computed a second time only to build the failure message.
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));
    }

    void terminal()
    {
        Window w;
        ToolPresentationView *view =
            w.show(input(R"({"card":"terminal","output":"","exitCode":0,"cwd":"/tmp/x"})", {}, u"r"_s));
        QVERIFY(view);
        auto *output = view->findChild<LineBox *>(u"tool-card-output"_s);
        QVERIFY(output);
        QCOMPARE(output->toPlainText(), QString());
        // Even with no text, the output box keeps a height of 44.
        QCOMPARE(output->height(), 44);
        auto *status = view->findChild<QLabel *>(u"tool-card-status"_s);
        QCOMPARE(status->text(), u"exit 0"_s);
        // Exit 0 is shown in the success colour. The signal case below uses red.
        QCOMPARE(status->palette().color(QPalette::WindowText), Theme::success());
        QCOMPARE(view->findChild<ElidedLabel *>(u"tool-card-cwd"_s)->text(), u"/tmp/x"_s);

        // Long output scrolls inside a box of at most 260.
        QStringList lines;
        // 500 lines need far more room than the 260-pixel cap, so the box must scroll.
        for (int i = 0; i < 500; ++i)
            lines << u"line %1"_s.arg(i);
        // The JSON is built by hand. The lines are joined with a backslash and an n, which the
        // JSON parser turns into line breaks. "signal" takes the place of "exitCode" in the status
        // label.
        view->setInput(input(QByteArray(R"x({"card":"terminal","signal":"SIGKILL","output":")x")
                             + lines.join(u"\\n"_s).toUtf8() + "\"}"));
        // The box is looked up again because setInput may have replaced the card's widgets.
        output = view->findChild<LineBox *>(u"tool-card-output"_s);
        // QTRY_COMPARE waits for the layout to settle before the capped height shows.
        QTRY_COMPARE(output->height(), 260);
        QCOMPARE(output->blockCount(), 500);
        status = view->findChild<QLabel *>(u"tool-card-status"_s);
        QCOMPARE(status->text(), u"SIGKILL"_s);
        QCOMPARE(status->palette().color(QPalette::WindowText), Theme::systemRed());

        // The output can be selected and copied with the keyboard.
        output->setFocus();
        QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
        // A QTextCursor selection separates blocks with U+2029. So 500 lines of text plus 499
        // separators must match the lines joined with that character.
        QCOMPARE(output->textCursor().selectedText().size(), lines.join(QChar::ParagraphSeparator).size());
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));
    }

    void diff()
    {
        Window w;
        ToolPresentationView *view = w.show(input(
            R"({"card":"diff","diffs":[{"path":"src/a.c","oldText":"a\nb\nc","newText":"a\nB\nc"},{"newText":"x\n"}]})"));
        QVERIFY(view);
        const auto boxes = view->findChildren<LineBox *>(u"tool-card-diff-lines"_s);
        QCOMPARE(boxes.size(), 2);
        // There is no line-by-line diffing: every old line is shown with "- ", followed by every
        // new line with "+ ", even the lines that did not change.
        QCOMPARE(boxes[0]->lines(), (QStringList{u"- a"_s, u"- b"_s, u"- c"_s, u"+ a"_s, u"+ B"_s, u"+ c"_s}));
        // "x\n" splits into "x" and an empty trailing line, which shows as "+ " with nothing after
        // it.
        QCOMPARE(boxes[1]->lines(), (QStringList{u"+ x"_s, u"+ "_s}));

        const auto headers = fileButtons(view);
        QCOMPARE(headers.size(), 2);
        // The header of the diff without a path shows fallback text.
        QCOMPARE(headers[1]->text(), u"文件"_s);
        // The pathless header is clicked first, so the empty list proves that it recorded nothing
        // before the real click.
        QTest::mouseClick(headers[1], Qt::LeftButton); // no path: nothing opens
        QVERIFY(w.opened.isEmpty());
        QTest::mouseClick(headers[0], Qt::LeftButton);
        QCOMPARE(w.opened.size(), 1);
        QCOMPARE(w.opened[0].path(), u"src/a.c"_s);
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));
    }

    // What a tool read, ran or changed shows its bidi controls: code that would read
    // otherwise than it runs, a path that hides what it ends in.
    // clang-format off
    void codeAndPathsShowBidiControls_data()
    {
        // Each row gives a presentation, the object name of the widgets to search, and the text
        // expected in one of them, with every bidi control replaced by U+FFFD.
        QTest::addColumn<QByteArray>("presentation");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("shown");
        QTest::newRow("command output") << QByteArray(R"({"card":"terminal","output":"a\u202eb\u2066c","cwd":"/x"})")
                                        << u"tool-card-output"_s << u"a\uFFFDb\uFFFDc"_s;
        QTest::newRow("working folder") << QByteArray(R"({"card":"terminal","output":"","cwd":"/x\u2067y"})")
                                        << u"tool-card-cwd"_s << u"/x\uFFFDy"_s;
        QTest::newRow("diff lines") << QByteArray(R"({"card":"diff","diffs":[{"path":"a","newText":"s = u\u202e\u2066 c"}]})")
                                    << u"tool-card-diff-lines"_s << u"+ s = u\uFFFD\uFFFD c"_s;
        // The file button's own label must show the control too, not only its contents.
        QTest::newRow("changed file") << QByteArray(R"({"card":"diff","diffs":[{"path":"invoice\u202efdp.exe","newText":"x"}]})")
                                      << u"tool-card-file"_s << u"invoice\uFFFDfdp.exe"_s;
        QTest::newRow("tool content") << QByteArray(R"({"content":[{"type":"text","text":"x\u202cy\u2069"}]})")
                                      << u"tool-card-section-text"_s << u"x\uFFFDy\uFFFD"_s;
    }
    // clang-format on
    void codeAndPathsShowBidiControls()
    {
        QFETCH(QByteArray, presentation);
        QFETCH(QString, objectName);
        QFETCH(QString, shown);
        Window w;
        ToolPresentationView *view = w.show(input(presentation, {}, u"r"_s));
        QVERIFY(view);
        QStringList texts;
        // The widget class differs by card, so each match is read through the text accessor of its
        // own class. Widgets of any other class add nothing.
        for (QWidget *widget : view->findChildren<QWidget *>(objectName)) {
            if (auto *box = qobject_cast<QPlainTextEdit *>(widget))
                texts << box->toPlainText();
            else if (auto *edit = qobject_cast<QTextEdit *>(widget))
                texts << edit->toPlainText();
            else if (auto *label = qobject_cast<ElidedLabel *>(widget))
                texts << label->text();
            else if (auto *button = qobject_cast<QAbstractButton *>(widget))
                texts << button->text();
        }
        // Contains rather than equality, because several widgets can share the name. On failure,
        // every text found is listed.
        QVERIFY2(texts.contains(shown), qPrintable(texts.join(u" | "_s)));
    }

    // Diff lines stand in 17-pixel rows whose tint runs from the box's left edge to its right,
    // through the padding; the lines of a read stand in rows of the same height.
    void linesStandInFullWidthRows()
    {
        Window w;
        // Two old lines and one new line give three rows: "- a", "- b" and "+ c". At 17 pixels
        // each, that is 51.
        ToolPresentationView *view =
            w.show(input(R"({"card":"diff","diffs":[{"path":"a","oldText":"a\nb","newText":"c"}]})"));
        QVERIFY(view);
        auto *box = view->findChild<LineBox *>(u"tool-card-diff-lines"_s);
        QVERIFY(box);
        // The test waits until the box is laid out, wide, and shows no scroll bar, so the grab
        // holds all three rows unscrolled.
        QTRY_VERIFY(box->isVisible() && box->width() > 100 && !box->verticalScrollBar()->isVisible());
        QVERIFY2(box->height() >= 3 * 17, qPrintable(QString::number(box->height())));
        const QImage drawn = box->grab().toImage();
        // The tint of a row at a column: red for a removed line, green for an added one.
        auto tint = [&](int x, int y) {
            const QColor c = drawn.pixelColor(x, y);
            if (c.red() - c.green() > 3)
                return u'-';
            return c.green() - c.red() > 3 ? u'+' : u'0';
        };
        // The columns cover both outer edges, points just inside the padding, and the middle, so a
        // tint that stops at the padding would fail.
        const QList<int> columns{0, 3, box->width() / 2, box->width() - 4, box->width() - 1};
        for (int x : columns) {
            QString rows;
            // Two samples per 17-pixel row: 1 and 15 fall in row 0 (0–16), 18 and 32 in row 1
            // (17–33), and 35 and 49 in row 2 (34–50). Two removed rows and then one added row
            // give "----++".
            for (int y : {1, 15, 18, 32, 35, 49})
                rows += tint(x, y);
            QVERIFY2(rows == u"----++"_s, qPrintable(u"column %1: %2"_s.arg(x).arg(rows)));
        }

        view->setInput(
            input(R"({"card":"read","path":"m.c","lines":[{"number":1,"text":"XXXX"},{"number":2,"text":"XXXX"}]})"));
        auto *lines = view->findChild<LineBox *>(u"tool-card-read-lines"_s);
        QVERIFY(lines);
        // Both rows fit: no scroll bar once the box has settled.
        QTRY_VERIFY(lines->isVisible() && lines->width() > 100 && !lines->verticalScrollBar()->isVisible());
        // 5 pixels of padding at the top, two rows of 17, and 5 at the bottom give at least 44.
        QVERIFY2(lines->height() >= 5 + 2 * 17 + 5, qPrintable(QString::number(lines->height())));
        // The ink of each line (the box has no background of its own) lies inside its own row,
        // below the 5-pixel top padding.
        const QImage read = lines->grab().toImage();
        // Counts the pixel rows in [top, bottom) that have any pixel with alpha above 100. This
        // works only because the box draws no background of its own.
        auto inkRows = [&](int top, int bottom) {
            int count = 0;
            for (int y = top; y < bottom; ++y) {
                for (int x = 0; x < read.width(); ++x) {
                    if (qAlpha(read.pixel(x, y)) > 100) {
                        ++count;
                        break;
                    }
                }
            }
            return count;
        };
        // The first line's row spans y 5–21 and the second spans 22–38. Each needs more than 3
        // inked pixel rows.
        QVERIFY(inkRows(5, 5 + 17) > 3);
        QVERIFY(inkRows(5 + 17, 5 + 34) > 3);
        // Each row's text is centred: no ink at the row's very top and bottom pixels.
        QCOMPARE(inkRows(5 + 17, 5 + 18), 0);
        QCOMPARE(inkRows(5 + 16, 5 + 17), 0);
    }

    // Chinese in a Latin monospaced font comes from a taller fallback font: every line still
    // shows whole, without a scroll bar.
    void linesInAFallbackFontFit()
    {
        Window w;
        // The text ends with a newline, so there are four lines: the comment line, the key line,
        // the line of Chinese, and an empty one.
        ToolPresentationView *view = w.show(input("{\"card\":\"diff\",\"diffs\":[{\"path\":\"a.ini\",\"newText\":\"; "
                                                  "配置示例\\nkey = value\\n说明 = 中文\\n\"}]}"));
        QVERIFY(view);
        auto *box = view->findChild<LineBox *>(u"tool-card-diff-lines"_s);
        QVERIFY(box);
        QCOMPARE(box->lines().size(), 4);
        QTRY_VERIFY(box->isVisible());
        // Adds up the height that the layout gives each block, which is what the content really
        // needs, and checks that it fits in the viewport.
        qreal content = 0;
        for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next())
            content += box->document()->documentLayout()->blockBoundingRect(block).height();
        QVERIFY2(content <= box->viewport()->height(),
                 qPrintable(QString::number(content) + u" > "_s + QString::number(box->viewport()->height())));
        // A maximum of 0 confirms that nothing can be scrolled.
        QCOMPARE(box->verticalScrollBar()->maximum(), 0);
    }

    void hugeDiffIsOneTextWidget()
    {
        QString text;
        // 100,000 lines are built straight into JSONValue, so no JSON text has to be parsed.
        for (int i = 0; i < 100'000; ++i)
            text += u"line "_s + QString::number(i) + u'\n';
        const JSONValue presentation =
            JSONValue::object({{u"card"_s, JSONValue(u"diff"_s)},
                               {u"diffs"_s, JSONValue::array({JSONValue::object({{u"path"_s, JSONValue(u"big.txt"_s)},
                                                                                 {u"newText"_s, JSONValue(text)}})})}});
        Window w;
        // The fields are the presentation, empty arguments, no result, and not an error.
        ToolPresentationView *view = w.show({presentation, {}, {}, false});
        QVERIFY(view);
        auto *box = view->findChild<LineBox *>(u"tool-card-diff-lines"_s);
        // Cut into rows away from the window's thread; the document holds the rows around the
        // view, the box's own scroll bar reaches all of them.
        QTRY_VERIFY(box->isFilled());
        // 100,000 lines each ending in a newline give 100,001 lines, the last one empty.
        QCOMPARE(box->lines().size(), 100'001);
        // The document holds only a window of rows, never all of them. blockCount matching
        // rowsHeld shows that no other blocks linger.
        QVERIFY(box->rowsHeld() <= LineBox::kWindowRows);
        QCOMPARE(box->blockCount(), box->rowsHeld());
        // End on the row scroll bar moves the window to the last rows. The last block is the empty
        // trailing line, so the block before it is the final numbered line.
        QTest::keyClick(box->rowScrollBar(), Qt::Key_End);
        QCOMPARE(box->document()->lastBlock().previous().text(), u"+ line 99999"_s);
        // The document filled away keeps the rows of a diff.
        QCOMPARE(box->document()->documentLayout()->blockBoundingRect(box->document()->begin()).height(), 17.0);
        QTRY_COMPARE(box->height(), 240);
        // The whole diff lives in one text widget, not one widget per line, so the view has fewer
        // than 30 descendants.
        QVERIFY(view->findChildren<QWidget *>().size() < 30);
    }

    void searchAndRead()
    {
        Window w;
        ToolPresentationView *view =
            w.show(input(R"({"card":"search","shape":"paths","paths":["a/b*c_d.txt",3],"total":12,"truncated":true})"));
        QVERIFY(view);
        auto *count = view->findChild<QLabel *>(u"tool-card-count"_s);
        QCOMPARE(count->text(), u"显示部分结果 · 共 12 项"_s);
        // Truncated results are counted in the warning colour. The untruncated search below uses
        // the secondary text colour.
        QCOMPARE(count->palette().color(QPalette::WindowText), Theme::warning());
        auto buttons = fileButtons(view);
        QCOMPARE(buttons.size(), 2);
        // The glob star and the underscore are shown as written.
        QCOMPARE(buttons[0]->text(), u"a/b*c_d.txt"_s);
        // The non-string entry still gets a button, but its path is empty, so clicking it opens
        // nothing.
        QTest::mouseClick(buttons[1], Qt::LeftButton); // a number: empty path, nothing
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        QCOMPARE(w.opened.size(), 1);
        QCOMPARE(w.opened[0].path(), u"a/b*c_d.txt"_s);

        view->setInput(input(
            R"({"card":"search","total":3,"files":[{"path":"x.c","matches":[{"lineNumber":4,"line":"hit"},{"line":"no number"}]}]})"));
        auto *matches = view->findChild<LineBox *>(u"tool-card-matches"_s);
        QVERIFY(matches);
        QCOMPARE(matches->lines(), (QStringList{u"hit"_s, u"no number"_s}));
        // A match without a lineNumber is given number 0.
        QCOMPARE(matches->numbers(), (std::vector<qint64>{4, 0}));
        QCOMPARE(view->findChild<QLabel *>(u"tool-card-count"_s)->palette().color(QPalette::WindowText),
                 Theme::secondaryText());
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));

        view->setInput(input(
            R"({"card":"read","path":"/src/main.c","totalLines":300,"lines":[{"number":10,"text":"int main() {"},{"number":11,"text":"}"}]})"));
        // The count shows the lines returned over totalLines.
        QCOMPARE(view->findChild<QLabel *>(u"tool-card-count"_s)->text(), u"2 / 300 行"_s);
        auto *lines = view->findChild<LineBox *>(u"tool-card-read-lines"_s);
        QCOMPARE(lines->numbers(), (std::vector<qint64>{10, 11}));
        buttons = fileButtons(view);
        QCOMPARE(buttons.size(), 1);
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        // An absolute read path opens as a local-file URL.
        QCOMPARE(w.opened.last(), QUrl::fromLocalFile(u"/src/main.c"_s));
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));
    }

    void web()
    {
        Window w;
        ToolPresentationView *view = w.show(input(
            R"({"card":"web","kind":"fetch","url":"https:\/\/example.org/a","statusCode":200,"truncated":true})"));
        QVERIFY(view);
        QCOMPARE(view->findChild<QLabel *>(u"tool-card-status"_s)->text(), u"HTTP 200"_s);
        QVERIFY(view->findChild<QLabel *>(u"tool-card-truncated"_s));
        QTest::mouseClick(view->findChild<QAbstractButton *>(u"tool-card-url"_s), Qt::LeftButton);
        QCOMPARE(w.opened, QList<QUrl>{QUrl(u"https://example.org/a"_s)});

        // Without a url, the button is still there, but clicking it records nothing.
        view->setInput(input(R"({"card":"web","kind":"fetch"})"));
        QTest::mouseClick(view->findChild<QAbstractButton *>(u"tool-card-url"_s), Qt::LeftButton); // empty: nothing
        QCOMPARE(w.opened.size(), 1);

        view->setInput(input(
            R"({"card":"web","answer":"答案","sources":[{"url":"https:\/\/a.org"},{},{"title":"T","url":"https:\/\/b.org","snippet":"s"}]})"));
        const auto sources = view->findChildren<QAbstractButton *>(u"tool-card-source"_s);
        // The empty source object still gets a button, so there are three.
        QCOMPARE(sources.size(), 3);
        QCOMPARE(sources[0]->text(), u"https://a.org"_s);
        // A source with neither url nor title shows fallback text.
        QCOMPARE(sources[1]->text(), u"来源"_s);
        // Only the third source has a snippet, which adds a line and makes it taller.
        QTRY_VERIFY(sources[2]->height() > sources[0]->height()); // the snippet line
        QTest::mouseClick(sources[1], Qt::LeftButton);            // no address
        // The click lands 4 pixels from the right edge and 4 from the top, off the text, and still
        // opens the source.
        QTest::mouseClick(sources[2], Qt::LeftButton, {},
                          QPoint(sources[2]->width() - 4, 4)); // the gap is clickable too
        QCOMPARE(w.opened.last(), QUrl(u"https://b.org"_s));
        // The source with no address added nothing, so the count went from 1 to 2.
        QCOMPARE(w.opened.size(), 2);
        QCOMPARE(view->findChild<AutoHeightTextView *>(u"tool-card-answer"_s)->toPlainText(), u"答案"_s);
        QVERIFY2(test::accessibilityProblems(&w.window).isEmpty(),
                 qPrintable(test::accessibilityProblems(&w.window).join(u'\n')));
    }

    void unchangedInputKeepsTheCard()
    {
        Window w;
        ToolPresentationView *view = w.show(input(R"({"card":"read","path":"a"})"));
        QVERIFY(view);
        QWidget *card = view->findChild<QWidget *>(u"tool-card-read"_s);
        // The input is equal to the one shown, so setInput must keep the same card widget, as the
        // pointer comparison shows.
        view->setInput(input(R"({"card":"read","path":"a"})"));
        QCOMPARE(view->findChild<QWidget *>(u"tool-card-read"_s), card);
    }
};

NBD_GUI_TEST_MAIN(tst_ToolPresentationView)
#include "tst_toolpresentationview.moc"
