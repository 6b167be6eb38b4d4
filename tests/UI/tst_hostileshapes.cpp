/*
 * Builds conversation, settings, sidebar and composer views from simulated host data or from texts
 * of hostile shape and size, then checks that each view stays bounded. The checks cover widget
 * counts, the longest text laid out at once, tooltip and accessible-name lengths, grapheme and
 * layout cost, width and placement, and accessibility problems. Shapes holds one store harness and
 * one 740-pixel-wide window: each store() call replaces the harness, each place() call replaces
 * the window, and reset() drops the window before the harness. Three tables drive the data-driven
 * tests: shapes() builds views by entry count or text length, roads() carries one text into a
 * widget by a single path, and textShapes() makes texts of costly scripts. Each test builds a
 * view, lets deferred work settle, measures it, then resets before the next size or row.
 */
#include "AccessibilityWalk.h"
#include "AppModelTestSupport.h"
#include "GuiTestMain.h"
#include "WidgetCensus.h"
#include "WidgetTexts.h"
#include "Inspection/InspectionTestSupport.h"

#include "App/TrayMenu.h"
#include "App/ViewOwners.h"
#include "Domain/Graphemes.h"
#include "Domain/ProtocolNames.h"
#include "Session/SessionModel.h"
#include "System/ApprovalNotificationCoordinator.h"
#include "Session/Transcript.h"
#include "Store/SessionDirectory.h"
#include "Store/SessionSelection.h"
#include "UI/Composer/ComposerView.h"
#include "UI/Composer/GoalBannerView.h"
#include "UI/Composer/QuestionViews.h"
#include "UI/Conversation/BlockView.h"
#include "UI/Conversation/ErrorNotice.h"
#include "UI/Conversation/MessageRows.h"
#include "UI/Conversation/NoticeRow.h"
#include "UI/Conversation/QueuedMessagesDock.h"
#include "UI/Conversation/ToolCallChip.h"
#include "UI/Conversation/ToolPresentationView.h"
#include "UI/Inspection/SubagentCatalogView.h"
#include "UI/Inspection/TrajectoryView.h"
#include "Store/QuickAskHUDModel.h"
#include "UI/QuickAsk/QuickAskHUDView.h"
#include "UI/Settings/ConnectionSettingsTab.h"
#include "UI/Settings/CredentialsTab.h"
#include "UI/Settings/HostSettingsTab.h"
#include "UI/Settings/PluginSettingsTab.h"
#include "UI/Settings/SkillsTab.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/LongTextView.h"
#include "UI/Shared/MarkdownText.h"
#include "UI/Shared/MenuText.h"
#include "UI/Shared/PagedColumn.h"
#include "UI/Shared/PromptEdit.h"
#include "UI/Sidebar/NewSessionPopover.h"
#include "UI/Sidebar/SidebarRowViews.h"
#include "UI/Sidebar/SidebarView.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace nbd;

namespace {

// Whatever the host sends, a view holds about this many widgets and lays out no text longer
// than this at once (longer texts go to views that lay out only the lines they show).
constexpr int kWidgetBound = 600;
// The text bound is LongTextView's own threshold, so the limit this test enforces moves with
// whatever length that view is tuned for.
constexpr qsizetype kTextBound = LongTextView::kLongText;
// Tooltips, accessible names and painted one-line texts keep a first part of a long text.
constexpr qsizetype kToolTipBound = 3 * kRowText;
// Both limits scale with kRowText. An accessible name may keep eight row lengths, more than the
// three a tooltip keeps, and they are checked against the census's longestName and longestToolTip.
constexpr qsizetype kNameBound = 8 * kRowText;
// Shaping: units of characters joined from several code points in one text laid out at once
// (a few lines of emoji), the longest character laid out whole, and the widest a view may ask
// to be in a window of 740 pixels.
constexpr qsizetype kJoinedUnitsBound = 500;
// Measured by countShaping in UTF-16 units per grapheme cluster. The marks shape builds one
// cluster as long as the whole text, so a million-unit marks text passes only if no label holds it
// whole.
constexpr qsizetype kLongestCharacterBound = 128;
// Layout cost (Graphemes::costBoundEnd's measure) of the costliest label a view lays out at
// once, and of all of its texts together: what a screen of rows or options shows, whatever the
// script.
constexpr qsizetype kCostliestTextBound = LongTextView::kLabelLayoutCost;
// Compared with ShapingCensus::layoutCost, which sums every label, laid-out line and rich-text
// block a view holds. Many modest texts can exceed it even when each one is under
// kCostliestTextBound.
constexpr qsizetype kViewLayoutCostBound = 64 * kRowText;
// Checked against a view's minimum size hint, its size hint when it is a window, and each menu's
// size hint. place() makes windows 740 wide, and outOfPlace separately reports controls beyond
// that width.
constexpr int kWidestView = 1000;
// A page of rows: its texts' budget and what the rows' own labels (numbers, states, badges) add.
constexpr qsizetype kPageCostBound = PagedColumn::kPageLayoutCost * 5 / 4;

using Elements = JSONValue::Elements;

// Gives each index its own short label, for example 第 7 项 for i = 7. This keeps list entries
// distinct, and their length grows only with the digits of i.
QString entryText(qsizetype i)
{
    return u"第 "_s + QString::number(i) + u" 项"_s;
}

// A text of `n` characters without a break anywhere.
QString unbroken(qsizetype n)
{
    // The .text rows call this with up to a million, so one label or cell may be asked to hold a
    // million copies of one letter with nowhere to wrap.
    return QString(n, u'x');
}
// Chinese: a line may break between any two characters.
QString chinese(qsizetype n)
{
    // Used as the workspace path beside an unbroken title, so the sidebar gets one text it can
    // wrap anywhere and one it cannot wrap at all.
    return QString(n, u'中');
}
// Words: a line may break after each.
QString words(qsizetype n)
{
    // Makes n / 5 copies of a five-unit word, so the length is n rounded down to a multiple of
    // five. For example, n = 12 gives ten units, and any n below five gives an empty text.
    return u"word "_s.repeated(n / 5);
}
// A build log pasted whole: lines of 40 characters.
QString logLines(qsizetype n)
{
    // Each line is 40 units with its newline and carries the step number padded with zeros to six
    // digits, so a million units make 25,000 lines.
    QString text;
    // Room for one extra line, since the loop may pass n by up to a line before the cut below.
    text.reserve(n + 40);
    for (int i = 0; text.size() < n; ++i)
        text += u"2026-12-11 15:36:43 INFO step %1 ok\n"_s.arg(i, 6, 10, QLatin1Char('0'));
    // The cut can fall inside a line. For example, n = 100 keeps two whole lines and the first 20
    // units of the third, with no final newline.
    text.truncate(n);
    return text;
}

// Calls make once per index, from 0 to n − 1 in order, and n = 0 gives an empty list. The reserve
// keeps ten thousand pushes from regrowing the vector.
Elements elements(qsizetype n, const std::function<JSONValue(qsizetype)> &make)
{
    Elements out;
    out.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i)
        out.push_back(make(i));
    return out;
}

// The kind is appended after the caller's members under the "card" key, and the object is built
// from the moved member list.
JSONValue card(const QString &kind, JSONValue::Members members)
{
    members.emplace_back(u"card"_s, kind);
    return JSONValue::object(std::move(members));
}

// Joins n entry labels with newlines and no trailing newline. For example, n = 2 gives 第 0 项, a
// newline, then 第 1 项, and n = 0 gives an empty text.
QString lines(qsizetype n)
{
    QStringList out;
    for (qsizetype i = 0; i < n; ++i)
        out << entryText(i);
    return out.join(u'\n');
}

// Every entry gets the same path and the same lineCount-line text as both its old and new text. So
// card.diff.entries varies only the number of entries and card.diff.lines only their length. The
// new-text key comes from names::diffNewTextKey.
JSONValue diff(qsizetype entries, qsizetype lineCount, const QString &path = u"a.txt"_s)
{
    return card(u"diff"_s, {{u"diffs"_s, JSONValue::array(elements(entries, [&](qsizetype) {
                                 return JSONValue::object({{u"path"_s, path},
                                                           {u"oldText"_s, lines(lineCount)},
                                                           {names::diffNewTextKey.toString(), lines(lineCount)}});
                             }))}});
}

// An empty title gives each source its own entry label; otherwise all sources share the title.
// This is how card.web.title.text puts one long text in three rows at once, with URLs told apart
// by index.
JSONValue web(qsizetype sources, const QString &title, const QString &snippet)
{
    return card(u"web"_s, {{u"sources"_s, JSONValue::array(elements(sources, [&](qsizetype i) {
                                return JSONValue::object({{u"title"_s, title.isEmpty() ? entryText(i) : title},
                                                          {u"url"_s, u"https://example.org/"_s + QString::number(i)},
                                                          {u"snippet"_s, snippet}});
                            }))}});
}

// Builds groups × matches match objects, each group's path an entry label and each match numbered
// from 1 with the same line text. For example, searchGroups(2, 2, line) carries that line four
// times.
JSONValue searchGroups(qsizetype groups, qsizetype matches, const QString &line)
{
    return card(u"search"_s, {{names::searchGroupsKey.toString(), JSONValue::array(elements(groups, [&](qsizetype g) {
                                   return JSONValue::object(
                                       {{u"path"_s, entryText(g)},
                                        {u"matches"_s, JSONValue::array(elements(matches, [&](qsizetype m) {
                                             return JSONValue::object({{u"lineNumber"_s, m + 1}, {u"line"_s, line}});
                                         }))}});
                               }))}});
}

// Lines are numbered from 1 and all share one text, under the fixed path a.txt.
JSONValue read(qsizetype count, const QString &text)
{
    return card(u"read"_s,
                {{u"path"_s, u"a.txt"_s}, {u"lines"_s, JSONValue::array(elements(count, [&](qsizetype i) {
                                               return JSONValue::object({{u"number"_s, i + 1}, {u"text"_s, text}});
                                           }))}});
}

// The path is wrapped in a one-element array, and the secret is marked as set.
JSONValue secret(const QString &path)
{
    return JSONValue::object({{u"path"_s, JSONValue::array({path})}, {u"set"_s, true}});
}

// An enabled host plugin entry whose module name carries the text under test.
JSONValue hostPlugin(const QString &id, const QString &module)
{
    return JSONValue::object({{u"entryId"_s, id}, {u"moduleName"_s, module}, {u"enabled"_s, true}});
}

// A dynamic plugin with one package, `text` its name and purpose.
JSONValue dynamicPlugin(const QString &id, const QString &text)
{
    // The current package id names the only package in the list, so the plugin has a current
    // package whose name and purpose both carry `text`.
    return JSONValue::object({{u"pluginId"_s, id},
                              {u"agentId"_s, u"a"_s},
                              {u"currentPackageId"_s, u"v"_s},
                              {u"packages"_s, JSONValue::array({JSONValue::object({{u"packageId"_s, u"v"_s},
                                                                                   {u"name"_s, text},
                                                                                   {u"purpose"_s, text},
                                                                                   {u"hasHostHalf"_s, true},
                                                                                   {u"hasClientHalf"_s, false}})})}});
}

// A skill the model may invoke. Callers add a whenToUse member with JSONValue::with when they need
// a third text.
JSONValue skill(const QString &name, const QString &description)
{
    return JSONValue::object({{u"name"_s, name}, {u"description"_s, description}, {u"modelInvocable"_s, true}});
}

// Without a description an option gets a short fixed one, so option(entryText(i)) varies only the
// label.
JSONValue option(const QString &label, const QString &description = u"说明"_s)
{
    return JSONValue::object({{u"label"_s, label}, {u"description"_s, description}});
}

// The question id is always q, and the caller's options are moved into its array.
JSONValue question(const QString &text, Elements options)
{
    return JSONValue::object(
        {{u"id"_s, u"q"_s}, {u"question"_s, text}, {u"options"_s, JSONValue::array(std::move(options))}});
}

// One text part inside the message's content array, placed in the queue. Callers number the ids
// when they make several messages.
JSONValue queued(const QString &id, const QString &text)
{
    const JSONValue content = JSONValue::array({JSONValue::object({{u"type"_s, u"text"_s}, {u"text"_s, text}})});
    return JSONValue::object(
        {{u"id"_s, id}, {u"message"_s, JSONValue::object({{u"content"_s, content}})}, {u"placement"_s, u"queued"_s}});
}

JSONValue todo(const QString &text)
{
    return JSONValue::object({{u"content"_s, text}, {u"status"_s, u"pending"_s}});
}

// A view whose host data never arrived is not built: its row fails.
template<class Done>
bool waitFor(Done done)
{
    // QTest::qWaitFor polls `done` while processing events for up to twenty seconds, and false
    // means the wait ran out.
    return QTest::qWaitFor(done, 20000);
}

// The views under test, each built from host data with `n` entries (or `n` characters) and
// placed in a window of the width the transcript gives.
class Shapes
{
public:
    using Build = std::function<QWidget *(Shapes &, qsizetype n)>;

    // Null before the first place() and after reset(). Roads that open dialogs or menus parent
    // them to this window.
    QWidget *window() const { return m_window.get(); }

    // Rows of the transcript take the height they ask for at the width: `fill` gives them the
    // window's height instead of placing them at the top.
    QWidget *place(QWidget *view, bool fill = false)
    {
        // Assigning a new window destroys the previous one with every view in it, so each place()
        // call leaves only the newest view on screen. Roads that call place(new QWidget) first
        // rely on this to get an empty parent window.
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        view->setParent(m_window.get());
        layout->addWidget(view);
        // Without the stretch the layout would also give the view the spare height below it.
        if (!fill)
            layout->addStretch(1);
        // 740 is the width kWidestView's comment names, and outOfPlace measures controls against
        // this window's width.
        m_window->resize(740, 800);
        m_window->show();
        // A window that never shows only warns. Its views are still counted, but drawnBy finds no
        // visible region in them and measures nothing drawn.
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            qWarning("window not exposed");
        return view;
    }

    // The presentation, raw arguments and optional result are moved into ToolPresentationView's
    // input, and the view goes straight into a fresh window.
    QWidget *cardView(JSONValue presentation, QString arguments = {}, std::optional<QString> result = {})
    {
        return place(
            new ToolPresentationView({std::move(presentation), std::move(arguments), std::move(result), false}));
    }

    // A store connected to a simulated host whose world `prepare` filled.
    AppModel *store(const std::function<void(sim::SimWorld &, sim::SimHost &)> &prepare)
    {
        // Each call replaces the previous harness and the store it owned. `prepare` fills the new
        // world and host before connected() is called, and callers place views built on the
        // returned store afterwards.
        m_harness = std::make_unique<test::StoreHarness>();
        prepare(m_harness->world, m_harness->host);
        AppModel *s = m_harness->connected();
        m_harness->waitForStreams();
        return s;
    }

    // The model of session "s1", its history read.
    std::shared_ptr<SessionModel> session()
    {
        // The session is selected first; the wait then polls until the selection has a model for
        // s1 whose history is loaded.
        m_harness->store->selection()->selectSession(u"s1"_s);
        const auto loaded = [this] {
            const auto model = m_harness->store->selection()->sessionModel(u"s1"_s);
            return model && model->historyLoaded();
        };
        // A timeout only warns, so the model returned may be null or still loading. trajectory()
        // checks for that itself.
        if (!QTest::qWaitFor(loaded, 20000))
            qWarning("session history not loaded");
        return m_harness->store->selection()->sessionModel(u"s1"_s);
    }

    // Valid only after store() or failedConnection() has made a harness.
    test::StoreHarness &harness() { return *m_harness; }

    // A store whose connection failed: the host's description was refused with `message`.
    AppModel *failedConnection(const QString &message)
    {
        // The error reply for host.describe is set before the store is made and connected, so the
        // first description request fails with `message`. The wait then needs the connection phase
        // to reach Failed, and null is returned otherwise.
        m_harness = std::make_unique<test::StoreHarness>();
        m_harness->host.setReply(u"host.describe"_s, sim::Reply::error(u"internal"_s, message));
        AppModel *s = m_harness->makeStore();
        s->connect();
        return waitFor([s] { return s->connection()->phase().kind() == ConnectionPhase::Kind::Failed; }) ? s : nullptr;
    }

    QWidget *hostSettings(const std::function<void(sim::SimWorld &)> &prepare)
    {
        // Adapts a world-only preparation to store()'s signature and leaves the host as it is.
        AppModel *s = store([&](sim::SimWorld &world, sim::SimHost &) { prepare(world); });
        auto *tab = new HostSettingsTab(s->hostSettings());
        place(tab);
        // The tab is returned only once it reports loaded(), so a settings page whose data never
        // arrives yields null.
        return waitFor([tab] { return tab->loaded(); }) ? tab : nullptr;
    }

    QWidget *plugins(Elements host, Elements dynamic)
    {
        // Counted before the list is moved into the world, since a moved-from list can no longer
        // be counted on.
        const size_t count = dynamic.size();
        AppModel *s = store([&](sim::SimWorld &world, sim::SimHost &) {
            world.setPluginInventory(JSONValue::array(std::move(host)));
            world.setDynamicInventory(JSONValue::array(std::move(dynamic)));
        });
        m_harness->waitForListed();
        // Only the dynamic plugin count is waited on before the tab is built. Host plugins are
        // covered by waitForListed just above.
        if (!waitFor([s, count] { return s->plugins()->dynamicPlugins().size() == count; }))
            return nullptr;
        return place(new PluginSettingsTab(s->plugins()));
    }

    QWidget *skills(Elements skills)
    {
        const size_t count = skills.size();
        // The skills are set on session s1, which the tab reaches through the selection made
        // below.
        AppModel *s = store([&](sim::SimWorld &world, sim::SimHost &) {
            world.addSession(test::session(u"s1"_s, 2000));
            world.setSkills(u"s1"_s, JSONValue::array(std::move(skills)));
        });
        // The session is selected before the tab is constructed. The wait then needs the tab's own
        // skill list to reach the full count.
        s->selection()->selectSession(u"s1"_s);
        auto *tab = new SkillsTab(s->hostSettings(), s->selection());
        place(tab);
        return waitFor([tab, count] { return tab->skills().size() == count; }) ? tab : nullptr;
    }

    QWidget *question(JSONValue question)
    {
        AppModel *s =
            store([](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
        // The question request arrives only after the store is connected. The card is built for
        // the first pending question once one is there.
        m_harness->world.pushQuestionRequested(u"r1"_s,
                                               JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                  {u"questions"_s, JSONValue::array({question})}}));
        if (!waitFor([s] { return !s->interactions()->pendingQuestions().empty(); }))
            return nullptr;
        return place(new QuestionCard(s->interactions(), s->interactions()->pendingQuestions().front()));
    }

    // The dock opened, as a user opens it.
    QWidget *queue(Elements messages)
    {
        const size_t count = messages.size();
        AppModel *s =
            store([](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
        // The model is fetched, with its history loaded, before the queue is pushed, and the wait
        // watches that same model until it holds every message.
        const std::shared_ptr<SessionModel> model = session();
        m_harness->world.pushQueue(u"s1"_s, JSONValue::array(std::move(messages)));
        if (!waitFor([model, count] { return model->queuedMessages().size() == count; }))
            return nullptr;
        QWidget *dock = place(new QueuedMessagesDock(s->sessionActions(), model));
        // The header is clicked only when found; otherwise the dock is returned unopened.
        if (auto *header = dock->findChild<QAbstractButton *>(u"queued-messages-header"_s))
            QTest::mouseClick(header, Qt::LeftButton);
        return dock;
    }

    // The user's own message as the transcript shows it.
    QWidget *userMessage(const QString &text)
    {
        // A bare user message with a fixed id, its text the only thing that varies. The bubble is
        // built without a parent and then placed.
        UserMessageItem message;
        message.id = u"u1"_s;
        message.text = text;
        return place(new UserBubble(nullptr, u"s1"_s, message));
    }

    // The composer of a session, `text` pasted into its field as a user pastes it, and a key
    // typed after it.
    QWidget *composer(const QString &text)
    {
        // The session exists before connecting, so session() can select it and hand its model to
        // the composer.
        AppModel *s =
            store([](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
        QWidget *view = place(new ComposerView(s->selection(), s->sessionActions(), session()));
        auto *field = view->findChild<PromptEdit *>(u"composer-prompt"_s);
        if (!field)
            return nullptr;
        // Clicking the viewport focuses the field so the paste and the key that follow reach it.
        QTest::mouseClick(field->viewport(), Qt::LeftButton);
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        // The typed z shows the field still takes input after a paste of any size. The exact
        // comparison below also shows the paste landed whole and left the cursor at its end.
        QTest::keyClick(field, Qt::Key_Z);
        return field->text() == text + u'z' ? view : nullptr;
    }

    QWidget *errorNotice(const QString &message)
    {
        // The message is set after construction, the same call a banner's owner makes to show an
        // error.
        auto *notice = new ErrorNotice(nullptr);
        notice->setMessage(message);
        return place(notice);
    }

    // The goal bar of a session whose goal is `objective`, blocked for `reason` when given.
    QWidget *goal(const QString &objective, std::optional<QString> reason = std::nullopt)
    {
        AppModel *s =
            store([](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
        const std::shared_ptr<SessionModel> model = session();
        // Revision 1, with the phase chosen by whether a reason was given.
        JSONValue goal = JSONValue::object({{u"id"_s, u"g1"_s},
                                            {u"revision"_s, 1},
                                            {u"objective"_s, objective},
                                            {u"phase"_s, reason ? u"blocked"_s : u"active"_s}});
        // The blocked reason is added only when a reason was given, so the active case has no
        // reason member at all.
        if (reason)
            goal = goal.with(u"blockedReason"_s, JSONValue::object({{u"message"_s, *reason}}));
        // The goal reaches the session as a goal projection with round and time values. The banner
        // is built only once the model reports a goal.
        m_harness->world.pushProjection(u"s1"_s, u"goal"_s,
                                        JSONValue::object({{u"goal"_s, goal},
                                                           {u"roundsStarted"_s, 1},
                                                           {u"createdAt"_s, 1.0},
                                                           {u"updatedAt"_s, 2.0}}));
        if (!waitFor([model] { return model->goal().has_value(); }))
            return nullptr;
        return place(new GoalBannerView(s->sessionActions(), model));
    }

    // The sidebar listing a workspace of this title and path, or the new-session popover.
    QWidget *workspace(const QString &title, const QString &path, bool popover)
    {
        // One workspace, w1, holding session s1, with its title and path being the texts under
        // test.
        AppModel *s = store([&](sim::SimWorld &world, sim::SimHost &) {
            world.addSession(test::session(u"s1"_s, 2000));
            world.addWorkspace({u"w1"_s, path, title, {u"s1"_s}});
        });
        m_harness->waitForListed();
        // Waits until the session list shows exactly one workspace before either view is built.
        if (!waitFor([s] { return s->sessions()->workspaces().size() == 1; }))
            return nullptr;
        // The popover fills the window, and its callback does nothing.
        if (popover)
            return place(new NewSessionPopover(
                             s->sessions(), [] {}, nullptr),
                         true);
        auto *sidebar = new SidebarView(s->sessions(), s->selection(), settingsOwners(s), {}, {});
        place(sidebar, true);
        // The sidebar is returned only once the header row for w1 has been made.
        return waitFor([sidebar] { return sidebar->findChild<QWidget *>(u"workspace-header-w1"_s); }) ? sidebar
                                                                                                      : nullptr;
    }

    // A run of `turns` turns, each step's text `text`, in the trajectory's ledger.
    QWidget *trajectory(qsizetype turns, const QString &text)
    {
        // Turns are numbered from 1. Each is a shell step whose result is ok and whose text is
        // `text`.
        store([&](sim::SimWorld &world, sim::SimHost &) {
            world.addSession(test::session(u"s1"_s, 2000));
            for (qsizetype t = 1; t <= turns; ++t)
                test::appendTurn(world, u"s1"_s, t, text, u"shell"_s, u"ok"_s);
        });
        const std::shared_ptr<SessionModel> model = session();
        // session() only warns on timeout, so a null or unloaded model is caught here and gives a
        // null view.
        if (!model || !model->historyLoaded())
            return nullptr;
        // The selection callback ignores what is picked, and the ledger fills the window.
        return place(new TrajectoryView(model, [](const TrajectoryEventSelection &) {}), true);
    }

    // The banner's list opened, as a user opens it.
    QWidget *todos(Elements todos)
    {
        const size_t count = todos.size();
        AppModel *s =
            store([](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
        const std::shared_ptr<SessionModel> model = session();
        m_harness->world.pushProjection(u"s1"_s, u"todos"_s, JSONValue::array(std::move(todos)));
        if (!waitFor([model, count] { return model->todos().size() == count; }))
            return nullptr;
        QWidget *banner = place(new GoalBannerView(s->sessionActions(), model));
        // Clicked only when the header exists; otherwise the banner is returned closed.
        if (auto *header = banner->findChild<QAbstractButton *>(u"todo-header"_s))
            QTest::mouseClick(header, Qt::LeftButton);
        return banner;
    }

    void reset()
    {
        // The window goes first, so views are destroyed before the store and models they were
        // built on.
        m_window.reset();
        m_harness.reset();
    }

private:
    // Declared before m_window, so when a Shapes is destroyed its window goes first, the same
    // order reset() uses.
    std::unique_ptr<test::StoreHarness> m_harness;
    std::unique_ptr<QWidget> m_window;
};

struct Shape
{
    // Both the key build() looks up and the test row's name. Names ending in .text take a length
    // rather than a count.
    const char *name;
    Shapes::Build build;
};

// ---- Every road a text takes into a widget, with texts of every shape ----

// Text shapes of about `n` units: shaping costs far more per unit for some than for others.
using TextShape = std::function<QString(qsizetype)>;
// Each shape repeats a fixed seed n divided by about its length times, and never fewer than once,
// so the text is roughly n UTF-16 units. For example, flags with n = 100 gives 25 seeds of four
// units, and any shape with n = 3 still gives one seed. The table is built once and shared by
// every row.
const std::vector<std::pair<const char *, TextShape>> &textShapes()
{
    static const std::vector<std::pair<const char *, TextShape>> all = {
        {"plain", [](qsizetype n) { return unbroken(n); }},
        {"cjk", [](qsizetype n) { return chinese(n); }},
        {"marks", [](qsizetype n) { return u"e"_s + QString(std::max<qsizetype>(1, n - 1), QChar(0x0301)); }},
        {"flags", [](qsizetype n) { return u"\U0001F1E8\U0001F1F3"_s.repeated(std::max<qsizetype>(1, n / 4)); }},
        {"zwj",
         [](qsizetype n) {
             // Each seed is eight units, so n = 1,000 gives 125 seeds.
             return u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s.repeated(std::max<qsizetype>(1, n / 8));
         }},
        {"bidi", [](qsizetype n) { return u"\u202Eabc\u2067def\u202C"_s.repeated(std::max<qsizetype>(1, n / 9)); }},
        // Scripts shaped in context: Tibetan stacks, Mongolian words without end, Syriac
        // with Hebrew between (a turn of direction at each word), and direction marks.
        {"tibetan",
         [](qsizetype n) {
             // Nine units a seed, so n is divided by nine.
             return u"\u0F66\u0F90\u0FB1\u0F7C\u0F40\u0FB2\u0F92\u0FB7\u0F0B"_s.repeated(std::max<qsizetype>(1, n / 9));
         }},
        {"mongolian",
         [](qsizetype n) { return u"\u182E\u1823\u1829\u182D"_s.repeated(std::max<qsizetype>(1, n / 4)); }},
        {"syriac", [](qsizetype n) { return u"\u0720\u072B a\u05D0 "_s.repeated(std::max<qsizetype>(1, n / 7)); }},
        // Conjoining Hangul jamo (a syllable of three code points), Arabic drawn out with
        // tatweel, N'Ko under its tone marks, and isolates nested deep inside each other.
        {"hangul",
         [](qsizetype n) {
             // Seven units a seed, its trailing space included, so the seeds are separate words.
             return u"\u1100\u1161\u11A8\u1112\u1161\u11AB "_s.repeated(std::max<qsizetype>(1, n / 7));
         }},
        {"tatweel",
         [](qsizetype n) {
             // Nine units a seed with its space.
             return u"\u0628\u0640\u0640\u0640\u0644\u0640\u0640\u0645 "_s.repeated(std::max<qsizetype>(1, n / 9));
         }},
        {"nko",
         [](qsizetype n) {
             // Seven units a seed with its space.
             return u"\u07CA\u07EB\u07CB\u07EC\u07DE\u07F2 "_s.repeated(std::max<qsizetype>(1, n / 7));
         }},
        {"nested",
         [](qsizetype n) {
             // One seed is 49 units: eight four-unit pieces, sixteen copies of one code point, and
             // a space. So n = 1,000 gives 20 seeds, 980 units.
             const QString one = u"\u2067\u05D0\u2066b"_s.repeated(8) + QString(16, QChar(0x2069)) + u' ';
             return one.repeated(std::max<qsizetype>(1, n / one.size()));
         }},
        {"directionmarks",
         [](qsizetype n) {
             // Each seed is 18 units but n is divided by 16, so this shape runs longer than n. For
             // example, n = 1,000 gives 62 seeds, 1,116 units.
             return u"kill -9 \u200F1 2345\u200F\u061C\u200E"_s.repeated(std::max<qsizetype>(1, n / 16));
         }},
    };
    return all;
}

// What laying out the texts a view holds costs: the most units of characters joined from
// several code points in one text laid out at once, and the longest character in one.
struct ShapingCensus
{
    // The largest, over single label texts, of the units in graphemes longer than one UTF-16 unit.
    // A surrogate pair counts too, so a lone emoji adds two.
    qsizetype joinedUnits = 0;
    // The most units in one grapheme of any label. The marks shape makes this as large as the
    // whole text.
    qsizetype longestCharacter = 0;
    // What laying out every text the view holds costs, all told (Graphemes::costBoundEnd's
    // measure), and the label that costs most.
    qsizetype layoutCost = 0;
    // The highest single cost, either of one label's text or of everything a widget draws of its
    // own.
    qsizetype costliestText = 0;
};

// `label`: a label's or button's text, or a line of plain text; a block of a rich text view
// counts towards the whole only, as a Markdown text is shown whole up to a cost of its own.
void countShaping(const QString &text, ShapingCensus &census, bool label = true)
{
    // The whole text's cost is added to the total first, for labels and rich-text blocks alike;
    // only labels go on to the per-text maxima.
    qsizetype cost = 0;
    // A bound far beyond any text in these tests is passed, and the measure is read back through
    // `cost`.
    Graphemes::costBoundEnd(text, std::numeric_limits<qsizetype>::max() / 2, &cost);
    census.layoutCost += cost;
    if (!label)
        return;
    census.costliestText = std::max(census.costliestText, cost);
    // Walks grapheme boundaries from the start. A result of zero or less ends the loop, so an
    // empty text yields no cluster.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype joined = 0;
    for (qsizetype start = 0, end = 0; (end = finder.toNextBoundary()) > 0; start = end) {
        // For example, e followed by three marks is one four-unit cluster: it adds 4 to joined and
        // raises longestCharacter to at least 4. A run of single x's adds nothing and keeps it at
        // 1.
        if (end - start > 1)
            joined += end - start;
        census.longestCharacter = std::max(census.longestCharacter, end - start);
    }
    // joinedUnits keeps the worst single text, not a sum across texts.
    census.joinedUnits = std::max(census.joinedUnits, joined);
}

// What a widget draws itself (its children apart), each text as it reaches the paint engine: a
// view that paints a text of its own, rather than through a label, is measured by what it draws.
class DrawnTexts : public QPaintDevice
{
public:
    // Sizes below one pixel are raised to one, so a widget of zero width or height still gives a
    // device with an area.
    explicit DrawnTexts(QSize size)
        : m_size(size.expandedTo(QSize(1, 1)))
    {
    }
    // The engine is mutable because this override is const, yet painting writes into it.
    QPaintEngine *paintEngine() const override { return &m_engine; }
    // Texts are kept in paint order and joined without separators.
    QString drawn() const { return m_engine.drawn; }

protected:
    // Fixed metrics keep measurements independent of the screen: 96 dpi, 32-bit depth and pixel
    // ratio 1. Any other metric reads as zero.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt reads this metric as the ratio times devicePixelRatioFScale, so a ratio of 1 is
            // reported as that scale.
            return int(QPaintDevice::devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    // Every draw call but text is a no-op, so pixmaps, images and shapes are ignored and only the
    // QTextItem texts are kept.
    struct Engine : QPaintEngine
    {
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override { }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { }
        void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override { }
        void drawPath(const QPainterPath &) override { }
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override { }
        void drawTextItem(const QPointF &, const QTextItem &item) override { drawn += item.text(); }
        // Reports itself as a user-defined engine type.
        Type type() const override { return QPaintEngine::User; }
        QString drawn;
    };
    QSize m_size;
    mutable Engine m_engine;
};

// What `widget` draws of its own where it can be seen, as a paint of that part draws it.
QString drawnBy(QWidget *widget)
{
    // A widget that is hidden or out of sight has an empty visible region and is reported as
    // drawing nothing.
    const QRegion seen = widget->visibleRegion();
    if (seen.isEmpty())
        return {};
    DrawnTexts device(widget->size());
    // Empty render flags leave out both the background and the children, and the paint is confined
    // to the visible region.
    widget->render(&device, QPoint(), seen, QWidget::RenderFlags());
    return device.drawn();
}

// Walks the root and every descendant and charges each widget by the kind of text it holds. A page
// or menu passed in alone is measured the same way.
ShapingCensus shapingCensus(QWidget *root)
{
    ShapingCensus census;
    QList<QWidget *> all = root->findChildren<QWidget *>();
    all.prepend(root);
    for (QWidget *widget : std::as_const(all)) {
        // A plain-text editor is charged only for blocks whose layout has lines. Blocks it has not
        // laid out are not charged.
        if (auto *plain = qobject_cast<QPlainTextEdit *>(widget)) {
            for (QTextBlock block = plain->document()->begin(); block.isValid(); block = block.next()) {
                if (block.layout() && block.layout()->lineCount() > 0)
                    countShaping(block.text(), census);
            }
            continue;
        }
        // A rich text view lays out all of its document.
        if (auto *rich = qobject_cast<QTextEdit *>(widget)) {
            // Every block is charged, laid out or not, but only to the total.
            for (QTextBlock block = rich->document()->begin(); block.isValid(); block = block.next())
                countShaping(block.text(), census, false);
            continue;
        }
        // Any widget exposing a QString text property, such as labels, buttons and line edits, is
        // counted as one label.
        const QVariant text = widget->property("text");
        if (text.typeId() == QMetaType::QString)
            countShaping(text.toString(), census);
        // A text view's viewport draws the document counted above; the views that lay out only
        // the lines in sight draw what shows, under bounds of their own.
        if (qobject_cast<QPlainTextEdit *>(widget->parentWidget()) || qobject_cast<QTextEdit *>(widget->parentWidget())
            || widget->inherits("nbd::LongTextView") || widget->inherits("nbd::LineBox"))
            continue;
        // What it draws of its own may be more than its text: the costliest is counted, once.
        qsizetype drawnCost = 0;
        // The drawn text feeds only costliestText, not the total, so a widget whose text property
        // was already summed is not charged twice.
        Graphemes::costBoundEnd(drawnBy(widget), std::numeric_limits<qsizetype>::max() / 2, &drawnCost);
        census.costliestText = std::max(census.costliestText, drawnCost);
        // A menu's items are actions rather than child widgets, so each is counted here as its own
        // label.
        if (auto *menu = qobject_cast<QMenu *>(widget)) {
            for (const QAction *action : menu->actions())
                countShaping(action->text(), census);
        }
    }
    return census;
}

// Controls of `window` pushed past its left or right edge, or drawn over a neighbour, and menus
// wider than `widest`.
QStringList outOfPlace(QWidget *window, int widest)
{
    // Problems are collected as readable lines so one failure reports every misplaced control at
    // once.
    QStringList problems;
    QList<QWidget *> all = window->findChildren<QWidget *>();
    all.prepend(window);
    for (QWidget *widget : std::as_const(all)) {
        // Menus are checked by size hint whether or not they are open.
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->sizeHint().width() > widest)
            problems << u"menu %1 %2 pixels wide"_s.arg(menu->objectName()).arg(menu->sizeHint().width());
        // Only buttons and line edits are checked for placement and overlap.
        if (!qobject_cast<QAbstractButton *>(widget) && !qobject_cast<QLineEdit *>(widget))
            continue;
        // Controls that belong to another top-level window, such as a dialog or popup, or that are
        // hidden in this one, are skipped.
        if (widget->window() != window || !widget->isVisibleTo(window))
            continue;
        // The rect is in window coordinates, and QRect::right() is left + width − 1. So a control
        // ending on the last column passes, and one pixel further fails.
        const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (rect.left() < 0 || rect.right() >= window->width())
            problems << u"%1 at %2..%3 in a window %4 wide"_s.arg(widget->objectName())
                            .arg(rect.left())
                            .arg(rect.right())
                            .arg(window->width());
        // Siblings share their parent's coordinates, so their geometries compare directly. An
        // overlapping pair is reported once from each side.
        for (QObject *other : widget->parent()->children()) {
            auto *neighbour = qobject_cast<QWidget *>(other);
            if (neighbour && neighbour != widget && !neighbour->isWindow() && neighbour->isVisibleTo(window)
                && (qobject_cast<QAbstractButton *>(neighbour) || qobject_cast<QLineEdit *>(neighbour))
                && neighbour->geometry().intersects(widget->geometry()))
                problems << u"%1 over %2"_s.arg(widget->objectName(), neighbour->objectName());
        }
    }
    return problems;
}

// A view or window that `text` reached by one road; null when it did not get there.
using Road = std::function<QWidget *(Shapes &, const QString &text)>;

// The prompt field of a composer-like window, `text` put into it by `put`, then a key typed.
QWidget *promptField(Shapes &s, const std::function<void(PromptEdit *)> &put)
{
    // The height function clamps whatever line count it is given to between one and eight, so 20
    // lines give 8.
    auto *field = new PromptEdit(16, {[](int lines) { return std::clamp(lines, 1, 8); }, 12, 44});
    field->setObjectName(u"composer-prompt"_s);
    field->setAccessibleName(u"输入消息"_s);
    s.place(field);
    // Focus comes before `put`, so the key clicks and pastes it sends reach the field.
    field->setFocus();
    put(field);
    // The typed z follows whatever `put` did, and everyRoadBoundsShaping later checks that the
    // field still contains the text whole.
    QTest::keyClick(field, Qt::Key_Z);
    return field;
}

// The item of `menu` whose text is `text`, chosen.
bool choose(QMenu *menu, const QString &text)
{
    // Only an exact text match is triggered, and only the first one found. When nothing matches,
    // nothing happens and false is returned.
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            action->trigger();
            return true;
        }
    }
    return false;
}

// A workspace of this title and path in the sidebar, `item` chosen from its row's menu: the
// dialog it opens.
QWidget *workspaceDialog(Shapes &s, const QString &title, const QString &path, const QString &item,
                         const QString &dialog)
{
    // Each lookup below yields null when its step finds nothing, so a row, button or menu not
    // found gives a null dialog.
    QWidget *sidebar = s.workspace(title, path, false);
    auto *row = sidebar ? sidebar->findChild<QWidget *>(u"workspace-header-w1"_s) : nullptr;
    auto *more = row ? row->findChild<QAbstractButton *>(u"workspace-actions-menu"_s) : nullptr;
    if (!more)
        return nullptr;
    // The click opens the row's menu as a child of the row, which is found by name once it exists.
    more->click();
    QMenu *menu = nullptr;
    if (!waitFor([&] { return (menu = row->findChild<QMenu *>(u"workspace-actions"_s)) != nullptr; }))
        return nullptr;
    const bool chosen = choose(menu, item);
    // The menu is closed after the item is triggered, as choosing an item would close it.
    menu->close();
    QWidget *box = nullptr;
    // The dialog is looked up under the window, and waited on until visible, only when an item was
    // triggered.
    if (chosen)
        waitFor([&] { return (box = s.window()->findChild<QWidget *>(dialog)) && box->isVisible(); });
    return box;
}

// The pull-downs of a composer whose session's model and permission names are `text`, each
// menu opened as a click opens it, and the model's submenu.
QWidget *composerControls(Shapes &s, const QString &text)
{
    // The model catalog uses `text` for the provider, the model, the one group and the model
    // inside it, so every label the picker makes from them carries the text.
    AppModel *store = s.store([&](sim::SimWorld &world, sim::SimHost &) {
        world.addSession(test::session(u"s1"_s, 2000));
        const JSONValue model = JSONValue::object({{u"id"_s, text}, {u"name"_s, text}});
        world.setModels(u"s1"_s,
                        JSONValue::object(
                            {{u"current"_s, JSONValue::object({{u"provider"_s, text}, {u"model"_s, text}})},
                             {u"routable"_s, true},
                             {u"groups"_s,
                              JSONValue::array({JSONValue::object(
                                  {{u"id"_s, text}, {u"name"_s, text}, {u"models"_s, JSONValue::array({model})}})})},
                             {u"failures"_s, JSONValue::array(JSONValue::Elements{})}}));
    });
    const std::shared_ptr<SessionModel> session = s.session();
    // The permissions offer the text as one option beside a fixed read-only one, with the text
    // chosen as current.
    const JSONValue option = JSONValue::object({{u"value"_s, text}, {u"name"_s, text}});
    s.harness().world.pushProjection(u"s1"_s, u"permissions"_s,
                                     JSONValue::object(
                                         {{u"options"_s,
                                           JSONValue::array({option, JSONValue::object({{u"value"_s, u"read-only"_s},
                                                                                        {u"name"_s, u"只读"_s}})})},
                                          {u"current"_s, text}}));
    // The composer is built only after the session has both a model catalog and permissions.
    if (!waitFor([session] { return session->modelCatalog() && session->permissions(); }))
        return nullptr;
    QWidget *view = s.place(new ComposerView(store->selection(), store->sessionActions(), session));
    for (const QString &name : {u"composer-model-picker"_s, u"composer-permission-menu"_s}) {
        auto *button = view->findChild<CompactMenuButton *>(name);
        if (!button || !button->menu())
            return nullptr;
        // The pointer hovers over the button before it is clicked.
        QTest::mouseMove(button);
        // The zero-delay timer is queued before the click, so it runs inside the event loop the
        // opened menu spins. It pops up each submenu at the origin so their texts are laid out
        // too, then closes the menu so the click returns.
        QTimer::singleShot(0, button, [button] {
            if (QMenu *menu = button->menu()) {
                for (QAction *action : menu->actions()) {
                    if (action->menu())
                        action->menu()->popup(QPoint(0, 0));
                }
                menu->close();
            }
        });
        QTest::mouseClick(button, Qt::LeftButton);
    }
    return view;
}

const std::vector<std::pair<const char *, Road>> &roads()
{
    static const std::vector<std::pair<const char *, Road>> all = {
        {"quickask.clipboard",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The model is parented to the view, so it is destroyed with the window on reset.
             auto *model = new QuickAskHUDModel;
             auto *view = new QuickAskHUDView(model, {});
             model->setParent(view);
             // The text enters through beginCapture before the view is placed.
             model->beginCapture(text, false);
             return s.place(view);
         }},
        {"settings.host.version",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Only the version member of the default host description is replaced.
             AppModel *store = s.store([&](sim::SimWorld &, sim::SimHost &host) {
                 host.setHostDescription(sim::SimHost::defaultHostDescription().with(u"version"_s, text));
             });
             auto *tab = s.place(new ConnectionSettingsTab(settingsOwners(store)));
             // Returned only once the version label exists.
             return waitFor([tab] { return tab->findChild<QLabel *>(u"settings-host-version"_s); }) ? tab : nullptr;
         }},
        {"settings.describe.error",
         [](Shapes &s, const QString &text) -> QWidget * {
             AppModel *store = s.store([&](sim::SimWorld &, sim::SimHost &host) {
                 // Only the next settings.describe call fails, with the text as its error message,
                 // which the failure widget is then waited for.
                 host.failNext(u"settings.describe"_s, sim::Reply::error(u"internal"_s, text));
             });
             auto *tab = s.place(new HostSettingsTab(store->hostSettings()));
             return waitFor([tab] { return tab->findChild<QWidget *>(u"settings-host-failure"_s); }) ? tab : nullptr;
         }},
        {"settings.update.error",
         [](Shapes &s, const QString &text) -> QWidget * {
             // One namespace with a single value, so the editor has a document to change. The next
             // settings.update call fails with the text.
             AppModel *store = s.store([&](sim::SimWorld &world, sim::SimHost &host) {
                 world.addSettingsNamespace(u"ns"_s, JSONValue::emptyObject(), JSONValue::object({{u"k"_s, 1}}));
                 host.failNext(u"settings.update"_s, sim::Reply::error(u"internal"_s, text));
             });
             auto *tab = new HostSettingsTab(store->hostSettings());
             s.place(tab);
             if (!waitFor([tab] { return tab->loaded(); }))
                 return nullptr;
             auto *editor = tab->findChild<QPlainTextEdit *>(u"settings-namespace-editor"_s);
             auto *save = tab->findChild<QAbstractButton *>(u"settings-namespace-save"_s);
             if (!editor || !save)
                 return nullptr;
             // Ctrl+End and a space put an edit at the end of the document, so there is a change
             // to save when save is pressed.
             QTest::mouseClick(editor->viewport(), Qt::LeftButton);
             QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClick(editor, Qt::Key_Space);
             QTest::mouseClick(save, Qt::LeftButton);
             // The error label must be visible, not merely exist.
             return waitFor([tab] {
                 auto *error = tab->findChild<QLabel *>(u"settings-namespace-error"_s);
                 return error && error->isVisible();
             })
                        ? tab
                        : nullptr;
         }},
        {"credentials.set.error",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The next credentials.set call fails, so saving through the dialog below reports the
             // text.
             AppModel *store = s.store([&](sim::SimWorld &, sim::SimHost &host) {
                 host.failNext(u"credentials.set"_s, sim::Reply::error(u"internal"_s, text));
             });
             auto *tab = new CredentialsTab(store->hostSettings());
             s.place(tab);
             auto *name = tab->findChild<QLineEdit *>(u"settings-credential-ref"_s);
             auto *set = tab->findChild<QAbstractButton *>(u"settings-credential-set"_s);
             if (!name || !set)
                 return nullptr;
             // A reference is typed before set is pressed, which opens the value dialog under the
             // window.
             QTest::keyClicks(name, u"KEY"_s);
             QTest::mouseClick(set, Qt::LeftButton);
             QWidget *dialog = nullptr;
             if (!waitFor([&] { return (dialog = s.window()->findChild<QWidget *>(u"settings-credential-dialog"_s)); }))
                 return nullptr;
             QTest::keyClicks(dialog->findChild<QLineEdit *>(u"settings-credential-value"_s), u"v"_s);
             QTest::mouseClick(dialog->findChild<QAbstractButton *>(u"settings-credential-save"_s), Qt::LeftButton);
             // A visible message that differs from the saved text counts as the error being shown.
             return waitFor([tab] {
                 auto *message = tab->findChild<QLabel *>(u"settings-credential-message"_s);
                 return message && message->isVisible() && message->text() != u"已保存";
             })
                        ? tab
                        : nullptr;
         }},
        {"settings.connect.failure",
         [](Shapes &s, const QString &text) -> QWidget * {
             // A null store means the connection never reached the failed phase.
             AppModel *store = s.failedConnection(text);
             if (!store)
                 return nullptr;
             auto *tab = s.place(new ConnectionSettingsTab(settingsOwners(store)));
             auto *failure = tab->findChild<QLabel *>(u"settings-connection-failure"_s);
             // The failure label must exist and be visible.
             return failure && failure->isVisible() ? tab : nullptr;
         }},
        {"queued.edit",
         [](Shapes &s, const QString &text) -> QWidget * {
             // One queued message carrying the text, in a dock already opened.
             QWidget *dock = s.queue({queued(u"m"_s, text)});
             auto *edit = dock ? dock->findChild<QAbstractButton *>(u"queued-edit"_s) : nullptr;
             if (!edit)
                 return nullptr;
             // Pressing edit opens an inline field for the message, which is found by name once it
             // appears.
             edit->click();
             PromptEdit *field = nullptr;
             if (!waitFor([&] { return (field = dock->findChild<PromptEdit *>(u"queued-edit-field"_s)); }))
                 return nullptr;
             // A key typed into the edit field shows it still takes input while holding the text.
             QTest::keyClick(field, Qt::Key_Z);
             return dock;
         }},
        {"rename.dialog",
         [](Shapes &s, const QString &text) -> QWidget * {
             // An empty placeholder widget gives the dialog a window to belong to. The text is the
             // dialog's starting value, and the empty callback leaves accepting it without effect.
             s.place(new QWidget);
             return openTextFieldDialog(s.window(), u"rename-session-dialog"_s, u"重命名会话"_s, u"输入新的会话标题"_s,
                                        text, 260, std::function<void(const QString &)>());
         }},
        {"remove.dialog",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The text is the workspace title and the path is fixed, so the remove dialog
             // receives the title.
             return workspaceDialog(s, text, u"/w"_s, u"移除项目…"_s, u"remove-workspace-dialog"_s);
         }},
        {"rename.workspace.dialog",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Title and path are both the text, so whichever one the rename dialog shows carries
             // it.
             return workspaceDialog(s, text, text, u"重命名项目…"_s, u"rename-workspace-dialog"_s);
         }},
        {"prompt.paste",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The clipboard path, the same one a user's Ctrl+V takes.
             return promptField(s, [&](PromptEdit *field) {
                 QGuiApplication::clipboard()->setText(text);
                 QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
             });
         }},
        {"prompt.accessible.set",
         [](Shapes &s, const QString &text) -> QWidget * {
             return promptField(s, [&](PromptEdit *field) {
                 // Sets the field's whole value through its accessible interface.
                 QAccessible::queryAccessibleInterface(field)->setText(QAccessible::Value, text);
             });
         }},
        {"prompt.accessible.replace",
         [](Shapes &s, const QString &text) -> QWidget * {
             // What AT-SPI's setTextContents asks of the editable text.
             return promptField(s, [&](PromptEdit *field) {
                 // ab is typed first so the replacement has something to replace. characterCount
                 // spans it all, so the field holds only the text before the final z.
                 QTest::keyClicks(field, u"ab"_s);
                 QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
                 face->editableTextInterface()->replaceText(0, face->textInterface()->characterCount(), text);
             });
         }},
        {"prompt.accessible.insert",
         [](Shapes &s, const QString &text) -> QWidget * {
             return promptField(s, [&](PromptEdit *field) {
                 QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
                 QTest::keyClicks(field, u"ab"_s);
                 // The text goes in at position 1, between the typed a and b, so it must stay
                 // whole in the middle of the field.
                 face->editableTextInterface()->insertText(1, text);
             });
         }},
        {"prompt.inputmethod.commit",
         [](Shapes &s, const QString &text) -> QWidget * {
             return promptField(s, [&](PromptEdit *field) {
                 // A preedit with no attributes is sent first, then an event whose commit string
                 // is the text, the pair an input method sends when it finishes composing.
                 QInputMethodEvent composing(u"pinyin"_s, {});
                 QCoreApplication::sendEvent(field, &composing);
                 QInputMethodEvent commit;
                 commit.setCommitString(text);
                 QCoreApplication::sendEvent(field, &commit);
             });
         }},
        {"approval.reason",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The tool name and reason both carry the text, and the card is built with no model
             // behind it.
             PendingApproval approval;
             approval.sessionId = u"s1"_s;
             approval.toolName = text;
             approval.reason = text;
             return s.place(new ApprovalCard(nullptr, approval));
         }},
        {"tool.call.sections",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The tool name, arguments and result all carry the text, and the chip is built with
             // true as its second argument.
             BlockItem block;
             block.kind = BlockKind::toolCall;
             block.toolName = text;
             block.arguments = text;
             block.resultText = text;
             return s.place(new ToolCallChip(block, true));
         }},
        {"user.bubble.lines",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Ten lines, each under the length that sends a text to the long view.
             const QString line = text.left(1990);
             // Ten copies joined by newlines, each at most 1,990 units, so at most 19,909 units in
             // all.
             return s.userMessage(QStringList(10, line).join(u'\n'));
         }},
        {"composer.pulldown",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The face's second text is the one under test; its first is left empty.
             auto *button = new CompactMenuButton(u"切换模型"_s, 0);
             button->setObjectName(u"composer-model-picker"_s);
             button->setFace(QString(), text);
             return s.place(button);
         }},
        {"composer.controls", composerControls},
        {"approvals.menu",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The session title and the approval's tool name and reason all carry the text.
             AppModel *store = s.store([&](sim::SimWorld &world, sim::SimHost &) {
                 sim::SimWorld::Session session = test::session(u"s1"_s, 2000);
                 session.title = text;
                 world.addSession(session);
             });
             s.harness().world.pushApprovalRequested(u"r1"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                                 {u"approvalId"_s, u"a1"_s},
                                                                                 {u"toolName"_s, text},
                                                                                 {u"reason"_s, text}}));
             if (!waitFor([store] { return !store->interactions()->pendingApprovals().empty(); }))
                 return nullptr;
             // A placeholder window owns the coordinator and tray, so reset destroys them with it.
             s.place(new QWidget);
             auto *coordinator = new ApprovalNotificationCoordinator(store, nullptr, s.window());
             auto *tray = new TrayMenu(store, coordinator, {}, s.window());
             // rebuild() makes the menu from the store's pending approvals before it is searched.
             tray->rebuild();
             QMenu *menu = tray->menu();
             QMenu *pending = nullptr;
             for (QAction *action : menu->actions()) {
                 // The pending-approvals submenu is found by the prefix of its action's text.
                 if (action->menu() && action->text().startsWith(u"待审批"))
                     pending = action->menu();
             }
             if (!pending)
                 return nullptr;
             // The tray's menu is its own: the submenu of the waiting approvals is what is shown.
             menu->popup(QPoint(0, 0));
             pending->popup(QPoint(0, 0));
             // Each nested submenu of an approval is popped up too, so its texts are laid out and
             // counted.
             for (QAction *action : pending->actions()) {
                 if (action->menu())
                     action->menu()->popup(QPoint(0, 0));
             }
             // Returned so the censuses and size checks run on the submenu.
             return pending;
         }},
        {"subagent.menu",
         [](Shapes &s, const QString &text) -> QWidget * {
             AppModel *store = s.store([&](sim::SimWorld &world, sim::SimHost &) {
                 world.addSession(test::session(u"root"_s, 2000));
                 // One subagent run whose label and activity both carry the text.
                 sim::SimWorld::SubagentEntry entry;
                 entry.id = u"run-1"_s;
                 entry.label = text;
                 entry.activity = text;
                 world.setSubagents(u"root"_s, {entry});
             });
             if (!waitFor([store] { return store->sessions()->subagentsByParent().contains(u"root"_s); }))
                 return nullptr;
             auto *catalog = new SubagentCatalogView(store->sessions(), store->selection(), u"root"_s);
             s.place(catalog);
             // As in composerControls, the zero-delay timer closes the menu from inside its event
             // loop so the click returns.
             QTimer::singleShot(0, catalog, [catalog] { catalog->catalogMenu()->close(); });
             QTest::mouseClick(catalog, Qt::LeftButton);
             // Accepted only when the menu holds more than one action after the click.
             return catalog->catalogMenu()->actions().size() > 1 ? catalog : nullptr;
         }},
        {"question.detail",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Markdown under the long-text limits in units: lines shorter than a long line.
             QString lines = text.left(19'000);
             // Every 1,500th unit becomes a newline unless it is a low surrogate. So 19,000 units
             // get twelve newlines: a first line of 1,500 units, then lines of 1,499, and a last
             // of 999. A text of 100 units gets none.
             for (qsizetype at = 1500; at < lines.size(); at += 1500) {
                 if (!lines[at].isLowSurrogate())
                     lines[at] = u'\n';
             }
             return s.question(JSONValue::object({{u"id"_s, u"q"_s},
                                                  {u"question"_s, text},
                                                  {u"detail"_s, lines},
                                                  {u"options"_s, JSONValue::array({option(text, text)})}}));
         }},
        {"question.manyOptions",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Fifty options, each of four thousand units or the whole text.
             const QString label = text.left(4'000);
             // Fifty options each use the same slice of up to 4,000 units as both label and
             // description.
             return s.question(question(u"选哪个？"_s, elements(50, [&](qsizetype) { return option(label, label); })));
         }},
        {"settings.pluginPage",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Thirty host plugins and thirty dynamic ones, each named and described by four
             // thousand units of the text.
             const QString name = text.left(4'000);
             // Sixty entries in all, every name and purpose the same slice.
             return s.plugins(elements(30, [&](qsizetype i) { return hostPlugin(u"e"_s + QString::number(i), name); }),
                              elements(30,
                                       [&](qsizetype i) { return dynamicPlugin(u"p"_s + QString::number(i), name); }));
         }},
        {"settings.skillPage",
         [](Shapes &s, const QString &text) -> QWidget * {
             // The name, description and whenToUse all carry the same slice.
             const QString words = text.left(4'000);
             return s.skills(elements(30, [&](qsizetype i) {
                 // The index before the name keeps the thirty names distinct.
                 return skill(QString::number(i) + words, words).with(u"whenToUse"_s, words);
             }));
         }},
        {"settings.hostPage",
         [](Shapes &s, const QString &text) -> QWidget * {
             // Thirty namespaces of five values of four thousand units each.
             const QString value = text.left(4'000);
             // Thirty namespaces of five values each, up to 600,000 units across the page.
             return s.hostSettings([&](sim::SimWorld &world) {
                 for (int i = 0; i < 30; ++i) {
                     JSONValue::Members values;
                     for (int k = 0; k < 5; ++k)
                         values.emplace_back(u"k"_s + QString::number(k), value);
                     world.addSettingsNamespace(u"ns"_s + QString::number(i), JSONValue::emptyObject(),
                                                JSONValue::object(std::move(values)));
                 }
             });
         }},
        {"menu.item",
         [](Shapes &s, const QString &text) -> QWidget * {
             auto *menu = new QMenu;
             // The item, the submenu's title and the submenu's item each pass through menuText
             // before reaching the menu.
             menu->addAction(menuText(text));
             menu->addMenu(menuText(text))->addAction(menuText(text));
             s.place(new QWidget);
             // Reparented as a popup of the placeholder window, so the window owns it while it
             // stays a top-level window of its own.
             menu->setParent(s.window(), Qt::Popup);
             // adjustSize applies the size hint, so the width check reads the size the menu would
             // open at.
             menu->adjustSize();
             return menu;
         }},
    };
    return all;
}

const std::vector<Shape> &shapes()
{
    // Rows without a .text suffix take an entry count and rows with it a text length. The one-line
    // builders here pass n straight into the card and list helpers above.
    static const std::vector<Shape> all = {
        // Cards: every list inside one, by count.
        {"card.diff.entries", [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(diff(n, 2)); }},
        {"card.diff.lines", [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(diff(1, n)); }},
        {"card.web.sources", [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(web(n, {}, u"摘要"_s)); }},
        {"card.generic.locations",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // Each location uses its index for both the entry label and the line number.
             return s.cardView(
                 card(u"generic"_s, {{u"locations"_s, JSONValue::array(elements(n, [](qsizetype i) {
                                          return JSONValue::object({{u"path"_s, entryText(i)}, {u"line"_s, i}});
                                      }))}}));
         }},
        {"card.search.paths",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // The paths shape of the search card carries a bare list of strings.
             return s.cardView(card(u"search"_s, {{u"shape"_s, u"paths"_s},
                                                  {u"paths"_s, JSONValue::array(elements(n, [](qsizetype i) {
                                                       return JSONValue(entryText(i));
                                                   }))}}));
         }},
        {"card.search.groups",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(searchGroups(n, 2, u"match"_s)); }},
        {"card.search.matches",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(searchGroups(1, n, u"match"_s)); }},
        {"card.read.lines", [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(read(n, u"line"_s)); }},
        {"card.terminal.lines",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // One terminal output of n entry lines joined by newlines.
             return s.cardView(card(u"terminal"_s, {{u"output"_s, lines(n)}}));
         }},
        // Cards: one text of any length, without a break.
        {"card.diff.path.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(diff(1, 1, unbroken(n))); }},
        {"card.diff.line.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // A diff entry with only a path and a new text, and no old text.
             return s.cardView(
                 card(u"diff"_s,
                      {{u"diffs"_s, JSONValue::array({JSONValue::object(
                                        {{u"path"_s, u"a"_s}, {names::diffNewTextKey.toString(), unbroken(n)}})})}}));
         }},
        {"card.web.title.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(web(3, unbroken(n), u"摘要"_s)); }},
        {"card.web.snippet.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(web(3, {}, unbroken(n))); }},
        {"card.web.answer.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // A web card whose only member is its answer.
             return s.cardView(card(u"web"_s, {{u"answer"_s, unbroken(n)}}));
         }},
        {"card.search.line.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(searchGroups(2, 2, unbroken(n))); }},
        {"card.search.path.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // A paths list holding one long path.
             return s.cardView(
                 card(u"search"_s, {{u"shape"_s, u"paths"_s}, {u"paths"_s, JSONValue::array({unbroken(n)})}}));
         }},
        {"card.read.line.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.cardView(read(3, unbroken(n))); }},
        {"card.terminal.line.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // One output line with no break in it.
             return s.cardView(card(u"terminal"_s, {{u"output"_s, unbroken(n)}}));
         }},
        {"card.generic.content.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // The text goes both into the content array and, as the second argument, into the raw
             // arguments.
             return s.cardView(card(u"generic"_s, {{u"content"_s, JSONValue::array({unbroken(n)})}}), unbroken(n));
         }},
        {"card.generic.location.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // One location with a long path and no line number.
             return s.cardView(
                 card(u"generic"_s,
                      {{u"locations"_s, JSONValue::array({JSONValue::object({{u"path"_s, unbroken(n)}})})}}));
         }},

        // The other lists of host data.
        {"settings.namespaces",
         [](Shapes &s, qsizetype n) -> QWidget * {
             return s.hostSettings([n](sim::SimWorld &world) {
                 // n namespaces, each holding one value, its own index.
                 for (qsizetype i = 0; i < n; ++i)
                     world.addSettingsNamespace(u"ns"_s + QString::number(i), JSONValue::emptyObject(),
                                                JSONValue::object({{u"k"_s, i}}));
             });
         }},
        {"settings.secrets",
         [](Shapes &s, qsizetype n) -> QWidget * {
             return s.hostSettings([n](sim::SimWorld &world) {
                 // One live namespace with n secrets, their paths entry labels.
                 world.addSettingsNamespace(u"ns"_s, JSONValue::emptyObject(), JSONValue::emptyObject(), u"live"_s,
                                            JSONValue::array(
                                                elements(n, [](qsizetype i) { return secret(entryText(i)); })));
             });
         }},
        {"settings.namespace.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             return s.hostSettings([n](sim::SimWorld &world) {
                 // The namespace's name and its one secret's path are both the long text.
                 world.addSettingsNamespace(unbroken(n), JSONValue::emptyObject(), JSONValue::emptyObject(), u"live"_s,
                                            JSONValue::array({secret(unbroken(n))}));
             });
         }},
        {"settings.plugins",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // n host plugins and n dynamic ones, so a count of 10,000 gives twenty thousand
             // entries.
             return s.plugins(
                 elements(n, [](qsizetype i) { return hostPlugin(u"e"_s + QString::number(i), entryText(i)); }),
                 elements(n, [](qsizetype i) { return dynamicPlugin(u"p"_s + QString::number(i), entryText(i)); }));
         }},
        {"settings.plugin.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // The dynamic plugin's id is the long text too, not only its name and purpose.
             return s.plugins({hostPlugin(u"e"_s, unbroken(n))}, {dynamicPlugin(unbroken(n), unbroken(n))});
         }},
        {"settings.skills",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // n skills, each with the same short description.
             return s.skills(elements(n, [](qsizetype i) { return skill(entryText(i), u"做事"_s); }));
         }},
        {"settings.skill.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // One skill whose name, description and whenToUse are all the long text.
             return s.skills({skill(unbroken(n), unbroken(n)).with(u"whenToUse"_s, unbroken(n))});
         }},
        {"question.options",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // n options under one short question, each with the default description.
             return s.question(question(u"选哪个？"_s, elements(n, [](qsizetype i) { return option(entryText(i)); })));
         }},
        {"question.text",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // The question, its header, and its one option's label and description are all the
             // long text.
             return s.question(
                 question(unbroken(n), {option(unbroken(n), unbroken(n))}).with(u"header"_s, unbroken(n)));
         }},
        {"queue.messages",
         [](Shapes &s, qsizetype n) -> QWidget * {
             // The ids m0, m1 and so on keep the n messages distinct.
             return s.queue(elements(n, [](qsizetype i) { return queued(u"m"_s + QString::number(i), entryText(i)); }));
         }},
        {"queue.message.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.queue({queued(u"m"_s, unbroken(n))}); }},
        {"todos",
         [](Shapes &s, qsizetype n) -> QWidget * {
             return s.todos(elements(n, [](qsizetype i) { return todo(entryText(i)); }));
         }},
        {"todo.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.todos({todo(unbroken(n))}); }},
        {"trajectory.turns", [](Shapes &s, qsizetype n) -> QWidget * { return s.trajectory(n, u"步骤"_s); }},

        // Texts of any length the user wrote or the host sent, outside the cards.
        {"user.message.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.userMessage(unbroken(n)); }},
        {"user.message.lines.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.userMessage(logLines(n)); }},
        {"composer.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.composer(unbroken(n)); }},
        {"composer.lines.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.composer(logLines(n)); }},
        {"error.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.errorNotice(unbroken(n)); }},
        {"notice.text",
         [](Shapes &s, qsizetype n) -> QWidget
                                        * {
                                            // The notice's text is a fixed prefix followed by the
                                            // long text, under a fixed icon name.
                                            NoticeItem notice;
                                            notice.id = u"n-1"_s;
                                            notice.icon = u"questionmark.circle"_s;
                                            notice.text = u"未知事件类型："_s + unbroken(n);
                                            return s.place(new NoticeRow(notice));
                                        }},
        {"goal.objective.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.goal(unbroken(n)); }},
        {"goal.blocked.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.goal(u"目标"_s, words(n)); }},
        {"workspace.header.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.workspace(unbroken(n), chinese(n), false); }},
        {"workspace.popover.text",
         [](Shapes &s, qsizetype n) -> QWidget * { return s.workspace(unbroken(n), chinese(n), true); }},
        {"trajectory.text", [](Shapes &s, qsizetype n) -> QWidget * { return s.trajectory(2, unbroken(n)); }},
    };
    return all;
}

} // namespace

// One Shapes instance serves every test function. Each test resets it after every size or view, so
// no window or store carries over.
class tst_HostileShapes : public QObject
{
    Q_OBJECT

    Shapes m_shapes;

    // Finds the shape by name. An unknown name gives null, which fails the row at its QVERIFY.
    QWidget *build(const QString &name, qsizetype n)
    {
        const auto shape = std::find_if(shapes().begin(), shapes().end(),
                                        [&](const Shape &s) { return name == QLatin1String(s.name); });
        if (shape == shapes().end())
            return nullptr;
        QWidget *view = shape->build(m_shapes, n);
        settle();
        return view;
    }

    // Whatever a view does once shown (deferred layout, rows made as they come into sight)
    // happens before it is counted; widgets it let go of are gone.
    static void settle()
    {
        // processEvents runs deferred layout and timers but does not deliver deferred deletes.
        // Those are sent explicitly so widgets a view released with deleteLater are gone before
        // counting.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // How many entries a "显示更多" control says are left.
    static qsizetype remaining(const QAbstractButton *more)
    {
        // For a control whose text begins 还有 9950 followed by a space, this returns 9950. A text
        // without that pattern gives −1, which the checks in moreOnRequest reject.
        const QRegularExpressionMatch m = QRegularExpression(u"还有 (\\d+) "_s).match(more->text());
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }

    static QAbstractButton *shownMoreControl(QWidget *view)
    {
        // The first visible control named show-more in findChildren's order; hidden ones are
        // skipped.
        for (auto *button : view->findChildren<QAbstractButton *>()) {
            if (button->objectName() == u"show-more" && button->isVisible())
                return button;
        }
        return nullptr;
    }

private Q_SLOTS:
    // clang-format off
    void boundedWhateverTheHostSends_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<qsizetype>("small");
        QTest::addColumn<qsizetype>("large");
        for (const Shape &shape : shapes()) {
            // Rows ending in .text get lengths of a hundred and a million, and the rest get counts
            // of ten and ten thousand.
            const bool text = QByteArray(shape.name).endsWith(".text");
            QTest::newRow(shape.name) << QString::fromLatin1(shape.name) << qsizetype(text ? 100 : 10)
                                      << qsizetype(text ? 1000000 : 10000);
        }
    }
    // clang-format on

    // Ten entries or ten thousand, a text of a hundred characters or of a million: the widgets
    // a view makes and the longest text it lays out at once stay under the same bound.
    void boundedWhateverTheHostSends()
    {
        QFETCH(QString, shape);
        QFETCH(qsizetype, small);
        QFETCH(qsizetype, large);
        // Both sizes face the same bounds, so a view that passes at ten but grows with ten
        // thousand fails here.
        for (const qsizetype n : {small, large}) {
            QWidget *view = build(shape, n);
            QVERIFY(view);
            const test::WidgetCensus census = test::widgetCensus(view);
            QVERIFY2(census.widgets <= kWidgetBound,
                     qPrintable(u"%1 with %2: %3 widgets"_s.arg(shape).arg(n).arg(census.widgets)));
            QVERIFY2(census.longestText <= kTextBound,
                     qPrintable(
                         u"%1 with %2: a text of %3 laid out at once"_s.arg(shape).arg(n).arg(census.longestText)));
            QVERIFY2(census.longestToolTip <= kToolTipBound,
                     qPrintable(u"%1 with %2: a tooltip of %3"_s.arg(shape).arg(n).arg(census.longestToolTip)));
            QVERIFY2(census.longestName <= kNameBound,
                     qPrintable(u"%1 with %2: an accessible text of %3"_s.arg(shape).arg(n).arg(census.longestName)));
            // Accessibility is checked over the whole window, which includes any dialog or
            // placeholder around the view.
            const QStringList problems = test::accessibilityProblems(m_shapes.window());
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
            // Reset between sizes, so the second build starts with no window or store from the
            // first.
            m_shapes.reset();
        }
    }

    // clang-format off
    void everyRoadBoundsShaping_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("shape");
        // One row per road and text shape, named road then shape, for example prompt.paste zwj.
        for (const auto &road : roads()) {
            for (const auto &shape : textShapes())
                QTest::newRow(qPrintable(u"%1 %2"_s.arg(QLatin1String(road.first), QLatin1String(shape.first))))
                    << QString::fromLatin1(road.first) << QString::fromLatin1(shape.first);
        }
    }
    // clang-format on

    // A text of a hundred units or of a million, of letters, stacked marks, flags, emoji
    // sequences or bidi controls, by whatever road it reaches a label, button, menu, dialog,
    // editor or preview: what is laid out at once stays within the same bounds, counted in
    // what shaping costs (characters joined from several code points, the longest character,
    // the layout cost of the costliest text and of all of them), and the view stays within its
    // window's width.
    void everyRoadBoundsShaping()
    {
        QFETCH(QString, road);
        QFETCH(QString, shape);
        const auto build =
            std::find_if(roads().begin(), roads().end(), [&](const auto &r) { return road == QLatin1String(r.first); });
        const auto make = std::find_if(textShapes().begin(), textShapes().end(),
                                       [&](const auto &t) { return shape == QLatin1String(t.first); });
        // A misspelled road or shape fails here rather than running nothing.
        QVERIFY(build != roads().end() && make != textShapes().end());
        for (const qsizetype n : {qsizetype(100), qsizetype(1000), qsizetype(1'000'000)}) {
            const QString text = make->second(n);
            QWidget *view = build->second(m_shapes, text);
            settle();
            // A null view means the road itself failed to show the text, before any bound is
            // checked.
            QVERIFY2(view, qPrintable(u"%1 with %2 units: not shown"_s.arg(road).arg(n)));
            const QString what = u"%1, %2 of %3 units"_s.arg(road, shape).arg(n);
            const test::WidgetCensus census = test::widgetCensus(view);
            QVERIFY2(census.longestText <= kTextBound, qPrintable(what + u": a text of %1"_s.arg(census.longestText)));
            QVERIFY2(census.longestName <= kNameBound, qPrintable(what + u": a name of %1"_s.arg(census.longestName)));
            const ShapingCensus shaping = shapingCensus(view);
            QVERIFY2(shaping.joinedUnits <= kJoinedUnitsBound,
                     qPrintable(what + u": %1 units of joined characters laid out at once"_s.arg(shaping.joinedUnits)));
            QVERIFY2(shaping.costliestText <= kCostliestTextBound,
                     qPrintable(what + u": a text that costs %1 laid out at once"_s.arg(shaping.costliestText)));
            QVERIFY2(shaping.layoutCost <= kViewLayoutCostBound,
                     qPrintable(what + u": texts that cost %1 laid out, all told"_s.arg(shaping.layoutCost)));
            // A page of rows (options, plugins, skills, settings) costs what a page may, whatever
            // the texts of its rows: their own chrome aside, fewer rows of long texts.
            for (const PagedColumn *page : view->findChildren<PagedColumn *>()) {
                // Each page is measured on its own, its rows' labels included.
                const qsizetype cost = shapingCensus(const_cast<PagedColumn *>(page)).layoutCost;
                // A page showing a single row may cost more, since there is no smaller page it
                // could show.
                QVERIFY2(cost <= kPageCostBound || page->shown() == 1,
                         qPrintable(what + u": a page of %1 rows that costs %2"_s.arg(page->shown()).arg(cost)));
            }
            QVERIFY2(shaping.longestCharacter <= kLongestCharacterBound,
                     qPrintable(what + u": a character of %1 units laid out"_s.arg(shaping.longestCharacter)));
            // A window's own size hint counts as well, since a menu or dialog opens at that size.
            const int wide = std::max(view->minimumSizeHint().width(), view->isWindow() ? view->sizeHint().width() : 0);
            QVERIFY2(wide <= kWidestView, qPrintable(what + u": %1 pixels wide"_s.arg(wide)));
            // Placement is checked in the view's own window, which for a menu or dialog is the
            // view itself.
            const QStringList placement = outOfPlace(view->window(), kWidestView);
            QVERIFY2(placement.isEmpty(), qPrintable(what + u": "_s + placement.join(u", "_s)));
            if (auto *field = qobject_cast<PromptEdit *>(view)) {
                // A screen reader reads what was put in, with no break between its pieces.
                QAccessibleTextInterface *read = QAccessible::queryAccessibleInterface(field)->textInterface();
                QVERIFY(read);
                // The accessible text must match the field's text exactly, in length and in
                // content, and the field must still contain the text put in.
                QCOMPARE(read->characterCount(), field->text().size());
                QVERIFY(read->text(0, read->characterCount()) == field->text());
                QVERIFY(field->text().contains(text));
            }
            const QStringList problems = test::accessibilityProblems(view->window());
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
            // A view that is its own window, such as a menu, is deleted here before the reset.
            if (view->isWindow())
                delete view;
            m_shapes.reset();
        }
    }

    // However little of a long text a view lays out at once, all of it is there to take: a
    // selection of the user's message or of the composer's field copies the whole text, a line
    // typed into a long line's piece stays, and the error banner keeps its whole message.
    void wholeTextReachable()
    {
        // 1,100,000 units: 25,000 log lines followed by one unbroken run of 100,000.
        const QString text = logLines(1000000) + unbroken(100000);
        QWidget *bubble = m_shapes.userMessage(text);
        settle();
        auto *view = bubble->findChild<LongTextView *>();
        QVERIFY(view);
        // Clicking near the corner gives the view focus before select-all and copy.
        QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QVERIFY(QGuiApplication::clipboard()->text() == text);
        m_shapes.reset();

        QWidget *composer = m_shapes.composer(text);
        QVERIFY(composer);
        auto *field = composer->findChild<PromptEdit *>(u"composer-prompt"_s);
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
        // composer() typed a z after pasting, so the copy ends with it. The block check below then
        // allows 1,100,000 / 1,000 + 100 = 1,200 blocks against the 25,000 lines in the text.
        QVERIFY(QGuiApplication::clipboard()->text() == text + u'z');
        // A paragraph a line, the field would lay out and measure tens of thousands of them.
        QVERIFY2(field->document()->blockCount() <= text.size() / 1000 + 100,
                 qPrintable(QString::number(field->document()->blockCount())));
        // A line of 5,000 units is held in three pieces; a line break typed inside the second
        // (one position past the text's own, for the cut before it) is the user's.
        QGuiApplication::clipboard()->setText(unbroken(5000));
        // The whole text is still selected from Ctrl+A, so the paste replaces it with the 5,000
        // units compared next.
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->text(), unbroken(5000));
        QTextCursor cursor = field->textCursor();
        cursor.setPosition(3001);
        field->setTextCursor(cursor);
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(field->text(), unbroken(3000) + u'\n' + unbroken(2000));
        m_shapes.reset();

        // errorNotice() returns the notice it placed, so the cast recovers its type.
        auto *notice = static_cast<ErrorNotice *>(m_shapes.errorNotice(text));
        // The message is compared whole, whatever the banner lays out.
        QVERIFY(notice->message() == text);
        m_shapes.reset();
    }

    // clang-format off
    void moreOnRequest_data()
    {
        QTest::addColumn<QString>("shape");
        for (const char *shape : {"card.diff.entries", "card.web.sources", "card.search.paths", "card.search.groups",
                                  "settings.namespaces", "settings.plugins", "settings.skills", "question.options",
                                  "queue.messages"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }
    // clang-format on

    // Of ten thousand entries a page shows; each press of the control under it shows the next
    // page, and the view stays as bounded as before.
    void moreOnRequest()
    {
        QFETCH(QString, shape);
        // Built with 10,000 entries, and a visible more control is required.
        QWidget *view = build(shape, 10000);
        QVERIFY(view);
        QAbstractButton *more = shownMoreControl(view);
        QVERIFY(more);
        const qsizetype before = remaining(more);
        // The reported remainder must be positive and below 20,000.
        QVERIFY2(before > 0 && before < 20000, qPrintable(more->text()));
        const int widgets = test::widgetCensus(view).widgets;
        QTest::mouseClick(more, Qt::LeftButton);
        settle();
        const qsizetype after = remaining(more);
        // After one press fewer entries must remain, and the text must still show a count.
        QVERIFY2(after >= 0 && after < before, qPrintable(more->text()));
        // Widgets may grow with the new page, but never shrink and never pass kWidgetBound.
        QVERIFY(test::widgetCensus(view).widgets >= widgets);
        QVERIFY(test::widgetCensus(view).widgets <= kWidgetBound);
        m_shapes.reset();
    }

    // clang-format off
    void collapsedLetsGo_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("tool card") << u"tool"_s;
        QTest::newRow("long reasoning") << u"reasoning-long"_s;
        QTest::newRow("short reasoning") << u"reasoning-short"_s;
        QTest::newRow("notice output") << u"notice"_s;
    }
    // clang-format on

    // Collapsed again, a row holds what it held before it was opened: the opened body's widgets
    // and laid-out text are gone, to be made again from the row's value when it opens.
    void collapsedLetsGo()
    {
        QFETCH(QString, kind);
        QWidget *row = nullptr;
        QAbstractButton *header = nullptr;
        // A collapsed chip whose result is a diff of 10,000 entries.
        if (kind == u"tool") {
            BlockItem block;
            block.kind = BlockKind::toolCall;
            block.arguments = u"{}"_s;
            block.resultText = u"ok"_s;
            block.resultView = diff(10000, 2);
            auto *chip = new ToolCallChip(block, false);
            m_shapes.place(chip, true);
            header = chip->findChild<QAbstractButton *>(u"tool-call-header"_s);
            row = chip;
        } else if (kind == u"notice") {
            NoticeItem notice;
            notice.id = u"orphan-tool-results-1"_s;
            notice.icon = u"info.circle"_s;
            notice.text = u"工具输出"_s;
            // A 20,000-unit payload behind a collapsed notice.
            notice.payload = unbroken(20000);
            auto *view = new NoticeRow(notice);
            m_shapes.place(view, true);
            header = view->findChild<QAbstractButton *>(u"notice-header"_s);
            row = view;
        } else {
            // Long reasoning is 20,000 lines; short reasoning is one line made of fifty repeats.
            const QString text =
                kind == u"reasoning-long" ? u"推理的一行\n"_s.repeated(20000) : u"推理的一行"_s.repeated(50);
            auto *reasoning = new ReasoningBlock(text, false);
            m_shapes.place(reasoning, true);
            header = reasoning->findChild<QAbstractButton *>(u"reasoning-header"_s);
            row = reasoning;
        }
        QVERIFY(header);
        settle();
        // Counted after settling, so work the row does once shown is not taken for opening.
        const test::WidgetCensus closed = test::widgetCensus(row);
        QTest::mouseClick(header, Qt::LeftButton);
        settle();
        const test::WidgetCensus open = test::widgetCensus(row);
        // The row must report itself expanded or show a detail child.
        QVERIFY(row->property("expanded").toBool() || row->findChild<QWidget *>(u"tool-call-detail"_s));
        // Opening must add widgets or lay out a longer text; otherwise the checks on closing would
        // show nothing.
        QVERIFY2(
            open.widgets > closed.widgets || open.longestText > closed.longestText,
            qPrintable(
                u"%1/%2 %3/%4"_s.arg(open.widgets).arg(closed.widgets).arg(open.longestText).arg(closed.longestText)));
        QTest::mouseClick(header, Qt::LeftButton);
        settle();
        const test::WidgetCensus closedAgain = test::widgetCensus(row);
        // Closing must bring both counts back exactly to what they were before opening.
        QCOMPARE(closedAgain.widgets, closed.widgets);
        QCOMPARE(closedAgain.longestText, closed.longestText);
        m_shapes.reset();
    }

    // A path, a command, its output or a tool's name reads as it runs wherever it is shown: in
    // each text, tooltip and accessible name of every widget of each view that carries it, its
    // direction controls and marks show (or are left out of what is spoken), none reorders it.
    void commandsAndPathsReadAsTheyRun()
    {
        // Each carries "2345" or "llehs": a text that holds either shows the host's words.
        const QString command = u"kill -9 \u200F1 2345\u200F\u061C \u202Eexe.llehs\u202C \u2067x\u2069\u200E"_s;
        // The path puts the same kinds of marks inside directory names, and the tool name carries
        // the reversed marker alone.
        const QString path = u"/srv/\u202Eexe.llehs/\u200F1 2345\u200F"_s;
        const QString tool = u"\u202Eexe.llehs"_s;
        // A text counts only if it holds one of the two markers, so widgets showing something else
        // are ignored.
        const auto carries = [](const QString &text) { return text.contains(u"2345"_s) || text.contains(u"llehs"_s); };
        // The terminal card carries the command as command, output and description, and the path
        // as cwd.
        const JSONValue terminal =
            card(u"terminal"_s,
                 {{u"command"_s, command}, {u"output"_s, command}, {u"description"_s, command}, {u"cwd"_s, path}});
        const JSONValue changes =
            card(u"diff"_s,
                 {{u"diffs"_s,
                   JSONValue::array({JSONValue::object(
                       {{u"path"_s, path}, {u"oldText"_s, command}, {names::diffNewTextKey.toString(), command}})})}});
        const std::vector<std::pair<const char *, std::function<QWidget *()>>> views = {
            {"sidebar", [&] { return m_shapes.workspace(u"项目"_s, path, false); }},
            {"new session", [&] { return m_shapes.workspace(u"项目"_s, path, true); }},
            {"rename dialog",
             [&] {
                 return workspaceDialog(m_shapes, u"项目"_s, path, u"重命名项目…"_s, u"rename-workspace-dialog"_s);
             }},
            {"host settings",
             [&]() -> QWidget * {
                 AppModel *store = m_shapes.store([&](sim::SimWorld &, sim::SimHost &host) {
                     host.setHostDescription(sim::SimHost::defaultHostDescription().with(u"cwd"_s, path));
                 });
                 auto *tab = m_shapes.place(new ConnectionSettingsTab(settingsOwners(store)));
                 return waitFor([tab] { return tab->findChild<QLabel *>(u"settings-host-cwd"_s); }) ? tab : nullptr;
             }},
            {"output of a call gone",
             [&] {
                 NoticeItem notice;
                 notice.id = u"orphan-tool-results-1"_s;
                 notice.icon = u"info.circle"_s;
                 notice.text = u"工具输出"_s;
                 notice.payload = command;
                 // The notice row is built with true as its second argument.
                 return m_shapes.place(new NoticeRow(notice, true));
             }},
            {"terminal card",
             [&] {
                 BlockItem block;
                 block.kind = BlockKind::toolCall;
                 block.toolName = tool;
                 block.arguments = command;
                 block.resultText = command;
                 block.resultView = terminal;
                 return m_shapes.place(new ToolCallChip(block, true));
             }},
            {"diff card",
             [&] {
                 BlockItem block;
                 block.kind = BlockKind::toolCall;
                 block.toolName = tool;
                 block.arguments = command;
                 block.resultText = command;
                 block.resultView = changes;
                 return m_shapes.place(new ToolCallChip(block, true));
             }},
            {"answer's code",
             [&] {
                 // Inline code and a code block in an answer; the prose around them is the answer's.
                 return m_shapes.place(new MarkdownText(u"运行 `"_s + command + u"` 之后：\n\n```sh\n"_s + command
                                                            + u"\n"_s + path + u"\n```\n"_s,
                                                        false));
             }},
            {"pending approvals menu",
             [&]() -> QWidget * {
                 AppModel *store = m_shapes.store(
                     [](sim::SimWorld &world, sim::SimHost &) { world.addSession(test::session(u"s1"_s, 2000)); });
                 m_shapes.harness().world.pushApprovalRequested(u"r1"_s, JSONValue::object({{u"sessionId"_s, u"s1"_s},
                                                                                            {u"approvalId"_s, u"a1"_s},
                                                                                            {u"toolName"_s, tool},
                                                                                            {u"reason"_s, command}}));
                 if (!waitFor([store] { return !store->interactions()->pendingApprovals().empty(); }))
                     return nullptr;
                 m_shapes.place(new QWidget);
                 auto *coordinator = new ApprovalNotificationCoordinator(store, nullptr, m_shapes.window());
                 auto *tray = new TrayMenu(store, coordinator, {}, m_shapes.window());
                 tray->rebuild();
                 // The menu becomes a popup child of the placeholder window so reset deletes it.
                 // It is returned unopened and is its own window.
                 tray->menu()->setParent(m_shapes.window(), Qt::Popup);
                 return tray->menu();
             }},
            {"approval",
             [&] {
                 PendingApproval approval;
                 approval.sessionId = u"s1"_s;
                 approval.toolName = tool;
                 approval.reason = command;
                 return m_shapes.place(new ApprovalCard(nullptr, approval));
             }},
        };
        QStringList problems;
        for (const auto &[name, open] : views) {
            // Every text, tooltip and accessible name in the view's window is examined, not only
            // the view's own.
            QWidget *view = open();
            settle();
            QVERIFY2(view, name);
            int shown = 0;
            for (const auto &[who, text] : test::widgetTexts(view->window())) {
                if (!carries(text))
                    continue;
                ++shown;
                // Problems are collected across all views, so one run lists every offending text.
                if (test::hidesDirectionControl(text))
                    problems << QString::fromLatin1(name) + u", "_s + who + u": "_s + text;
            }
            // A view that shows neither marker anywhere fails, so a view that drops the text
            // cannot pass.
            QVERIFY2(shown > 0, name);
            m_shapes.reset();
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // The subagent menu is a list of actions rather than widgets: its items come a page at a
    // time too.
    // clang-format off
    void subagentMenuBounded_data()
    {
        QTest::addColumn<qsizetype>("runs");
        QTest::newRow("10") << qsizetype(10);
        QTest::newRow("10000") << qsizetype(10000);
    }
    // clang-format on

    void subagentMenuBounded()
    {
        QFETCH(qsizetype, runs);
        // Runs are one-shot, with ids run-0 upward and no label.
        AppModel *store = m_shapes.store([runs](sim::SimWorld &world, sim::SimHost &) {
            world.addSession(test::session(u"root"_s, 2000));
            QList<sim::SimWorld::SubagentEntry> entries;
            for (qsizetype i = 0; i < runs; ++i) {
                sim::SimWorld::SubagentEntry entry;
                entry.id = u"run-"_s + QString::number(i);
                entry.mode = u"one-shot"_s;
                entries << entry;
            }
            world.setSubagents(u"root"_s, entries);
        });
        // Waits for the full list, so the menu is not counted against a partial one.
        QVERIFY(waitFor([store, runs] {
            const auto lists = store->sessions()->subagentsByParent();
            return lists.contains(u"root"_s) && qsizetype(lists.value(u"root"_s).entries.size()) == runs;
        }));
        auto *catalog = new SubagentCatalogView(store->sessions(), store->selection(), u"root"_s);
        m_shapes.place(catalog);
        QMenu *menu = catalog->catalogMenu();
        // Only actions named subagent-row are counted; the menu's other actions are not.
        const auto rows = [menu] {
            const QList<QAction *> items = menu->actions();
            return std::count_if(items.begin(), items.end(),
                                 [](QAction *a) { return a->objectName() == u"subagent-row"; });
        };
        const auto more = [menu] { return menu->findChild<QAction *>(u"subagent-catalog-more"_s); };
        const qsizetype page = SubagentCatalogView::kMenuRowsPerPage;
        // The first page holds every run up to one page's worth, and the more item appears only
        // beyond that.
        QCOMPARE(rows(), std::min(runs, page));
        QCOMPARE(more() != nullptr, runs > page);
        if (runs <= page) {
            m_shapes.reset();
            return;
        }
        // Choosing the item closes the menu as any item does; it opens again, a page longer.
        bool chosen = false;
        // Queued before the click, the timer runs inside the opened menu's loop. It waits until
        // the menu is the active popup, then clicks the centre of the more item.
        QTimer::singleShot(0, catalog, [menu, more, &chosen] {
            QTRY_VERIFY(QApplication::activePopupWidget() == menu);
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(more()).center());
            chosen = true;
        });
        QTest::mouseClick(catalog, Qt::LeftButton);
        QTRY_VERIFY(chosen);
        QTRY_VERIFY(QApplication::activePopupWidget() == menu);
        // The reopened menu shows two pages of rows.
        QCOMPARE(rows(), 2 * page);
        // For 10,000 runs the remainder is 10,000 − 2 × kMenuRowsPerPage, in PagedColumn's own
        // wording.
        QCOMPARE(more()->text(), PagedColumn::moreText(runs - 2 * page));
        // Escape closes the menu, and the wait ensures no popup is left before the reset.
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
        m_shapes.reset();
    }
};

NBD_GUI_TEST_MAIN(tst_HostileShapes)
#include "tst_hostileshapes.moc"
