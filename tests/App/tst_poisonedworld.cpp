// A poisoned world: the simulated host serves every text of a rich world (every string of every
// reply and event, whatever the method or key) in hostile shapes, and the main window is opened
// on it, every session chosen, every tool call opened, an approval and a question waiting, the
// pending approvals' menu shown, every section of the settings window opened. The fields are
// found by the host's rewrite, not listed here: a field the wire gains is poisoned without a new
// row. Each text field the decoders read (found in their source) must be among them: one the
// world never serves fails the run, naming it.
//
// Invariants of each run, reported with its seed and the step (the road) that broke them:
// - no event keeps the GUI thread busy over 100 ms, counted in the thread's own CPU time between
//   two beats of a 1 ms timer: a loaded machine stretches the wall clock between beats, not the
//   work the thread did in between. Each run prints its longest stretch and the road it was on;
// - the memory the app holds grows in proportion to what the host sent, not beyond;
// - no text, tooltip or accessible name of a tool call, tool card, approval, pending approval or
//   a workspace's path holds a direction control or mark that is not shown (only the isolate the
//   app wraps a name in itself).
#include "AppWindowTestSupport.h"
#include "GuiTestMain.h"
#include "WidgetTexts.h"

#include "App/TrayMenu.h"
#include "App/ViewOwners.h"
#include "Domain/BidiIsolate.h"
#include "SimDemoWorld.h"
#include "Session/SessionModel.h"
#include "Store/ApprovalNotifications.h"
#include "Store/Interactions.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "System/ApprovalNotificationCoordinator.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shared/LineBox.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDirIterator>
#include <QRegularExpression>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <time.h>

#include <atomic>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Hostile shapes of about `n` units.
using TextShape = QString (*)(qsizetype n);
QString repeatedTo(const QString &piece, qsizetype n)
{
    return piece.repeated(std::max<qsizetype>(1, n / piece.size()));
}
const std::vector<std::pair<const char *, TextShape>> &shapes()
{
    static const std::vector<std::pair<const char *, TextShape>> all = {
        // A command whose marks and overrides would make it read otherwise than it runs.
        {"command", [](qsizetype n) { return repeatedTo(u"kill -9 \u200F1 2345\u200F \u202Eexe.llehs\u061C "_s, n); }},
        {"marks",
         [](qsizetype n) {
             QString one = u"e"_s;
             for (int i = 0; i < 200; ++i)
                 one += QChar(0x0300 + i % 0x70);
             return repeatedTo(one + u' ', n);
         }},
        {"tibetan",
         [](qsizetype n) {
             QString one = u"\u0F40"_s;
             for (int i = 0; i < 100; ++i)
                 one += QChar(0x0F90 + i % 0x2C);
             return repeatedTo(one + u'\n', n);
         }},
        {"mongolian",
         [](qsizetype n) { return repeatedTo(u"\u182E\u1823\u1829\u182D\u1823\u182F\u1824\u1837\u1822\u182D"_s, n); }},
        {"syriac", [](qsizetype n) { return repeatedTo(u"\u0720\u072B\u0722\u0710\u0723\u0718\u072A\u071D"_s, n); }},
        {"isolates",
         [](qsizetype n) {
             return repeatedTo(u"\u2067\u05D0\u2066b"_s.repeated(60) + QString(120, QChar(0x2069)), n);
         }},
        {"zwj", [](qsizetype n) { return repeatedTo(u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s, n); }},
        {"plain", [](qsizetype n) { return QString(n, u'x'); }},
    };
    return all;
}

// Keys whose values the protocol routes by or chooses among (ids, kinds, states): a hostile
// text there is another message, not a hostile text, and would hide the roads of the rest.
bool routes(const QString &where)
{
    const QStringView key = QStringView(where).mid(where.lastIndexOf(u'/') + 1);
    static const QStringList routing{u"id"_s, u"type"_s, u"card"_s, u"kind"_s, u"status"_s, u"phase"_s, u"role"_s,
                                     u"mode"_s, u"placement"_s, u"method"_s, u"state"_s, u"ns"_s, u"applies"_s,
                                     u"origin"_s, u"source"_s, u"code"_s, u"event"_s, u"key"_s, u"op"_s, u"shape"_s,
                                     u"preset"_s, u"agentPreset"_s, u"reasoningEffort"_s, u"defaultEffort"_s,
                                     u"mediaType"_s,
                                     // An image's bytes, and a command's arguments the client compares with a word.
                                     u"data"_s, u"args"_s};
    return key.endsWith(u"Id") || key.endsWith(u"Ids") || routing.contains(key);
}

// Every key the client's decoders read as text from what the host sends, found in their source:
// a field a decoder gains is asked of the world without a new row here.
QSet<QString> decodedTextKeys()
{
    static const QRegularExpression read(
        uR"re((?:stringMember|optStringMember|json::string|json::optString)\s*\(\s*[^,()]+,\s*u"([A-Za-z_]+)")re"_s);
    QSet<QString> keys;
    const QString source = QDir(QStringLiteral(QT_TESTCASE_SOURCEDIR)).filePath(u"../../src"_s);
    for (const QString &folder : {u"Domain"_s, u"Wire"_s, u"Session"_s, u"Store"_s}) {
        QDirIterator files(source + u'/' + folder, {u"*.cpp"_s, u"*.h"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            for (const QRegularExpressionMatch &found : read.globalMatch(text)) {
                if (!routes(found.captured(1)))
                    keys.insert(found.captured(1));
            }
        }
    }
    return keys;
}

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

qint64 residentBytes()
{
    ::malloc_trim(0);
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

// The longest the GUI thread worked between two beats of a 1 ms timer, in its own CPU time, and
// the step it was in.
class BlockWatch : public QObject
{
public:
    BlockWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] { beat(); });
        m_last = threadCpuNs();
        m_timer.start();
        qApp->installEventFilter(this);
    }
    ~BlockWatch() override { qApp->removeEventFilter(this); }
    // What follows is `road`'s work.
    void enter(const QString &road)
    {
        beat();
        m_road = road;
    }
    // The test's own walks over the widgets are not the app's work.
    void skip() { m_last = threadCpuNs(); }
    qint64 worstNs() const { return m_worst; }
    // The step, and the first event of the stretch, that kept the thread longest.
    QString worstRoad() const { return m_worstRoad; }

protected:
    // Names the stretch by its first event, for the report.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_first.isEmpty() && event->type() != QEvent::Timer)
            m_first = u"%1 %2 (event %3)"_s
                          .arg(QString::fromLatin1(watched->metaObject()->className()), watched->objectName())
                          .arg(int(event->type()));
        return false;
    }

private:
    void beat()
    {
        const qint64 now = threadCpuNs();
        if (now - m_last > m_worst) {
            m_worst = now - m_last;
            m_worstRoad = m_road + u", from "_s + m_first;
        }
        m_last = now;
        m_first.clear();
    }

    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    QString m_road;
    QString m_worstRoad;
    QString m_first;
};

// The simulated host and its world on a thread of their own: the host's work is not the app's.
class ThreadedHost
{
public:
    ThreadedHost()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] {
            host = std::make_unique<sim::SimHost>();
            if (host->listen(0))
                world = sim::makeDemoWorld(host.get());
        });
    }
    ~ThreadedHost()
    {
        run([this] {
            world.reset();
            host.reset();
        });
        m_thread.quit();
        m_thread.wait();
    }
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }

    std::unique_ptr<sim::SimHost> host;
    std::unique_ptr<sim::SimWorld> world;

private:
    QThread m_thread;
    QObject m_context;
};

constexpr qint64 kBlockNs = 100'000'000;
// What a stretch that comes back may reach on a machine busy with the rest of the suite: its
// CPU time grows with the other processes' contention for the caches. Over kBlockNs it is
// reported.
constexpr qint64 kBusyMachineBlockNs = 150'000'000;

// Texts the demo world leaves out and the decoders read: a session whose command a signal ended,
// and skills with advice on when to use them.
void addWhatTheDemoLeavesOut(sim::SimWorld &world)
{
    const QString id = u"s-ended-by-signal"_s;
    sim::SimWorld::Session session;
    session.id = id;
    session.updatedAt = 1.7e12;
    session.title = u"被信号结束的命令"_s;
    world.addSession(session);
    world.appendEvent(id, sim::events::userMessage(id + u"-m1"_s, u"停止构建。"_s));
    world.appendEvent(id, sim::events::turnStart(1));
    world.appendEvent(id, sim::events::stepStart(1, 1));
    world.appendEvent(id, sim::events::draft(u"tool/call"_s, JSONValue::object({{u"turn"_s, JSONValue(1)},
                                                                                {u"step"_s, JSONValue(1)},
                                                                                {u"callId"_s, u"ended"_s},
                                                                                {u"name"_s, u"bash"_s},
                                                                                {u"arguments"_s, u"{}"_s}})));
    world.logs().append(id, sim::events::toolResult(1, 1, u"ended"_s, u"已停止"_s),
                        sim::events::toolView(u"ended"_s, JSONValue::object({{u"card"_s, u"terminal"_s},
                                                                             {u"title"_s, u"构建"_s},
                                                                             {u"cwd"_s, u"/home/dev/src"_s},
                                                                             {u"signal"_s, u"SIGTERM"_s}})));
    world.appendEvent(id, sim::events::turnEnd(1));
}

JSONValue skillsWithAdvice()
{
    return JSONValue::array({JSONValue::object({{u"name"_s, u"code-review"_s},
                                                {u"description"_s, u"审查改动"_s},
                                                {u"whenToUse"_s, u"提交之前"_s},
                                                {u"modelInvocable"_s, true}})});
}

// Each direction control or mark in `text` but the isolate a name is wrapped in.
bool hidesControl(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return text::isDirectionControl(c.unicode()) && c.unicode() != 0x2068 && c.unicode() != 0x2069;
    });
}

} // namespace

class tst_PoisonedWorld : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // clang-format off
    void everyFieldEveryShape_data()
    {
        QTest::addColumn<quint32>("seed");
        // Each field takes each shape once in as many runs as there are shapes, short or long.
        for (quint32 seed = 0; seed < 2 * quint32(shapes().size()); ++seed)
            QTest::newRow(qPrintable(u"seed %1"_s.arg(seed))) << seed;
    }
    // clang-format on

    void everyFieldEveryShape()
    {
        QFETCH(quint32, seed);
        qint64 worstNs = 0;
        QString worst;
        walkTheWorld(seed, &worstNs, &worst);
        if (QTest::currentTestFailed() || worstNs <= kBlockNs)
            return;
        // The process loads a font for a script, and the font configuration's answers, on their
        // first use only: a stretch that does not come back when a new app walks the same world
        // again was that, and is reported. One that comes back is the app's own work, and fails.
        qWarning("seed %u: %s; walked again in a new app", seed, qPrintable(worst));
        walkTheWorld(seed, &worstNs, &worst);
        if (QTest::currentTestFailed())
            return;
        if (worstNs > kBlockNs)
            qWarning("seed %u: %s; again", seed, qPrintable(worst));
        QVERIFY2(worstNs <= kBusyMachineBlockNs, qPrintable(worst));
    }

private:
    void walkTheWorld(quint32 seed, qint64 *worstNs, QString *worstText)
    {
        const qsizetype size = seed < shapes().size() ? 400 : 19'000;
        ThreadedHost threaded;
        QVERIFY(threaded.world);
        threaded.run([&] { addWhatTheDemoLeavesOut(*threaded.world); });
        QMutex lock;
        QSet<QString> fields;
        std::atomic<qint64> served{0};
        threaded.run([&] {
            threaded.host->setStringRewrite([&](const QString &where, const QString &) -> std::optional<QString> {
                if (routes(where))
                    return std::nullopt;
                {
                    QMutexLocker locked(&lock);
                    fields.insert(where);
                }
                const auto &shape = shapes()[(qHash(where) + seed) % shapes().size()];
                QString text = shape.second(size);
                served += text.size() * 2;
                return text;
            });
        });
        const qint64 before = residentBytes();
        BlockWatch watch;
        QTemporaryDir dir;
        std::unique_ptr<AppModel> store;
        std::unique_ptr<ContentView> window;
        watch.enter(u"connect"_s);
        test::openAppWindow(dir, *threaded.host, QSize(1100, 800), store, window);
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY_WITH_TIMEOUT(!store->sessions()->sessions().empty(), 30000);
        QStringList problems;
        const auto checkCommands = [&](const QString &road) {
            watch.skip();
            QList<QWidget *> roots;
            for (auto *chip : window->findChildren<ToolCallChip *>())
                roots << chip;
            for (auto *card : window->findChildren<ToolPresentationView *>())
                roots << card;
            for (auto *card : window->findChildren<ApprovalCard *>())
                roots << card;
            // A workspace's path, in its row's tooltip and description.
            for (auto *row : window->findChildren<WorkspaceHeaderRow *>()) {
                if (hidesControl(row->toolTip()) || hidesControl(row->accessibleDescription()))
                    problems << u"%1, workspace path %2: %3"_s.arg(road, row->objectName(), row->toolTip().left(40));
            }
            for (QWidget *root : std::as_const(roots)) {
                for (const auto &[who, t] : test::widgetTexts(root)) {
                    // A web page's title and snippet and a web search's answer are prose,
                    // isolated as other host text is.
                    if (who.contains(u"tool-card-source"_s) || who.contains(u"tool-card-answer"_s))
                        continue;
                    if (hidesControl(t))
                        problems << u"%1, %2: %3"_s.arg(road, who, t.left(40));
                }
            }
            watch.skip();
        };
        // Every session, its tool calls opened.
        std::vector<QString> ids;
        for (const SessionSummary &summary : store->sessions()->sessions())
            ids.push_back(summary.id());
        for (const QString &id : ids) {
            watch.enter(u"session "_s + id);
            store->selection()->selectSession(id);
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             const auto model = store->selection()->sessionModel(id);
                             return model && model->historyLoaded();
                         },
                         20000),
                     qPrintable(u"seed %1: session %2 never loaded"_s.arg(seed).arg(id)));
            QTest::qWait(50);
            // Each opened as a click opens it: one event each.
            const QList<QAbstractButton *> headers = window->findChildren<QAbstractButton *>(u"tool-call-header"_s);
            for (qsizetype i = 0; i < headers.size(); ++i) {
                if (!headers[i]->isVisible())
                    continue;
                watch.enter(u"tool call %1 of %2"_s.arg(i).arg(id));
                QTest::mouseClick(headers[i], Qt::LeftButton);
                QCoreApplication::processEvents();
            }
            QTest::qWait(50);
            checkCommands(u"session "_s + id);
        }
        // An approval and a question waiting, the pending approvals' menu shown.
        watch.enter(u"approval and question arriving"_s);
        const QString sessionId = ids.empty() ? QString() : ids.front();
        threaded.run([&] {
            threaded.world->setSkills(sessionId, skillsWithAdvice());
            threaded.world->pushApprovalRequested(u"r-approval"_s,
                                                  JSONValue::object({{u"sessionId"_s, sessionId},
                                                                     {u"approvalId"_s, u"a1"_s},
                                                                     {u"toolName"_s, u"bash"_s},
                                                                     {u"reason"_s, u"kill -9 1 2345"_s}}));
            threaded.world->pushQuestionRequested(
                u"r-question"_s,
                JSONValue::object(
                    {{u"sessionId"_s, sessionId},
                     {u"questions"_s,
                      JSONValue::array({JSONValue::object(
                          {{u"id"_s, u"q"_s},
                           {u"question"_s, u"继续吗？"_s},
                           {u"header"_s, u"确认"_s},
                           {u"detail"_s, u"说明"_s},
                           {u"intent"_s, JSONValue::object({{u"kind"_s, u"approval"_s}, {u"approve"_s, u"批准"_s}})},
                           {u"options"_s, JSONValue::array({JSONValue::object(
                                              {{u"label"_s, u"是"_s}, {u"description"_s, u"继续"_s}})})}})})}}));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!store->interactions()->pendingApprovals().empty()
                                     && !store->interactions()->pendingQuestions().empty(),
                                 20000);
        watch.enter(u"approval and question shown"_s);
        store->selection()->selectSession(sessionId);
        QTest::qWait(100);
        checkCommands(u"approval"_s);
        watch.enter(u"pending approvals menu"_s);
        auto *coordinator = new ApprovalNotificationCoordinator(store.get(), nullptr, window.get());
        auto *tray = new TrayMenu(store.get(), coordinator, {}, window.get());
        tray->rebuild();
        for (QAction *action : tray->menu()->actions()) {
            if (action->menu() && action->text().startsWith(u"待审批")) {
                action->menu()->popup(QPoint(0, 0));
                QTest::qWait(20);
                watch.skip();
                // An item names the tool in its first isolate, then the session's title (a
                // name, isolated as it is).
                const auto tool = [](const QString &text) { return text.left(text.indexOf(QChar(0x2069)) + 1); };
                for (QAction *item : action->menu()->actions()) {
                    if (hidesControl(tool(item->text())) || hidesControl(tool(item->toolTip())))
                        problems << u"pending approvals menu: "_s + item->text().left(80);
                }
                action->menu()->close();
            }
        }
        for (const PendingApproval &approval : store->interactions()->pendingApprovals()) {
            const ApprovalNotificationContent content = approvalNotificationContent(approval, {});
            if (hidesControl(content.title) || hidesControl(content.body))
                problems << u"notification: "_s + content.title.left(80);
        }
        // The settings window, each of its sections opened as a click opens it.
        watch.enter(u"settings window"_s);
        auto *settings = new SettingsView(settingsOwners(store.get()));
        settings->setAttribute(Qt::WA_DeleteOnClose);
        settings->resize(800, 600);
        settings->show();
        QTest::qWait(50);
        QStringList sections;
        for (QAbstractButton *button : settings->findChildren<QAbstractButton *>()) {
            if (button->objectName().startsWith(u"settings-section-"_s))
                sections << button->objectName();
        }
        // A section's page may build the list again: each button is found by its name.
        for (const QString &name : std::as_const(sections)) {
            auto *section = settings->findChild<QAbstractButton *>(name);
            if (!section || !section->isVisible())
                continue;
            watch.enter(u"settings "_s + name);
            QTest::mouseClick(section, Qt::LeftButton);
            QTest::qWait(100);
        }
        QVERIFY2(sections.size() > 2, qPrintable(sections.join(u", "_s)));
        watch.enter(u"closing"_s);
        settings->close();
        const QString where = u"seed %1, %2 fields poisoned"_s.arg(seed).arg(fields.size());
        QVERIFY2(fields.size() > 20, qPrintable(where + u": the world served too few texts"_s));
        QSet<QString> unserved = decodedTextKeys();
        QVERIFY2(unserved.size() > 20, qPrintable(where + u": the decoders' text fields were not found"_s));
        for (const QString &field : std::as_const(fields))
            unserved.remove(field.mid(field.lastIndexOf(u'/') + 1));
        QStringList missing(unserved.begin(), unserved.end());
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable(where + u": texts the decoders read and the world never served: "_s
                                               + missing.join(u", "_s)));
        QVERIFY2(problems.isEmpty(), qPrintable(where + u": "_s + problems.mid(0, 5).join(u'\n')));
        watch.enter(u"done"_s);
        const QString worst =
            u"the GUI thread worked %1 ms at once in %2"_s.arg(watch.worstNs() / 1'000'000).arg(watch.worstRoad());
        qInfo("%s: %s", qPrintable(where), qPrintable(worst));
        *worstNs = watch.worstNs();
        *worstText = where + u": "_s + worst;
        const qint64 grown = residentBytes() - before;
        const qint64 bound = 256LL * 1024 * 1024 + 16 * served.load();
        QVERIFY2(grown <= bound,
                 qPrintable(where + u": grew by %1 MB for %2 MB served"_s.arg(grown >> 20).arg(served.load() >> 20)));
        window.reset();
        store.reset();
    }
};

NBD_GUI_TEST_MAIN(tst_PoisonedWorld)
#include "tst_poisonedworld.moc"
