#include "UI/Composer/GoalBannerView.h"

#include "Session/SessionModel.h"
#include "Store/SessionActions.h"
#include "UI/Shared/ChromeIconButton.h"
#include "UI/Shared/ComposerControls.h"
#include "UI/Shared/ElidedLabel.h"
#include "UI/Shared/Icons.h"
#include "UI/Shared/PlainToolTip.h"
#include "UI/Shared/Spinner.h"
#include "UI/Shared/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace nbd {

namespace {

// A rounded inset surface with a hairline border: the goal bar and the todo panel.
class InsetPanel : public QWidget
{
public:
    explicit InsetPanel(QWidget *parent = nullptr)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::hairline(), 1));
        painter.setBrush(Theme::inset());
        // The half-pixel inset puts the 1-pixel antialiased pen on pixel centers inside the
        // widget, so the border is not half clipped at the edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

// The in-place edit field's frame: canvas fill, strong hairline, radius 6.
class EditFrame : public QWidget
{
public:
    explicit EditFrame(QWidget *parent = nullptr)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::strongHairline(), 1));
        painter.setBrush(Theme::canvas());
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

// Sets both WindowText, the role labels paint with, and Text, the role text fields paint with, so
// the colour holds whichever role the widget uses.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    widget->setPalette(pal);
}

} // namespace

// The todo panel's header: checklist symbol, "任务", the summary and the chevron; a click
// expands or collapses the list.
class TodoHeader : public QAbstractButton
{
public:
    explicit TodoHeader(QWidget *parent)
        : QAbstractButton(parent)
    {
        // Matches sizeHint, and paintEvent centers the icons vertically in this height.
        setFixedHeight(34);
        setCursor(Qt::PointingHandCursor);
        // Reached by Tab but not focused by a click; the brand-coloured ring in paintEvent is
        // drawn only while focused.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setState(const QString &summary, bool expanded)
    {
        // Elided at every paint: a few lines' worth of it is all the header can show.
        m_summary = rowText(summary);
        m_expanded = expanded;
        // The button's own text stays the fixed title, and paintEvent draws everything itself; the
        // summary reaches assistive tools through the accessible name instead.
        setText(u"任务"_s);
        setAccessibleName(m_summary.isEmpty() ? u"任务"_s : u"任务 "_s + m_summary);
        setAccessibleDescription(expanded ? u"已展开"_s : u"已收起"_s);
        update();
    }
    QSize sizeHint() const override { return {200, 34}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Left to right: the icon at x 13, the title from x 36, then the summary from the title's
        // end plus 10. The chevron sits 21 from the right edge, so at width 300 it starts at 279.
        // The summary gets the room up to 8 before the chevron, clamped to 0 on a narrow header.
        int x = 12;
        Icons::paint(&painter, QRectF(x + 1, (height() - 12) / 2.0, 12, 12), u"checklist"_s, Theme::tertiaryText());
        x += 14 + 10;
        const QFont titleFont = Fonts::system(13, QFont::Medium);
        painter.setFont(titleFont);
        painter.setPen(Theme::primaryText());
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(u"任务"_s);
        // One extra pixel keeps a rounded-down advance from clipping the title's last glyph.
        painter.drawText(QRect(x, 0, titleWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, u"任务"_s);
        x += titleWidth + 10;
        const int chevronX = width() - 12 - 9;
        const QFont summaryFont = Fonts::system(13);
        painter.setFont(summaryFont);
        painter.setPen(Theme::tertiaryText());
        const int room = std::max(0, chevronX - 8 - x);
        painter.drawText(QRect(x, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(summaryFont).elidedText(m_summary, Qt::ElideRight, room));
        // The down chevron shows while the list is open and the up chevron while it is collapsed.
        Icons::paint(&painter, QRectF(chevronX, (height() - 9) / 2.0, 9, 9),
                     m_expanded ? u"chevron.down"_s : u"chevron.up"_s, Theme::tertiaryText());
        if (hasFocus()) {
            painter.setPen(QPen(Theme::brand(), 1.5));
            painter.setBrush(Qt::NoBrush);
            // Inset by 2 with radius 10, so the ring sits inside the panel's 12-radius corners.
            painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
        }
    }

private:
    QString m_summary;
    bool m_expanded = false;
};

// One todo: its status glyph in a 16-point frame, then its text on one line.
class TodoRow : public QWidget
{
public:
    explicit TodoRow(QWidget *parent)
        : QWidget(parent)
        , m_frame(new QWidget(this))
        , m_text(new ElidedLabel(QString(), Qt::ElideRight, this))
    {
        setFixedHeight(16);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        // The frame keeps the glyph column 16 wide whichever glyph is in it, so texts line up
        // across rows.
        m_frame->setFixedSize(16, 16);
        auto *frameLayout = new QHBoxLayout(m_frame);
        frameLayout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_frame);
        m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_text->setFont(Fonts::system(13));
        m_text->setObjectName(u"todo-row"_s);
        layout->addWidget(m_text, 1);
    }

    void setItem(const TodoItem &todo)
    {
        // The glyph widget is replaced only when the kind changes. An update that keeps the status
        // reuses the existing icon or spinner. On the first call m_glyph is null, so a glyph is
        // always created then.
        const goal::TodoGlyph kind = goal::todoGlyph(todo);
        if (!m_glyph || kind != m_kind) {
            delete m_glyph;
            m_kind = kind;
            m_glyph = makeGlyph(kind);
            // The cast holds because the constructor gave m_frame a QHBoxLayout.
            static_cast<QHBoxLayout *>(m_frame->layout())->addWidget(m_glyph, 0, Qt::AlignCenter);
            m_glyph->show();
        }
        // Text and tooltip are set only when the content differs, so a row whose status alone
        // changed keeps its label untouched.
        if (todo.content != m_text->text()) {
            m_text->setText(todo.content);
            m_text->setToolTip(plainToolTip(rowText(todo.content)));
        }
    }

private:
    // Pending, and any value the switch does not return for, falls through to the dotted circle
    // after the switch.
    QWidget *makeGlyph(goal::TodoGlyph kind)
    {
        switch (kind) {
        case goal::TodoGlyph::Completed: {
            auto *icon = new IconView(u"checkmark.circle"_s, 13, m_frame);
            icon->setTint(Theme::success());
            return icon;
        }
        case goal::TodoGlyph::InProgress: {
            auto *spinner = new Spinner(12, m_frame);
            spinner->setObjectName(u"todo-spinner"_s);
            spinner->setColor(Theme::brand());
            return spinner;
        }
        case goal::TodoGlyph::Pending:
            break;
        }
        auto *icon = new IconView(u"circle.dotted"_s, 13, m_frame);
        icon->setTint(Theme::tertiaryText());
        return icon;
    }

    QWidget *m_frame;
    ElidedLabel *m_text;
    QWidget *m_glyph = nullptr;
    goal::TodoGlyph m_kind = goal::TodoGlyph::Pending;
};

// The content of the todo list's scroll area: as tall as all rows, from their number alone, with
// row widgets only for the rows within about one list height of what is visible. A new list
// touches only the rows whose item changed.
class TodoRows : public QWidget
{
public:
    static constexpr int kRowHeight = 16;
    // Each row takes 24 points: the 16-point row plus an 8-point gap below it.
    static constexpr int kPitch = kRowHeight + 8;
    static constexpr int kSide = 12;

    // Re-places the rows whenever the list scrolls, so widgets follow the visible window.
    TodoRows(QScrollArea *area)
        : QWidget(area)
        , m_area(area)
    {
        connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
    }

    void setItems(const std::vector<TodoItem> &items)
    {
        // Keeps the previous list so each live row can be compared with its new item.
        const std::vector<TodoItem> old = std::exchange(m_items, items);
        const qsizetype n = qsizetype(m_items.size());
        // The height is 16n + 8(n−1) + 8, that is 24 per row, so 3 items give 72. It is computed
        // in 64 bits and capped at QWIDGETSIZE_MAX so a huge count cannot overflow the int.
        setFixedHeight(n == 0 ? 0 : int(std::min<qint64>(qint64(kRowHeight) * n + 8 * (n - 1) + 8, QWIDGETSIZE_MAX)));
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            const qsizetype i = it.key();
            // Rows past the new end are deleted; rows that stay are updated only when their item
            // differs. Rows for new indices are created later by place.
            if (i >= n) {
                delete it.value();
                it = m_rows.erase(it);
                continue;
            }
            if (size_t(i) >= old.size() || !(old[size_t(i)] == m_items[size_t(i)]))
                it.value()->setItem(m_items[size_t(i)]);
            ++it;
        }
        place();
    }

    // Rows alive now, by position.
    const QHash<qsizetype, TodoRow *> &rows() const { return m_rows; }

    // Keeps widgets only for indices from one view height above the scroll position to two below
    // it. With the 180 floor and top 0, that is rows 0 to 15 (360 / 24). At top 480 it is rows 12
    // to 35. With no items, last is −1, so every row is deleted and none is made.
    void place()
    {
        const qsizetype n = qsizetype(m_items.size());
        // The 180 floor gives a working window even before the viewport has a real height, such as
        // while hidden.
        const int viewHeight = std::max(m_area->viewport()->height(), 180);
        const int top = m_area->verticalScrollBar()->value();
        const qsizetype first = std::max<qsizetype>(0, (top - viewHeight) / kPitch);
        const qsizetype last = std::min<qsizetype>(n - 1, (top + 2 * viewHeight) / kPitch);
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            if (it.key() < first || it.key() > last) {
                delete it.value();
                it = m_rows.erase(it);
            } else {
                ++it;
            }
        }
        const int w = std::max(0, width() - 2 * kSide);
        for (qsizetype i = first; i <= last; ++i) {
            // operator[] inserts a null entry for a missing index, which the next lines fill with
            // a new row.
            TodoRow *&row = m_rows[i];
            if (!row) {
                row = new TodoRow(this);
                row->setItem(m_items[size_t(i)]);
            }
            // Rows are placed absolutely at index × 24, so the widget's fixed height from setItems
            // gives the scroll range.
            row->setGeometry(kSide, int(i * kPitch), w, kRowHeight);
            row->show();
        }
    }

protected:
    // A width change must resize every live row, and a height change can move the visible window.
    void resizeEvent(QResizeEvent *) override { place(); }

private:
    QScrollArea *m_area;
    std::vector<TodoItem> m_items;
    QHash<qsizetype, TodoRow *> m_rows;
};

// ---- GoalBannerView ----

GoalBannerView::GoalBannerView(SessionActions *sessionActions, std::shared_ptr<SessionModel> session, QWidget *parent)
    : QWidget(parent)
    , m_sessionActions(sessionActions)
{
    setObjectName(u"goal-banner"_s);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Created without a parent; it is given to the CenteredColumn built at the end of the
    // constructor.
    m_column = new QWidget;
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // Todo panel.
    m_todoPanel = new InsetPanel(m_column);
    m_todoPanel->setObjectName(u"todo-dock"_s);
    auto *panel = new QVBoxLayout(m_todoPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(6);
    m_todoHeader = new TodoHeader(m_todoPanel);
    m_todoHeader->setObjectName(u"todo-header"_s);
    connect(m_todoHeader, &QAbstractButton::clicked, this, &GoalBannerView::toggleTodos);
    panel->addWidget(m_todoHeader);
    m_todoList = new QScrollArea(m_todoPanel);
    m_todoList->setObjectName(u"todo-list"_s);
    m_todoList->setAccessibleName(u"任务列表"_s);
    m_todoList->setFrameShape(QFrame::NoFrame);
    m_todoList->setWidgetResizable(true);
    m_todoList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With no fill on the area or the viewport, the InsetPanel's painted surface shows behind the
    // rows.
    m_todoList->viewport()->setAutoFillBackground(false);
    m_todoList->setAutoFillBackground(false);
    m_todoRows = new TodoRows(m_todoList);
    m_todoList->setWidget(m_todoRows);
    // The scroll area fills the widget it is given; the rows lie on the panel's surface.
    m_todoRows->setAutoFillBackground(false);
    panel->addWidget(m_todoList);
    // Stays hidden until the header expands the list; refreshTodos decides this afterwards.
    m_todoList->hide();
    column->addWidget(m_todoPanel);

    // Goal bar.
    m_goalBar = new InsetPanel(m_column);
    m_goalBar->setObjectName(u"goal-dock"_s);
    m_goalBar->setFixedHeight(36);
    auto *bar = new QHBoxLayout(m_goalBar);
    // The right margin is smaller than the left because the round buttons end the bar.
    bar->setContentsMargins(12, 0, 5, 0);
    bar->setSpacing(10);
    auto *target = new IconView(u"target"_s, 13, m_goalBar);
    target->setTint(Theme::tertiaryText());
    target->setFixedWidth(14);
    bar->addWidget(target);
    m_phaseLabel = new QLabel(m_goalBar);
    m_phaseLabel->setObjectName(u"goal-phase"_s);
    // The phase text is shown as plain text, never taken as rich text.
    m_phaseLabel->setTextFormat(Qt::PlainText);
    m_phaseLabel->setFont(Fonts::system(13, QFont::Medium));
    m_phaseLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    bar->addWidget(m_phaseLabel);
    m_objective = new ElidedLabel(QString(), Qt::ElideRight, m_goalBar);
    m_objective->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_objective->setObjectName(u"goal-objective"_s);
    m_objective->setFont(Fonts::system(13));
    bar->addWidget(m_objective, 1);
    m_editField = new EditFrame(m_goalBar);
    m_editField->setFixedHeight(26);
    auto *editLayout = new QHBoxLayout(m_editField);
    editLayout->setContentsMargins(8, 0, 8, 0);
    m_editLine = new QLineEdit(m_editField);
    m_editLine->setObjectName(u"goal-edit-field"_s);
    m_editLine->setFrame(false);
    m_editLine->setPlaceholderText(u"目标"_s);
    m_editLine->setAccessibleName(u"目标"_s);
    m_editLine->setFont(Fonts::system(13));
    QPalette editPalette = m_editLine->palette();
    // The transparent base lets the EditFrame's canvas fill and border show through the frameless
    // line edit.
    editPalette.setColor(QPalette::Base, Qt::transparent);
    m_editLine->setPalette(editPalette);
    editLayout->addWidget(m_editLine);
    bar->addWidget(m_editField, 1);
    // Every change but the view's own counts as typed: also text a screen reader or an
    // automation tool sets through the field's accessible interface, which edits no key.
    connect(m_editLine, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The Save button's enabled state depends on the draft, so each keystroke refreshes the
        // bar.
        m_edit.setDraft(text);
        refreshGoal();
    });
    connect(m_editLine, &QLineEdit::returnPressed, this, &GoalBannerView::saveEdit);

    // All six buttons are created once. refreshGoal then shows only those goalButtons lists for
    // the current phase and edit state. The kind is kept in the goalButton property, and
    // refreshGoal reads it back.
    for (goal::GoalButton kind : {goal::GoalButton::Pause, goal::GoalButton::Resume, goal::GoalButton::Edit,
                                  goal::GoalButton::Clear, goal::GoalButton::Cancel, goal::GoalButton::Save}) {
        auto *button = new RoundSymbolButton(28, 13, m_goalBar);
        button->setSymbol(goal::buttonSymbol(kind));
        button->setHelp(goal::buttonToolTip(kind));
        button->setDisabledOpacity(0.35);
        button->setProperty("goalButton", int(kind));
        button->setObjectName(u"goal-"_s + goal::buttonSymbol(kind));
        connect(button, &QAbstractButton::clicked, this, [this, kind] {
            // Each click reads the goal again at click time; with no session or no goal, the click
            // does nothing.
            const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
            if (!projection)
                return;
            switch (kind) {
            case goal::GoalButton::Edit:
                // Fills the draft with the current objective. setEditText then writes the field
                // without textChanged, so the draft is not set a second time.
                m_edit.open(projection->goal);
                setEditText(m_edit.draft());
                refreshGoal();
                m_editLine->setFocus();
                break;
            case goal::GoalButton::Cancel:
                // Closes the edit and leaves the draft as typed.
                m_edit.cancel();
                refreshGoal();
                break;
            case goal::GoalButton::Save:
                saveEdit();
                break;
            default:
                // Pause, Resume and Clear send their action word; buttonAction gives nothing for
                // the three buttons handled above.
                if (const std::optional<QString> action = goal::buttonAction(kind))
                    sendAction(*action);
                break;
            }
        });
        m_buttons.append(button);
        bar->addWidget(button);
    }
    column->addWidget(m_goalBar);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new CenteredColumn(m_column, 780, 16, this));

    // Runs the first refresh, which also hides the banner when there is nothing to show.
    setSession(std::move(session));
}

void GoalBannerView::setSession(std::shared_ptr<SessionModel> session)
{
    // Returns early only for the same session when it is already connected. A null session leaves
    // no connections, so each call with null still refreshes.
    if (session == m_session && !m_sessionConnections.isEmpty())
        return;
    for (const QMetaObject::Connection &c : std::as_const(m_sessionConnections))
        QObject::disconnect(c);
    m_sessionConnections.clear();
    m_session = std::move(session);
    if (m_session) {
        m_sessionConnections << connect(m_session.get(), &SessionModel::goalChanged, this, &GoalBannerView::goalChanged)
                             << connect(m_session.get(), &SessionModel::todosChanged, this,
                                        &GoalBannerView::todosChanged);
    }
    // Both refreshes run after a switch even if no signal fires, so the view matches the new
    // session at once.
    goalChanged();
    todosChanged();
}

void GoalBannerView::goalChanged()
{
    const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
    const std::optional<QString> id = projection ? std::optional<QString>(projection->goal.id) : std::nullopt;
    // A different id covers a new goal, a removed goal and a switched session. It closes any open
    // edit, empties the draft and silently clears the field. A new revision of the same goal keeps
    // an open edit.
    if (id != m_goalId) {
        m_goalId = id;
        m_edit.goalIdChanged();
        setEditText(QString());
    }
    refresh();
}

void GoalBannerView::todosChanged()
{
    const bool hasTodos = m_session && !m_session->todos().empty();
    if (m_hadTodos && !hasTodos)
        m_todosExpanded = false;
    m_hadTodos = hasTodos;
    refresh();
}

void GoalBannerView::toggleTodos()
{
    m_todosExpanded = !m_todosExpanded;
    refreshTodos();
}

void GoalBannerView::refresh()
{
    refreshTodos();
    refreshGoal();
    const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
    setVisible(goal::showsBanner(projection, m_session ? std::span<const TodoItem>(m_session->todos())
                                                       : std::span<const TodoItem>()));
}

void GoalBannerView::refreshTodos()
{
    // A static empty list gives the reference below something that outlives the call when there is
    // no session.
    static const std::vector<TodoItem> none;
    const std::vector<TodoItem> &todos = m_session ? m_session->todos() : none;
    m_todoPanel->setVisible(!todos.empty());
    m_todoHeader->setState(goal::todoSummary(todos), m_todosExpanded);
    const bool open = m_todosExpanded && !todos.empty();
    // Rows exist only while the list is open, and then only those near what is visible.
    m_todoRows->setItems(open ? todos : none);
    m_todoList->setVisible(open);
    if (open)
        m_todoList->setFixedHeight(goal::todoListHeight(qsizetype(todos.size())));
}

void GoalBannerView::refreshGoal()
{
    const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
    const bool shown = goal::showsGoalBar(projection);
    m_goalBar->setVisible(shown);
    // With the bar hidden, the labels and buttons keep their previous state until the bar shows
    // again.
    if (!shown)
        return;
    const GoalSnapshot &snapshot = projection->goal;
    // The edit counts as open only when m_edit holds this goal's id, so an edit left over from
    // another goal shows as closed.
    const bool editing = m_edit.isEditing(snapshot);
    m_phaseLabel->setText(goal::phaseLabel(snapshot.phase));
    setTextColor(m_phaseLabel, Theme::primaryText());
    m_objective->setText(snapshot.objective);
    m_objective->setToolTip(plainToolTip(goal::objectiveToolTip(snapshot)));
    m_objective->setVisible(!editing);
    m_editField->setVisible(editing);
    const std::vector<goal::GoalButton> visible = goal::goalButtons(snapshot.phase, editing);
    for (RoundSymbolButton *button : std::as_const(m_buttons)) {
        const auto kind = goal::GoalButton(button->property("goalButton").toInt());
        button->setVisible(std::find(visible.begin(), visible.end(), kind) != visible.end());
        if (kind == goal::GoalButton::Save)
            button->setEnabled(m_edit.canSave());
    }
}

void GoalBannerView::sendAction(const QString &action, std::optional<QString> objective)
{
    const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
    // Without a goal or a live SessionActions, the action is dropped without notice. Otherwise it
    // is sent with the goal's id and revision.
    if (!projection || !m_sessionActions)
        return;
    m_sessionActions->goalAction(action, m_session->sessionId(), goal::refOf(projection->goal), std::move(objective));
}

void GoalBannerView::setEditText(const QString &text)
{
    // The blocker keeps textChanged from firing, so text the view sets is not taken as the user's
    // draft.
    const QSignalBlocker quiet(m_editLine);
    m_editLine->setText(text);
}

void GoalBannerView::saveEdit()
{
    const std::optional<GoalProjection> projection = m_session ? m_session->goal() : std::nullopt;
    if (!projection || !m_edit.isEditing(projection->goal) || !m_sessionActions)
        return;
    // The raw draft is kept before save: save returns the trimmed text and closes the edit, but a
    // refusal restores the words as typed.
    const QString typed = m_edit.draft();
    const std::optional<QString> objective = m_edit.save();
    // A blank draft sends nothing and leaves the edit open.
    if (!objective)
        return;
    // goalAction's task starts the request, and the coroutine awaits its result. refreshGoal right
    // after shows the edit closed until the host answers.
    reopenUnlessSaved(QPointer<GoalBannerView>(this), m_sessionActions, m_session, m_session->sessionId(),
                      m_sessionActions->goalAction(u"edit"_s, m_session->sessionId(), goal::refOf(projection->goal),
                                                   objective),
                      projection->goal.id, typed);
    refreshGoal();
}

// Static, and given only a QPointer to the view, so it checks whether the view still exists after
// the await. The session is held weakly, so a pending save does not keep it alive.
QCoro::Task<void> GoalBannerView::reopenUnlessSaved(QPointer<GoalBannerView> self, QPointer<SessionActions> actions,
                                                    std::weak_ptr<SessionModel> session, QString sessionId,
                                                    QCoro::Task<bool> save, QString goalId, QString typed)
{
    const bool saved = co_await std::move(save);
    if (saved)
        co_return;
    // The banner is gone, shows another session, or holds another goal. The typed text then goes
    // to keepUnsentPrompt under the session id captured at save time.
    if (!self || self->m_session != session.lock() || self->m_goalId != goalId) {
        if (actions)
            actions->keepUnsentPrompt(sessionId, typed);
        co_return;
    }
    // An edit opened since holds the user's newer words.
    if (self->m_edit.editingGoalId())
        co_return;
    // Reopens the edit with the raw typed text and puts it back in the field without it counting
    // as new typing.
    self->m_edit.reopen(goalId, typed);
    self->setEditText(typed);
    self->refreshGoal();
}

} // namespace nbd
