// Screenshots of the conversation's content, built from the real widgets offscreen: every tool
// card kind, Markdown, and a long session in the main window against the in-process demo host
// (user bubbles, reasoning, chips open and closed, notices, the error banner, the queue dock,
// the empty state). Run once per appearance:
//
//   NBD_APPEARANCE=light conversation_gallery OUT_DIR
//   NBD_APPEARANCE=dark  conversation_gallery OUT_DIR
//
// Writes OUT_DIR/<name>-<appearance>.png and prints each path.

#include "WidgetBenchSupport.h"
#include "App/ContentView.h"
#include "SimDemoWorld.h"
#include "SimHost.h"
#include "SimSessions.h"
#include "SimWorld.h"
#include "Session/SessionModel.h"
#include "Store/AppModel.h"
#include "UI/Conversation/ConversationTranscript.h"
#include "UI/Conversation/ConversationView.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Conversation/RowHeaderButton.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Conversation/TranscriptRowViews.h"
#include "UI/Shared/Theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>

using namespace nbd;
using namespace Qt::StringLiterals;

namespace {

// Both are set once in main before any capture: g_out is the output directory (argv[1], or
// /tmp/shots/blocks), g_mode is "dark" or "light" from Theme::isDark(), so one run per appearance
// yields a second set of files instead of overwriting the first.
QString g_out;
QString g_mode;

// The path joins directory, shot name and appearance, e.g. "/tmp/shots/blocks" + "markdown" +
// "dark" gives /tmp/shots/blocks/markdown-dark.png; grab() renders the widget offscreen and the
// path is printed to stdout afterwards.
void save(QWidget *widget, const QString &name)
{
    const QString path = g_out + u'/' + name + u'-' + g_mode + u".png"_s;
    widget->grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

// Spins the event loop for at least `ms` milliseconds, in slices of up to 20 ms, so deferred
// layouts, timers and repaints run before a grab; a single processEvents call would leave queued
// work undone.
void settle(int ms = 150)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Wraps a C literal as UTF-8 bytes and parses it; the card presentations below are written as raw
// JSON strings and go through this.
JSONValue json(const char *text)
{
    return parseJSON(QByteArray(text));
}

// A canvas of the transcript's column width holding widgets one under another.
class Sheet : public QWidget
{
public:
    // The Window colour is set to Theme::canvas() and auto-filled so the PNG shows the
    // application's background around the widgets rather than the default palette; margins 24/20
    // and spacing 18 set the gaps around and between widgets.
    Sheet()
    {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Theme::canvas());
        setPalette(p);
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(24, 20, 24, 20);
        m_column->setSpacing(18);
        m_column->setAlignment(Qt::AlignTop);
    }
    void add(QWidget *w) { m_column->addWidget(w); }
    // Two passes are needed: the sheet is first shown at width 772 so its children lay out at that
    // width, then it is resized to the height the layout wants for 772 (or to sizeHint's height
    // when heightForWidth reports none, i.e. not above 0), and settled again so the new size is
    // painted before the grab. Hiding afterwards keeps the next sheet's shot alone.
    void shoot(const QString &name)
    {
        resize(772, 200);
        show();
        settle();
        resize(772, heightForWidth(772) > 0 ? heightForWidth(772) : sizeHint().height());
        settle();
        save(this, name);
        hide();
    }

private:
    QVBoxLayout *m_column;
};

void cards()
{
    // One screenshot's input: `name` is the file stem, `presentation` the card's JSON, `arguments`
    // the tool call's arguments, `result` its result text if any, and `error` marks a failed call,
    // as in card-terminal-failed with exit code 127.
    struct Card
    {
        const char *name;
        const char *presentation;
        QString arguments;
        std::optional<QString> result;
        bool error = false;
    };
    const std::vector<Card> list = {
        {"card-terminal",
         R"j({"card":"terminal","description":"运行解析器的测试","cwd":"/home/dev/src/nimbrel-web/build","exitCode":0,)j"
         R"j("output":"Test project /home/dev/src/nimbrel-web/build\n    Start 1: tst_parser\n1/1 Test #1: tst_parser .......   Passed    0.02 sec\n\n100% tests passed, 0 tests failed out of 1"})j",
         u"{\"command\":\"ctest\"}"_s, u""_s},
        {"card-terminal-failed",
         R"j({"card":"terminal","cwd":"/srv/app","exitCode":127,"output":"sh: 1: npx: not found"})j", u"{}"_s,
         u"sh: 1: npx: not found"_s, true},
        {"card-diff",
         R"j({"card":"diff","diffs":[{"path":"src/config/Parser.cpp","oldText":"    if (eq < 0)\n        return {};","newText":"    if (eq <= 0)\n        return std::nullopt;"},)j"
         R"j({"newText":"# 配置示例\nkey = value\n"}]})j",
         u"{}"_s, u"ok"_s},
        {"card-search",
         R"j({"card":"search","total":3,"files":[{"path":"src/config/Parser.cpp","matches":[{"lineNumber":42,"line":"Entry parseLine(QStringView line)"},)j"
         R"j({"lineNumber":97,"line":"    auto entry = parseLine(rest);"}]},{"path":"tests/tst_parser.cpp","matches":[{"lineNumber":12,"line":"    QCOMPARE(parseLine(u\"a = 1\"), expected);"}]}]})j",
         u"{}"_s, u"3"_s},
        {"card-search-paths",
         R"j({"card":"search","shape":"paths","total":40,"truncated":true,"paths":["src/config/Parser.cpp","src/config/Parser.h","tests/tst_parser.cpp"]})j",
         u"{}"_s, u"…"_s},
        {"card-read",
         R"j({"card":"read","path":"src/config/Parser.cpp","totalLines":180,"lines":[{"number":40,"text":"// One line of the file: a key, \"=\", a value."},)j"
         R"j({"number":41,"text":""},{"number":42,"text":"Entry parseLine(QStringView line)"},{"number":43,"text":"{"},{"number":44,"text":"    const qsizetype eq = line.indexOf(u'=');"}]})j",
         u"{}"_s, u"…"_s},
        {"card-web-fetch",
         R"j({"card":"web","kind":"fetch","url":"https://example.org/ini-format","statusCode":200,"truncated":true})j",
         u"{}"_s, u"…"_s},
        {"card-web-search",
         R"j({"card":"web","answer":"INI 文件以分号或井号开始注释，键值之间用等号分隔。","sources":[{"title":"INI file - overview","url":"https://example.org/wiki/INI_file",)j"
         R"j("snippet":"An INI file is a configuration file that consists of text-based content with a structure and syntax comprising key–value pairs."},{"url":"https://example.com/spec/ini"}]})j",
         u"{}"_s, u"…"_s},
        {"card-generic",
         R"j({"title":"检查代码风格","rawInput":{"fix":false,"files":["src/config/Parser.cpp"]},"content":[{"type":"text","text":"0 problems"}],)j"
         R"j("locations":[{"path":"src/config/Parser.cpp","line":42},{"path":"tests/tst_parser.cpp"}]})j",
         u"{}"_s, u"0 problems"_s},
    };
    // Each card gets a fresh Sheet on the stack, destroyed at the end of the iteration, so every
    // PNG holds exactly one card.
    for (const Card &card : list) {
        Sheet sheet;
        sheet.add(
            new ToolPresentationView(ToolCardInput{json(card.presentation), card.arguments, card.result, card.error}));
        sheet.shoot(QString::fromLatin1(card.name));
    }
}

// The first text exercises headings of levels 1, 2, 3 and 5, inline emphasis, strike-through and a
// link, a line break inside a paragraph, an ordered list starting at 3, bullets, a quote, a fenced
// block with an over-long line, and a rule; the second MarkdownText is built with the flag true
// and saved as markdown-streaming.
void markdown()
{
    const QString text = uR"(# 一级标题
## 完成情况

解析器现在**只扫描一遍**输入，`parseLine` 不再回溯；*斜体*、~~删除线~~ 和 [链接](https://example.org) 也都支持。
同一段的第二行保留换行。

### 改动
3. 空键（如 `= 1`）返回 *无结果*，不再崩溃
7. 注释行以 `#` 或 `;` 开始
9. 新增 6 个测试用例

- 所有测试通过
- 无新的警告

> 旧格式的文件仍可读取，只是不再接受空键。

```cpp
std::optional<Entry> parseLine(QStringView line);
// 空键返回 std::nullopt（中文注释）
// a long line that scrolls sideways rather than wrapping inside the box, to show how it behaves
```

---

##### 五级标题
下一步可以为 `include` 指令补充测试。)"_s;
    Sheet sheet;
    sheet.add(new MarkdownText(text, false));
    sheet.shoot(u"markdown"_s);
    Sheet streaming;
    streaming.add(new MarkdownText(u"正在输出 **Markdown** 原文，`标记` 不解析"_s, true));
    streaming.shoot(u"markdown-streaming"_s);
}

// A turn streaming into the transcript: the raw text with the cursor under it, the working line.
void streaming()
{
    // Each event gets the next `seq` (1, 2, 3, …) and a time of 0 before applyLive; the sequence
    // stops after the text delta, with no block end or turn end, so the turn is still open when
    // the transcript shows it.
    auto model = SessionModel::create(u"gallery-stream"_s);
    qint64 seq = 0;
    auto feed = [&](JSONValue draft) {
        JSONValue event = draft.with(u"seq"_s, JSONValue(++seq)).with(u"time"_s, JSONValue(0.0));
        model->applyLive(SessionEvent::fromLiveValue(event), std::nullopt);
    };
    namespace events = sim::events;
    feed(events::userMessage(u"m1"_s, u"解析器为什么会在空键上崩溃？"_s));
    feed(events::turnStart(1));
    feed(events::stepStart(1, 1));
    feed(events::blockStart(1, 1, 0));
    feed(events::textDelta(
        1, 1, 0,
        u"问题出在 `parseLine` 里：当一行以 **=** 开头时，键是空的，后面的代码却假定它至少有一个字符。\n"
        "The fix checks the position of the equals sign before taking the key, and returns no "
        "entry for an empty one.\n\n接下来我会补一个测试用例，覆盖"_s));
    // Marking the model running and settling before any view exists lets the model finish its own
    // processing, so the transcript is given a ready state.
    model->setRunning(true);
    settle(200);
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette p = window.palette();
    p.setColor(QPalette::Window, Theme::canvas());
    window.setPalette(p);
    window.resize(900, 420);
    // The transcript is parented by the window and sized to it by hand; setSession comes after
    // show() so the rows are built at the shown size, and the 400 ms settle lets them paint.
    auto *transcript = new ConversationTranscript(nullptr, nullptr, &window);
    transcript->resize(900, 420);
    window.show();
    transcript->setSession(model);
    settle(400);
    save(&window, u"conversation-streaming"_s);
}

// Without a listening simulated host the whole set of conversation shots is skipped, silently.
void conversation()
{
    sim::SimHost host;
    if (!host.listen())
        return;
    std::unique_ptr<sim::SimWorld> world = sim::makeDemoWorld(&host);
    // The settings file lives in a temporary directory removed on return; it points the store at
    // the simulated host's URL with launch mode "external", and the AppModel takes ownership of
    // the QSettings.
    QTemporaryDir dir;
    auto settings = std::make_unique<QSettings>(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    settings->setValue(u"nbd.serverURL"_s, host.baseUrl().toString());
    settings->setValue(u"nbd.launchMode"_s, u"external"_s);
    AppModel store(std::move(settings), false);
    ContentView window(&store);
    window.resize(1280, 860);
    window.show();
    // The empty state is captured before connect(); the 1500 ms settle after it gives the store
    // time to connect and list the demo sessions.
    settle(300);
    save(&window, u"conversation-empty"_s);
    store.connect();
    settle(1500);

    // The view is looked up by type inside the ContentView; the later calls assume it is present.
    auto *view = window.findChild<ConversationView *>();
    // Selecting a session, then waiting 1.2 s so its history loads and the transcript builds its
    // rows before a shot.
    auto select = [&](const QString &id) {
        store.selection()->selectSession(id);
        settle(1200);
    };
    select(u"s-login"_s);
    TranscriptListView *list = view->transcript()->list();
    // Scrolling to the first entry's key puts the top of the long session in view.
    list->scrollToKey(list->entries().front().key);
    settle();
    save(&window, u"conversation-long"_s);
    // Open the reasoning and the failed call by clicking their headers.
    for (TranscriptEntryView *entry : list->liveViews()) {
        // Only chips whose result is an error are clicked open; the reasoning loop below opens
        // just the first reasoning header it finds, then stops.
        if (auto *chip = entry->findChild<ToolCallChip *>(); chip && chip->block().resultIsError)
            QTest::mouseClick(chip->header(), Qt::LeftButton);
    }
    settle();
    for (TranscriptEntryView *entry : list->liveViews()) {
        if (auto *header = entry->findChild<QAbstractButton *>(u"reasoning-header"_s)) {
            QTest::mouseClick(header, Qt::LeftButton);
            break;
        }
    }
    settle();
    save(&window, u"conversation-expanded"_s);
    // The banner is raised and the list scrolled to its end without animation (false) so both
    // appear in the conversation-banner shot.
    store.errors()->showTransientError(u"队列操作失败：connection refused"_s);
    list->scrollToBottom(false);
    settle();
    save(&window, u"conversation-banner"_s);

    select(u"s-parser"_s);
    // Open the edit's card and bring it to the top of the view.
    QString opened;
    // The edit chip is recognised by its icon name; after clicking it, the entry's key is found by
    // matching each entry's view against this one, and if several chips match the last one's key
    // is kept.
    for (TranscriptEntryView *entry : list->liveViews()) {
        if (auto *chip = entry->findChild<ToolCallChip *>();
            chip && ToolCallChip::toolIcon(chip->block()) == u"doc.badge.plus"_s) {
            QTest::mouseClick(chip->header(), Qt::LeftButton);
            for (const TranscriptEntry &e : list->entries())
                if (list->viewFor(e.key) == entry)
                    opened = e.key;
        }
    }
    // The scroll waits for a settle so the expanded card's height is known; if no chip matched,
    // `opened` stays empty and the view is not moved.
    settle();
    if (!opened.isEmpty())
        list->scrollToKey(opened);
    settle();
    save(&window, u"conversation-cards"_s);
    list->scrollToBottom(false);
    settle();
    save(&window, u"conversation-markdown"_s);

    // A queued item: an id, a message whose content is one text part, and placement "queued".
    auto item = [](const QString &id, const QString &text) {
        return JSONValue::object(
            {{u"id"_s, id},
             {u"message"_s, JSONValue::object({{u"content"_s, JSONValue::array({JSONValue::object(
                                                                  {{u"type"_s, u"text"_s}, {u"text"_s, text}})})}})},
             {u"placement"_s, u"queued"_s}});
    };
    // The two items are pushed by the demo world onto session s-parser; the 600 ms wait lets them
    // reach the dock before its header is clicked open, if the header exists.
    world->pushQueue(u"s-parser"_s, JSONValue::array({item(u"q1"_s, u"顺便把 README 里的示例也更新一下"_s),
                                                      item(u"q2"_s, u"再跑一遍完整的测试"_s)}));
    settle(600);
    if (auto *header = window.findChild<QAbstractButton *>(u"queued-messages-header"_s))
        QTest::mouseClick(header, Qt::LeftButton);
    settle();
    save(&window, u"conversation-queue"_s);
}

} // namespace

// The shots run in a fixed order (cards, Markdown, streaming, conversation) and the process
// returns 0 whatever the saves did.
int main(int argc, char **argv)
{
    bench::StartedApplication<> app(argc, argv);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : u"/tmp/shots/blocks"_s;
    g_mode = Theme::isDark() ? u"dark"_s : u"light"_s;
    // mkpath creates the output directory together with any missing parents.
    QDir().mkpath(g_out);
    cards();
    markdown();
    streaming();
    conversation();
    return 0;
}
