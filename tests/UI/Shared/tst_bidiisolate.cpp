// Host names shown among our own text: wrapped in bidi isolates wherever they are composed, so
// that an override inside a name never reorders what is around it.
#include "AccessibilityWalk.h"
#include "GuiTestMain.h"

#include "Domain/BidiIsolate.h"
#include "Store/AgentMenuBarMenu.h"
#include "Store/ApprovalNotifications.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Inspection/SubagentCatalog.h"
#include "UI/Shared/CardWidgets.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LineBox.h"
#include "UI/Shared/MarkdownDocumentView.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Sidebar/SidebarRows.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

constexpr char16_t kFSI = 0x2068, kPDI = 0x2069, kRLO = 0x202E, kPDF = 0x202C;

// Whether the characters from `from` on are laid out left to right, one after the other.
bool runsLeftToRight(const QString &text, qsizetype from)
{
    QTextLayout layout(text, QFont());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    for (qsizetype i = from; i + 1 < text.size(); ++i) {
        if (line.cursorToX(int(i)) >= line.cursorToX(int(i + 1)))
            return false;
    }
    return true;
}

// The same, over the characters that take room: direction marks have no width of their own.
bool visibleRunsLeftToRight(const QString &text, qsizetype from)
{
    QTextLayout layout(text, QFont());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    std::optional<qreal> last;
    for (qsizetype i = from; i < text.size(); ++i) {
        if (text[i].category() == QChar::Other_Format)
            continue;
        const qreal x = line.cursorToX(int(i));
        if (last && x <= *last)
            return false;
        last = x;
    }
    return true;
}

// Every text a widget shows a person: labels, elided labels and text boxes under it.
QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (auto *label = qobject_cast<QLabel *>(w))
            texts << label->text();
        else if (auto *elided = qobject_cast<ElidedLabel *>(w))
            texts << elided->shownText();
        else if (auto *box = qobject_cast<QPlainTextEdit *>(w))
            texts << box->toPlainText();
        else if (auto *edit = qobject_cast<QTextEdit *>(w))
            texts << edit->toPlainText();
        else if (auto *lines = qobject_cast<LineBox *>(w))
            texts << lines->lines();
    }
    return texts;
}

// The accessible names and tooltips of `root` and its children.
QStringList spokenTexts(QWidget *root)
{
    QStringList texts;
    QList<QWidget *> all = root->findChildren<QWidget *>();
    all.prepend(root);
    for (QWidget *w : std::as_const(all)) {
        const QString who = w->objectName() + u": "_s;
        texts << who + w->accessibleName() << who + w->toolTip();
        if (QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w))
            texts << who + face->text(QAccessible::Name) << who + face->text(QAccessible::Description);
    }
    return texts;
}

// A command with letters, spaces, explicit controls and direction marks at random, marked by
// "cmd" at its start.
QString randomCommand(QRandomGenerator &random)
{
    static const char16_t pool[] = {u'a',   u'b',   u'.',   u' ',   u'x',   u'e',   0x202A, 0x202B, 0x202C, 0x202D,
                                    0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x05D0, 0x200E, 0x200F, 0x061C, u'1'};
    QString text = u"cmd"_s;
    const int length = 1 + int(random.bounded(24));
    for (int i = 0; i < length; ++i)
        text += QChar(pool[random.bounded(int(std::size(pool)))]);
    return text;
}

qsizetype controlCount(QStringView text)
{
    return std::count_if(text.begin(), text.end(), [](QChar c) { return text::isDirectionControl(c.unicode()); });
}

} // namespace

class BidiIsolateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void isolates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("isolated");
        QTest::newRow("plain") << u"build"_s << u"\u2068build\u2069"_s;
        QTest::newRow("empty") << QString() << u"\u2068\u2069"_s;
        QTest::newRow("override left open") << u"\u202Eevil"_s << u"\u2068\u202Eevil\u202C\u2069"_s;
        QTest::newRow("override closed") << u"\u202Eevil\u202C."_s << u"\u2068\u202Eevil\u202C.\u2069"_s;
        QTest::newRow("stray pop of an embedding dropped") << u"a\u202Cb"_s << u"\u2068ab\u2069"_s;
        QTest::newRow("stray isolate pop dropped") << u"a\u2069b\u2069"_s << u"\u2068ab\u2069"_s;
        QTest::newRow("isolate left open") << u"a\u2067b"_s << u"\u2068a\u2067b\u2069\u2069"_s;
        QTest::newRow("nested, both open") << u"\u202B\u2066x"_s << u"\u2068\u202B\u2066x\u2069\u202C\u2069"_s;
        QTest::newRow("isolate pop closes inner embeddings")
            << u"\u2067\u202Ex\u2069y"_s << u"\u2068\u2067\u202Ex\u2069y\u2069"_s;
        QTest::newRow("embedding pop inside an isolate dropped") << u"\u202A\u2066\u202Cz"_s
                                                                  << u"\u2068\u202A\u2066z\u2069\u202C\u2069"_s;
        QTest::newRow("deep overrides")
            << QString(200, QChar(kRLO)) << QString(QChar(kFSI)) + QString(200, QChar(kRLO)) + QString(200, QChar(kPDF)) + QChar(kPDI);
    }
    // clang-format on
    void isolates()
    {
        QFETCH(QString, name);
        QTEST(text::bidiIsolated(name), "isolated");
    }

    // Each place that shows a host name among its own text, given names with an override left
    // open: the name comes isolated, what follows it is ours unchanged; a tool's name, which
    // says what will run, shows its override too, so that it reads in the order it is written.
    // clang-format off
    void placesIsolateHostNames_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("expected");
        const QString tool = u"\u202Etool"_s;
        const QString title = u"\u202Etitle"_s;
        const QString isoTool = u"\u2068\uFFFDtool\u2069"_s;
        const QString isoTitle = u"\u2068\u202Etitle\u202C\u2069"_s;
        PendingApproval approval;
        approval.sessionId = u"s1"_s;
        approval.toolName = tool;
        const auto titles = [title](const QString &) -> std::optional<QString> { return title; };
        const ApprovalNotificationContent content = approvalNotificationContent(approval, titles);
        QTest::newRow("notification title") << content.title << u"需要批准："_s + isoTool;
        QTest::newRow("notification subtitle") << content.subtitle << isoTitle;
        QTest::newRow("tray approval") << approvalMenuTitle(approval, titles) << isoTool + u" · "_s + isoTitle;
        QTest::newRow("approval card") << ApprovalCard::titleText(tool) << u"工具「"_s + isoTool + u"」请求执行许可"_s;
        SubagentCatalogRow row;
        row.entry.kind = u"child"_s;
        row.entry.id = u"c1"_s;
        row.entry.mode = u"continuable"_s;
        QTest::newRow("subagent menu") << SubagentCatalog::rowTitle(row, title) << isoTitle + u"  ·  持续  ·  空闲"_s;
        SidebarSessionRowData data;
        data.session.sessionId = u"s1"_s;
        data.session.updatedAt = double(QDateTime::currentMSecsSinceEpoch());
        data.displayTitle = title;
        SessionRowView view(nullptr, nullptr);
        view.setRow(data);
        QTest::newRow("session row tooltip") << view.toolTipText().section(u" · "_s, 0, 0) + u" · "_s << isoTitle + u" · "_s;
    }
    // clang-format on
    void placesIsolateHostNames()
    {
        QFETCH(QString, shown);
        QTEST(shown, "expected");
    }

    // As laid out: our text after an isolated name runs left to right, as it would not after
    // the bare name.
    void textAfterTheNameKeepsItsOrder()
    {
        const QString name = u"\u202Eabc"_s;
        const QString shown = ApprovalCard::titleText(name);
        QVERIFY(runsLeftToRight(shown, shown.indexOf(u"」")));
        const QString bare = u"工具「"_s + name + u"」请求执行许可"_s;
        QVERIFY(!runsLeftToRight(bare, bare.indexOf(u"」")));
    }

    // Cut short in the middle of the name, as a narrow approval card shows it: what is kept
    // after the cut still runs left to right, though the name's closing marks were cut away.
    // clang-format off
    void elisionKeepsTheNameIsolated_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("middle") << int(Qt::ElideMiddle);
        QTest::newRow("right") << int(Qt::ElideRight);
    }
    // clang-format on
    void elisionKeepsTheNameIsolated()
    {
        QFETCH(int, mode);
        const QString name = u"‮"_s + QString(80, u'x') + u"abc"_s + QString(80, u'y');
        ElidedLabel label(ApprovalCard::titleText(name), Qt::TextElideMode(mode));
        for (const int width : {60, 120, 200, 320}) {
            label.resize(width, label.sizeHint().height());
            const QString shown = label.shownText();
            const qsizetype cut = shown.indexOf(u'…');
            QVERIFY2(cut > 0, qPrintable(shown));
            QVERIFY2(visibleRunsLeftToRight(shown, cut), qPrintable(QString::number(width)));
        }
        QCOMPARE(text::closedAtCut(u"a\u2068b\u202Ec"_s, 4), u"a\u2068b\u202E\u202C\u2069c"_s);
        QCOMPARE(text::closedAtCut(u"\u2067x\u2069y"_s, 4), u"\u2067x\u2069y"_s);
    }

    // Code, command output and file names show every embedding, override, isolate and mark in
    // place, one for one; accessible names leave them out.
    // clang-format off
    void explicitControls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("words");
        QTest::newRow("each control") << u"a\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069b"_s
                                      << u"a"_s + QString(9, QChar(QChar::ReplacementCharacter)) + u"b"_s << u"ab"_s;
        QTest::newRow("marks shown, neighbours stay") << u"\u200E\u200F\u061C\u2029\u2065\u206A\u2029\u200D"_s
                                                      << u"\uFFFD\uFFFD\uFFFD\u2029\u2065\u206A\u2029\u200D"_s
                                                      << u"\u2029\u2065\u206A\u2029\u200D"_s;
        QTest::newRow("plain") << u"invoice.pdf"_s << u"invoice.pdf"_s << u"invoice.pdf"_s;
    }
    // clang-format on
    void explicitControls()
    {
        QFETCH(QString, text);
        QTEST(text::directionControlsShown(text), "shown");
        QTEST(text::withoutDirectionControls(text), "words");
    }

    // Whatever shows a command, path, argument or code shows its controls, so that the command
    // reads as it runs: the tool call's argument line and sections, the approval card's reason,
    // its notification, and code spans in Markdown. Generated commands, seed printed.
    void commandsShowTheirControls()
    {
        for (quint32 seed = 1; seed <= 40; ++seed) {
            QRandomGenerator random(seed);
            const QString command = randomCommand(random);
            const qsizetype controls = controlCount(command);
            const auto check = [&](const QString &where, const QStringList &texts) {
                QStringList carrying;
                for (const QString &t : texts) {
                    if (t.contains(u"cmd"_s))
                        carrying << t.mid(t.indexOf(u"cmd"_s));
                }
                QVERIFY2(!carrying.isEmpty(), qPrintable(u"seed %1, %2: not shown"_s.arg(seed).arg(where)));
                // Each command is checked whole: a failure names its seed once. A name set in
                // its own isolate ends in the isolate's pop, the one control allowed.
                for (const QString &t : carrying) {
                    const qsizetype wrapping = t.count(QChar(0x2069)) > 0 && controlCount(t) == 1 ? 1 : 0;
                    QVERIFY2(controlCount(t) == wrapping && t.count(QChar(QChar::ReplacementCharacter)) >= controls,
                             qPrintable(u"seed %1, %2: %3"_s.arg(seed).arg(where, t)));
                }
            };
            // What a screen reader reads or a tooltip shows holds no control: the words alone,
            // or the controls shown.
            const auto checkSpoken = [&](QWidget *root) {
                for (const QString &t : spokenTexts(root)) {
                    if (t.contains(u"cmd"_s))
                        QVERIFY2(controlCount(t.mid(t.indexOf(u"cmd"_s))) <= (t.contains(QChar(0x2069)) ? 1 : 0),
                                 qPrintable(u"seed %1, spoken: %2"_s.arg(seed).arg(t)));
                }
            };
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            BlockItem block;
            block.kind = BlockKind::toolCall;
            block.toolName = command;
            block.arguments = command;
            block.resultText = command;
            auto *chip = new ToolCallChip(block, true, &window);
            PendingApproval approval;
            approval.sessionId = u"s1"_s;
            approval.toolName = command;
            approval.reason = command;
            auto *card = new ApprovalCard(nullptr, approval, &window);
            auto *markdown =
                new MarkdownText(u"运行 `"_s + command + u"` 之后\n\n```\n"_s + command + u"\n```\n"_s, false, &window);
            // A terminal card and a diff card, every text of theirs the command.
            auto *terminal = new ToolPresentationView({JSONValue::object({{u"card"_s, u"terminal"_s},
                                                                          {u"description"_s, command},
                                                                          {u"cwd"_s, command},
                                                                          {u"output"_s, command + u"\n"_s + command}}),
                                                       command, std::nullopt, false},
                                                      &window);
            auto *diff = new ToolPresentationView(
                {JSONValue::object(
                     {{u"card"_s, u"diff"_s},
                      {u"diffs"_s, JSONValue::array({JSONValue::object(
                                       {{u"path"_s, command}, {u"oldText"_s, command}, {u"newText"_s, command}})})}}),
                 command, std::nullopt, false},
                &window);
            for (QWidget *w :
                 {static_cast<QWidget *>(chip), static_cast<QWidget *>(card), static_cast<QWidget *>(markdown),
                  static_cast<QWidget *>(terminal), static_cast<QWidget *>(diff)})
                layout->addWidget(w);
            window.resize(700, 600);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            check(u"tool call header"_s, shownTexts(chip->findChild<QAbstractButton *>(u"tool-call-header"_s)));
            if (QTest::currentTestFailed())
                return;
            check(u"tool arguments"_s, shownTexts(chip->findChild<QWidget *>(u"tool-arguments"_s)->parentWidget()));
            if (QTest::currentTestFailed())
                return;
            check(u"tool result"_s, shownTexts(chip->findChild<QWidget *>(u"tool-result"_s)->parentWidget()));
            if (QTest::currentTestFailed())
                return;
            check(u"approval reason"_s, shownTexts(card));
            if (QTest::currentTestFailed())
                return;
            QStringList markdownTexts;
            for (auto *view : markdown->findChildren<MarkdownDocumentView *>())
                markdownTexts << view->document()->toPlainText();
            check(u"markdown code span"_s, markdownTexts);
            if (QTest::currentTestFailed())
                return;
            check(u"terminal card"_s, shownTexts(terminal));
            if (QTest::currentTestFailed())
                return;
            check(u"diff card"_s, shownTexts(diff));
            if (QTest::currentTestFailed())
                return;
            QStringList codeLines;
            for (auto *box : markdown->findChildren<LineBox *>())
                codeLines << box->lines();
            check(u"markdown code block"_s, codeLines);
            if (QTest::currentTestFailed())
                return;
            const ApprovalNotificationContent notification = approvalNotificationContent(approval, {});
            check(u"notification"_s, {notification.title, notification.body});
            if (QTest::currentTestFailed())
                return;
            check(u"pending approvals menu"_s, {approvalMenuTitle(approval, {})});
            if (QTest::currentTestFailed())
                return;
            for (QWidget *root : {static_cast<QWidget *>(chip), static_cast<QWidget *>(card),
                                  static_cast<QWidget *>(terminal), static_cast<QWidget *>(diff)}) {
                checkSpoken(root);
                if (QTest::currentTestFailed())
                    return;
            }
            // A screen reader reads the words without the controls.
            QCOMPARE(controlCount(chip->findChild<QAbstractButton *>(u"tool-call-header"_s)->accessibleName()), 0);
        }
    }

    // Menu items and tooltip-described controls that carry an isolated host name are named and
    // described by its words; the item still does what choosing it does.
    void menusAndToolTipsCarryThePlainWords()
    {
        PendingApproval approval;
        approval.sessionId = u"s1"_s;
        approval.toolName = u"shell"_s;
        const QString title = approvalMenuTitle(approval, [](const QString &) { return u"\u202E迁移"_s; });
        QVERIFY(controlCount(title) > 0);
        QMenu menu;
        QMenu *sub = menu.addMenu(title);
        int triggered = 0;
        QAction *plainAction = menu.addAction(text::bidiIsolated(u"会话 & 任务"_s), [&] { ++triggered; });
        menu.popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&menu);
        QVERIFY(iface && iface->childCount() == 2);
        QCOMPARE(iface->child(0)->text(QAccessible::Name), u"shell · 迁移"_s);
        QCOMPARE(iface->child(0)->role(), QAccessible::MenuItem);
        QCOMPARE(iface->child(0)->child(0)->object(), sub);
        QCOMPARE(iface->child(1)->text(QAccessible::Name), u"会话  任务"_s);
        QCOMPARE(iface->child(1)->object(), plainAction);
        iface->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(triggered, 1);
        menu.hide();

        QWidget window;
        auto *described = new QWidget(&window);
        described->setToolTip(text::bidiIsolated(u"‮title"_s));
        QCOMPARE(QAccessible::queryAccessibleInterface(described)->text(QAccessible::Description), u"title"_s);
        described->setToolTip(u"plain"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(described)->text(QAccessible::Description), u"plain"_s);
    }

    // An isolated host name is named by its words, whatever carries it: "click T-diffentries"
    // still finds the control.
    void accessibleNamesCarryThePlainWords()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        const QString tool = u"T-diffentries"_s;
        auto *elided = new ElidedLabel(ApprovalCard::titleText(tool), Qt::ElideRight, &window);
        auto *clamped = new ClampedLabel(
            text::bidiIsolated(tool), QFont(), [] { return QColor(Qt::black); }, 1, &window);
        auto *link = new LinkButton(text::bidiIsolated(tool), QFont(), {}, &window);
        BlockItem block;
        block.kind = BlockKind::toolCall;
        block.toolName = tool;
        block.arguments = u"{}"_s;
        block.resultText = u"ok"_s;
        auto *chip = new ToolCallChip(block, false, &window);
        for (QWidget *w : {static_cast<QWidget *>(elided), static_cast<QWidget *>(clamped),
                           static_cast<QWidget *>(link), static_cast<QWidget *>(chip)})
            layout->addWidget(w);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(elided->accessibleName(), u"工具「T-diffentries」请求执行许可"_s);
        QCOMPARE(clamped->accessibleName(), tool);
        QCOMPARE(link->accessibleName(), tool);
        QVERIFY2(chip->findChild<QAbstractButton *>(u"tool-call-header"_s)->accessibleName().startsWith(tool + u"，"_s),
                 qPrintable(chip->findChild<QAbstractButton *>(u"tool-call-header"_s)->accessibleName()));
        test::requireAccessible(&window);
        // The painted texts keep their isolates.
        QVERIFY(elided->text().contains(QChar(kFSI)));
        QVERIFY(link->text().contains(QChar(kFSI)));
    }
};

NBD_GUI_TEST_MAIN(BidiIsolateTest)

#include "tst_bidiisolate.moc"
