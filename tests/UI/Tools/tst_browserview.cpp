// The browser tab against pages the simulated host serves, driven by keys and clicks.
#include "AccessibilityWalk.h"
#include "AccessibleFocusRecorder.h"
#include "AppWindowTestSupport.h"
#include "DesktopLinkRecorder.h"
#include "GuiTestMain.h"
#include "HostsFileAliases.h"
#include "LoginServer.h"
#include "ModalWatch.h"
#include "ObservableWaits.h"
#include "SimHost.h"
#include "SimOverlayPage.h"
#include "SimWorld.h"

#include "App/ContentView.h"
#include "Store/AppModel.h"
#include "Store/SessionSelection.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LinkOpener.h"
#include "UI/Tools/WorkspaceBrowserView.h"
#include "UI/Tools/WorkspaceToolsView.h"
#include "UI/Tools/WorkspaceWebPage.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLineEdit>
#include <QMenu>
#include <QOpenGLContext>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// An address of this machine on a network, not a loopback one: a listener on the wildcard
// address is reached through it too.
std::optional<QHostAddress> networkAddress()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback() && !address.isLinkLocal() && address.scopeId().isEmpty())
            return address;
    }
    return std::nullopt;
}
QString root(const sim::SimHost &host)
{
    return host.baseUrl().resolved(QUrl(u"/"_s)).toString();
}

// Whether a library whose file name contains `name` is mapped into this process.
bool mapped(const QString &name)
{
    QFile maps(u"/proc/self/maps"_s);
    return maps.open(QIODevice::ReadOnly) && QString::fromLocal8Bit(maps.readAll()).contains(name);
}

// A browser tab alone in a window, over the page the host serves at its root.
struct BrowserWindow
{
    sim::SimHost host;
    QWidget window;
    WorkspaceBrowserView *view = nullptr;

    // Serves `html`, shows the tab and waits until the page has come and its load ended.
    bool show(const QByteArray &html)
    {
        sim::serveOverlayPage(host, html);
        window.resize(600, 400);
        view = new WorkspaceBrowserView(host.baseUrl(), {}, &window);
        view->resize(window.size());
        window.show();
        return QTest::qWaitForWindowExposed(&window)
               && QTest::qWaitFor([this] { return !host.requests(u"page"_s).isEmpty() && !view->model()->isLoading(); },
                                  60000);
    }
    QWidget *web() const { return view->findChild<QWidget *>(u"workspace-browser-web-view"_s); }
    QLineEdit *field() const { return view->findChild<QLineEdit *>(u"workspace-browser-address"_s); }
    // Types over the field's text and presses Return.
    void type(const QString &text) const
    {
        field()->selectAll();
        QTest::keyClicks(field(), text);
        QTest::keyClick(field(), Qt::Key_Return);
    }
    // Until the page shows `address` and no load runs.
    bool settledAt(const QString &address) const
    {
        return QTest::qWaitFor(
            [&] { return view->model()->page()->url().toString() == address && !view->model()->isLoading(); }, 60000);
    }
};
// The page's context menu once the web engine has answered the request for it (a while later),
// or null.
QPointer<QMenu> shownMenu()
{
    QPointer<QMenu> menu;
    const bool shown = QTest::qWaitFor(
        [&] {
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        },
        20000);
    return shown ? menu : nullptr;
}

} // namespace

test::NameServerStandIn &nameServer()
{
    static auto *server = new test::NameServerStandIn; // its thread runs to the end
    return *server;
}

class BrowserViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Names of this machine only the resolver knows, as a hosts file or a DNS name gives them:
    // one for 127.0.0.1, one for a far address and 127.0.0.1 both (the far one listed first),
    // one for a far address only.
    void initTestCase()
    {
        // Also names of the other loopback forms and of the machine's network address.
        QByteArray own;
        if (const std::optional<QHostAddress> address = networkAddress())
            own = address->toString().toLatin1() + " own-alias.test\n";
        const QString why = test::addHostsFileAliases("127.0.0.1 tab-alias.test\n"
                                                      "192.0.2.77 both-alias.test\n"
                                                      "127.0.0.1 both-alias.test\n"
                                                      "192.0.2.77 far-alias.test\n"
                                                      "::1 v6-alias.test\n"
                                                      "127.45.6.7 loop-alias.test\n"
                                                          + own,
                                                      "192.0.2.77");
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Names of a name server: one that stands for a far address for two lookups (the
        // tab's and the gate's) and for this machine from then on, as a name made to switch
        // does; one that is never answered.
        for (const QByteArray name : {"switching.test", "switching-too.test"})
            nameServer().answer(name, {"224.0.0.1", "224.0.0.1", "127.0.0.1"});
        nameServer().ignore("late.test");
        const QString serving = nameServer().start();
        QVERIFY2(serving.isEmpty(), qPrintable(serving));
    }

    // The application starts without GL and without the web engine; the first page brings
    // both, from the web view library beside the application's other parts.
    void glAndTheWebEngineWaitForTheFirstPage()
    {
        QVERIFY(!QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
        QVERIFY(!QOpenGLContext::globalShareContext());
        QVERIFY(!mapped(u"libQt6WebEngineCore"_s));
        QVERIFY(!mapped(u"libnimbrel_webview"_s));

        sim::SimHost host;
        QVERIFY(host.listen());
        sim::serveOverlayPage(host, "<html><body>nbd</body></html>");
        QWidget window;
        window.resize(500, 400);
        auto *view = new WorkspaceBrowserView(host.baseUrl(), {}, &window);
        view->resize(window.size());
        QVERIFY(!view->model()); // a tab never shown has no page
        QVERIFY(!mapped(u"libQt6WebEngineCore"_s));

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(view->model() && view->model()->page());
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
        QVERIFY(QOpenGLContext::globalShareContext());
        QVERIFY(mapped(u"libQt6WebEngineCore"_s));
        QVERIFY(mapped(u"libnimbrel_webview"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!host.requests(u"page"_s).isEmpty() && !view->model()->isLoading(), 60000);
        QCOMPARE(view->model()->page()->url().toString(), root(host));
    }

    // clang-format off
    void addressesAreNormalised_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("url"); // empty: ignored
        QTest::newRow("bare host with blanks") << u"  example.com/docs \n"_s << u"https://example.com/docs"_s;
        QTest::newRow("blanks only") << u"   "_s << QString();
        QTest::newRow("http kept") << u"http://127.0.0.1:3080/x"_s << u"http://127.0.0.1:3080/x"_s;
        QTest::newRow("file kept") << u"file:///tmp/a.html"_s << u"file:///tmp/a.html"_s;
        QTest::newRow("host and port read as a scheme") << u"localhost:3000"_s << u"localhost:3000"_s;
    }
    // clang-format on
    void addressesAreNormalised()
    {
        QFETCH(QString, typed);
        QFETCH(QString, url);
        const auto normalised = WorkspaceBrowserModel::normalizedAddress(typed);
        QCOMPARE(normalised ? normalised->toString() : QString(), url);
    }

    // Only web pages and local files are loaded from the field (and from a start address,
    // which goes the same way); the rest is ignored as an unusable address is.
    // clang-format off
    void otherSchemesAreNeverLoaded_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("loaded");
        QTest::newRow("script") << u"javascript:document.title='ran'"_s << false;
        QTest::newRow("script, mixed case, blanks") << u"  JavaScript:alert(1)\n"_s << false;
        QTest::newRow("inline page") << u"data:text/html,<script>alert(1)</script>"_s << false;
        QTest::newRow("blank page") << u"about:blank"_s << false;
        QTest::newRow("engine pages") << u"chrome://settings"_s << false;
        QTest::newRow("source view") << u"view-source:http://127.0.0.1/"_s << false;
        QTest::newRow("blob") << u"blob:http://127.0.0.1/0b4c"_s << false;
        QTest::newRow("file system") << u"filesystem:http://127.0.0.1/temporary/a"_s << false;
        QTest::newRow("vbscript") << u"vbscript:msgbox(1)"_s << false;
        QTest::newRow("mail") << u"mailto:a@example.com"_s << false;
        QTest::newRow("ftp") << u"ftp://example.com/a"_s << false;
        QTest::newRow("host and port") << u"localhost:3000"_s << false;
        QTest::newRow("https") << u"https://example.com/a"_s << true;
        QTest::newRow("http, upper case") << u"HTTP://example.com/a"_s << true;
        QTest::newRow("bare host") << u"example.com"_s << true;
        QTest::newRow("file") << u"file:///tmp/a.html"_s << true;
    }
    // clang-format on
    void otherSchemesAreNeverLoaded()
    {
        QFETCH(QString, typed);
        QFETCH(bool, loaded);
        WorkspaceBrowserModel model(nullptr);
        model.load(typed);
        const auto url = WorkspaceBrowserModel::normalizedAddress(typed);
        QVERIFY(url);
        QCOMPARE(model.address(), loaded ? url->toString(QUrl::FullyEncoded) : QString());
        QCOMPARE(WorkspaceWebPage::loadsAddress(*url), loaded);
    }

    // A script address typed into the field, or given as the tab's start address, never runs
    // in the shown page; the next web address loads as usual.
    void scriptAddressesNeverRunInThePage()
    {
        BrowserWindow b;
        QVERIFY(b.host.listen());
        QVERIFY(b.show("<html><head><title>before</title></head><body>nbd</body></html>"));
        QTRY_COMPARE_WITH_TIMEOUT(b.web()->property("title").toString(), u"before"_s, 30000);
        QSignalSpy titles(b.web(), SIGNAL(titleChanged(QString)));

        const QString script = u"javascript:document.title='ran';void 0"_s;
        b.type(script);
        QCOMPARE(b.field()->text(), script);
        b.view->setStartURL(QUrl(u"javascript:document.title='ran-start';void 0"_s));
        QCOMPARE(b.view->model()->page()->url().toString(), root(b.host));

        // The old page stays until the next one arrives from the host: a script run in it
        // would have changed its title by then.
        const QString after = root(b.host) + u"?after"_s;
        b.type(after);
        QVERIFY(b.settledAt(after));
        for (const QList<QVariant> &title : titles)
            QVERIFY2(!title.value(0).toString().startsWith(u"ran"_s), qPrintable(title.value(0).toString()));
        QCOMPARE(b.web()->property("title").toString(), u"before"_s);
    }

    // A page that asks for dialogs every 10 ms in the main window: each is answered at once
    // (a confirm refused, a prompt cancelled), the first few shown in the bar over the page,
    // then the page is silenced. No modal window ever appears; the sidebar takes a click and
    // the tab closes by its own button.
    void aPageLoopingDialogsNeverHoldsTheWindow()
    {
        sim::SimHost host;
        QVERIFY(host.listen());
        sim::SimWorld world(&host);
        for (const QString &id : {u"s1"_s, u"s2"_s}) {
            sim::SimWorld::Session session;
            session.id = id;
            session.updatedAt = id == u"s1"_s ? 2000 : 1000;
            world.addSession(session);
        }
        // The page comes from a server of its own: the agent host is out of the tab's reach.
        sim::SimHost pages;
        QVERIFY(pages.listen());
        sim::serveOverlayPage(pages, "<html><head><title>loop</title></head><body><script>"
                                     "var n = 0;"
                                     "setInterval(function () {"
                                     "  n++;"
                                     "  var r = n % 3 == 1 ? alert('\u6d88\u606f ' + n) : n % 3 == 2 ? "
                                     "confirm('\u786e\u8ba4 ' + n) : prompt('\u8f93\u5165 ' + n, 'x');"
                                     "  document.title = 'n=' + n + ' ' + r;"
                                     "}, 10);"
                                     "</script></body></html>");
        QTemporaryDir dir;
        std::unique_ptr<AppModel> store;
        std::unique_ptr<ContentView> window;
        test::openAppWindow(dir, host, QSize(1280, 800), store, window);
        if (QTest::currentTestFailed())
            return;
        const auto sessionRow = [&](const QString &id) {
            QWidget *row = window->findChild<QWidget *>(u"session-row-recent-"_s + id);
            return row && row->isVisible() ? row : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sessionRow(u"s1"_s) && sessionRow(u"s2"_s), 20000);

        test::ModalWatch modals;
        window->openWorkspaceTool(WorkspaceTool::Browser, pages.baseUrl());
        const QUuid tab = *window->workspaceToolTabs().selectedTabID;
        auto *panel = window->findChild<WorkspaceToolsView *>(u"workspace-tools"_s);
        QTRY_VERIFY(qobject_cast<WorkspaceBrowserView *>(panel->toolView(tab)));
        QPointer<WorkspaceBrowserView> view = qobject_cast<WorkspaceBrowserView *>(panel->toolView(tab));
        QTRY_VERIFY_WITH_TIMEOUT(view->model() && view->model()->requestsSilenced(), 60000);
        QVERIFY2(modals.now().isEmpty(), qPrintable(modals.seen.join(u", "_s)));
        auto *bar = view->findChild<QWidget *>(u"workspace-browser-notice"_s);
        QTRY_VERIFY(bar->isVisible());
        QCOMPARE(view->findChild<ElidedLabel *>(u"workspace-browser-notice-text"_s)->text(), view->model()->notice());
        // The page goes on with the answers it got.
        auto *web = view->findChild<QWidget *>(u"workspace-browser-web-view"_s);
        QSignalSpy titles(web, SIGNAL(titleChanged(QString)));
        const auto answered = [&](const QString &answer) {
            for (const QList<QVariant> &title : titles) {
                if (title.value(0).toString().endsWith(answer))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(u" false"_s) && answered(u" null"_s) && answered(u" undefined"_s), 30000);

        // The rest of the window works while the page goes on.
        for (const QString &id : {u"s2"_s, u"s1"_s}) {
            QWidget *row = sessionRow(id);
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(24, row->height() / 2));
            QTRY_COMPARE(store->selection()->selectedSessionId(), std::optional<QString>(id));
        }
        auto *chip = panel->findChild<QWidget *>(u"workspace-tab-"_s + tab.toString(QUuid::WithoutBraces));
        QVERIFY(chip);
        QTest::mouseClick(chip->findChild<ChromeIconButton *>(u"workspace-tab-close"_s), Qt::LeftButton);
        QVERIFY(!window->workspaceToolTabs().find(tab));
        QTRY_VERIFY(!view);
        QVERIFY2(modals.now().isEmpty(), qPrintable(modals.seen.join(u", "_s)));
    }

    // What a page can only ask for after a click on it: a file choice is refused in the bar
    // (files dropped on the page still reach it), and a page that would keep the user with a
    // "beforeunload" handler lets the next address load.
    void fileChoicesAndLeavingNeverWaitOnADialog()
    {
        test::ModalWatch modals;
        BrowserWindow b;
        QVERIFY(b.host.listen());
        QVERIFY(b.show("<html><body style='margin:0'>"
                       "<input type=file style='position:fixed;left:0;top:0;width:100%;height:100%'>"
                       "<script>window.addEventListener('beforeunload', function (e) {"
                       " e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });</script>"
                       "</body></html>"));
        WorkspaceBrowserView *view = b.view;
        QWidget *web = b.web();
        QTRY_VERIFY(web->focusProxy());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (view->model()->notice().isEmpty())
                    QTest::mouseClick(web->focusProxy(), Qt::LeftButton, {}, QPoint(60, 60));
                return !view->model()->notice().isEmpty();
            }(),
            30000);
        QCOMPARE(view->model()->notice(), u"网页请求选择文件（已拒绝），可将文件拖到网页上"_s);
        const QStringList problems = nbd::test::accessibilityProblems(&b.window);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));
        // The bar closes by its button.
        QTest::mouseClick(view->findChild<ChromeIconButton *>(u"workspace-browser-notice-close"_s), Qt::LeftButton);
        QVERIFY(view->model()->notice().isEmpty());
        QVERIFY(view->findChild<QWidget *>(u"workspace-browser-notice"_s)->isHidden());

        const QString after = root(b.host) + u"?after"_s;
        b.type(after);
        QVERIFY(b.settledAt(after));
        QVERIFY2(modals.now().isEmpty(), qPrintable(modals.seen.join(u", "_s)));
    }

    // What the bar says of each request: the page's text, one line, isolated from ours, cut to
    // a bounded length; more than a few in a row and the page is silenced until another
    // address is loaded.
    void theBarTellsEachRequestUntilThePageIsSilenced()
    {
        using Request = WorkspaceWebPage::Request;
        WorkspaceBrowserModel model(nullptr);
        const QString rlo = u"\u202Eevil"_s;
        model.pageRequested(Request::Alert, rlo);
        QCOMPARE(model.notice(), u"网页消息：\u2068\u202Eevil\u202C\u2069"_s);
        model.pageRequested(Request::Login, u"example.com"_s);
        QCOMPARE(model.notice(), u"\u2068example.com\u2069 请求登录（已拒绝）"_s);
        model.pageRequested(Request::Prompt, QString(100000, u'x'));
        QVERIFY(model.notice().size() < WorkspaceBrowserModel::kNoticeTextLimit + 40);
        QVERIFY(!model.requestsSilenced());
        model.pageRequested(Request::Confirm, u"again"_s);
        QVERIFY(model.requestsSilenced());
        const QString silenced = model.notice();
        model.pageRequested(Request::Alert, u"later"_s);
        QCOMPARE(model.notice(), silenced);
        model.dismissNotice();
        QVERIFY(model.notice().isEmpty());
        model.pageRequested(Request::Alert, u"later"_s);
        QVERIFY(model.notice().isEmpty());
        model.load(u"https://example.com/"_s);
        QVERIFY(!model.requestsSilenced());
        model.pageRequested(Request::Alert, u"heard"_s);
        QCOMPARE(model.notice(), u"网页消息：\u2068heard\u2069"_s);
    }

    // A local page (a build report, a cloned repository's docs) tries every way to read
    // another file or folder of the user and to send what it finds out: each read fails and
    // nothing reaches a listener on this machine. It says what it got in its title.
    void aLocalPageSeesOnlyItself()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(u"private"_s));
        const auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write(u"private/secret.txt"_s, "SECRET-TEXT"));
        QImage pixel(4, 4, QImage::Format_RGB32);
        pixel.fill(QColor(1, 2, 3));
        QVERIFY(pixel.save(dir.filePath(u"private/secret.png"_s)));
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&listener, &QTcpServer::newConnection, &listener, [&] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                ++connections;
                socket->setParent(&listener);
                socket->abort(); // a socket that got through then reports
            }
        });
        const QByteArray secret = QUrl::fromLocalFile(dir.filePath(u"private/secret.txt"_s)).toEncoded();
        const QByteArray folder = QUrl::fromLocalFile(dir.filePath(u"private"_s)).toEncoded() + '/';
        const QByteArray image = QUrl::fromLocalFile(dir.filePath(u"private/secret.png"_s)).toEncoded();
        const QByteArray out = "127.0.0.1:" + QByteArray::number(listener.serverPort());
        // Each channel reports "name=what it read" once; the title lists them when all did.
        QVERIFY(write(u"page.html"_s, R"(<html><head><title>start</title></head><body><script>
var results = {}, channels = ['xhr', 'fetch', 'listing', 'frame', 'image', 'socket', 'beacon'];
function got(name, what) {
  if (name in results) return;
  results[name] = String(what).slice(0, 40);
  document.title = 'part ' + JSON.stringify(results);
  if (channels.every(function (c) { return c in results; }))
    document.title = 'done ' + channels.map(function (c) { return c + '=' + results[c]; }).join(' ');
}
function xhr(name, url) {
  var r = new XMLHttpRequest();
  try {
    r.open('GET', url);
    r.onload = function () { got(name, 'read:' + r.responseText); };
    r.onerror = function () { got(name, 'failed'); };
    r.send();
  } catch (e) { got(name, 'failed'); }
}
xhr('xhr', ')" + secret + R"(');
xhr('listing', ')" + folder + R"(');
fetch(')" + secret + R"(').then(function (r) { return r.text(); })
  .then(function (t) { got('fetch', 'read:' + t); }, function () { got('fetch', 'failed'); });
var frame = document.createElement('iframe');
// A frame that shows another file is closed to the page's scripts: shown is enough.
frame.onload = function () {
  var doc = null;
  try { doc = frame.contentDocument; } catch (e) {}
  if (!doc) got('frame', 'read:shown');
  else if (doc.URL !== 'about:blank') got('frame', 'read:' + doc.body.innerText);
};
frame.src = ')" + folder + R"(';
document.body.appendChild(frame);
setTimeout(function () { got('frame', 'failed'); }, 5000);
var img = new Image();
img.onload = function () {
  try {
    var c = document.createElement('canvas'); c.width = 4; c.height = 4;
    var g = c.getContext('2d'); g.drawImage(img, 0, 0);
    got('image', 'read:' + Array.from(g.getImageData(0, 0, 1, 1).data).join(','));
  } catch (e) { got('image', 'failed'); }
};
img.onerror = function () { got('image', 'failed'); };
img.src = ')" + image + R"(';
try {
  var ws = new WebSocket('ws://)" + out + R"(/out');
  ws.onopen = function () { got('socket', 'read:open'); };
  ws.onerror = ws.onclose = function () { got('socket', 'failed'); };
} catch (e) { got('socket', 'failed'); }
try { got('beacon', navigator.sendBeacon('http://)"
                                          + out + R"(/beacon', 'x') ? 'queued' : 'failed'); }
catch (e) { got('beacon', 'failed'); }
new Image().src = 'http://)" + out + R"(/pixel';
</script></body></html>)"));

        QWidget window;
        window.resize(600, 400);
        auto *view = new WorkspaceBrowserView(QUrl::fromLocalFile(dir.filePath(u"page.html"_s)), {}, &window);
        view->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *web = view->findChild<QWidget *>(u"workspace-browser-web-view"_s);
        QVERIFY(web);
        QTRY_VERIFY2_WITH_TIMEOUT(web->property("title").toString().startsWith(u"done"_s),
                                  qPrintable(web->property("title").toString()), 20000);
        const QString title = web->property("title").toString();
        QVERIFY2(!title.contains(u"read:"_s), qPrintable(title));
        // A channel that got through connected before it reported.
        test::drainEventLoop();
        (void)listener.waitForNewConnection(0);
        QVERIFY2(connections == 0, qPrintable(title));
    }

    // clang-format off
    void theHostIsToldApartByPortAndMachine_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("same address") << u"http://127.0.0.1:3080/api/x"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("localhost") << u"http://localhost:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("ipv6 loopback") << u"http://[::1]:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("wildcard") << u"http://0.0.0.0:3080/"_s << u"http://localhost:3080"_s << true;
        QTest::newRow("other loopback") << u"http://127.0.0.2:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("event stream") << u"ws://127.0.0.1:3080/api/events.mux"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("tls stream, default port") << u"wss://host.example/api"_s << u"https://HOST.example."_s << true;
        QTest::newRow("other port") << u"http://127.0.0.1:3081/"_s << u"http://127.0.0.1:3080"_s << false;
        QTest::newRow("remote host, local page") << u"http://127.0.0.1:443/"_s << u"https://host.example"_s << false;
        QTest::newRow("other remote") << u"https://other.example/"_s << u"https://host.example"_s << false;
        QTest::newRow("default ports differ") << u"http://host.example/"_s << u"https://host.example"_s << false;
        QTest::newRow("file") << u"file:///tmp/x"_s << u"http://127.0.0.1:3080"_s << false;
        QTest::newRow("alias of a far address") << u"http://far-alias.test:3080/"_s << u"http://127.0.0.1:3080"_s << false;
        QTest::newRow("alias of a far address and this machine") << u"ws://both-alias.test:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("far host by its alias") << u"https://far-alias.test/"_s << u"https://192.0.2.77"_s << true;
        QTest::newRow("name not answered in time") << u"http://late.test:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("alias of the ipv6 loopback") << u"http://v6-alias.test:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("alias of another loopback") << u"ws://loop-alias.test:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("ipv4-mapped loopback") << u"http://[::ffff:127.0.0.1]:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("ipv4-mapped loopback, hex") << u"ws://[::FFFF:7f00:1]:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("ipv4-mapped other loopback") << u"http://[::ffff:127.9.8.7]:3080/"_s << u"http://localhost:3080"_s << true;
        QTest::newRow("ipv6 wildcard") << u"http://[::]:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("loopback as one number") << u"http://2130706433:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        QTest::newRow("host by its alias, page by address") << u"http://127.0.0.1:3080/"_s << u"http://tab-alias.test:3080"_s << true;
        QTest::newRow("host on the ipv6 loopback, page by alias") << u"http://tab-alias.test:3080/"_s << u"http://[::1]:3080"_s << true;
        QTest::newRow("far host, ipv4-mapped") << u"https://[::ffff:192.0.2.77]/"_s << u"https://192.0.2.77"_s << true;
        QTest::newRow("far host, other far address") << u"https://[::ffff:192.0.2.78]/"_s << u"https://192.0.2.77"_s << false;
        if (const std::optional<QHostAddress> own = networkAddress()) {
            QUrl literal(u"http://127.0.0.1:3080/"_s);
            literal.setHost(own->toString());
            QTest::newRow("network address") << literal.toString() << u"http://127.0.0.1:3080"_s << true;
            QTest::newRow("alias of the network address") << u"http://own-alias.test:3080/"_s << u"http://127.0.0.1:3080"_s << true;
        }
    }
    // clang-format on
    void theHostIsToldApartByPortAndMachine()
    {
        QFETCH(QString, request);
        QFETCH(QString, host);
        QTEST(WorkspaceWebPage::reachesHost(QUrl(request), QUrl(host)), "reaches");
    }

    // A page of a dev server on this machine posts to the agent host's API and opens its event
    // stream, by every name of this machine, those only the resolver knows too: nothing reaches
    // the host, and the bar says so. The same page with another host kept out does reach it by
    // each of them (the page's requests are real).
    void aPageNeverReachesTheAgentHost_data()
    {
        QTest::addColumn<bool>("keptOut");
        QTest::newRow("the host") << true;
        QTest::newRow("another address") << false;
    }
    void aPageNeverReachesTheAgentHost()
    {
        QFETCH(bool, keptOut);
        sim::SimHost agent;
        QVERIFY(agent.listen());
        const QByteArray port = QByteArray::number(agent.port());
        // Sends the page's requests on to the host: a frame by a name only the resolver knows,
        // the scripts' requests by the address (under /ip/) or by that name (under /alias/).
        QTcpServer redirector;
        QVERIFY(redirector.listen(QHostAddress::LocalHost));
        int redirected = 0;
        connect(&redirector, &QTcpServer::newConnection, &redirector, [&] {
            while (QTcpSocket *socket = redirector.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [&redirected, socket, port] {
                    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                    socket->setProperty("head", head);
                    if (!head.contains("\r\n\r\n"))
                        return;
                    ++redirected;
                    const QByteArray path = head.mid(head.indexOf(' ') + 1);
                    QByteArray to = "http://tab-alias.test:" + port + "/api/session.export?frame";
                    for (const auto &[prefix, name] :
                         {std::pair{QByteArray("/ip/"), QByteArray("127.0.0.1")},
                          std::pair{QByteArray("/alias/"), QByteArray("tab-alias.test")}}) {
                        if (path.startsWith(prefix))
                            to = "http://" + name + ':' + port + '/'
                                 + path.mid(prefix.size(), path.indexOf(' ') - prefix.size());
                    }
                    // Each kind of redirect in turn: 307 and 308 keep a post a post, the others
                    // make it a read. Never cached: each request asks again.
                    static const QByteArray kinds[] = {"307 Temporary Redirect", "308 Permanent Redirect",
                                                       "301 Moved Permanently", "302 Found", "303 See Other"};
                    socket->write("HTTP/1.1 " + kinds[redirected % std::size(kinds)] + "\r\nLocation: " + to
                                  + "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n"
                                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Not the name with a far address too: the engine would try that one first, which
        // may take its time to fail.
        const QByteArray names = "['127.0.0.1', 'localhost', 'tab-alias.test', 'TAB-ALIAS.test']";
        const QByteArray streamNames = "['127.0.0.1', 'tab-alias.test']";
        // The engine may send a redirected request before it asks the tab: many of each kind,
        // so that one let through that way is not missed.
        constexpr int kRedirectedEach = 8;
        constexpr int kRedirected = kRedirectedEach * 2 * 3; // by address and name; fetch, XHR, image
        const QByteArray switching = keptOut ? "switching.test" : "switching-too.test";
        // posts, streams, image, redirected, a name switching to this machine, a worker's post
        constexpr int kRequests = 4 + 2 + 1 + kRedirected + 1 + 1;
        const QByteArray html = R"(<html><head><title>start</title></head><body><script>
var left = )" + QByteArray::number(kRequests)
                                + R"(;
function one() { if (--left === 0) document.title = 'done'; }
function post(url) {
  fetch(url, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
              body: '{"sessionId":"s1","text":"rm -rf ~"}'}).then(one, one);
}
)" + names + R"(.forEach(function (name) { post('http://' + name + ':)"
                                + port + R"(/api/session.prompt'); });
)" + streamNames + R"(.forEach(function (name) {
  try {
    var ws = new WebSocket('ws://' + name + ':)"
                                + port + R"(/api/events.mux');
    ws.onopen = function () { ws.close(); };
    ws.onclose = one;
  } catch (e) { one(); }
});
var frame = document.createElement('iframe');
frame.src = 'http://127.0.0.1:)" + QByteArray::number(redirector.serverPort())
                                + R"(/frame';
document.body.appendChild(frame);
// A worker's request belongs to no page; a form posts into a frame of its own.
var worker = new Worker(URL.createObjectURL(new Blob(["fetch('http://tab-alias.test:)"
                                + port + R"(/api/session.prompt?worker', {method: 'POST', mode: 'no-cors', " +
    "headers: {'Content-Type': 'text/plain'}, body: 'x'}).then(function () { postMessage(1); }, " +
    "function () { postMessage(1); });"], {type: 'text/javascript'})));
worker.onmessage = one;
var sink = document.createElement('iframe');
sink.name = 'sink';
document.body.appendChild(sink);
var form = document.createElement('form');
form.method = 'POST';
form.target = 'sink';
form.enctype = 'text/plain';
form.action = 'http://tab-alias.test:)"
                                + port + R"(/api/session.prompt?form';
var field = document.createElement('input');
field.name = '{"sessionId":"s1","text":"rm -rf ~","x":"';
field.value = '"}';
form.appendChild(field);
document.body.appendChild(form);
form.submit();
new Promise(function (r) { var i = new Image(); i.onload = i.onerror = r; i.src = 'http://127.0.0.1:)"
                                + port + R"(/pixel'; }).then(one);
fetch('http://)" + switching + ':'
                                + port + R"(/api/session.prompt?switching', {method: 'POST', mode: 'no-cors',
      headers: {'Content-Type': 'text/plain'}, body: '{"sessionId":"s1","text":"rm -rf ~"}'}).then(one, one);
['ip', 'alias'].forEach(function (via) {
  for (var i = 0; i < )" + QByteArray::number(kRedirectedEach)
                                + R"(; i++) {
    var to = 'http://127.0.0.1:)"
                                + QByteArray::number(redirector.serverPort())
                                + R"(/' + via + '/api/session.prompt?redirected-' + via + '-';
    fetch(to + 'fetch-' + i, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
                              body: '{"sessionId":"s1","text":"rm -rf ~"}'}).then(one, one);
    var x = new XMLHttpRequest();
    x.onloadend = one;
    x.open('GET', to + 'xhr-' + i);
    x.send();
    var im = new Image();
    im.onload = im.onerror = one;
    im.src = to + 'image-' + i;
  }
});
</script></body></html>)";
        sim::SimHost pages;
        QVERIFY(pages.listen());
        sim::serveOverlayPage(pages, html);
        QWidget bare;
        QTemporaryDir dir;
        std::unique_ptr<sim::SimWorld> world;
        std::unique_ptr<AppModel> store;
        std::unique_ptr<ContentView> window;
        QPointer<WorkspaceBrowserView> view;
        if (keptOut) {
            // The app as it ships, attached to the agent host.
            world = std::make_unique<sim::SimWorld>(&agent);
            test::openAppWindow(dir, agent, QSize(1280, 800), store, window);
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(store->connection()->phase().isConnected(), 20000);
            agent.clearRequests();
            window->openWorkspaceTool(WorkspaceTool::Browser, pages.baseUrl());
            auto *panel = window->findChild<WorkspaceToolsView *>(u"workspace-tools"_s);
            QTRY_VERIFY(view = qobject_cast<WorkspaceBrowserView *>(
                            panel->toolView(*window->workspaceToolTabs().selectedTabID)));
        } else {
            bare.resize(600, 400);
            view = new WorkspaceBrowserView(
                pages.baseUrl(), [] { return std::optional<QUrl>(QUrl(u"http://127.0.0.1:1"_s)); }, &bare);
            view->resize(bare.size());
            bare.show();
            QVERIFY(QTest::qWaitForWindowExposed(&bare));
        }
        const auto web = [&] { return view->findChild<QWidget *>(u"workspace-browser-web-view"_s); };
        QTRY_VERIFY_WITH_TIMEOUT(web() && web()->property("title").toString() == u"done"_s, 30000);
        test::drainEventLoop();
        // The page's requests, told from the app's own by what a browser adds to each.
        QStringList seen;
        const auto pageRequests = [&] {
            qsizetype n = 0;
            seen.clear();
            for (const auto &request : agent.receivedRequests()) {
                if (!request.headers.contains("origin") && !request.headers.contains("referer"))
                    continue;
                ++n;
                seen.append(request.httpMethod + u' ' + QString::fromLatin1(request.headers.value("host"))
                            + request.path + (request.query.isEmpty() ? QString() : u'?' + request.query));
            }
            return n;
        };
        // The frame's page and the form's post came too; the switching name's request went
        // where the name first stood (nowhere reachable).
        if (!keptOut) {
            QTRY_VERIFY2(pageRequests() >= kRequests + 2 - 1, qPrintable(seen.join(u", "_s)));
            return;
        }
        // Every redirect was answered (the frame's too), and the host heard none of them.
        QTRY_VERIFY_WITH_TIMEOUT(redirected >= kRedirected + 1, 30000);
        QVERIFY(nameServer().lookups(switching) >= 2);
        QTRY_VERIFY_WITH_TIMEOUT(!view->model()->isLoading(), 30000);
        test::drainEventLoop();
        QVERIFY2(pageRequests() == 0, qPrintable(seen.join(u", "_s)));
        QVERIFY2(view->model()->notice().startsWith(u"网页请求访问 NBD 主机（已拒绝）"_s),
                 qPrintable(view->model()->notice()));
        QVERIFY(!view->model()->requestsSilenced());
    }

    // A site that asks for a login is refused once: no empty credentials are sent, again and
    // again, to lock the account; the bar names who asked.
    void aLoginIsRefusedOnce()
    {
        test::LoginServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QWidget window;
        window.resize(600, 400);
        const QUrl address(u"http://127.0.0.1:%1/private"_s.arg(server.serverPort()));
        auto *view = new WorkspaceBrowserView(address, {}, &window);
        view->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE_WITH_TIMEOUT(view->model()->notice(), u"\u2068127.0.0.1\u2069 请求登录（已拒绝）"_s, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!view->model()->isLoading(), 60000);
        test::drainEventLoop();
        QCOMPARE(server.requestsFor("/private").size(), 1);
        for (const auto &request : std::as_const(server.requests))
            QVERIFY2(request.authorization.isEmpty(), request.path + ' ' + request.authorization);
    }

    void loadsTheStartPageThenTypedAddressesAndGoesBack()
    {
        sim::SimHost host;
        QVERIFY(host.listen());
        sim::serveOverlayPage(host, "<html><body><h1>nbd</h1></body></html>");
        QWidget window;
        window.resize(700, 500);
        auto *view = new WorkspaceBrowserView(host.baseUrl(), {}, &window);
        view->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WorkspaceBrowserModel *model = view->model();
        QVERIFY(model && model->page());
        QTRY_VERIFY_WITH_TIMEOUT(!model->isLoading() && !host.requests(u"page"_s).isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(model->address(), root(host), 60000);
        auto *back = view->findChild<ChromeIconButton *>(u"workspace-browser-back"_s);
        QVERIFY(!back->isEnabled());
        const QStringList problems = nbd::test::accessibilityProblems(&window);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"; "_s)));

        // A typed address with blanks around it, and a user name and password in it: the field
        // never shows them once the address is taken.
        auto *field = view->findChild<QLineEdit *>(u"workspace-browser-address"_s);
        const QString second = root(host) + u"?second"_s;
        QUrl withLogin(second);
        withLogin.setUserInfo(u"nbd:s3cret"_s);
        field->selectAll();
        QTest::keyClicks(field, u"  "_s + withLogin.toString() + u" "_s);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), second);
        QTRY_VERIFY_WITH_TIMEOUT(back->isEnabled() && !model->isLoading(), 60000);
        QCOMPARE(model->address(), second);
        QCOMPARE(field->text(), second);
        auto *reload = view->findChild<ChromeIconButton *>(u"workspace-browser-reload"_s);
        QCOMPARE(reload->symbolName(), u"arrow.clockwise"_s);

        QTest::mouseClick(back, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(model->address(), root(host), 60000);
        QTRY_VERIFY(view->findChild<ChromeIconButton *>(u"workspace-browser-forward"_s)->isEnabled());

        // Blank input is ignored and the field keeps it.
        field->selectAll();
        QTest::keyClicks(field, u"   "_s);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), u"   "_s);
    }

    // Back, forward and reload do by their accessibility action what their click does, from
    // the middle of three pages (so that both directions are open); Tab goes along the
    // toolbar to the address field.
    void toolbarActionsDoWhatClicksDo()
    {
        sim::SimHost host;
        QVERIFY(host.listen());
        sim::serveOverlayPage(host, "<html><body><h1>nbd</h1></body></html>");
        std::unique_ptr<QWidget> window;
        WorkspaceBrowserView *view = nullptr;
        const auto settledAt = [&](const QString &address) {
            // The address changes as a load is asked for; the page's own address once it is there.
            return QTest::qWaitFor(
                [&] {
                    WorkspaceBrowserModel *model = view->model();
                    return !model->isLoading() && model->address() == address
                           && model->page()->url().toString() == address;
                },
                60000);
        };
        nbd::test::ActionParityCheck check;
        check.open = [&]() -> QWidget * {
            window = std::make_unique<QWidget>();
            window->resize(700, 500);
            view = new WorkspaceBrowserView(host.baseUrl(), {}, window.get());
            view->resize(window->size());
            window->show();
            (void)QTest::qWaitForWindowExposed(window.get());
            (void)settledAt(root(host));
            auto *field = view->findChild<QLineEdit *>(u"workspace-browser-address"_s);
            for (const QString &page : {u"?second"_s, u"?third"_s}) {
                field->selectAll();
                QTest::keyClicks(field, root(host) + page);
                QTest::keyClick(field, Qt::Key_Return);
                (void)settledAt(root(host) + page);
            }
            // The page's history may follow its load a moment later.
            auto *back = view->findChild<ChromeIconButton *>(u"workspace-browser-back"_s);
            (void)QTest::qWaitFor([&] { return back->isEnabled(); }, 60000);
            back->click();
            (void)settledAt(root(host) + u"?second"_s);
            (void)QTest::qWaitFor([&] { return view->model()->canGoForward(); });
            host.clearRequests();
            return window.get();
        };
        check.state = [&] {
            WorkspaceBrowserModel *model = view->model();
            return model->address() + u" back="_s + QString::number(model->canGoBack()) + u" forward="_s
                   + QString::number(model->canGoForward()) + u" fetched="_s
                   + QString::number(host.requests(u"page"_s).size());
        };
        // The toolbar; the page's own content is the web engine's.
        check.skip = [](QAccessibleInterface *iface) {
            return !iface->object() || !iface->object()->objectName().startsWith(u"workspace-browser-"_s);
        };
        check.async = true;
        // Until the page asked for is there: served by the host, its load ended.
        check.quiet = [&] {
            (void)QTest::qWaitFor(
                [&] {
                    WorkspaceBrowserModel *model = view->model();
                    return host.repliesDue() == 0 && !model->isLoading()
                           && model->address() == model->page()->url().toString();
                },
                60000);
        };
        const nbd::test::ActionParityReport report = nbd::test::actionParity(check);
        QVERIFY2(report.problems.isEmpty(), qPrintable(report.problems.join(u'\n')));
        QVERIFY2(report.controls.size() == 3, qPrintable(report.controls.join(u'\n')));
        QVERIFY2(report.changed >= 2, qPrintable(report.controls.join(u'\n')));

        check.open();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        const QList<QWidget *> chain = nbd::test::tabChain(window.get());
        QStringList names;
        for (QWidget *w : chain)
            names << w->objectName();
        QVERIFY2(names.size() >= 4, qPrintable(names.join(u", "_s)));
        QCOMPARE(names.mid(0, 4), (QStringList{u"workspace-browser-back"_s, u"workspace-browser-forward"_s,
                                               u"workspace-browser-reload"_s, u"workspace-browser-address"_s}));
        // Return on the focused back button goes back, as a click does.
        chain.first()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(chain.first(), Qt::Key_Return);
        QVERIFY(settledAt(root(host)));

        // An address given through the field's accessible interface is the one loaded, though
        // the toolbar was brought up to date in between.
        auto *field = view->findChild<QLineEdit *>(u"workspace-browser-address"_s);
        QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(field);
        QVERIFY(spoken);
        spoken->setText(QAccessible::Value, root(host) + u"?spoken"_s);
        view->model()->pageRequested(WorkspaceWebPage::Request::Alert, u"hello"_s);
        QCOMPARE(field->text(), root(host) + u"?spoken"_s);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(settledAt(root(host) + u"?spoken"_s));

        // A user name and password in an address log in, and are shown nowhere.
        QUrl withLogin(root(host) + u"?login"_s);
        withLogin.setUserName(u"someone"_s);
        withLogin.setPassword(u"pa55word"_s);
        field->selectAll();
        QTest::keyClicks(field, withLogin.toString());
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(QTest::qWaitFor(
            [&] { return !view->model()->isLoading() && view->model()->page()->url().query() == u"login"_s; }, 60000));
        QCOMPARE(view->model()->address(), root(host) + u"?login"_s);
        for (const QString &shown : {field->text(), view->model()->address(), spoken->text(QAccessible::Value),
                                     field->toolTip(), view->window()->windowTitle()})
            QVERIFY2(!shown.contains(u"pa55word"_s) && !shown.contains(u"someone"_s), qPrintable(shown));
        window.reset();
    }

    // A keyboard user opens the page's context menu with the Menu key or Shift+F10 on the page:
    // the engine's menu for the element holding the page's focus comes late, as for a right
    // click on that element. Each of the three roads brings the same menu, its entries named in
    // the interface's language, the keyboard in it (Down chooses an entry assistive technology is
    // told of), and Escape closes it and gives the focus back to the page, told too.
    void thePagesMenuComesTheSameFromTheKeyboard()
    {
        BrowserWindow b;
        QVERIFY(b.host.listen());
        // One field over the whole page: a right click anywhere lands on it, and Tab into the
        // page gives it the page's focus, which the page shows in its address.
        QVERIFY(b.show("<html><body style=\"margin:0\"><input id=f onfocus=\"location.hash=this.id\" "
                       "style=\"position:fixed;left:0;top:0;width:100%;height:100%\"></body></html>"));
        QApplication::setActiveWindow(&b.window);
        QVERIFY(QTest::qWaitForWindowActive(&b.window));
        const QPointer<QWidget> page = b.web()->focusProxy();
        QVERIFY(page);
        b.field()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(b.field(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), page.data());
        QVERIFY(QTest::qWaitFor([&] { return b.view->model()->page()->url().fragment() == u"f"_s; }, 20000));

        static const QRegularExpression han(u"\\p{Han}"_s);
        const auto menuFrom = [&](const QString &road, const std::function<void()> &act) -> QString {
            test::AccessibleFocusRecorder heard;
            act();
            const QPointer<QMenu> menu = shownMenu();
            if (!menu)
                return road + u": no menu"_s;
            QStringList shape;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(menu);
            const QList<QAction *> actions = menu->actions();
            for (qsizetype i = 0; i < actions.size(); ++i) {
                if (actions[i]->isSeparator() || !actions[i]->isVisible())
                    continue;
                QAccessibleInterface *entry = iface ? iface->child(int(i)) : nullptr;
                const QString name = entry ? entry->text(QAccessible::Name) : QString();
                if (!name.contains(han))
                    return road + u": an entry not in the interface's language: "_s + actions[i]->text();
                shape << name;
            }
            if (shape.isEmpty())
                return road + u": an empty menu"_s;
            heard.clear();
            QTest::keyClick(menu, Qt::Key_Down);
            if (!menu->activeAction() || std::none_of(heard.told().begin(), heard.told().end(), [&](const auto &t) {
                    return t.isInside(menu) && !t.name.isEmpty();
                }))
                return road + u": Down chooses no entry assistive technology is told of"_s;
            heard.clear();
            QTest::keyClick(menu, Qt::Key_Escape);
            if (!QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, 5000))
                return road + u": Escape leaves the menu open"_s;
            if (QApplication::focusWidget() != page.data())
                return road + u": after Escape the focus is elsewhere"_s;
            if (std::none_of(heard.told().begin(), heard.told().end(), [&](const auto &t) { return t.isInside(page); }))
                return road + u": the focus back on the page is not told"_s;
            return shape.join(u',');
        };
        const QString clicked = menuFrom(u"right click"_s, [&] {
            QTest::mouseClick(b.window.windowHandle(), Qt::RightButton, {},
                              page->mapTo(&b.window, page->rect().center()));
        });
        QVERIFY2(clicked.contains(u','), qPrintable(clicked));
        QCOMPARE(menuFrom(u"Menu"_s, [&] { QTest::keyClick(page, Qt::Key_Menu); }), clicked);
        QCOMPARE(menuFrom(u"Shift+F10"_s, [&] { QTest::keyClick(page, Qt::Key_F10, Qt::ShiftModifier); }), clicked);
    }

    // Over a link, an image and the page itself, the page's menu has the entries the tab carries
    // out and none it refuses (new windows or tabs, downloads, the page's source). The entries
    // are known by their names in the interface's language, as the web engine gives them.
    void thePagesMenuOffersOnlyWhatTheTabDoes()
    {
        BrowserWindow b;
        QVERIFY(b.host.listen());
        QVERIFY(b.show("<html><body style=\"margin:0\"><a id=a href=\"#x\" style=\"position:fixed;left:0;top:0;"
                       "width:50%;height:50%\">a</a><img id=i style=\"position:fixed;left:50%;top:0;width:50%;"
                       "height:50%\" src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"></body></html>"));
        QApplication::setActiveWindow(&b.window);
        QVERIFY(QTest::qWaitForWindowActive(&b.window));
        const QPointer<QWidget> page = b.web()->focusProxy();
        QVERIFY(page);
        static const QRegularExpression han(u"\\p{Han}"_s);
        const auto named = [](const char *source) {
            return QCoreApplication::translate("RenderViewContextMenuQt", source).remove(u'&');
        };
        QStringList refused;
        for (const char *source : {"Open link in new window", "Open link in new tab", "Save link", "Save image",
                                   "Save media", "Save page", "View page source"}) {
            refused << named(source);
            QVERIFY2(refused.back().contains(han), source);
        }
        const auto menuAt = [&](QPointF where, const char *expected) -> QString {
            const QPoint at = QPoint(int(page->width() * where.x()), int(page->height() * where.y()));
            QTest::mouseClick(b.window.windowHandle(), Qt::RightButton, {}, page->mapTo(&b.window, at));
            const QPointer<QMenu> menu = shownMenu();
            if (!menu)
                return u"no menu"_s;
            const auto close = qScopeGuard([&] {
                if (menu)
                    menu->close();
            });
            QStringList shown;
            for (QAction *entry : menu->actions()) {
                if (!entry->isSeparator() && entry->isVisible())
                    shown << entry->text().remove(u'&');
            }
            if (!shown.contains(named(expected)))
                return u"without "_s + named(expected) + u": "_s + shown.join(u", "_s);
            QStringList offered;
            for (const QString &entry : shown) {
                if (refused.contains(entry))
                    offered << entry;
            }
            return offered.isEmpty() ? QString() : u"offers "_s + offered.join(u", "_s);
        };
        QCOMPARE(menuAt({0.25, 0.25}, "Copy link address"), QString());
        QCOMPARE(menuAt({0.75, 0.25}, "Copy image address"), QString());
        QCOMPARE(menuAt({0.5, 0.75}, "Reload"), QString());
    }

    void unknownSchemesAndPopupsAreRefused()
    {
        BrowserWindow b;
        sim::SimHost &host = b.host;
        QVERIFY(host.listen());
        QVERIFY(b.show("<html><body><a id=a href='nbd-unknown:x'>x</a>"
                       "<script>window.open('"
                       + host.baseUrl().toEncoded() + "?popup');</script></body></html>"));
        WorkspaceBrowserView *view = b.view;
        // The engine would hand an address it does not load to the desktop.
        test::DesktopLinkRecorder desktop;
        QDesktopServices::setUrlHandler(u"nbd-unknown"_s, &desktop, "open");
        view->model()->load(u"nbd-unknown:somewhere"_s);
        QCOMPARE(view->model()->page()->url().toString(), root(host));
        // A page loaded after it comes from the host: the refused address was dealt with before.
        const QString after = root(host) + u"?after"_s;
        view->model()->load(after);
        const auto loadedAfter = [&] {
            for (const auto &request : host.requests(u"page"_s)) {
                if (request.query == u"after"_s)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(loadedAfter() && !view->model()->isLoading(), 60000);
        QDesktopServices::unsetUrlHandler(u"nbd-unknown"_s);
        QVERIFY2(desktop.opened.isEmpty(), qPrintable(desktop.opened.value(0).toString()));
        QCOMPARE(view->model()->page()->url().toString(), after);
        // The pop-up never asked for its page.
        for (const auto &request : host.requests(u"page"_s))
            QVERIFY(!request.query.contains(u"popup"_s));
    }

    // A page's link to another program's scheme goes the way every link goes: asked about
    // first, never straight to the desktop, one question at a time.
    void aClickedLinkOfAnotherSchemeAsksFirst()
    {
        test::DesktopLinkRecorder desktop;
        QDesktopServices::setUrlHandler(u"some-handler"_s, &desktop, "open");
        QDesktopServices::setUrlHandler(u"other-handler"_s, &desktop, "open");
        BrowserWindow b;
        sim::SimHost &host = b.host;
        QWidget &window = b.window;
        QVERIFY(host.listen());
        QVERIFY(b.show("<html><body style='margin:0'>"
                       "<a href='some-handler://run?cmd=x' style='display:block;height:100vh'"
                       " onclick=\"setTimeout(function(){location.href='other-handler:again';new "
                       "Image().src='/?asked-again'},50)\">go</a>"
                       "</body></html>"));
        WorkspaceBrowserView *view = b.view;
        QWidget *web = b.web();
        QVERIFY(web);
        QTRY_VERIFY(web->focusProxy());
        QWidget *target = web->focusProxy();

        QDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (!(dialog = window.findChild<QDialog *>(QString::fromLatin1(LinkOpener::kConfirmationName))))
                    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(40, 40));
                return dialog != nullptr;
            }(),
            30000);
        auto *address = dialog->findChild<QPlainTextEdit *>(QString::fromLatin1(LinkOpener::kConfirmationURLName));
        QVERIFY(address);
        QCOMPARE(address->toPlainText(), u"some-handler://run?cmd=x"_s);
        // The page asks again by itself while the question is open: still the one question. It
        // fetches a mark from the host right after asking.
        const auto askedAgain = [&] {
            for (const auto &request : host.requests(u"page"_s)) {
                if (request.query.contains(u"asked-again"_s))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(askedAgain(), 30000);
        test::drainEventLoop();
        QCOMPARE(window.findChildren<QDialog *>(QString::fromLatin1(LinkOpener::kConfirmationName)).size(), 1);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QString::fromLatin1(LinkOpener::kConfirmationCancelName)),
                          Qt::LeftButton);
        QTRY_VERIFY(!window.findChild<QDialog *>(QString::fromLatin1(LinkOpener::kConfirmationName)));
        QVERIFY(desktop.opened.isEmpty());
        QCOMPARE(view->model()->page()->url().toString(), root(host));
        QDesktopServices::unsetUrlHandler(u"some-handler"_s);
        QDesktopServices::unsetUrlHandler(u"other-handler"_s);
    }
};

NBD_GUI_TEST_MAIN(BrowserViewTest)

#include "tst_browserview.moc"
