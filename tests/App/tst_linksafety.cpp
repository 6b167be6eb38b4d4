// Links that the host wrote, clicked in the main window against the simulated host: script
// and inline-content links never open, mail goes to the desktop, and any other scheme opens
// only after the user confirms the whole address.
#include "AccessibilityWalk.h"
#include "AppModelTestSupport.h"
#include "AppWindowTestSupport.h"
#include "DesktopLinkRecorder.h"
#include "GuiTestMain.h"
#include "TextPoint.h"

#include "App/ContentView.h"
#include "Session/SessionModel.h"
#include "SimHost.h"
#include "SimSessions.h"
#include "SimWorld.h"
#include "Store/AppModel.h"
#include "UI/Conversation/ConversationTranscript.h"
#include "UI/Conversation/ConversationView.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Conversation/TranscriptRowViews.h"
#include "UI/Shared/LinkOpener.h"

#include <QDesktopServices>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;
using namespace nbd::test;
namespace events = nbd::sim::events;

namespace {

// Session id shared by the simulated world built in init() and the sidebar row that openSession()
// clicks.
const QString kSession = u"links"_s;
// Exact address the confirmation must show and the desktop must receive for the 处理器 link in
// kAnswer; both checks compare it as plain text.
const QString kHandlerLink = u"some-handler://run?cmd=touch%20%2Ftmp%2Fmark&x=%E4%BD%A0"_s;
// Put as the url of the web card in init(); aWebCardAddressAsksFirst expects the confirmation to
// show it unchanged.
const QString kCardLink = u"other-handler:open/a%20b"_s;

// Final assistant text: four links that must never open, one mailto link and one custom-handler
// link, each found later by its visible label.
const QString kAnswer = u"链接：[执行](javascript:alert(1)) [内嵌](data:text/html;base64,PHNjcmlwdD4xPC9zY3JpcHQ+) "
                        u"[旧式](VBScript:msgbox(1)) [对象](blob:https://example.org/0b5e) "
                        u"[邮件](mailto:dev@example.org) [处理器](some-handler://run?cmd=touch%20%2Ftmp%2Fmark&x=你)"_s;

// Every scheme the message and the card use, recorded where the desktop would take them.
const QStringList kSchemes = {u"javascript"_s, u"data"_s,         u"vbscript"_s,     u"blob"_s,
                              u"mailto"_s,     u"some-handler"_s, u"other-handler"_s};

} // namespace

// Before each test, init() rebuilds one host session with a fetch tool card and kAnswer. Each test
// then opens the window on that session. cleanup() stops the host and removes the URL handlers.
class tst_LinkSafety : public QObject
{
    Q_OBJECT

    test::AppWindowHarness m_app;
    // Gets every URL that QDesktopServices would hand out for kSchemes through its open slot; its
    // opened list is what the tests check.
    test::DesktopLinkRecorder m_desktop;

    ConversationView *conversation() const { return m_app.conversation(); }

    // Returns the markdown view inside the live row that holds the final assistant text, or null
    // while no such row exists; openSession() polls it.
    MarkdownDocumentView *answer() const
    {
        TranscriptRenderRowView *row = m_app.liveRowWhere([](TranscriptRenderRowView *r) {
            return r->contentKind() == TranscriptRenderRowView::ContentKind::FinalText;
        });
        return row ? row->findChild<MarkdownDocumentView *>() : nullptr;
    }

    // Looked up by object name on each call, so null means no confirmation exists; the tests
    // expect the dialog to be gone, not just hidden, after cancel or open.
    QDialog *confirmation() const
    {
        return m_app.window->findChild<QDialog *>(QString::fromLatin1(LinkOpener::kConfirmationName));
    }

    // Returns early after each failed step because a failed QVERIFY inside a helper leaves only
    // the helper, not the calling test.
    void openSession()
    {
        m_app.openWindow(QSize(1280, 900));
        if (QTest::currentTestFailed())
            return;
        m_app.clickSessionRow(kSession);
        if (QTest::currentTestFailed())
            return;
        // Allows up to 20 s for the transcript to render the final text after the session is
        // selected.
        QTRY_VERIFY_WITH_TIMEOUT(answer(), 20000);
    }

    // Checks that an anchor lies under the label's point before clicking. A label that is missing
    // or rendered as plain text fails here instead of clicking on nothing.
    void clickLink(const QString &label)
    {
        MarkdownDocumentView *blocks = answer();
        QVERIFY(blocks);
        const QPoint at = pointOfText(blocks, label);
        QVERIFY2(!at.isNull(), qPrintable(label));
        QVERIFY2(blocks->anchorAt(at).size() > 0, qPrintable(label + u" is no link"_s));
        QTest::mouseClick(blocks->viewport(), Qt::LeftButton, {}, at);
    }

private Q_SLOTS:
    // Handlers are installed before the host starts, so no click reaches a real desktop program.
    // opened is cleared because the recorder is a member that lives across tests.
    void init()
    {
        for (const QString &scheme : kSchemes)
            QDesktopServices::setUrlHandler(scheme, &m_desktop, "open");
        m_desktop.opened.clear();
        m_app.startHost();
        sim::SimWorld::Session session = test::session(kSession, 1000);
        // The session's working directory is the harness's own directory.
        session.cwd = m_app.dir.path();
        m_app.world->addSession(session);
        m_app.world->appendEvent(kSession, events::userMessage(u"u1"_s, u"给我链接"_s));
        m_app.world->appendEvent(kSession, events::turnStart(1));
        m_app.world->appendEvent(kSession, events::stepStart(1, 1));
        // The tool call, and its result together with the card view, are appended straight to the
        // logs. The card JSON embeds kCardLink raw as its url.
        const JSONValue call = events::toolCall(1, 1, u"c-web"_s, u"fetch"_s, u"{}"_s);
        const JSONValue card = parseJSON(uR"({"card":"web","kind":"fetch","title":"抓取页面","url":")"_s.toUtf8()
                                         + kCardLink.toUtf8() + R"(","statusCode":200})");
        m_app.world->logs().append(kSession, call);
        m_app.world->logs().append(kSession, events::toolResult(1, 1, u"c-web"_s, u"ok"_s),
                                   events::toolView(u"c-web"_s, card));
        // The answer arrives in step 2 of turn 1, both as a delta and as a full message.
        m_app.world->appendEvent(kSession, events::stepStart(1, 2));
        m_app.world->appendEvent(kSession, events::textDelta(1, 2, 0, kAnswer));
        m_app.world->appendEvent(kSession, events::assistantMessage(1, 2, kAnswer));
    }

    void cleanup()
    {
        m_app.stop();
        // Removed after the host stops, so handlers from one test do not carry over to the next.
        for (const QString &scheme : kSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // Scripts and inline content run in whatever program takes them: never opened, not
    // even after asking, and no tool opens for them either.
    void scriptAndInlineLinksNeverOpen()
    {
        openSession();
        if (QTest::currentTestFailed())
            return;
        // Each label is checked before the next one is clicked: no desktop open, no confirmation
        // and no workspace tool tab.
        for (const QString &label : {u"执行"_s, u"内嵌"_s, u"旧式"_s, u"对象"_s}) {
            clickLink(label);
            if (QTest::currentTestFailed())
                return;
            // One pass of the event loop lets a queued open or dialog appear before the negative
            // checks, which could otherwise pass too early.
            QCoreApplication::processEvents();
            // On failure, the message names the first URL that was opened.
            QVERIFY2(m_desktop.opened.isEmpty(), qPrintable(label + u": "_s + m_desktop.opened.value(0).toString()));
            QVERIFY2(!confirmation(), qPrintable(label));
            QVERIFY(m_app.window->workspaceToolTabs().tabs.empty());
        }
    }

    void mailGoesToTheDesktopAtOnce()
    {
        openSession();
        if (QTest::currentTestFailed())
            return;
        clickLink(u"邮件"_s);
        // QTRY because the open can be delivered after the click returns; exactly one URL is
        // expected, and no dialog.
        QTRY_COMPARE(m_desktop.opened, QList<QUrl>{QUrl(u"mailto:dev@example.org"_s)});
        QVERIFY(!confirmation());
    }

    // Any other scheme goes to the desktop only from the confirmation, which shows the whole
    // address and cancels by default.
    void otherSchemesAskFirst()
    {
        openSession();
        if (QTest::currentTestFailed())
            return;
        clickLink(u"处理器"_s);
        // The dialog may appear only after the click returns, so this waits until it exists and is
        // visible.
        QTRY_VERIFY(confirmation() && confirmation()->isVisible());
        QDialog *dialog = confirmation();
        auto *address = dialog->findChild<QPlainTextEdit *>(QString::fromLatin1(LinkOpener::kConfirmationURLName));
        QVERIFY(address);
        QCOMPARE(address->toPlainText(), kHandlerLink);
        auto *cancel = dialog->findChild<QPushButton *>(QString::fromLatin1(LinkOpener::kConfirmationCancelName));
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), u"取消"_s);
        // Cancel being the default button is what makes Return below cancel.
        QVERIFY(cancel->isDefault());
        // Runs the accessibility walk on the dialog and prints the problems it lists if the list
        // is not empty.
        QVERIFY2(accessibilityProblems(dialog).isEmpty(), qPrintable(accessibilityProblems(dialog).join(u'\n')));
        // Return takes the default: nothing opens.
        QTest::keyClick(dialog, Qt::Key_Return);
        QTRY_VERIFY(!confirmation());
        QVERIFY(m_desktop.opened.isEmpty());

        // Escape cancels too.
        clickLink(u"处理器"_s);
        QTRY_VERIFY(confirmation() && confirmation()->isVisible());
        QTest::keyClick(confirmation(), Qt::Key_Escape);
        QTRY_VERIFY(!confirmation());
        QVERIFY(m_desktop.opened.isEmpty());

        // Only the user's explicit choice opens it, exactly as written.
        clickLink(u"处理器"_s);
        QTRY_VERIFY(confirmation() && confirmation()->isVisible());
        auto *open = confirmation()->findChild<QPushButton *>(QString::fromLatin1(LinkOpener::kConfirmationOpenName));
        QVERIFY(open);
        QTest::mouseClick(open, Qt::LeftButton);
        // The opened URL must equal kHandlerLink parsed by QUrl, with no change to its query.
        QTRY_COMPARE(m_desktop.opened, QList<QUrl>{QUrl(kHandlerLink)});
        QTRY_VERIFY(!confirmation());
    }

    // The address of a web card is host text as well.
    void aWebCardAddressAsksFirst()
    {
        openSession();
        if (QTest::currentTestFailed())
            return;
        ToolCallChip *chip = nullptr;
        // The assignment inside QTRY_VERIFY is retried until a chip exists; the double parentheses
        // mark it as intended.
        QTRY_VERIFY((chip = conversation()->findChild<ToolCallChip *>()));
        // Clicking the header expands the chip, which makes its URL button visible.
        QTest::mouseClick(chip->header(), Qt::LeftButton);
        QAbstractButton *url = nullptr;
        QTRY_VERIFY((url = chip->findChild<QAbstractButton *>(u"tool-card-url"_s)) && url->isVisible());
        QTest::mouseClick(url, Qt::LeftButton);
        QTRY_VERIFY(confirmation() && confirmation()->isVisible());
        // The card's address shows unchanged; cancelling by mouse then leaves the desktop
        // untouched.
        QCOMPARE(confirmation()
                     ->findChild<QPlainTextEdit *>(QString::fromLatin1(LinkOpener::kConfirmationURLName))
                     ->toPlainText(),
                 kCardLink);
        QTest::mouseClick(confirmation()->findChild<QPushButton *>(
                              QString::fromLatin1(LinkOpener::kConfirmationCancelName)),
                          Qt::LeftButton);
        QTRY_VERIFY(!confirmation());
        QVERIFY(m_desktop.opened.isEmpty());
    }
};

NBD_GUI_TEST_MAIN(tst_LinkSafety)
#include "tst_linksafety.moc"
