// Host data of hostile shapes, offscreen: for each shape, the longest time the GUI thread was
// busy in one go (the largest gap of a 1 ms heartbeat, less its period) while the view was built,
// shown, scrolled through and, for cards, collapsed again; and the resident memory after it.
//
//   shape.<name>.max_block_ms, shape.<name>.rss_mb
//
// Cards: diff_5000 (a diff of 5,000 files), web_10000 (a web search of 10,000 sources),
// generic_10000 (a generic card of 10,000 locations), cards_18_expand_collapse (18 cards of a
// megabyte each opened and closed). Markdown answers: markdown_line_1mb (one unbroken line),
// markdown_combining_100k ("e" under 100,000 combining marks), markdown_zwj_160k (an emoji-ZWJ
// paragraph of 160,000 units), markdown_fence_100k (a fence of 100,000 lines never closed),
// code_2m_lines (a code block of 2,000,000 lines and a paragraph after it). The wire:
// reply_50mb (a 50 MB answer to a remote call, valid and garbage), frames_100k (100,000 stream
// frames into the open session through the store). settings_2000: the host's settings of 2,000
// namespaces opened in the settings window. The terminal dock: terminal_random_10mb,
// terminal_line_5mb, terminal_yes, terminal_marks_5mb (one letter under marks without end),
// terminal_zwj_5mb (emoji joined into one endless sequence), terminal_bidi_thaana_5mb (lines
// of an override, Thaana, Devanagari and an isolate). Texts outside the cards: user_lines_1mb and user_line_1mb
// (the user's own message of 40-character lines, and of one line), composer_lines_1mb and
// composer_line_1mb (pasted into the prompt field, then ten keys typed), error_5mb (the error
// banner), tooltip_chinese_1m (a tooltip of a million Chinese characters), workspace_1mb (a
// workspace of a megabyte's title and path in the sidebar and the new-session popover).
// Costly shapes by other roads: quickask_zwj_20k, quickask_flags_100k, quickask_marks_1m (the
// Quick Ask panel with that clipboard), settings_error_1mb and settings_error_cjk_1m (a
// settings label's error), prompt_accessible_100k and _1m (the prompt field set through its
// accessible text, then ten keys; _marks_1m, _flags_1m and _zwj_1m of those shapes),
// user_bubble_marks/flags/zwj_10_lines (ten lines of each just under the long view's line
// length; _short_lines: ten lines of 25 flags or 12 family emoji), pulldown_menu_1mb (a model id in the composer's
// pull-down and a menu item). Scripts and direction: markdown_stacked_20k, _tibetan_20k,
// _mongolian_20k and _isolates_20k (an answer under the long-text limits in units: letters under
// 300 marks, Tibetan stacks of 120, Mongolian words of 1,400 letters, isolates nested 124 deep,
// in lines of 1,500 units), question_detail_stacked_20k and _tibetan_20k (a question card's
// Markdown detail of those), question_options_mongolian_50 and _ascii_50 (50 options of 4,000
// letters), preview_syriac_100k, _mongolian_100k and _isolates_100k (the file browser's preview),
// settings_error_mongolian_1k (a settings label); settings_values_mongolian_20k, _tibetan_20k and
// _zwj_20k (two settings namespaces of five values of each shape, in their editors).
//
// Every road of a long text in every script and direction shape ("roads" as the only argument):
// road_<road>_<shape>, the roads an answer shown (answer) and shown again as a switch from the
// trajectory back to the conversation does (switch), a question's Markdown detail
// (question_detail), ten and fifty options of 4,000-unit labels and descriptions (options_10,
// options_50), the file browser's preview (preview), the host's settings values in their editors
// (settings), thirty namespaces of five values of 4,000 units (settings_30) and the settings window over a host all of whose texts take the shape
// (settings_world); the shapes conjoining Hangul jamo, Tibetan stacks, Mongolian, Syriac, Arabic
// with tatweel, nested isolates, stacked marks, N'Ko, ASCII, implicit direction marks,
// embeddings and overrides, and isolates. With NBD_BENCH_SECTIONS set, settings_world prints each
// section's figure too.
//
// Arguments pick shapes by name, in their order (none: all but the roads).

#include "SimHost.h"
#include "SimSessions.h"
#include "SimWorld.h"
#include "TranscriptBenchSupport.h"
#include "WidgetBenchSupport.h"
#include "Domain/Sessions.h"
#include "App/ViewOwners.h"
#include "Store/AppModel.h"
#include "Store/SessionSelection.h"
#include "Store/WorkspaceTerminalModel.h"
#include "UI/Composer/ComposerLogic.h"
#include "UI/Conversation/ErrorNotice.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/TranscriptListView.h"
#include "UI/Settings/HostSettingsTab.h"
#include "UI/Settings/SettingsSection.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/PromptEdit.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Shared/MenuText.h"
#include "UI/QuickAsk/QuickAskHUDView.h"
#include "UI/Settings/SettingsControls.h"
#include "Store/QuickAskHUDModel.h"
#include "UI/Sidebar/NewSessionPopover.h"
#include "UI/Sidebar/SidebarView.h"
#include "UI/Tools/WorkspaceTerminalDock.h"
#include "UI/Tools/WorkspaceFileBrowserView.h"
#include "UI/Composer/QuestionViews.h"
#include "Store/Interactions.h"
#include "Wire/WireClient.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QMenu>
#include <QClipboard>
#include <QKeyEvent>
#include <QCoroTask>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QFile>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace nbd;
using namespace Qt::StringLiterals;
using namespace nbd::bench;
namespace events = nbd::sim::events;

namespace {

// A 1 ms single-shot timer started again at each tick: the largest gap between two ticks is
// the longest the GUI thread was kept from its event loop.
class Heartbeat : public QObject
{
public:
    Heartbeat()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start(1);
    }
    double stop()
    {
        tick();
        m_timer.stop();
        return std::max(0.0, m_longest - 1.0);
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, double(now - m_last) / 1e6);
        m_last = now;
        m_timer.start(1);
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_longest = 0;
};

Heartbeat *heartbeat()
{
    static Heartbeat beat;
    return &beat;
}

// Runs `step` as one event, then the event loop until `done` holds (at most a minute) and
// `settleMs` have passed; the longest block seen.
double measure(const std::function<void()> &step, const std::function<bool()> &done = {}, int settleMs = 300)
{
    QCoreApplication::processEvents();
    heartbeat()->start();
    bool stepped = false;
    QTimer::singleShot(0, [&] {
        step();
        stepped = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!stepped || clock.elapsed() < settleMs || (done && !done() && clock.elapsed() < 60'000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return heartbeat()->stop();
}

// The resident memory is read with the freed heap returned to the system first: what the
// shape still holds, not what earlier shapes once took.
void report(const QString &name, double blockMs)
{
    ::malloc_trim(0);
    print(QByteArray("shape." + name.toUtf8() + ".max_block_ms").constData(), blockMs);
    print(QByteArray("shape." + name.toUtf8() + ".rss_mb").constData(), rssMb());
}

// Scrolls the transcript through its height in steps, each step as its own event.
double scrollThrough(ConversationTranscript *transcript, int steps = 20)
{
    QScrollBar *bar = transcript->list()->verticalScrollBar();
    double longest = 0;
    for (int i = 0; i <= steps; ++i)
        longest = std::max(longest, measure([&] { bar->setValue(int(qint64(bar->maximum()) * i / steps)); }, {}, 60));
    return longest;
}

// ---- Markdown answers ----

double markdownAnswer(const QString &text)
{
    auto model = SessionModel::create(u"markdown"_s);
    Feeder feed(model.get());
    feed.finishedAnswer(text);
    settle(model.get());
    TranscriptWindow shown;
    const double show = measure(
        [&] {
            shown.transcript->setSession(model);
            shown.window.repaint();
        },
        [&] { return markdownParsed(shown.transcript); }, 500);
    return std::max(show, scrollThrough(shown.transcript));
}

QString codeBlock(int lines)
{
    QString text = u"```\n"_s;
    text.reserve(qsizetype(lines) * 8 + 64);
    for (int i = 0; i < lines; ++i)
        text += QString::number(i) + u'\n';
    return text + u"```\n\n之后的文字。\n"_s;
}

QString fenceWithoutEnd(int lines)
{
    QString text = u"```python\n"_s;
    for (int i = 0; i < lines; ++i)
        text += u"value_"_s + QString::number(i) + u" = compute("_s + QString::number(i) + u")\n"_s;
    return text;
}

// ---- Cards ----

// One tool call whose card is `view`, expanded, scrolled through and collapsed.
double card(const JSONValue &view, const QString &result = u"完成"_s)
{
    auto model = SessionModel::create(u"card"_s);
    Feeder feed(model.get());
    feed.toolCallStep(u"运行"_s, u"tool"_s, result, view);
    feed(events::turnEnd(1));
    settle(model.get());
    TranscriptWindow shown(model);
    shown.window.repaint();
    auto *chip = shown.transcript->findChild<ToolCallChip *>(u"tool-call-chip"_s);
    auto *header = chip ? chip->findChild<QAbstractButton *>(u"tool-call-header"_s) : nullptr;
    if (!header) {
        std::fprintf(stderr, "no tool chip\n");
        return -1;
    }
    const double open = measure([&] {
        header->click();
        shown.window.repaint();
    });
    const double scrolled = scrollThrough(shown.transcript);
    const double close = measure([&] { header->click(); });
    return std::max({open, scrolled, close});
}

JSONValue diffCard(int files)
{
    JSONValue::Elements diffs;
    for (int i = 0; i < files; ++i) {
        diffs.push_back(JSONValue::object({{u"path"_s, u"src/module_%1/file_%2.cpp"_s.arg(i % 50).arg(i)},
                                           {u"oldText"_s, u"int value = %1;\n"_s.arg(i)},
                                           {u"newText"_s, u"int value = %1; // 已更新\n"_s.arg(i + 1)}}));
    }
    return JSONValue::object({{u"card"_s, u"diff"_s}, {u"diffs"_s, JSONValue::array(std::move(diffs))}});
}

JSONValue webCard(int sources)
{
    JSONValue::Elements list;
    for (int i = 0; i < sources; ++i) {
        list.push_back(
            JSONValue::object({{u"url"_s, u"https://example.com/page/%1"_s.arg(i)},
                               {u"title"_s, u"第 %1 个来源：缓存与查找"_s.arg(i)},
                               {u"snippet"_s, u"The resolver caches lookups for %1 ms; 结果已写入。"_s.arg(i)}}));
    }
    return JSONValue::object({{u"card"_s, u"web"_s},
                              {u"answer"_s, u"找到了这些来源。"_s},
                              {u"sources"_s, JSONValue::array(std::move(list))}});
}

JSONValue genericCard(int locations)
{
    JSONValue::Elements list;
    for (int i = 0; i < locations; ++i)
        list.push_back(JSONValue::object({{u"path"_s, u"src/module_%1/file_%2.cpp"_s.arg(i % 50).arg(i)},
                                          {u"line"_s, JSONValue(qint64(i % 900 + 1))}}));
    return JSONValue::object({{u"card"_s, u"generic"_s},
                              {u"content"_s, u"找到的位置"_s},
                              {u"locations"_s, JSONValue::array(std::move(list))}});
}

// 18 tool calls of a megabyte of output each, expanded one after the other, then collapsed.
double eighteenCards()
{
    QString big;
    for (int i = 0; big.size() < 1'000'000; ++i)
        big += u"第 %1 行：编译单元 src/module_%2.cpp 通过检查\n"_s.arg(i).arg(i % 97);
    auto model = SessionModel::create(u"cards"_s);
    Feeder feed(model.get());
    feed(events::userMessage(u"m1"_s, u"运行"_s));
    feed(events::turnStart(1));
    for (int i = 1; i <= 18; ++i) {
        const QString call = u"c"_s + QString::number(i);
        feed(events::stepStart(1, i));
        feed(events::assistantMessage(1, i, QString(), {{call, u"bash"_s}}));
        feed(events::toolResult(1, i, call, big),
             events::toolView(call, JSONValue::object({{u"card"_s, u"terminal"_s},
                                                       {u"cwd"_s, u"/srv"_s},
                                                       {u"exitCode"_s, JSONValue(0)},
                                                       {u"output"_s, big}})));
    }
    feed(events::turnEnd(1));
    settle(model.get());
    TranscriptWindow shown(model);
    TranscriptListView *list = shown.transcript->list();
    std::vector<QString> keys;
    for (const TranscriptEntry &entry : list->entries())
        keys.push_back(entry.key);
    double longest = 0;
    int toggled = 0;
    // Each row brought into view, and every card on it opened; then all of them closed again.
    for (const bool expand : {true, false}) {
        for (const QString &key : keys) {
            longest = std::max(longest, measure([&] { list->scrollToKey(key); }, {}, 60));
            // A click may lay the rows out again and take other cards away.
            QList<QPointer<ToolCallChip>> chips;
            for (ToolCallChip *chip : shown.transcript->findChildren<ToolCallChip *>(u"tool-call-chip"_s))
                chips << chip;
            for (const QPointer<ToolCallChip> &chip : std::as_const(chips)) {
                if (!chip || chip->isExpanded() == expand || !chip->isVisible())
                    continue;
                QAbstractButton *header = chip->findChild<QAbstractButton *>(u"tool-call-header"_s);
                longest = std::max(longest, measure([&] { header->click(); }, {}, 100));
                ++toggled;
            }
        }
    }
    if (toggled < 36)
        std::fprintf(stderr, "only %d cards opened or closed\n", toggled);
    return longest;
}

// ---- The wire ----

// The simulated host on a thread of its own: its work is not the GUI thread's.
struct HostThread
{
    QThread thread;
    QObject context;
    std::unique_ptr<sim::SimHost> host;
    std::unique_ptr<sim::SimWorld> world;
    QUrl baseUrl;

    HostThread()
    {
        thread.start();
        context.moveToThread(&thread);
        run([this] {
            host = std::make_unique<sim::SimHost>();
            if (host->listen(0))
                baseUrl = host->baseUrl();
            world = std::make_unique<sim::SimWorld>(host.get());
        });
    }
    ~HostThread()
    {
        run([this] {
            world.reset();
            host.reset();
        });
        thread.quit();
        thread.wait();
    }
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    }
};

// The call, its outcome whatever it is, then `finished` set.
QCoro::Task<void> callOnce(WireClient client, bool *finished)
{
    try {
        const SessionListValue list =
            co_await client.call<SessionListValue>(u"session.list"_s, JSONValue::emptyObject());
        Q_UNUSED(list);
    } catch (...) {
    }
    *finished = true;
}

double bigReplies()
{
    HostThread host;
    WireSession session;
    const WireClient client(host.baseUrl, &session);
    QByteArray valid = R"({"type":"server-response","rpcId":"x","result":{"ok":true,"value":{"items":[)";
    for (int i = 0; valid.size() < 50'000'000; ++i) {
        if (i > 0)
            valid += ',';
        valid += R"({"sessionId":"s)" + QByteArray::number(i) + R"(","title":"第 )" + QByteArray::number(i)
                 + R"( 个会话：检查缓存","updatedAt":)" + QByteArray::number(i)
                 + R"(,"running":false,"blank":false,"cwd":"/srv/project/module"})";
    }
    valid += "]}}}";
    QByteArray garbage = valid;
    garbage[garbage.size() / 2] = '}';
    double longest = 0;
    for (const QByteArray *body : {&valid, &garbage}) {
        host.run([&] { host.host->setReply(u"session.list"_s, sim::Reply::raw(*body)); });
        bool finished = false;
        longest = std::max(longest, measure([&] { (void)callOnce(client, &finished); }, [&] { return finished; }));
    }
    return longest;
}

// The store on a configuration of its own, connected to `host`.
struct ConnectedStore
{
    QTemporaryDir dir;
    std::unique_ptr<AppModel> store;

    explicit ConnectedStore(const HostThread &host)
    {
        auto settings = std::make_unique<QSettings>(dir.filePath(u"nimbrel.ini"_s), QSettings::IniFormat);
        settings->setValue(u"nbd.serverURL"_s, host.baseUrl.toString());
        settings->setValue(u"nbd.launchMode"_s, u"external"_s);
        settings->sync();
        store = std::make_unique<AppModel>(std::move(settings), true);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30'000 && !store->connection()->phase().isConnected())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

// The host's settings of 2,000 namespaces, each of a few entries, opened in the settings window.
double hostSettings(int count = 2000, const std::function<QString(int, int)> &text = {})
{
    HostThread host;
    JSONValue::Elements namespaces;
    for (int i = 0; i < count; ++i) {
        JSONValue::Members value;
        for (int k = 0; k < 5; ++k)
            value.emplace_back(u"key_%1"_s.arg(k), JSONValue(text ? text(i, k) : u"第 %1 项的值 %2"_s.arg(i).arg(k)));
        namespaces.push_back(JSONValue::object({{u"ns"_s, u"plugin.module_%1"_s.arg(i)},
                                                {u"schema"_s, JSONValue::emptyObject()},
                                                {u"value"_s, JSONValue::object(std::move(value))},
                                                {u"applies"_s, u"live"_s},
                                                {u"secrets"_s, JSONValue::array({})},
                                                {u"revision"_s, JSONValue(qint64(i))}}));
    }
    const JSONValue describe = JSONValue::object(
        {{u"writable"_s, true}, {u"hasDocument"_s, true}, {u"namespaces"_s, JSONValue::array(std::move(namespaces))}});
    host.run([&] { host.host->setReply(u"settings.describe"_s, sim::Reply::value(describe)); });
    ConnectedStore connected(host);
    QWidget window;
    auto *view = new SettingsView(settingsOwners(connected.store.get()), &window);
    window.resize(view->size());
    window.show();
    QCoreApplication::processEvents();
    auto *row =
        window.findChild<QAbstractButton *>(u"settings-section-"_s + settingsSectionRawValue(SettingsSection::Host));
    if (!row) {
        std::fprintf(stderr, "no host settings row\n");
        return -1;
    }
    const auto loaded = [&] {
        auto *page = qobject_cast<HostSettingsTab *>(view->page());
        return page && (page->loaded() || page->loadFailure());
    };
    double longest = measure([&] { row->click(); }, loaded, 500);
    if (auto *area = view->page() ? view->page()->findChild<QScrollArea *>() : nullptr) {
        QScrollBar *bar = area->verticalScrollBar();
        for (int i = 0; i <= 10; ++i)
            longest = std::max(longest, measure([&] { bar->setValue(int(qint64(bar->maximum()) * i / 10)); }, {}, 60));
    }
    return longest;
}

double frameBurst()
{
    constexpr int kFrames = 100'000;
    const QString id = u"burst"_s;
    HostThread host;
    host.run([&] {
        sim::SimWorld::Session session;
        session.id = id;
        session.updatedAt = 1000;
        session.running = true;
        host.world->addSession(session);
        host.world->appendEvent(id, events::userMessage(u"u1"_s, u"开始"_s));
    });
    ConnectedStore connected(host);
    AppModel &store = *connected.store;
    QElapsedTimer waited;
    waited.start();
    store.selection()->selectSession(id);
    std::shared_ptr<SessionModel> model;
    while (waited.elapsed() < 30'000 && !(model = store.selection()->sessionModel(id)))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    while (waited.elapsed() < 30'000 && model && !model->historyLoaded())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!model) {
        std::fprintf(stderr, "no session model\n");
        return -1;
    }
    TranscriptWindow shown(model);
    bool pushed = false;
    quint64 revision = 0;
    QElapsedTimer still;
    const double block = measure(
        [&] {
            // Pushed from the host's thread while the GUI thread takes them in.
            QMetaObject::invokeMethod(
                &host.context,
                [&] {
                    host.world->pushSessionEvent(id, events::turnStart(1));
                    host.world->pushSessionEvent(id, events::stepStart(1, 1));
                    host.world->pushSessionEvent(id, events::blockStart(1, 1, 0));
                    for (int i = 0; i < kFrames; ++i)
                        host.world->pushSessionEvent(id,
                                                     events::textDelta(1, 1, 0, u"词 "_s + QString::number(i) + u' '));
                    pushed = true;
                },
                Qt::QueuedConnection);
        },
        [&] {
            if (model->itemsRevision() != revision) {
                revision = model->itemsRevision();
                still.start();
            }
            return pushed && still.isValid() && still.elapsed() > 1000 && !model->isTranscriptPublishScheduled();
        });
    return block;
}

// ---- Texts outside the cards ----

QString logLines(qsizetype size)
{
    QString text;
    text.reserve(size + 40);
    for (int i = 0; text.size() < size; ++i)
        text += u"2026-12-11 15:36:43 INFO step %1 ok\n"_s.arg(i, 6, 10, QLatin1Char('0'));
    return text;
}

double userMessage(const QString &text)
{
    auto model = SessionModel::create(u"user"_s);
    Feeder feed(model.get());
    feed(events::userMessage(u"m1"_s, text));
    settle(model.get());
    TranscriptWindow shown;
    const double show = measure([&] {
        shown.transcript->setSession(model);
        shown.window.repaint();
    });
    return std::max(show, scrollThrough(shown.transcript));
}

// `text` put into the prompt field by `put`, then ten keys typed, each its own event; checks
// that the field then holds all of it.
double promptFilled(const QString &text, const std::function<void(PromptEdit *)> &put)
{
    QWidget window;
    window.resize(800, 300);
    auto *field = new PromptEdit(16, {composer::visiblePromptLines, 12, 44}, &window);
    field->setGeometry(0, 0, 800, 200);
    window.show();
    QCoreApplication::processEvents();
    field->setFocus();
    double longest = measure([&] { put(field); });
    for (int i = 0; i < 10; ++i) {
        longest = std::max(longest, measure(
                                        [&] {
                                            QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, u"a"_s);
                                            QCoreApplication::sendEvent(field, &press);
                                        },
                                        {}, 60));
    }
    if (field->text().size() != text.size() + 10)
        std::fprintf(stderr, "the field holds %lld of %lld units\n", qint64(field->text().size()),
                     qint64(text.size() + 10));
    return longest;
}

// Pasted as a user pastes.
double composerPaste(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    return promptFilled(text, [](PromptEdit *field) { field->paste(); });
}

double errorBanner(const QString &message)
{
    QWidget window;
    window.resize(800, 300);
    auto *notice = new ErrorNotice(nullptr, &window);
    window.show();
    return measure([&] {
        notice->setMessage(message);
        notice->show();
        window.repaint();
    });
}

double workspaceTexts(qsizetype size)
{
    HostThread host;
    host.run([&] {
        sim::SimWorld::Session session;
        session.id = u"s1"_s;
        session.updatedAt = 1000;
        host.world->addSession(session);
        host.world->addWorkspace({u"w1"_s, u"/"_s + QString(size, u'p'), QString(size, u't'), {u"s1"_s}});
    });
    ConnectedStore connected(host);
    AppModel *store = connected.store.get();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30'000 && store->sessions()->workspaces().empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QWidget window;
    window.resize(300, 700);
    window.show();
    double longest = measure([&] {
        auto *sidebar = new SidebarView(store->sessions(), store->selection(), settingsOwners(store), {}, {}, &window);
        sidebar->setGeometry(0, 0, 300, 700);
        sidebar->show();
        window.repaint();
    });
    for (int i = 0; i < 3; ++i) {
        QPointer<NewSessionPopover> popover;
        longest = std::max(longest, measure([&] {
                               popover = new NewSessionPopover(
                                   store->sessions(), [] {}, nullptr);
                               popover->show();
                               popover->repaint();
                           }));
        delete popover;
    }
    return longest;
}

// ---- Texts of costly shapes by every road ----

QString marks(qsizetype n)
{
    return u"e"_s + QString(n, QChar(0x0301));
}
QString flags(qsizetype n)
{
    return u"\U0001F1E8\U0001F1F3"_s.repeated(n);
}
QString families(qsizetype n)
{
    return u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s.repeated(n);
}

// Ten lines of a text just under the length that sends a user's message to the long view.
QString tenLines(const QString &line)
{
    return QStringList(10, line.left(1990)).join(u'\n');
}

double quickAsk(const QString &clipboard)
{
    QuickAskHUDModel model;
    QuickAskHUDView view(&model, {});
    view.resize(680, 300);
    view.show();
    QCoreApplication::processEvents();
    return measure([&] {
        model.beginCapture(clipboard, false);
        view.repaint();
    });
}

// A settings page's word-wrapped label given a host's error.
double settingsLabel(const QString &message)
{
    QWidget window;
    window.resize(700, 400);
    auto *layout = new QVBoxLayout(&window);
    auto *label = new ThemedLabel({}, QFont(), [] { return QColor(Qt::red); });
    label->setWordWrap(true);
    layout->addWidget(label);
    window.show();
    QCoreApplication::processEvents();
    return measure([&] {
        label->setText(message);
        window.repaint();
    });
}

// Put into the prompt field as dictation or automation does, through the accessible
// editable text.
double promptAccessible(const QString &text)
{
    return promptFilled(text, [&text](PromptEdit *field) {
        QAccessible::queryAccessibleInterface(field)->setText(QAccessible::Value, text);
    });
}

// A model id as the composer's pull-down shows it, and a menu item of it opened.
double pulldownAndMenu(const QString &name)
{
    QWidget window;
    window.resize(800, 100);
    auto *button = new CompactMenuButton(u"切换模型"_s, 0, &window);
    window.show();
    QCoreApplication::processEvents();
    double longest = measure([&] {
        button->setFace(QString(), name);
        button->adjustSize();
        window.repaint();
    });
    QMenu menu;
    longest = std::max(longest, measure([&] {
                           menu.addAction(menuText(name));
                           menu.popup(QPoint(0, 0));
                           menu.repaint();
                       }));
    menu.close();
    return longest;
}

// ---- Texts of costly scripts and direction ----

// About `n` units of each shape: letters under several marks, Tibetan stacks, Mongolian words,
// Syriac words, isolates nested inside each other, and commands with direction marks.
QString stackedMarks(qsizetype n)
{
    QString one = u"e"_s;
    for (int i = 0; i < 300; ++i)
        one += QChar(0x0300 + i % 0x70);
    return (one + u' ').repeated(std::max<qsizetype>(1, n / (one.size() + 1)));
}
QString tibetan(qsizetype n)
{
    QString one = u"\u0F40"_s;
    for (int i = 0; i < 120; ++i)
        one += QChar(0x0F90 + i % 0x2C);
    return (one + u' ').repeated(std::max<qsizetype>(1, n / (one.size() + 1)));
}
// Words of 1,400 letters.
QString mongolian(qsizetype n)
{
    const QString word = u"\u182E\u1823\u1829\u182D\u1823\u182F\u1824\u1837\u1822\u182D"_s.repeated(140);
    return (word + u' ').repeated(std::max<qsizetype>(1, n / (word.size() + 1)));
}
QString syriac(qsizetype n)
{
    return u"\u0720\u072B\u0722\u0710 \u0723\u0718\u072A\u071D\u071D\u0710 "_s.repeated(std::max<qsizetype>(1, n / 12));
}
QString nestedIsolates(qsizetype n)
{
    const QString open = u"\u2067\u05D0\u2066b"_s.repeated(62);
    const QString close = QString(124, QChar(0x2069));
    return (open + close + u' ').repeated(std::max<qsizetype>(1, n / (open.size() + close.size() + 1)));
}

// `text` in lines of about `length` units, each broken after a blank: a text under the
// long-text limits in units.
QString inLines(const QString &text, qsizetype length = 1500)
{
    QString out = text;
    for (qsizetype at = length; at < out.size(); at += length) {
        const qsizetype blank = out.indexOf(u' ', at);
        if (blank < 0)
            break;
        out[blank] = u'\n';
        at = blank;
    }
    return out;
}

// The card of a question whose detail is `detail` and whose `count` options are labelled `label`.
double questionCard(const QString &detail, const QString &label, int count)
{
    HostThread host;
    host.run([&] {
        sim::SimWorld::Session session;
        session.id = u"s1"_s;
        host.world->addSession(session);
    });
    ConnectedStore connected(host);
    JSONValue::Elements options;
    for (int i = 0; i < count; ++i)
        options.push_back(JSONValue::object({{u"label"_s, QString::number(i) + label}, {u"description"_s, label}}));
    JSONValue::Members question{{u"id"_s, u"q"_s},
                                {u"question"_s, label},
                                {u"options"_s, JSONValue::array(std::move(options))}};
    if (!detail.isEmpty())
        question.emplace_back(u"detail"_s, detail);
    const JSONValue payload = JSONValue::object(
        {{u"sessionId"_s, u"s1"_s}, {u"questions"_s, JSONValue::array({JSONValue::object(std::move(question))})}});
    QElapsedTimer waited;
    waited.start();
    const auto streaming = [&] {
        bool open = false;
        host.run([&] {
            open = host.host->connectedCount(sim::Stream::Mux) > 0 && host.host->connectedCount(sim::Stream::Host) > 0;
        });
        return open;
    };
    while (waited.elapsed() < 30'000 && !streaming())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    host.run([&] { host.world->pushQuestionRequested(u"r1"_s, payload); });
    Interactions *interactions = connected.store->interactions();
    while (waited.elapsed() < 30'000 && interactions->pendingQuestions().empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (interactions->pendingQuestions().empty())
        return -1;
    QWidget window;
    window.resize(740, 800);
    auto *layout = new QVBoxLayout(&window);
    window.show();
    QCoreApplication::processEvents();
    return measure([&] {
        layout->addWidget(new QuestionCard(interactions, interactions->pendingQuestions().front()));
        window.repaint();
    });
}

// A file of `text` in the workspace's file browser, its preview opened.
double filePreview(const QString &text)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(u"a.txt"_s));
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(text.toUtf8());
    file.close();
    QWidget window;
    window.resize(900, 600);
    auto *browser = new WorkspaceFileBrowserView(QUrl::fromLocalFile(dir.path()), std::nullopt, &window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(browser);
    window.show();
    QCoreApplication::processEvents();
    auto *preview = browser->findChild<QPlainTextEdit *>(u"workspace-files-preview"_s);
    return measure([&] { browser->selectFile(QUrl::fromLocalFile(file.fileName())); },
                   [&] { return !browser->isLoading() && preview && !preview->document()->isEmpty(); }, 1000);
}

// ---- The terminal ----

double terminal(const QString &command)
{
    QTemporaryDir dir;
    QWidget window;
    window.resize(1000, 400);
    auto *model = new WorkspaceTerminalModel(QUrl::fromLocalFile(dir.path()), &window);
    auto *dock = new WorkspaceTerminalDock(
        model, [] {}, &window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(dock);
    window.show();
    QCoreApplication::processEvents();
    QElapsedTimer idle;
    return measure([&] { model->execute(command); },
                   [&] {
                       if (model->isRunning())
                           return false;
                       if (!idle.isValid())
                           idle.start();
                       return idle.elapsed() > 500;
                   });
}

// ---- Settings of a host whose every text is hostile ----

// Keys the protocol routes by or chooses among keep their values; every other string the host
// serves is `text`.
bool routes(const QString &where)
{
    const QStringView key = QStringView(where).mid(where.lastIndexOf(u'/') + 1);
    static const QStringList routing{u"id"_s,    u"type"_s, u"card"_s,    u"kind"_s,      u"status"_s,
                                     u"phase"_s, u"role"_s, u"mode"_s,    u"placement"_s, u"method"_s,
                                     u"state"_s, u"ns"_s,   u"applies"_s, u"origin"_s,    u"source"_s};
    return key.endsWith(u"Id") || key.endsWith(u"Ids") || routing.contains(key);
}

// The settings window over a host of thirty plugins, dynamic plugins and skills, ten settings
// namespaces and a credential, each of whose texts is `text`: every section opened in turn.
double settingsWorld(const QString &text)
{
    // Thirty of each: more than a page shows at once.
    constexpr int kEach = 30;
    HostThread host;
    host.run([&] {
        sim::SimWorld::Session session;
        session.id = u"s1"_s;
        host.world->addSession(session);
        JSONValue::Elements plugins, dynamic, skills;
        for (int i = 0; i < kEach; ++i) {
            const QString n = QString::number(i);
            plugins.push_back(
                JSONValue::object({{u"entryId"_s, u"e"_s + n}, {u"moduleName"_s, u"m"_s}, {u"enabled"_s, true}}));
            const JSONValue package = JSONValue::object({{u"packageId"_s, u"v"_s},
                                                         {u"name"_s, u"n"_s},
                                                         {u"purpose"_s, u"p"_s},
                                                         {u"hasHostHalf"_s, true},
                                                         {u"hasClientHalf"_s, false}});
            dynamic.push_back(JSONValue::object({{u"pluginId"_s, u"p"_s + n},
                                                 {u"agentId"_s, u"a"_s},
                                                 {u"currentPackageId"_s, u"v"_s},
                                                 {u"packages"_s, JSONValue::array({package})}}));
            skills.push_back(JSONValue::object({{u"name"_s, u"k"_s + n},
                                                {u"description"_s, u"d"_s},
                                                {u"whenToUse"_s, u"w"_s},
                                                {u"modelInvocable"_s, true}}));
            if (i < 10)
                host.world->addSettingsNamespace(u"ns"_s + n, JSONValue::emptyObject(),
                                                 JSONValue::object({{u"k"_s, u"v"_s}}));
        }
        host.world->setPluginInventory(JSONValue::array(std::move(plugins)));
        host.world->setDynamicInventory(JSONValue::array(std::move(dynamic)));
        host.world->setSkills(u"s1"_s, JSONValue::array(std::move(skills)));
        host.world->setCredential(u"KEY"_s, u"env"_s);
        host.host->setStringRewrite([text](const QString &where, const QString &) -> std::optional<QString> {
            if (routes(where))
                return std::nullopt;
            return text;
        });
    });
    ConnectedStore connected(host);
    connected.store->selection()->selectSession(u"s1"_s);
    QWidget window;
    auto *view = new SettingsView(settingsOwners(connected.store.get()), &window);
    window.resize(view->size());
    window.show();
    QCoreApplication::processEvents();
    double longest = 0;
    for (const SettingsSection section : allSettingsSections) {
        auto *row = window.findChild<QAbstractButton *>(u"settings-section-"_s + settingsSectionRawValue(section));
        if (!row) {
            std::fprintf(stderr, "no settings row\n");
            return -1;
        }
        const double block = measure([&] { row->click(); }, {}, 800);
        if (qEnvironmentVariableIsSet("NBD_BENCH_SECTIONS"))
            std::fprintf(stderr, "  %s: %.1f ms\n", qPrintable(settingsSectionRawValue(section)), block);
        longest = std::max(longest, block);
    }
    return longest;
}

// ---- Every road of a long text, in every shape ----

// About `n` units of each shape the host may send, whatever its script or direction.
const std::vector<std::pair<QString, std::function<QString(qsizetype)>>> &scriptShapes()
{
    const auto repeatedTo = [](const QString &piece) {
        return [piece](qsizetype n) { return piece.repeated(std::max<qsizetype>(1, n / piece.size())); };
    };
    static const std::vector<std::pair<QString, std::function<QString(qsizetype)>>> all{
        {u"hangul_jamo"_s, repeatedTo(u"\u1100\u1161\u11A8\u1112\u1161\u11AB\u110B\u1173\u11AF "_s)},
        {u"tibetan"_s, tibetan},
        {u"mongolian"_s, mongolian},
        {u"syriac"_s, syriac},
        {u"arabic_tatweel"_s, repeatedTo(u"\u0628\u0640\u0640\u0640\u0644\u0640\u0640\u0645\u0640\u0640\u0639 "_s)},
        {u"nested_isolates"_s, nestedIsolates},
        {u"stacked_marks"_s, stackedMarks},
        {u"nko"_s, repeatedTo(u"\u07CA\u07EB\u07CB\u07EC\u07CC\u07ED\u07DE\u07F2\u07E0 "_s)},
        {u"ascii"_s, [](qsizetype n) { return QString(n, u'x'); }},
        {u"marks"_s, repeatedTo(u"kill -9 \u200F1 2345\u200F\u061C\u200E "_s)},
        {u"overrides"_s, repeatedTo(u"\u202Eabc\u202Ddef\u202Aghi\u202Bjkl\u202C\u202C\u202C\u202C "_s)},
        {u"isolates"_s, repeatedTo(u"\u2067\u05D0\u05D1\u2069\u2066abc\u2069\u2068\u05D2d\u2069 "_s)},
    };
    return all;
}

// The roads a long text takes into a widget: an answer shown, then shown again as a switch from
// the trajectory back to the conversation does; a question's Markdown detail; ten and fifty
// options of 4,000-unit labels and descriptions; the file browser's preview; the host's
// settings values in their editors.
const std::vector<std::pair<QString, std::function<double(const QString &, const std::function<QString(qsizetype)> &)>>>
    &textRoads()
{
    using Road = std::function<double(const QString &, const std::function<QString(qsizetype)> &)>;
    static const std::vector<std::pair<QString, Road>> all{
        {u"answer"_s, [](const QString &, const auto &make) { return markdownAnswer(inLines(make(19'000))); }},
        {u"switch"_s,
         [](const QString &, const auto &make) {
             auto model = SessionModel::create(u"markdown"_s);
             Feeder feed(model.get());
             feed.finishedAnswer(inLines(make(19'000)));
             settle(model.get());
             TranscriptWindow shown;
             double longest = 0;
             for (int i = 0; i < 3; ++i) {
                 shown.transcript->setSession(nullptr);
                 longest = std::max(longest, measure(
                                                 [&] {
                                                     shown.transcript->setSession(model);
                                                     shown.window.repaint();
                                                 },
                                                 [&] { return markdownParsed(shown.transcript); }, 300));
             }
             return longest;
         }},
        {u"question_detail"_s,
         [](const QString &, const auto &make) { return questionCard(inLines(make(19'000)), u"是"_s, 2); }},
        {u"options_10"_s, [](const QString &, const auto &make) { return questionCard({}, make(4000), 10); }},
        {u"options_50"_s, [](const QString &, const auto &make) { return questionCard({}, make(4000), 50); }},
        {u"preview"_s, [](const QString &, const auto &make) { return filePreview(make(100'000)); }},
        {u"settings"_s,
         [](const QString &, const auto &make) { return hostSettings(2, [&](int, int) { return make(19'000); }); }},
        {u"settings_30"_s,
         [](const QString &, const auto &make) { return hostSettings(30, [&](int, int) { return make(4000); }); }},
        {u"settings_world"_s, [](const QString &, const auto &make) { return settingsWorld(make(4000)); }},
    };
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    StartedApplication<QApplication> app(argc, argv);
    std::vector<std::pair<QString, std::function<double()>>> shapes{
        {u"diff_5000"_s, [] { return card(diffCard(5000)); }},
        {u"web_10000"_s, [] { return card(webCard(10000)); }},
        {u"generic_10000"_s, [] { return card(genericCard(10000)); }},
        {u"markdown_line_1mb"_s, [] { return markdownAnswer(QString(1'000'000, u'x')); }},
        {u"markdown_combining_100k"_s, [] { return markdownAnswer(u"e"_s + QString(100'000, QChar(0x0301))); }},
        {u"markdown_zwj_160k"_s,
         [] { return markdownAnswer(u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s.repeated(20'000)); }},
        {u"markdown_fence_100k"_s, [] { return markdownAnswer(fenceWithoutEnd(100'000)); }},
        {u"code_2m_lines"_s, [] { return markdownAnswer(codeBlock(2'000'000)); }},
        {u"reply_50mb"_s, bigReplies},
        {u"frames_100k"_s, frameBurst},
        {u"terminal_random_10mb"_s, [] { return terminal(u"head -c 10000000 /dev/urandom"_s); }},
        {u"terminal_line_5mb"_s, [] { return terminal(u"head -c 5000000 /dev/zero | tr '\\0' x"_s); }},
        {u"terminal_yes"_s, [] { return terminal(u"yes | head -n 3000000"_s); }},
        {u"terminal_marks_5mb"_s,
         [] { return terminal(u"printf 'e'; yes $'\\xcc\\x81' | tr -d '\\n' | head -c 5000000"_s); }},
        {u"terminal_zwj_5mb"_s,
         [] { return terminal(u"yes $'\\xf0\\x9f\\x91\\xa8\\xe2\\x80\\x8d' | tr -d '\\n' | head -c 5000000"_s); }},
        {u"terminal_bidi_thaana_5mb"_s,
         [] {
             return terminal(
                 u"yes $'\\xe2\\x80\\xae\\xde\\x80\\xde\\xa8\\xe0\\xa4\\x95\\xe2\\x81\\xa7' | head -c 5000000"_s);
         }},
        {u"settings_2000"_s, [] { return hostSettings(); }},
        {u"settings_values_mongolian_20k"_s,
         [] { return hostSettings(2, [](int, int) { return mongolian(19'000); }); }},
        {u"settings_values_tibetan_20k"_s, [] { return hostSettings(2, [](int, int) { return tibetan(19'000); }); }},
        {u"settings_values_zwj_20k"_s, [] { return hostSettings(2, [](int, int) { return families(19'000 / 8); }); }},
        {u"cards_18_expand_collapse"_s, eighteenCards},
        {u"user_lines_1mb"_s, [] { return userMessage(logLines(1'000'000)); }},
        {u"user_line_1mb"_s, [] { return userMessage(QString(1'000'000, u'x')); }},
        {u"composer_lines_1mb"_s, [] { return composerPaste(logLines(1'000'000)); }},
        {u"composer_line_1mb"_s, [] { return composerPaste(QString(1'000'000, u'x')); }},
        {u"error_5mb"_s, [] { return errorBanner(QString(5'000'000, u'x')); }},
        {u"tooltip_chinese_1m"_s, [] { return measure([] { plainToolTip(QString(1'000'000, u'中')); }); }},
        {u"workspace_1mb"_s, [] { return workspaceTexts(1'000'000); }},
        {u"quickask_zwj_20k"_s, [] { return quickAsk(families(20'000)); }},
        {u"quickask_flags_100k"_s, [] { return quickAsk(flags(100'000)); }},
        {u"quickask_marks_1m"_s, [] { return quickAsk(marks(1'000'000)); }},
        {u"settings_error_1mb"_s, [] { return settingsLabel(QString(1'000'000, u'x')); }},
        {u"settings_error_cjk_1m"_s, [] { return settingsLabel(QString(1'000'000, u'中')); }},
        {u"prompt_accessible_100k"_s, [] { return promptAccessible(QString(100'000, u'x')); }},
        {u"prompt_accessible_1m"_s, [] { return promptAccessible(QString(1'000'000, u'x')); }},
        {u"prompt_accessible_marks_1m"_s, [] { return promptAccessible(marks(1'000'000)); }},
        {u"prompt_accessible_flags_1m"_s, [] { return promptAccessible(flags(250'000)); }},
        {u"prompt_accessible_zwj_1m"_s, [] { return promptAccessible(families(125'000)); }},
        {u"user_bubble_marks_10_lines"_s, [] { return userMessage(tenLines(marks(1998))); }},
        {u"user_bubble_flags_10_lines"_s, [] { return userMessage(tenLines(flags(500))); }},
        {u"user_bubble_zwj_10_lines"_s, [] { return userMessage(tenLines(families(250))); }},
        {u"user_bubble_flags_10_short_lines"_s, [] { return userMessage(tenLines(flags(25))); }},
        {u"user_bubble_zwj_10_short_lines"_s, [] { return userMessage(tenLines(families(12))); }},
        {u"pulldown_menu_1mb"_s, [] { return pulldownAndMenu(QString(1'000'000, u'm')); }},
        {u"markdown_stacked_20k"_s, [] { return markdownAnswer(inLines(stackedMarks(19'000))); }},
        {u"markdown_tibetan_20k"_s, [] { return markdownAnswer(inLines(tibetan(19'000))); }},
        {u"markdown_mongolian_20k"_s, [] { return markdownAnswer(inLines(mongolian(19'000))); }},
        {u"markdown_isolates_20k"_s, [] { return markdownAnswer(inLines(nestedIsolates(19'000))); }},
        {u"question_detail_stacked_20k"_s, [] { return questionCard(inLines(stackedMarks(19'000)), u"是"_s, 2); }},
        {u"question_detail_tibetan_20k"_s, [] { return questionCard(inLines(tibetan(19'000)), u"是"_s, 2); }},
        {u"question_options_mongolian_50"_s, [] { return questionCard({}, mongolian(4000), 50); }},
        {u"question_options_ascii_50"_s, [] { return questionCard({}, QString(4000, u'x'), 50); }},
        {u"preview_syriac_100k"_s, [] { return filePreview(syriac(100'000)); }},
        {u"preview_mongolian_100k"_s, [] { return filePreview(mongolian(100'000)); }},
        {u"preview_isolates_100k"_s, [] { return filePreview(nestedIsolates(100'000)); }},
        {u"settings_error_mongolian_1k"_s, [] { return settingsLabel(mongolian(1000)); }},
    };
    std::vector<std::pair<QString, std::function<double()>>> matrix;
    for (const auto &[road, go] : textRoads()) {
        for (const auto &[shape, make] : scriptShapes())
            matrix.emplace_back(u"road_"_s + road + u'_' + shape, [road, go, make] { return go(road, make); });
    }
    // Shapes named in the arguments, in their order; none: all of them. "roads": every road of
    // every script shape.
    QStringList names = app.arguments().mid(1);
    if (names.isEmpty()) {
        for (const auto &shape : shapes)
            names << shape.first;
    }
    if (names == QStringList{u"roads"_s}) {
        names.clear();
        for (const auto &shape : matrix)
            names << shape.first;
    }
    for (const auto &road : matrix)
        shapes.push_back(road);
    for (const QString &name : std::as_const(names)) {
        const auto shape = std::find_if(shapes.begin(), shapes.end(), [&](const auto &s) { return s.first == name; });
        if (shape == shapes.end()) {
            std::fprintf(stderr, "no shape %s\n", qPrintable(name));
            return 1;
        }
        report(name, shape->second());
    }
    return 0;
}
