#include "UI/Shared/Accessibility.h"

#include "UI/Shared/PromptEdit.h"
#include "UI/Shared/Theme.h"

#include "Domain/BidiIsolate.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QPointer>
#include <QRadioButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>

namespace nbd::Accessibility {

namespace {

constexpr const char *kRoleProperty = "nbdAccessibleRole";
constexpr const char *kStateProperty = "nbdAccessibleState";
constexpr const char *kRowsProperty = "nbdAccessibleRows";

RowState stateOf(const QWidget *widget)
{
    return widget->property(kStateProperty).value<RowState>();
}

void applyRowState(QAccessible::State &s, const RowState &row)
{
    s.selectable = row.selectable;
    s.selected = row.selected;
    s.expandable = row.expandable;
    s.expanded = row.expandable && row.expanded;
    s.collapsed = row.expandable && !row.expanded;
    s.busy = row.busy;
}

class RowInterface : public QAccessibleWidget
{
public:
    RowInterface(QWidget *widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            if (!name.isEmpty())
                return name;
            // The face may wrap host text in direction marks; the name carries the words.
            if (auto *button = qobject_cast<QAbstractButton *>(widget()))
                return text::withoutDirectionControls(button->text());
            return {};
        }
        if (t == QAccessible::Description)
            return widget()->accessibleDescription();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        applyRowState(s, stateOf(widget()));
        // A check box or radio button row says whether it is ticked, straight from the button.
        auto *button = qobject_cast<QAbstractButton *>(widget());
        if (button && (role() == QAccessible::CheckBox || role() == QAccessible::RadioButton)) {
            s.checkable = true;
            s.checked = button->isChecked();
        }
        return s;
    }

    // A button that opens a menu offers "ShowMenu" too, which is the action assistive
    // technology looks for on such a button; either opens the menu as a click does.
    bool opensMenu() const { return role() == QAccessible::ButtonMenu || role() == QAccessible::ButtonDropDown; }

    QStringList actionNames() const override
    {
        QStringList names;
        if (qobject_cast<QAbstractButton *>(widget())) {
            names << pressAction();
            if (opensMenu())
                names << showMenuAction();
        }
        if (widget()->focusPolicy() != Qt::NoFocus)
            names << setFocusAction();
        return names;
    }

    void doAction(const QString &actionName) override
    {
        if (!widget()->isEnabled())
            return;
        auto *button = qobject_cast<QAbstractButton *>(widget());
        if (button && (actionName == pressAction() || (opensMenu() && actionName == showMenuAction())))
            button->click(); // the same as a click: the button's clicked() runs
        else if (actionName == setFocusAction())
            widget()->setFocus(Qt::OtherFocusReason);
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// What describeRows() gave a widget; a child of the widget, so it goes with it.
class RowsHolder : public QObject
{
public:
    RowsHolder(QWidget *widget, QAccessible::Role role, Rows rows)
        : QObject(widget)
        , role(role)
        , rows(std::move(rows))
    {
    }
    QAccessible::Role role;
    Rows rows;
};

const RowsHolder *rowsHolderOf(const QWidget *widget)
{
    return widget ? static_cast<const RowsHolder *>(widget->property(kRowsProperty).value<QObject *>()) : nullptr;
}

const Rows *rowsOf(const QWidget *widget)
{
    const RowsHolder *holder = rowsHolderOf(widget);
    return holder ? &holder->rows : nullptr;
}

// Where the rows of a widget can be seen: a scroll area's viewport, else the whole widget.
QRect shownArea(const QWidget *widget)
{
    if (auto *area = qobject_cast<const QAbstractScrollArea *>(widget))
        return area->viewport()->geometry();
    return widget->rect();
}

// One row of a widget with rows: no object of its own (the widget paints it), known to its
// parent by its position.
class RowItemInterface
    : public QAccessibleInterface
    , public QAccessibleActionInterface
{
public:
    RowItemInterface(QWidget *widget, int row)
        : m_widget(widget)
        , m_row(row)
    {
    }

    bool isValid() const override
    {
        const Rows *rows = rowsOf(m_widget);
        return rows && m_row < rows->count();
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_widget ? m_widget->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_widget ? QAccessible::queryAccessibleInterface(m_widget.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        const Rows &rows = *rowsOf(m_widget);
        if (t == QAccessible::Name)
            return rows.name ? text::withoutDirectionControls(rows.name(m_row)) : QString();
        if (t == QAccessible::Description)
            return rows.description ? rows.description(m_row) : QString();
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect place = rowsOf(m_widget)->rect(m_row);
        return QRect(m_widget->mapToGlobal(place.topLeft()), place.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const Rows &rows = *rowsOf(m_widget);
        applyRowState(s, rows.state ? rows.state(m_row) : RowState{});
        s.disabled = !m_widget->isEnabled();
        s.focusable = m_widget->focusPolicy() != Qt::NoFocus;
        s.focused = s.focusable && m_widget->hasFocus() && rows.current && rows.current(m_row);
        // A row scrolled out of sight is not shown, as in Qt's own item views.
        if (!m_widget->isVisible() || !rows.rect(m_row).intersects(shownArea(m_widget))) {
            s.invisible = true;
            s.offscreen = true;
        }
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &actionName) override
    {
        if (actionName != pressAction() || !isValid() || !m_widget->isEnabled())
            return;
        const Rows &rows = *rowsOf(m_widget);
        if (rows.activate)
            rows.activate(m_row);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<QWidget> m_widget;
    int m_row;
};

// A widget with rows: its children are the rows, made when first asked for and kept until
// the widget's interface goes.
class RowListInterface : public QAccessibleWidget
{
public:
    RowListInterface(QWidget *widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role)
    {
    }
    ~RowListInterface() override
    {
        for (QAccessible::Id id : std::as_const(m_children))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override
    {
        const Rows *rows = rowsOf(widget());
        return rows && rows->count ? rows->count() : 0;
    }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (const auto it = m_children.constFind(index); it != m_children.cend())
            return QAccessible::accessibleInterface(*it);
        auto *row = new RowItemInterface(widget(), index);
        m_children.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (auto it = m_children.cbegin(); it != m_children.cend(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key() < childCount() ? it.key() : -1;
        }
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const Rows *rows = rowsOf(widget());
        if (!rows)
            return nullptr;
        const QPoint local = widget()->mapFromGlobal(QPoint(x, y));
        if (rows->rowAt)
            return child(rows->rowAt(local));
        const int count = childCount();
        for (int i = 0; i < count; ++i) {
            if (rows->rect(i).contains(local))
                return child(i);
        }
        return nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && !widget()->accessibleName().isEmpty())
            return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }

private:
    mutable QHash<int, QAccessible::Id> m_children;
};

// Drops an interface made for the widget before it opted in, so the next query builds ours.
void dropEarlierInterface(QWidget *widget, bool (*isOurs)(QAccessibleInterface *))
{
    QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(widget);
    if (existing && !isOurs(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

// Return and Enter press a focused button the way Space does. Qt's own buttons take Space only
// (a push button takes Return just inside a dialog); screen-reader and keyboard users expect
// both. Standard check boxes and radio buttons keep Qt's behaviour: there Return belongs to the
// dialog's default button.
class ReturnActivatesButtons : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        if (!button || qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button))
            return false;
        // The button's own key press, not one passed up from a child that has the focus.
        if (button->window()->focusWidget() != button || !button->isEnabled() || !button->isVisible())
            return false;
        if (!key->isAutoRepeat())
            button->click();
        return true;
    }
};

// Whether `widget` is the one a web view hands its focus to: the web engine's own widget, which
// takes the page's keys.
bool standsInForAWebView(const QWidget *widget)
{
    const QWidget *view = widget->parentWidget();
    return view && view->focusProxy() == widget && view->inherits("QWebEngineView");
}

// Shift+F10 opens the context menu of the widget holding the focus, as the Menu key does: the
// key keyboards without a Menu key offer, and the one desktops teach. Qt's X11 platform turns
// only the Menu key into a context-menu request; this one takes the same road (to the focus
// widget, pointing at its text cursor, up through its parents until one takes it).
class ShiftF10OpensContextMenu : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_F10 || key->modifiers() != Qt::ShiftModifier)
            return false;
        // The key's first delivery, to the focus widget; an open menu takes its keys itself.
        QWidget *focus = QApplication::focusWidget();
        if (watched != focus || QApplication::activePopupWidget())
            return false;
        // A web page makes its own request of the key, as of the Menu key: its scripts see it,
        // and the web engine answers with the page's menu for the element holding the focus.
        if (standsInForAWebView(focus))
            return false;
        QWindow *window = focus->window()->windowHandle();
        if (!window)
            return false;
        if (!key->isAutoRepeat()) {
            const QPoint at = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            const QPoint global = focus->mapToGlobal(at);
            QWindowSystemInterface::handleContextMenuEvent(window, false, window->mapFromGlobal(global), global,
                                                           key->modifiers());
        }
        return true;
    }
};

// A menu or popup that closes gives the keyboard back to the widget that had it, without the
// focus change Qt tells assistive technology of (for Qt the focus never left): a screen reader
// would go on naming the menu's last entry. Told here.
class FocusBackFromPopupTold : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::FocusIn || static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason
            || !QAccessible::isActive())
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget != QApplication::focusWidget() || QApplication::activePopupWidget()
            || qobject_cast<QMenu *>(widget) || widget->inherits("QMenuBar"))
            return false;
        QAccessibleEvent told(widget, QAccessible::Focus);
        QAccessible::updateAccessibility(&told);
        return false;
    }
};

// A scroll area the keyboard brings the focus to draws nothing of its own (what it holds covers
// it), an item view marks only a current item it may not have, and a web page shows the focus
// only on an element of it that takes some: a keyboard user sees no focus, and the Tab seems
// to do nothing. Each shows the application's ring around it while it holds the focus, drawn
// over what it holds. An editor shows its caret instead.
QString focusRingName()
{
    return QStringLiteral("focus-ring");
}

class FocusRing : public QWidget
{
public:
    explicit FocusRing(QWidget *target)
        : QWidget(target)
        , m_target(target)
    {
        setObjectName(focusRingName());
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        target->installEventFilter(this);
    }
    // The widgets that get one: scroll areas that are no editor, and the widget a web view
    // hands its focus to.
    static bool wanted(const QWidget *widget)
    {
        if (auto *text = qobject_cast<const QTextEdit *>(widget))
            return text->isReadOnly();
        if (auto *plain = qobject_cast<const QPlainTextEdit *>(widget))
            return plain->isReadOnly();
        return qobject_cast<const QAbstractScrollArea *>(widget) || standsInForAWebView(widget);
    }

    // Shown while the widget holds the focus, unless a click brought it there.
    void follow(const QEvent *event)
    {
        if (event->type() == QEvent::FocusIn)
            m_fromClick = static_cast<const QFocusEvent *>(event)->reason() == Qt::MouseFocusReason;
        const bool shown = m_target->hasFocus() && !m_fromClick && wanted(m_target);
        if (shown) {
            setGeometry(m_target->rect());
            raise();
        }
        setVisible(shown);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::Resize:
            follow(event);
            break;
        default:
            break;
        }
        return false;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintFocusRing(&painter, QRectF(rect()), 6);
    }

private:
    QWidget *m_target;
    bool m_fromClick = false;
};

// Gives each such widget its ring the first time it takes the focus. The web view's stand-in
// is named as the view, so a screen reader names the page the focus went to.
class FocusRings : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (!FocusRing::wanted(widget) || widget->findChild<QWidget *>(focusRingName(), Qt::FindDirectChildrenOnly))
            return false;
        if (standsInForAWebView(widget) && widget->accessibleName().isEmpty())
            widget->setAccessibleName(widget->parentWidget()->accessibleName());
        (new FocusRing(widget))->follow(event);
        return false;
    }
};

// The keyboard brings the focus only to what the user can see: a stop Tab or Shift+Tab reaches
// inside a scroll area is scrolled into sight, in every scroll area that holds it, innermost
// first. Qt does so only when the Tab goes from one stop to the next inside the same area; a
// stop reached from outside it (the first tab of a strip scrolled to its end) stayed hidden.
class KeyboardFocusInSight : public QObject
{
public:
    using QObject::QObject;

    // The list a combo box opens takes the keyboard with no name of its own: before it has a
    // current entry, a screen reader would be told of a focus on nothing it can say. It is
    // named as its combo box is spoken.
    static void nameComboBoxList(QWidget *widget)
    {
        auto *list = qobject_cast<QAbstractItemView *>(widget);
        if (!list || !list->accessibleName().isEmpty())
            return;
        auto *combo = qobject_cast<QComboBox *>(list->window()->parentWidget());
        if (!combo)
            return;
        QString name = combo->accessibleName();
        if (name.isEmpty()) {
            if (QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(combo))
                name = spoken->text(QAccessible::Name);
        }
        if (!name.isEmpty())
            list->setAccessibleName(name);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        nameComboBoxList(widget);
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason)
            return false;
        for (QWidget *up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
            auto *area = qobject_cast<QScrollArea *>(up);
            if (area && area->widget() && area->widget()->isAncestorOf(widget))
                area->ensureWidgetVisible(widget);
        }
        return false;
    }
};

// A widget without a description of its own is described by its tooltip. A tooltip wraps host
// text in direction isolates for drawing; the description a screen reader reads gets the words
// without them.
class ToolTipDescriptions : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTipChange || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        static constexpr const char *kFromToolTip = "nbdDescriptionFromToolTip";
        const bool fromToolTip = widget->property(kFromToolTip).toBool();
        if (!fromToolTip && !widget->accessibleDescription().isEmpty())
            return false;
        const QString toolTip = widget->toolTip();
        const QString plain = text::withoutDirectionControls(toolTip);
        if (plain != toolTip) {
            widget->setProperty(kFromToolTip, true);
            widget->setAccessibleDescription(plain);
        } else if (fromToolTip) {
            widget->setProperty(kFromToolTip, QVariant());
            widget->setAccessibleDescription(QString());
        }
        return false;
    }
};

// Every menu's item. Its text may wrap host text in direction isolates, for drawing: Qt's own
// item would put the isolates into the name a screen reader reads and a voice-control user says.
// Its press closes the open menus before the entry acts, as a click does (Qt's leaves them open,
// holding the keyboard from a window the entry opens). Otherwise it is Qt's item: the same
// role, state, geometry and actions.
class PlainMenuItemInterface
    : public QAccessibleInterface
    , public QAccessibleActionInterface
{
public:
    PlainMenuItemInterface(QMenu *menu, QAction *action)
        : m_menu(menu)
        , m_action(action)
    {
    }

    bool isValid() const override { return m_action && menu(); }
    QObject *object() const override { return m_action; }
    QWindow *window() const override { return menu() ? menu()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(menu()); }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 && m_action->menu() ? QAccessible::queryAccessibleInterface(m_action->menu()) : nullptr;
    }
    int childCount() const override { return m_action->menu() ? 1 : 0; }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && m_action->menu() && child->object() == m_action->menu() ? 0 : -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            QString name = m_action->text();
            // The mnemonic marks go, as in Qt's own item: "&&" is a plain ampersand.
            static const QRegularExpression mnemonic(QStringLiteral("&(.)"));
            name.replace(mnemonic, QStringLiteral("\\1"));
            return text::withoutDirectionControls(name);
        }
        if (t == QAccessible::Accelerator)
            return m_action->shortcut().toString(QKeySequence::NativeText);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }

    QRect rect() const override
    {
        QMenu *in = menu();
        const QRect local = in->actionGeometry(m_action);
        return {in->mapToGlobal(local.topLeft()), local.size()};
    }
    QAccessible::Role role() const override
    {
        return m_action->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        QMenu *in = menu();
        s.invisible = !in->isVisible() || !m_action->isVisible();
        s.focused = in->activeAction() == m_action;
        s.disabled = m_action->isSeparator() || !m_action->isEnabled();
        s.checkable = m_action->isCheckable();
        s.checked = m_action->isChecked();
        s.hasPopup = m_action->menu() != nullptr;
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override
    {
        if (!m_action->isEnabled() || m_action->isSeparator())
            return {};
        return {m_action->menu() ? showMenuAction() : pressAction()};
    }
    void doAction(const QString &actionName) override
    {
        if (!isValid() || !m_action->isEnabled())
            return;
        if (actionName == pressAction()) {
            // As a click on the entry: the open menus close, then the entry does its work (a
            // window it opens can take the keyboard only once no menu holds it).
            const QPointer<QAction> action = m_action;
            for (int open = 0; open < 16 && QApplication::activePopupWidget(); ++open)
                QApplication::activePopupWidget()->close();
            if (action)
                action->trigger();
        } else if (actionName == showMenuAction()) {
            if (m_action->menu() && m_action->menu()->isVisible())
                m_action->menu()->hide();
            else
                menu()->setActiveAction(m_action);
        }
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    // The menu the entry stands in now. One action may stand in several menus (a command in
    // the menu bar and in the tray, a window's own actions in a menu made anew at each
    // opening), and one interface serves it in all of them: the one shown, the open popup
    // first; where none is, the one it was made for while it lasts, else any.
    QMenu *menu() const
    {
        QMenu *shown = nullptr;
        QMenu *any = nullptr;
        if (m_action) {
            for (QObject *owner : m_action->associatedObjects()) {
                auto *in = qobject_cast<QMenu *>(owner);
                if (!in)
                    continue;
                if (in->isVisible() && in == QApplication::activePopupWidget())
                    return in;
                if (in->isVisible() && !shown)
                    shown = in;
                if (!any)
                    any = in;
            }
        }
        if (shown)
            return shown;
        return m_menu ? m_menu.data() : any;
    }

    QPointer<QMenu> m_menu;
    QPointer<QAction> m_action;
};

QAccessibleInterface *menuItemInterface(QAction *action)
{
    const QList<QObject *> owners = action->associatedObjects();
    for (QObject *owner : owners) {
        if (auto *menu = qobject_cast<QMenu *>(owner))
            return new PlainMenuItemInterface(menu, action);
    }
    return nullptr;
}

QAccessibleInterface *factory(const QString &, QObject *object)
{
    if (auto *action = qobject_cast<QAction *>(object))
        return menuItemInterface(action);
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (auto *prompt = qobject_cast<PromptEdit *>(widget))
        return PromptEdit::accessibleInterface(prompt);
    if (const RowsHolder *holder = rowsHolderOf(widget))
        return new RowListInterface(widget, holder->role);
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid()) {
        // Qt's own interface of a tool button that opens its menu at once offers only
        // "ShowMenu", and that opens nothing for this popup mode: every such button gets one
        // whose actions do what a click does.
        auto *tool = qobject_cast<QToolButton *>(widget);
        if (tool && tool->menu() && tool->popupMode() == QToolButton::InstantPopup)
            return new RowInterface(widget, QAccessible::ButtonMenu);
        return nullptr;
    }
    return new RowInterface(widget, QAccessible::Role(role.toInt()));
}

} // namespace

void install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(new ReturnActivatesButtons(app));
        app->installEventFilter(new ShiftF10OpensContextMenu(app));
        app->installEventFilter(new FocusBackFromPopupTold(app));
        app->installEventFilter(new ToolTipDescriptions(app));
        app->installEventFilter(new FocusRings(app));
        app->installEventFilter(new KeyboardFocusInSight(app));
    }
}

void describe(QWidget *widget, QAccessible::Role role, const RowState &state)
{
    install();
    const RowState before = stateOf(widget);
    const bool known = widget->property(kRoleProperty).isValid();
    widget->setProperty(kRoleProperty, int(role));
    widget->setProperty(kStateProperty, QVariant::fromValue(state));
    if (!known) {
        // An interface made for the widget before it opted in (a name change announces
        // itself) is dropped, so the next query builds this one.
        dropEarlierInterface(widget, [](QAccessibleInterface *iface) {
            return dynamic_cast<RowInterface *>(iface) != nullptr;
        });
        return;
    }
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.selected = before.selected != state.selected;
    changed.expanded = before.expanded != state.expanded;
    changed.collapsed = changed.expanded;
    changed.busy = before.busy != state.busy;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

void setTabOrder(std::initializer_list<QWidget *> widgets)
{
    // QWidget::setTabOrder(a, b) takes the chain for a ring: it does nothing when b already
    // follows a across the window's own place, so pairs in order can leave the last widgets
    // first. Putting each one right after the first, from the last back, cannot hit that.
    if (widgets.size() < 2)
        return;
    QWidget *first = *widgets.begin();
    for (auto it = widgets.end() - 1; it != widgets.begin(); --it)
        QWidget::setTabOrder(first, *it);
}

void describeRows(QWidget *widget, QAccessible::Role role, Rows rows)
{
    install();
    if (const RowsHolder *earlier = rowsHolderOf(widget))
        delete earlier;
    auto *holder = new RowsHolder(widget, role, std::move(rows));
    widget->setProperty(kRowsProperty, QVariant::fromValue(static_cast<QObject *>(holder)));
    dropEarlierInterface(widget, [](QAccessibleInterface *iface) {
        return dynamic_cast<RowListInterface *>(iface) != nullptr;
    });
}

void describeItemRows(QAbstractItemView *view, std::function<void(const QModelIndex &)> activate,
                      std::function<RowState(const QModelIndex &)> state)
{
    // The rows die with the view, so they may hold it by a plain pointer.
    auto index = [view](int row) {
        return view->model() ? view->model()->index(row, 0, view->rootIndex()) : QModelIndex();
    };
    Rows rows;
    rows.count = [view] { return view->model() ? view->model()->rowCount(view->rootIndex()) : 0; };
    rows.name = [index](int row) {
        const QModelIndex i = index(row);
        const QString text = i.data(Qt::AccessibleTextRole).toString();
        return text.isEmpty() ? i.data(Qt::DisplayRole).toString() : text;
    };
    rows.description = [index](int row) {
        const QModelIndex i = index(row);
        const QString text = i.data(Qt::AccessibleDescriptionRole).toString();
        return text.isEmpty() ? i.data(Qt::ToolTipRole).toString() : text;
    };
    rows.rect = [view, index](int row) {
        return view->visualRect(index(row)).translated(view->viewport()->geometry().topLeft());
    };
    rows.state = [view, index, state = std::move(state)](int row) {
        const QModelIndex i = index(row);
        if (state)
            return state(i);
        RowState s;
        s.selectable = view->selectionMode() != QAbstractItemView::NoSelection;
        s.selected = view->selectionModel() && view->selectionModel()->isSelected(i);
        return s;
    };
    rows.current = [view, index](int row) { return view->currentIndex() == index(row); };
    rows.rowAt = [view](QPoint point) {
        const QModelIndex i = view->indexAt(view->viewport()->mapFrom(view, point));
        return i.isValid() ? i.row() : -1;
    };
    rows.activate = [view, index, activate = std::move(activate)](int row) {
        const QModelIndex i = index(row);
        if (!i.isValid())
            return;
        view->setCurrentIndex(i); // as the click's press does
        if (activate)
            activate(i);
    };
    describeRows(view, QAccessible::List, std::move(rows));
}

} // namespace nbd::Accessibility
